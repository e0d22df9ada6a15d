#include "platform/file.h"

#include <cerrno>
#include <cwctype>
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

// Every sharing mode that the C runtime's fopen grants: what a reader asks.
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
// What the one writer of a file grants: readers, and no other writer.
constexpr DWORD kShareWithReaders = FILE_SHARE_READ;

// CreateFileW on path as the C runtime's fopen would call it, errno set on
// failure as fopen sets it (EBUSY where another handle's sharing keeps it
// out).
File Open(const char *path, DWORD access, DWORD disposition, DWORD share = kShare) {
  std::wstring wide;
  if (path == nullptr || !WidenFilePath(path, wide) || wide.empty()) {
    errno = EINVAL;
    return File();
  }
  HANDLE handle = CreateFileW(wide.c_str(), access, share, nullptr, disposition,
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
    errno = EACCES;
    break;
  case ERROR_SHARING_VIOLATION:
    errno = EBUSY;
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

bool File::SystemSync(FileSync) { return FlushFileBuffers(Handle(m_hFile)) != 0; }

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
  return Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, kShareWithReaders);
}

OutputOpen File::SystemOpenSole(const char *path, File &file) {
  // Opened as it is and cut afterwards: CREATE_ALWAYS would cut it in the
  // open, before what it is shows. The share mode keeps other writers out
  // (and a handle that writes it already makes this open fail).
  File opened = Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, kShareWithReaders);
  if (!opened.IsOpen())
    return errno == EBUSY ? OutputOpen::kInUse : OutputOpen::kCannotOpen;
  switch (GetFileType(Handle(opened.m_hFile))) {
  case FILE_TYPE_DISK:
    file = std::move(opened);
    return OutputOpen::kRegular;
  case FILE_TYPE_PIPE:
    opened.SystemClose();
    errno = ESPIPE;
    return OutputOpen::kPipe;
  default: // NUL, CON and the other character devices
    file = std::move(opened);
    return OutputOpen::kDevice;
  }
}

bool IsHeldByWriter(const char *path) {
  std::wstring wide;
  if (path == nullptr || !WidenPath(path, wide) || wide.empty())
    return false;
  // Only a handle that may write (or keeps readers out) makes an open that
  // shares with readers alone fail.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, kShareWithReaders, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(handle);
  return false;
}

bool IsPipePath(const char *path) {
  // A named pipe is looked at by its name: opening one would take an
  // instance of the server's.
  std::wstring wide;
  if (path == nullptr || !WidenPath(path, wide) || wide.size() < 9)
    return false;
  for (wchar_t &c : wide)
    c = c == L'/' ? L'\\' : static_cast<wchar_t>(towlower(c));
  return wide.compare(0, 9, L"\\\\.\\pipe\\") == 0 || wide.compare(0, 9, L"\\\\?\\pipe\\") == 0;
}

bool IsDevicePath(const char *path) {
  std::wstring wide;
  if (path == nullptr || IsPipePath(path) || !WidenPath(path, wide) || wide.empty())
    return false;
  // No access asked for: a device that one handle holds is still looked at.
  HANDLE handle = CreateFileW(wide.c_str(), 0, kShare | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  const bool bDevice = GetFileType(handle) == FILE_TYPE_CHAR;
  CloseHandle(handle);
  return bDevice;
}

bool File::SystemRename(const char *from, const char *to) {
  std::wstring wideFrom;
  std::wstring wideTo;
  if (from == nullptr || to == nullptr || !WidenPath(from, wideFrom) || !WidenPath(to, wideTo)) {
    errno = EINVAL;
    return false;
  }
  // Write-through: the call returns once the rename is on the disk, so the
  // folder needs no flush of its own.
  if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
    return true;
  const DWORD error = GetLastError();
  errno = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return false;
}

bool File::SystemSyncFolderOf(const char *) { return true; }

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
  if (path == nullptr || !WidenFilePath(path, wide) || wide.empty())
    return false;
  // No access rights asked for, every sharing mode granted: a file that
  // another stream holds open is still looked at.
  HANDLE handle =
      CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  const File file = File::FromNative(reinterpret_cast<std::intptr_t>(handle));
  return IdentifyOpenFile(file, identity);
}

bool IdentifyOpenFile(const File &file, FileIdentity &identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(Handle(file.NativeHandle()), &info) == 0)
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
