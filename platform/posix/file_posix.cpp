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

#include <sys/stat.h>

namespace velmora::platform {

bool IsRegularFile(std::FILE *file) {
  struct stat st {};
  return fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

bool SameFile(const char *a, const char *b) {
  struct stat sa {};
  struct stat sb {};
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0)
    return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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
