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
  // From now on a read fetches what the span needs, at least nBytes, instead
  // of filling the buffer: for a walk that reads packet headers only.
  void SetSparseReads(std::size_t nBytes) { m_nSparseRead = nBytes; }
  // Serves spans from a mapping of the file as it was opened, where the
  // system gives one (true): for a walk of the packet headers alone, which
  // then costs no system call per packet. The file must not shrink meanwhile.
  bool MapFile();
  void Close();

  // The length of the file when it was opened.
  std::int64_t Length() const { return m_nLength; }

  // The bytes [position, position + size) of the file, size at most the
  // maxSpan of Allocate. got tells how many there are: fewer at the end of
  // the file. The span stays valid until the next call.
  const std::uint8_t *Span(std::int64_t position, std::size_t size, std::size_t &got);

private:
  // Brings the buffer to hold position onwards, keeping what it already holds
  // of those bytes; then reads until it is full or the file ends (with sparse
  // reads, until it holds end, or at least the sparse size).
  void Refill(std::int64_t position, std::int64_t end);

  platform::File m_File;
  std::int64_t m_nLength = 0;
  std::unique_ptr<std::uint8_t[]> m_pBuffer;
  std::size_t m_nCapacity = 0;
  std::int64_t m_nBufferAt = 0;  // file position of the buffer's first byte
  std::size_t m_nHeld = 0;       // bytes in the buffer
  std::size_t m_nSparseRead = 0; // 0: every read fills the buffer
  platform::FileMapping m_Mapping;
};

} // namespace velmora
