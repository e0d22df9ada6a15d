// A recording file read front to back in large blocks: packets and search
// windows are served from memory, so a packet costs no system call of its
// own and no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/file.h"

namespace velmora {

class RecordingReader {
public:
  // Reads go to the file in blocks of at least this size.
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

  RecordingReader() = default;
  ~RecordingReader();
  RecordingReader(const RecordingReader &) = delete;
  RecordingReader &operator=(const RecordingReader &) = delete;

  // Opens the file: refuses anything but a regular file, without waiting
  // on a pipe or a device.
  platform::FileOpen Open(const char *path);
  // The buffer, room for spans of up to maxSpan bytes; false without memory.
  bool Allocate(std::size_t maxSpan);
  void Close();

  // The length of the file when it was opened.
  std::int64_t Length() const { return m_nLength; }

  // The bytes [position, position + size) of the file, size at most the
  // maxSpan of Allocate. got tells how many there are: fewer at the end of
  // the file. The span stays valid until the next call.
  const std::uint8_t *Span(std::int64_t position, std::size_t size, std::size_t &got);

private:
  // Brings the buffer to hold position onwards, keeping what it already holds
  // of those bytes; then reads until it is full or the file ends.
  void Refill(std::int64_t position);

  platform::File m_File;
  std::int64_t m_nLength = 0;
  std::unique_ptr<std::uint8_t[]> m_pBuffer;
  std::size_t m_nCapacity = 0;
  std::int64_t m_nBufferAt = 0; // file position of the buffer's first byte
  std::size_t m_nHeld = 0;      // bytes in the buffer
};

} // namespace velmora
