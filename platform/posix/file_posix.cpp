#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace velmora::platform {

namespace {
int Descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

// A write lock over the whole file (a length of 0 reaches past its end).
struct flock WholeFileWriteLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

// Takes the write lock of fd's open file description. The lock belongs to
// the description, not the process, so a second open in this process is
// kept out as another process is, and it goes with the last close. False,
// errno EBUSY, when another writer holds it; a file system without locks
// lets the file be written unlocked.
bool LockForWriting(int fd) {
  struct flock lock = WholeFileWriteLock();
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
    return true;
  if (errno != EAGAIN && errno != EACCES)
    return true;
  errno = EBUSY;
  return false;
}

bool IsPipeMode(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode); }

// A descriptor opened with O_NONBLOCK (so that the open waited on nothing)
// goes on blocking as usual.
bool ClearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void TakeIdentity(const struct stat &st, FileIdentity &identity) {
  identity.nVolume = static_cast<std::uint64_t>(st.st_dev);
  identity.nFile = static_cast<std::uint64_t>(st.st_ino);
}
} // namespace

std::int64_t File::ReadAt(std::int64_t position, void *out, std::size_t size) {
  auto *bytes = static_cast<unsigned char *>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(Descriptor(m_hFile), bytes + done, size - done,
                              static_cast<off_t>(position + static_cast<std::int64_t>(done)));
    // A signal that came before any byte was read is no failure; the same range is asked for
    // again.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return -1;
    // Zero means the end of the file, so the caller gets the short count gathered so far.
    if (got == 0)
      break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

bool File::SystemWriteGatherAt(std::int64_t position, const FilePiece *pieces, std::size_t count) {
  // The pieces go out in batches of up to kBatch, each piece that continues
  // the one before in memory joined to it; a short write goes on where it
  // stopped.
  constexpr std::size_t kBatch = 64;
  std::size_t next = 0; // the first piece not yet in a batch
  std::size_t done = 0; // bytes of pieces[next] already written
  while (next < count) {
    iovec batch[kBatch];
    int n = 0;
    for (std::size_t i = next; i < count && n < static_cast<int>(kBatch); ++i) {
      const auto *data = static_cast<const unsigned char *>(pieces[i].pData);
      std::size_t size = pieces[i].nSize;
      if (i == next) {
        data += done;
        size -= done;
      }
      if (size == 0)
        continue;
      // A joined piece takes no new batch entry, so one call may cover more than kBatch pieces.
      if (n > 0 &&
          static_cast<unsigned char *>(batch[n - 1].iov_base) + batch[n - 1].iov_len == data) {
        batch[n - 1].iov_len += size;
      } else {
        batch[n].iov_base = const_cast<unsigned char *>(data);
        batch[n].iov_len = size;
        ++n;
      }
    }
    // Nothing was gathered although the scan ran to the last piece: those left are all empty, and
    // the write is complete.
    if (n == 0)
      return true;
    // One piece takes the plain call, which costs the system less.
    const ssize_t put = n == 1
                            ? pwrite(Descriptor(m_hFile), batch[0].iov_base, batch[0].iov_len,
                                     static_cast<off_t>(position))
                            : pwritev(Descriptor(m_hFile), batch, n, static_cast<off_t>(position));
    if (put < 0 && errno == EINTR)
      continue;
    // Zero counts as failure too, since a call that makes no progress would repeat forever.
    if (put <= 0)
      return false;
    // Past the bytes written: whole pieces, then into the next one.
    auto left = static_cast<std::size_t>(put);
    position += put;
    // With pieces of 10 and 20 bytes and put = 15, the first is passed, left drops to 5 and done
    // becomes 5; the next batch starts 5 bytes into the second. Empty pieces are passed as well,
    // even with left at 0.
    while (next < count && left >= pieces[next].nSize - done) {
      left -= pieces[next].nSize - done;
      done = 0;
      ++next;
    }
    done += left;
  }
  return true;
}

std::int64_t File::Length() const {
  struct stat st {};
  return fstat(Descriptor(m_hFile), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

bool File::SystemTruncate(std::int64_t length) {
  return ftruncate(Descriptor(m_hFile), static_cast<off_t>(length)) == 0;
}

bool File::SystemSync(FileSync what) {
  const int fd = Descriptor(m_hFile);
  int result = 0;
  do
    result = what == FileSync::kData ? fdatasync(fd) : fsync(fd);
  while (result != 0 && errno == EINTR);
  return result == 0;
}

bool File::IsRegular() const {
  struct stat st {};
  return fstat(Descriptor(m_hFile), &st) == 0 && S_ISREG(st.st_mode);
}

void File::SetDiskFull() { errno = ENOSPC; }

bool File::SystemClose() {
  const bool closed = close(Descriptor(m_hFile)) == 0;
  // The descriptor is forgotten even when close reports an error: its number may already belong to
  // another file, so it must not be closed twice.
  m_hFile = kNoFile;
  return closed;
}

File File::SystemOpenOutput(const char *path) {
  // The process's umask narrows the 0666 of a newly created file; O_CLOEXEC keeps the descriptor
  // out of programs started by exec.
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return File::FromNative(fd);
}

File File::SystemOpenUpdate(const char *path) {
  File file = File::FromNative(open(path, O_RDWR | O_CLOEXEC));
  if (file.IsOpen() && file.IsRegular() && !LockForWriting(Descriptor(file.m_hFile))) {
    file.SystemClose();
    errno = EBUSY;
  }
  return file;
}

OutputOpen File::SystemOpenSole(const char *path, File &file) {
  // O_NONBLOCK: a FIFO or a device is not waited for; what it is shows next.
  const int fd = open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  struct stat st {};
  if (fd < 0) {
    // A socket's name opens as nothing.
    const int error = errno;
    if (error == ENXIO && stat(path, &st) == 0 && IsPipeMode(st.st_mode))
      return OutputOpen::kPipe;
    errno = error;
    return OutputOpen::kCannotOpen;
  }
  File opened = File::FromNative(fd);
  if (fstat(fd, &st) != 0)
    return OutputOpen::kCannotOpen;
  if (IsPipeMode(st.st_mode)) {
    opened.SystemClose();
    errno = ESPIPE;
    return OutputOpen::kPipe;
  }
  const bool bRegular = S_ISREG(st.st_mode);
  if (bRegular && !LockForWriting(fd)) {
    opened.SystemClose();
    errno = EBUSY;
    return OutputOpen::kInUse;
  }
  if (!ClearNonBlocking(fd))
    return OutputOpen::kCannotOpen;
  file = std::move(opened);
  return bRegular ? OutputOpen::kRegular : OutputOpen::kDevice;
}

bool IsHeldByWriter(const char *path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  const File file = File::FromNative(fd);
  struct flock lock = WholeFileWriteLock();
  return file.IsRegular() && fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool IsPipePath(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && IsPipeMode(st.st_mode);
}

bool IsDevicePath(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}

bool File::SystemRename(const char *from, const char *to) { return rename(from, to) == 0; }

bool File::SystemSyncFolderOf(const char *path) {
  const std::string text(path);
  const std::size_t slash = text.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : text.substr(0, slash);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

FileOpen OpenRecordingFile(const char *path, File &file) {
  file.Close();
  // O_NONBLOCK: a FIFO without a writer would hold the open up for good.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return FileOpen::kCannotOpen;
  File opened = File::FromNative(fd);
  if (!opened.IsRegular()) {
    errno = EINVAL;
    return FileOpen::kNotRegular;
  }
  if (!ClearNonBlocking(fd))
    return FileOpen::kCannotOpen;
  file = std::move(opened);
  return FileOpen::kOpened;
}

bool IdentifyFile(const char *path, FileIdentity &identity) {
  struct stat st {};
  if (stat(path, &st) != 0)
    return false;
  TakeIdentity(st, identity);
  return true;
}

bool IdentifyOpenFile(const File &file, FileIdentity &identity) {
  struct stat st {};
  if (fstat(Descriptor(file.NativeHandle()), &st) != 0)
    return false;
  TakeIdentity(st, identity);
  return true;
}

bool SameFile(const char *a, const char *b) {
  FileIdentity ia;
  FileIdentity ib;
  return IdentifyFile(a, ia) && IdentifyFile(b, ib) && ia == ib;
}

} // namespace velmora::platform
