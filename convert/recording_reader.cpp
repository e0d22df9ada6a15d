#include "convert/recording_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/file.h"

namespace velmora {

RecordingReader::~RecordingReader() { Close(); }

platform::FileOpen RecordingReader::Open(const char *path) {
  Close();
  const platform::FileOpen opened = platform::OpenRecordingFile(path, m_File);
  m_nLength = opened == platform::FileOpen::kOpened ? m_File.Length() : 0;
  m_nBufferAt = 0;
  m_nHeld = 0;
  return opened;
}

bool RecordingReader::Allocate(std::size_t maxSpan) {
  // A span needs at most maxSpan - 1 bytes kept from before, so every read
  // is at least a block.
  const std::size_t capacity = maxSpan + kBlockBytes;
  m_pBuffer.reset(new (std::nothrow) std::uint8_t[capacity]);
  m_nCapacity = m_pBuffer != nullptr ? capacity : 0;
  m_nHeld = 0;
  return m_pBuffer != nullptr;
}

bool RecordingReader::MapFile() {
  if (m_File.IsOpen() && m_Mapping.pData == nullptr)
    m_Mapping = platform::MapFile(m_File, m_nLength);
  return m_Mapping.pData != nullptr;
}

void RecordingReader::Close() {
  platform::UnmapFile(m_Mapping);
  m_File.Close();
}

void RecordingReader::Refill(std::int64_t position, std::int64_t end) {
  const std::int64_t heldEnd = m_nBufferAt + static_cast<std::int64_t>(m_nHeld);
  if (position >= m_nBufferAt && position < heldEnd) {
    const auto keep = static_cast<std::size_t>(heldEnd - position);
    std::memmove(m_pBuffer.get(), m_pBuffer.get() + (position - m_nBufferAt), keep);
    m_nHeld = keep;
  } else {
    m_nHeld = 0;
  }
  m_nBufferAt = position;

  // Where the file ends is looked at again by the next refill.
  const std::int64_t readAt = m_nBufferAt + static_cast<std::int64_t>(m_nHeld);
  std::size_t want = m_nCapacity - m_nHeld;
  if (m_nSparseRead != 0)
    want = std::min(want, std::max(m_nSparseRead, static_cast<std::size_t>(end - readAt)));
  const std::int64_t got = m_File.ReadAt(readAt, m_pBuffer.get() + m_nHeld, want);
  if (got > 0)
    m_nHeld += static_cast<std::size_t>(got);
}

const std::uint8_t *RecordingReader::Span(std::int64_t position, std::size_t size,
                                          std::size_t &got) {
  got = 0;
  if (m_Mapping.pData != nullptr) {
    if (position < 0 || position >= m_Mapping.nLength)
      return nullptr;
    got = static_cast<std::size_t>(
        std::min(static_cast<std::int64_t>(size), m_Mapping.nLength - position));
    return m_Mapping.pData + position;
  }
  if (!m_File.IsOpen() || m_pBuffer == nullptr || position < 0 || size > m_nCapacity)
    return nullptr;
  const std::int64_t end = position + static_cast<std::int64_t>(size);
  if (position < m_nBufferAt || end > m_nBufferAt + static_cast<std::int64_t>(m_nHeld))
    Refill(position, end);
  if (position < m_nBufferAt)
    return nullptr;
  const std::int64_t heldEnd = m_nBufferAt + static_cast<std::int64_t>(m_nHeld);
  if (position >= heldEnd)
    return nullptr;
  got = static_cast<std::size_t>(std::min(end, heldEnd) - position);
  return m_pBuffer.get() + (position - m_nBufferAt);
}

} // namespace velmora
