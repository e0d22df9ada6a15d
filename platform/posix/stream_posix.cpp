/*
 * Gives C streams 64-bit positions, truncation and a file type check through the POSIX calls.
 */
#include "platform/file.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace velmora::platform {

std::int64_t FileTell(std::FILE *file) { return static_cast<std::int64_t>(ftello(file)); }

int FileSeek(std::FILE *file, std::int64_t offset, int whence) {
  return fseeko(file, static_cast<off_t>(offset), whence);
}

int FileTruncate(std::FILE *file, std::int64_t length) {
  // The flush comes first: bytes still buffered would otherwise be written after the cut and could
  // lengthen the file again.
  const bool flushed = std::fflush(file) == 0;
  const bool cut = ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
  return flushed && cut ? 0 : -1;
}

bool IsRegularFile(std::FILE *file) {
  struct stat st {};
  return fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace velmora::platform
