#include "platform/file.h"

#include <io.h>

#include "platform/win32/windows_api.h"

namespace velmora::platform {

std::int64_t FileTell(std::FILE *file) { return _ftelli64(file); }

int FileSeek(std::FILE *file, std::int64_t offset, int whence) {
  if (_fseeki64(file, offset, whence) != 0)
    return -1;
  // With msvcrt.dll, _fseeki64 comes down to fsetpos, and Wine's fsetpos
  // leaves the end-of-file indicator set. A seek by 0 from where the stream
  // now stands clears it, as a successful seek must: readers test feof.
  return std::fseek(file, 0, SEEK_CUR) == 0 ? 0 : -1;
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

std::FILE *OpenRegularFileForReading(const char *path, bool *pNotRegular) {
  if (pNotRegular != nullptr)
    *pNotRegular = false;
  std::FILE *file = std::fopen(path, "rb");
  if (file == nullptr || IsRegularFile(file))
    return file;
  if (pNotRegular != nullptr)
    *pNotRegular = true;
  std::fclose(file);
  return nullptr;
}

// The volume and the file's index on it name one file, whatever the path.
bool IdentifyFile(const char *path, FileIdentity &identity) {
  std::wstring wide;
  if (path == nullptr || !WidenPath(path, wide) || wide.empty())
    return false;
  // No access rights asked for, every sharing mode granted: a file that
  // another stream holds open is still looked at.
  HANDLE handle =
      CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!ok)
    return false;
  identity.nVolume = info.dwVolumeSerialNumber;
  identity.nFile = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return true;
}

bool SameFile(const char *a, const char *b) {
  FileIdentity ia;
  FileIdentity ib;
  return IdentifyFile(a, ia) && IdentifyFile(b, ib) && ia == ib;
}

FileMapping MapFile(std::FILE *, std::int64_t) { return FileMapping{}; }

void UnmapFile(FileMapping &mapping) { mapping = FileMapping{}; }

} // namespace velmora::platform
