#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace velmora::platform {

namespace {
int Descriptor(std::intptr_t handle) { return static_cast<int>(handle); }
} // namespace

std::int64_t File::ReadAt(std::int64_t position, void *out, std::size_t size) {
  auto *bytes = static_cast<unsigned char *>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(Descriptor(m_hFile), bytes + done, size - done,
                              static_cast<off_t>(position + static_cast<std::int64_t>(done)));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return -1;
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
      if (n > 0 &&
          static_cast<unsigned char *>(batch[n - 1].iov_base) + batch[n - 1].iov_len == data) {
        batch[n - 1].iov_len += size;
      } else {
        batch[n].iov_base = const_cast<unsigned char *>(data);
        batch[n].iov_len = size;
        ++n;
      }
    }
    if (n == 0)
      return true;
    // One piece takes the plain call, which costs the system less.
    const ssize_t put = n == 1
                            ? pwrite(Descriptor(m_hFile), batch[0].iov_base, batch[0].iov_len,
                                     static_cast<off_t>(position))
                            : pwritev(Descriptor(m_hFile), batch, n, static_cast<off_t>(position));
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    // Past the bytes written: whole pieces, then into the next one.
    auto left = static_cast<std::size_t>(put);
    position += put;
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

bool File::IsRegular() const {
  struct stat st {};
  return fstat(Descriptor(m_hFile), &st) == 0 && S_ISREG(st.st_mode);
}

void File::SetDiskFull() { errno = ENOSPC; }

bool File::SystemClose() {
  const bool closed = close(Descriptor(m_hFile)) == 0;
  m_hFile = kNoFile;
  return closed;
}

File File::SystemOpenOutput(const char *path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return File::FromNative(fd);
}

File File::SystemOpenUpdate(const char *path) {
  return File::FromNative(open(path, O_RDWR | O_CLOEXEC));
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
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return FileOpen::kCannotOpen;
  file = std::move(opened);
  return FileOpen::kOpened;
}

bool IdentifyFile(const char *path, FileIdentity &identity) {
  struct stat st {};
  if (stat(path, &st) != 0)
    return false;
  identity.nVolume = static_cast<std::uint64_t>(st.st_dev);
  identity.nFile = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

bool SameFile(const char *a, const char *b) {
  FileIdentity ia;
  FileIdentity ib;
  return IdentifyFile(a, ia) && IdentifyFile(b, ib) && ia == ib;
}

} // namespace velmora::platform
