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

// Opens an existing file for binary reading ("rb") without waiting on it, and
// only when it is a regular file on a disk: a pipe, a FIFO, a device or a
// directory is refused at once (a FIFO without a writer would hold the open
// for good). Null when the file cannot be opened or is refused; pNotRegular,
// when given, learns whether it was refused for not being a regular file.
std::FILE *OpenRegularFileForReading(const char *path, bool *pNotRegular = nullptr);

// What tells one file from another, whatever path names it.
struct FileIdentity {
  std::uint64_t nVolume = 0;
  std::uint64_t nFile = 0;
  bool operator==(const FileIdentity &other) const {
    return nVolume == other.nVolume && nFile == other.nFile;
  }
};

// The identity of the existing file at path; false when there is none.
bool IdentifyFile(const char *path, FileIdentity &identity);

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
