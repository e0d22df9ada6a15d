#include "platform/file.h"

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

namespace velmora::platform {

std::int64_t FileTell(std::FILE *file) { return static_cast<std::int64_t>(ftello(file)); }

int FileSeek(std::FILE *file, std::int64_t offset, int whence) {
  return fseeko(file, static_cast<off_t>(offset), whence);
}

int FileTruncate(std::FILE *file, std::int64_t length) {
  const bool flushed = std::fflush(file) == 0;
  const bool cut = ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
  return flushed && cut ? 0 : -1;
}

} // namespace velmora::platform

#include <fcntl.h>
#include <sys/stat.h>

namespace velmora::platform {

std::FILE *OpenRegularFileForReading(const char *path, bool *pNotRegular) {
  if (pNotRegular != nullptr)
    *pNotRegular = false;
  // O_NONBLOCK: the open of a FIFO returns at once instead of waiting for a
  // writer; the descriptor is made blocking again once it is known to be a
  // regular file.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (pNotRegular != nullptr)
      *pNotRegular = true;
    close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    close(fd);
    return nullptr;
  }
  std::FILE *file = fdopen(fd, "rb");
  if (file == nullptr)
    close(fd);
  return file;
}

bool IsRegularFile(std::FILE *file) {
  struct stat st {};
  return fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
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

FileMapping MapFile(std::FILE *file, std::int64_t nLength) {
  FileMapping mapping;
  if (nLength <= 0)
    return mapping;
  void *data =
      mmap(nullptr, static_cast<std::size_t>(nLength), PROT_READ, MAP_SHARED, fileno(file), 0);
  if (data == MAP_FAILED)
    return mapping;
  mapping.pData = static_cast<const std::uint8_t *>(data);
  mapping.nLength = nLength;
  return mapping;
}

void UnmapFile(FileMapping &mapping) {
  if (mapping.pData != nullptr)
    munmap(const_cast<std::uint8_t *>(mapping.pData), static_cast<std::size_t>(mapping.nLength));
  mapping = FileMapping{};
}

} // namespace velmora::platform
