/*
 * Picks a hidden sibling of the destination to write to, then renames it over the destination. For
 * sets m_bPending when such a sibling is used, and Commit or Discard clears it, after which both
 * do nothing. The destructor discards, so the output is kept only if Commit succeeds before the
 * object dies.
 */
#include "staged_output.h"

#include <cstdio>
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
  return fs::equivalent(a, b, error);
#else
  struct stat sa {};
  struct stat sb {};
  // Inode numbers are unique only within one device, so both must match; a path that cannot be
  // examined gives false.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
#endif
}

StagedOutput StagedOutput::For(const std::string &finalPath) {
  StagedOutput staged;
  std::error_code error;
  const fs::file_status status = fs::status(finalPath, error);
  staged.m_bExisted = !error && fs::exists(status);
  fs::path target(finalPath);
  if (staged.m_bExisted && !fs::is_regular_file(status)) {
    // m_bPending stays false here, so Commit reports success without renaming and Discard cannot
    // delete the device or pipe.
    staged.m_szTarget = staged.m_szWritePath = finalPath;
    return staged;
  }
  // A link stays a link: the file that it names is replaced.
  if (staged.m_bExisted && fs::is_symlink(fs::symlink_status(target, error))) {
    const fs::path resolved = fs::canonical(target, error);
    if (!error)
      target = resolved;
  }
  // With process 412, "out/a.avi" is written as "out/.a.avi.412.partial"; staying in the same
  // folder lets a plain rename finish the job.
  const std::string name =
      "." + target.filename().string() + "." + std::to_string(VELMORA_GETPID()) + ".partial";
  staged.m_szTarget = target.string();
  staged.m_szWritePath = (target.parent_path() / name).string();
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
    const fs::file_status replaced = fs::status(m_szTarget, code);
    if (!code)
      fs::permissions(m_szWritePath, replaced.permissions(), code);
  }
  // This call resets code, so failing to copy the permissions does not stop the commit.
  fs::rename(m_szWritePath, m_szTarget, code);
  if (code) {
    error = code.message();
    Discard();
    return false;
  }
  m_bPending = false;
  return true;
}

void StagedOutput::Discard() {
  if (!m_bPending)
    return;
  std::remove(m_szWritePath.c_str());
  m_bPending = false;
}

} // namespace velmora::tools
