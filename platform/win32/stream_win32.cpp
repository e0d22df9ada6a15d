#include "platform/file.h"

#include <io.h>

#include "platform/win32/windows_api.h"

namespace velmora::platform {

std::int64_t FileTell(std::FILE *file) { return _ftelli64(file); }

int FileSeek(std::FILE *file, std::int64_t offset, int whence) {
  if (_fseeki64(file, offset, whence) != 0)
    return -1;
  // With msvcrt.dll, _fseeki64 comes down to fsetpos, and Wine's fsetpos
  // leaves the end-of-file indicator set, which a successful seek must clear:
  // readers test feof. (Not by a further fseek: msvcrt's reckons SEEK_CUR
  // in 32 bits and fails from 2 GiB on.)
  std::clearerr(file);
  return 0;
}

int FileTruncate(std::FILE *file, std::int64_t length) {
  const bool flushed = std::fflush(file) == 0;
  const bool cut = _chsize_s(_fileno(file), length) == 0;
  return flushed && cut ? 0 : -1;
}

bool IsRegularFile(std::FILE *file) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

} // namespace velmora::platform
