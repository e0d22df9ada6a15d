// File operations that standard C I/O lacks or limits to 32 bits.
#pragma once

#include <cstdint>
#include <cstdio>

namespace velmora::platform {

// Positions as 64-bit values; -1 on failure.
std::int64_t FileTell(std::FILE *file);
// Returns 0 on success.
int FileSeek(std::FILE *file, std::int64_t offset, int whence);

// Flushes the stream and cuts the file to length bytes; the cut is made even
// when the flush fails, so that nothing behind length survives. Returns 0
// when both succeeded.
int FileTruncate(std::FILE *file, std::int64_t length);

// Whether an open stream is a regular file on a disk, not a device, a pipe
// or a socket: only such a file is ever removed after a failed run.
bool IsRegularFile(std::FILE *file);

// Whether two paths name the same existing file, however they are spelled.
bool SameFile(const char *a, const char *b);

// A read-only mapping of a file's first nLength bytes, so that reads
// scattered over a large file cost no system call each. pData is null where
// the system gives none (and on Windows, which reads instead).
struct FileMapping {
  const std::uint8_t *pData = nullptr;
  std::int64_t nLength = 0;
};
FileMapping MapFile(std::FILE *file, std::int64_t nLength);
void UnmapFile(FileMapping &mapping);

} // namespace velmora::platform
