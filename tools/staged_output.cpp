#include "staged_output.h"

#include "tool_path.h"

#include "platform/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#ifdef _WIN32
#  include <process.h>
#  define VELMORA_GETPID _getpid
#else
#  include <sys/stat.h>
#  include <unistd.h>
#  define VELMORA_GETPID getpid
#endif

namespace velmora::tools {

namespace fs = std::filesystem;

bool NamesSameFile(const std::string &a, const std::string &b) {
#ifdef _WIN32
  std::error_code error;
  return fs::equivalent(PathOf(a), PathOf(b), error);
#else
  struct stat sa {};
  struct stat sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
#endif
}

StagedOutput StagedOutput::For(const std::string &finalPath) {
  StagedOutput staged;
  std::error_code error;
  fs::path target = PathOf(finalPath);
  const fs::file_status status = fs::status(target, error);
  staged.m_bExisted = !error && fs::exists(status);
  // NUL is no file that std::filesystem sees.
  if (platform::IsDevicePath(finalPath.c_str()))
    staged.m_bExisted = true;
  if (staged.m_bExisted && !fs::is_regular_file(status)) {
    staged.m_szTarget = staged.m_szWritePath = finalPath;
    return staged;
  }
  // A link stays a link: the file that it names is replaced.
  if (staged.m_bExisted && fs::is_symlink(fs::symlink_status(target, error))) {
    const fs::path resolved = fs::canonical(target, error);
    if (!error)
      target = resolved;
  }
  // Names in the code page the library reads them in; the final path's own
  // spelling where the resolved one has none there.
  if (!NameOf(target, staged.m_szTarget))
    staged.m_szTarget = finalPath;
  const std::string &path = staged.m_szTarget;
#ifdef _WIN32
  const std::size_t slash = path.find_last_of("/\\");
#else
  const std::size_t slash = path.find_last_of('/');
#endif
  const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  staged.m_szWritePath = path.substr(0, nameAt) + "." + path.substr(nameAt) + "." +
                         std::to_string(VELMORA_GETPID()) + ".partial";
  staged.m_bPending = true;
  return staged;
}

StagedOutput::StagedOutput(StagedOutput &&other) noexcept { *this = std::move(other); }

StagedOutput &StagedOutput::operator=(StagedOutput &&other) noexcept {
  if (this != &other) {
    Discard();
    m_szTarget = std::move(other.m_szTarget);
    m_szWritePath = std::move(other.m_szWritePath);
    m_bExisted = other.m_bExisted;
    // Clearing the source's flag keeps its destructor from removing the file now owned here.
    m_bPending = std::exchange(other.m_bPending, false);
  }
  return *this;
}

StagedOutput::~StagedOutput() { Discard(); }

bool StagedOutput::Commit(std::string &error) {
  if (!m_bPending)
    return true;
  std::error_code code;
  if (m_bExisted) {
    const fs::file_status replaced = fs::status(PathOf(m_szTarget), code);
    if (!code)
      fs::permissions(PathOf(m_szWritePath), replaced.permissions(), code);
  }
  // A recording or conversion that began writing the output meanwhile
  // keeps it: the rename would take it from under the writer.
  if (platform::IsHeldByWriter(m_szTarget.c_str())) {
    error = "a recording or a conversion (of this or another program) is writing it; it is left "
            "as it is";
    Discard();
    return false;
  }
  // The library flushed the file to the disk before it reported it
  // complete; the rename reaches the disk before this returns, so that a
  // power cut leaves the old file or the whole new one at the final path.
  if (!platform::RenameFile(m_szWritePath.c_str(), m_szTarget.c_str())) {
    error = std::strerror(errno);
    Discard();
    return false;
  }
  m_bPending = false;
  return true;
}

void StagedOutput::Discard() {
  if (!m_bPending)
    return;
  std::error_code ignored;
  fs::remove(PathOf(m_szWritePath), ignored);
  m_bPending = false;
}

} // namespace velmora::tools
