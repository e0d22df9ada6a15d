// A temporary directory for one test, removed with everything in it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#  include "platform/win32/windows_api.h"
#  include <atomic>
#  include <direct.h>
#  include <process.h>
#  include <random>
#  include <system_error>

// The POSIX mkdir as tests call it; Windows directories take no mode bits.
inline int mkdir(const char *path, int /*mode*/) { return _mkdir(path); }
#endif

namespace velmora::testing {

class TempDir {
public:
#ifdef _WIN32
  // Windows has no mkdtemp: names are tried until one is created afresh.
  TempDir() {
    static std::atomic<unsigned> s_nCounter{0};
    constexpr int kAttempts = 100;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < kAttempts && m_Path.empty(); ++attempt) {
      const std::filesystem::path candidate =
          base / ("velmora-" + std::to_string(_getpid()) + "-" + std::to_string(s_nCounter++) +
                  "-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error))
        m_Path = candidate.string();
    }
    if (m_Path.empty())
      std::abort();
  }
#else
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      std::abort();
    m_Path = pattern;
  }
#endif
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

#ifdef _WIN32
  // Removes folder below the directory, deeper than MAX_PATH, with the files
  // in it (no folders): mingw's remove_all lists such a folder through a
  // MAX_PATH buffer, which the destructor would fail at.
  void RemoveDeepFolder(const std::string &name) const {
    const std::wstring folder = LongForm(File(name));
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do
        DeleteFileW((folder + L"\\" + data.cFileName).c_str());
      while (FindNextFileW(find, &data));
      FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
  }
#endif

private:
#ifdef _WIN32
  static std::wstring LongForm(const std::string &path) {
    std::wstring wide = std::filesystem::absolute(path).wstring();
    for (wchar_t &c : wide)
      c = c == L'/' ? L'\\' : c;
    return L"\\\\?\\" + wide;
  }
#endif

  std::string m_Path;
};

} // namespace velmora::testing
