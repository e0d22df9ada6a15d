#include "platform/file.h"

#include <cerrno>
#include <string>
#include <utility>

#include "platform/win32/windows_api.h"

namespace velmora::platform {

namespace {

HANDLE Handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// ReadFile and WriteFile take 32-bit counts: larger transfers go in parts.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// A position for ReadFile and WriteFile, which then neither use nor need the
// handle's own file pointer.
OVERLAPPED At(std::int64_t position) {
  OVERLAPPED at{};
  const auto value = static_cast<std::uint64_t>(position);
  at.Offset = static_cast<DWORD>(value & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(value >> 32);
  return at;
}

// Every sharing mode that the C runtime's fopen grants.
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// CreateFileW on path as the C runtime's fopen would call it, errno set on
// failure as fopen sets it.
File Open(const char *path, DWORD access, DWORD disposition) {
  std::wstring wide;
  if (path == nullptr || !WidenPath(path, wide) || wide.empty()) {
    errno = EINVAL;
    return File();
  }
  HANDLE handle = CreateFileW(wide.c_str(), access, kShare, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE)
    return File::FromNative(reinterpret_cast<std::intptr_t>(handle));
  switch (GetLastError()) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_NAME:
    errno = ENOENT;
    break;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
    errno = EACCES;
    break;
  default:
    errno = EIO;
  }
  return File();
}

} // namespace

std::int64_t File::ReadAt(std::int64_t position, void *out, std::size_t size) {
  if (position < 0)
    return -1;
  auto *bytes = static_cast<unsigned char *>(out);
  std::size_t done = 0;
  while (done < size) {
    const DWORD want = static_cast<DWORD>(size - done < kMaxTransfer ? size - done : kMaxTransfer);
    OVERLAPPED at = At(position + static_cast<std::int64_t>(done));
    DWORD got = 0;
    if (!ReadFile(Handle(m_hFile), bytes + done, want, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF)
        break;
      return -1;
    }
    if (got == 0)
      break;
    done += got;
  }
  return static_cast<std::int64_t>(done);
}

bool File::SystemWriteGatherAt(std::int64_t position, const FilePiece *pieces, std::size_t count) {
  if (position < 0)
    return false;
  // One positioned WriteFile after the other, piece by piece.
  for (std::size_t i = 0; i < count; ++i) {
    const auto *bytes = static_cast<const unsigned char *>(pieces[i].pData);
    const std::size_t size = pieces[i].nSize;
    std::size_t done = 0;
    while (done < size) {
      const DWORD want =
          static_cast<DWORD>(size - done < kMaxTransfer ? size - done : kMaxTransfer);
      OVERLAPPED at = At(position + static_cast<std::int64_t>(done));
      DWORD put = 0;
      if (!WriteFile(Handle(m_hFile), bytes + done, want, &put, &at) || put == 0)
        return false;
      done += put;
    }
    position += static_cast<std::int64_t>(size);
  }
  return true;
}

std::int64_t File::Length() const {
  LARGE_INTEGER size{};
  return GetFileSizeEx(Handle(m_hFile), &size) ? static_cast<std::int64_t>(size.QuadPart) : -1;
}

bool File::SystemTruncate(std::int64_t length) {
  LARGE_INTEGER to{};
  to.QuadPart = length;
  return length >= 0 && SetFilePointerEx(Handle(m_hFile), to, nullptr, FILE_BEGIN) &&
         SetEndOfFile(Handle(m_hFile));
}

bool File::IsRegular() const { return GetFileType(Handle(m_hFile)) == FILE_TYPE_DISK; }

void File::SetDiskFull() {
  SetLastError(ERROR_DISK_FULL);
  errno = ENOSPC;
}

bool File::SystemClose() {
  const bool closed = CloseHandle(Handle(m_hFile)) != 0;
  m_hFile = kNoFile;
  return closed;
}

File File::SystemOpenOutput(const char *path) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
}

File File::SystemOpenUpdate(const char *path) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
}

FileOpen OpenRecordingFile(const char *path, File &file) {
  file.Close();
  // Opening a pipe or a device never waits; what it is shows afterwards.
  File opened = Open(path, GENERIC_READ, OPEN_EXISTING);
  if (!opened.IsOpen())
    return FileOpen::kCannotOpen;
  if (!opened.IsRegular()) {
    errno = EINVAL;
    return FileOpen::kNotRegular;
  }
  file = std::move(opened);
  return FileOpen::kOpened;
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

FileMapping MapFile(const File &, std::int64_t) { return FileMapping{}; }

std::int64_t MappingLostFrom(const FileMapping &) { return -1; }

void UnmapFile(FileMapping &mapping) { mapping = FileMapping{}; }

} // namespace velmora::platform
