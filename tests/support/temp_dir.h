// A temporary directory for one test, removed with everything in it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace velmora::testing {

class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      std::abort();
    m_Path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &Path() const { return m_Path; }
  std::string File(const std::string &name) const { return m_Path + "/" + name; }
  bool Exists(const std::string &name) const { return std::filesystem::exists(File(name)); }
  std::uintmax_t Size(const std::string &name) const {
    return std::filesystem::file_size(File(name));
  }

private:
  std::string m_Path;
};

} // namespace velmora::testing
