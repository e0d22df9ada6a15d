// File operations that standard C I/O lacks or limits to 32 bits, and the
// writes of the output streams, through which tests inject a full disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/fault.h"

namespace velmora::platform {

// Positions as 64-bit values; -1 on failure.
std::int64_t FileTell(std::FILE *file);
// Returns 0 on success.
int FileSeek(std::FILE *file, std::int64_t offset, int whence);

// Flushes the stream and cuts the file to length bytes; the cut is made even
// when the flush fails, so that nothing behind length survives. Returns 0
// when both succeeded.
int FileTruncate(std::FILE *file, std::int64_t length);

// The writes below are plain standard C I/O. A buffered stream may accept
// bytes that the disk then refuses: only a flush or close that succeeds
// proves they are in the file.

// Returns the number of bytes written, less than size on failure.
inline std::size_t FileWrite(std::FILE *file, const void *data, std::size_t size) {
  if (FaultHit(FaultPoint::kFileWrite))
    return 0;
  return std::fwrite(data, 1, size, file);
}

// Returns 0 on success.
inline int FilePutByte(std::FILE *file, std::uint8_t byte) {
  if (FaultHit(FaultPoint::kFileWrite))
    return -1;
  return std::fputc(byte, file) == EOF ? -1 : 0;
}

// Returns 0 when everything written so far reached the file.
inline int FileFlush(std::FILE *file) {
  if (FaultHit(FaultPoint::kFileFlush))
    return -1;
  return std::fflush(file) == 0 ? 0 : -1;
}

// Closes the stream in every case; returns 0 when the close, and with it the
// last flush, succeeded.
inline int FileClose(std::FILE *file) {
  const bool failed = FaultHit(FaultPoint::kFileFlush);
  return std::fclose(file) == 0 && !failed ? 0 : -1;
}

} // namespace velmora::platform

namespace velmora::platform {

// Whether two paths name the same existing file, however they are spelled.
bool SameFile(const char *a, const char *b);

} // namespace velmora::platform
