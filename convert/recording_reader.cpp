/*
 * Hands out spans of a recording's bytes from one of four sources, which Span tries in a fixed
 * order: the caller's memory, a mapping, the blocks of the read-ahead ring, and last a buffer
 * filled by direct reads. A file must be opened first, and without a mapping Allocate must come
 * before the first span and before reading ahead. Direct reads, stitched spans and reads behind
 * the ring share that one buffer, so each call may overwrite the span before it.
 */
#include "convert/recording_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/file.h"

namespace velmora {

RecordingReader::~RecordingReader() { Close(); }

platform::FileOpen RecordingReader::Open(const char *path) {
  Close();
  const platform::FileOpen opened = platform::OpenRecordingFile(path, m_File);
  m_nLength = opened == platform::FileOpen::kOpened ? m_File.Length() : 0;
  // The buffer outlives Close; marking it empty keeps bytes of the former file from being served
  // for this one.
  m_nBufferAt = 0;
  m_nHeld = 0;
  return opened;
}

void RecordingReader::OpenMemory(const std::uint8_t *data, std::int64_t size) {
  Close();
  m_pMemory = data;
  m_nLength = data != nullptr ? std::max<std::int64_t>(size, 0) : 0;
}

bool RecordingReader::Allocate(std::size_t maxSpan) {
  // A span needs at most maxSpan - 1 bytes kept from before, so every read
  // is at least a block.
  const std::size_t capacity = maxSpan + kBlockBytes;
  m_pBuffer.reset(new (std::nothrow) std::uint8_t[capacity]);
  m_nCapacity = m_pBuffer != nullptr ? capacity : 0;
  m_nMaxSpan = m_pBuffer != nullptr ? maxSpan : 0;
  m_nHeld = 0;
  return m_pBuffer != nullptr;
}

bool RecordingReader::StartReadAhead(std::size_t blockBytes) {
  // Stopping first means that a refusal below leaves no ring, so Span falls back to direct reads.
  StopReadAhead();
  // A span then lies in two blocks at the most, and the buffer stitches them.
  if (!m_File.IsOpen() || m_pBuffer == nullptr || blockBytes < m_nMaxSpan ||
      m_Mapping.pData != nullptr || m_nSparseRead != 0)
    return false;
  std::unique_ptr<BlockRing> ring(new (std::nothrow) BlockRing(blockBytes));
  if (ring == nullptr || !ring->Allocate() || !ring->Start(m_Source))
    return false;
  m_pRing = std::move(ring);
  m_nTaken = 0;
  m_nFirstTaken = 0;
  return true;
}

void RecordingReader::StopReadAhead() {
  if (m_pRing == nullptr)
    return;
  // The thread ends before its slots are freed; the blocks in m_Taken belong to the ring and are
  // forgotten with it.
  m_pRing->Stop();
  m_pRing.reset();
  m_nTaken = 0;
}

bool RecordingReader::MapFile() {
  if (m_File.IsOpen() && m_Mapping.pData == nullptr)
    m_Mapping = platform::MapFile(m_File, m_nLength);
  return m_Mapping.pData != nullptr;
}

void RecordingReader::Close() {
  // The ring's thread reads the file until it stops.
  StopReadAhead();
  platform::UnmapFile(m_Mapping);
  m_File.Close();
  m_pMemory = nullptr;
}

void RecordingReader::Refill(std::int64_t position, std::int64_t end) {
  // With 500 bytes held from 1000 and a position of 1400, the last 100 move to the front and
  // reading goes on at 1500. The ranges may overlap, hence memmove.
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
  // With a sparse size of 4096, a 32-byte span reads 4096 bytes and a span of 1 MiB reads all it
  // lacks, within the room left.
  if (m_nSparseRead != 0)
    want = std::min(want, std::max(m_nSparseRead, static_cast<std::size_t>(end - readAt)));
  // A failed or empty read adds nothing, so Span then returns fewer bytes or null.
  const std::int64_t got = m_File.ReadAt(readAt, m_pBuffer.get() + m_nHeld, want);
  if (got > 0)
    m_nHeld += static_cast<std::size_t>(got);
}

const std::uint8_t *RecordingReader::Span(std::int64_t position, std::size_t size,
                                          std::size_t &got) {
  got = 0;
  if (m_pMemory != nullptr || m_Mapping.pData != nullptr) {
    const std::uint8_t *data = m_pMemory != nullptr ? m_pMemory : m_Mapping.pData;
    const std::int64_t length = m_pMemory != nullptr ? m_nLength : m_Mapping.nLength;
    if (position < 0 || position >= length)
      return nullptr;
    // At position 90 of 100 bytes, a span of 32 gets 10.
    got = static_cast<std::size_t>(std::min(static_cast<std::int64_t>(size), length - position));
    return data + position;
  }
  if (m_pRing != nullptr)
    return RingSpan(position, size, got);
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

bool RecordingReader::TakeNextBlock() {
  // The index asked for is the one after the last block taken; a failure leaves the counts alone.
  if (!m_pRing->Take(m_nFirstTaken + static_cast<std::int64_t>(m_nTaken), m_Taken[m_nTaken]))
    return false;
  ++m_nTaken;
  return true;
}

void RecordingReader::GiveBackFirstBlock() {
  m_pRing->GiveBack();
  // With a single block taken this copies a stale entry, which the count of 0 then hides. The sum
  // of m_nFirstTaken and m_nTaken stays the same, so the next block asked for does too.
  m_Taken[0] = m_Taken[1];
  --m_nTaken;
  ++m_nFirstTaken;
}

const std::uint8_t *RecordingReader::RingSpan(std::int64_t position, std::size_t size,
                                              std::size_t &got) {
  if (position < 0 || size > m_nMaxSpan)
    return nullptr;
  const auto endOf = [](const BlockRing::Block &b) {
    return b.nPosition + static_cast<std::int64_t>(b.nSize);
  };
  // Bytes that the ring has passed on: read here, the ring going on as it was.
  if (m_nTaken > 0 && position < m_Taken[0].nPosition) {
    const std::int64_t n = m_File.ReadAt(position, m_pBuffer.get(), size);
    got = n > 0 ? static_cast<std::size_t>(n) : 0;
    return got > 0 ? m_pBuffer.get() : nullptr;
  }
  // Blocks wholly in front of position are done with; the last one stays,
  // to tell where the file ends.
  for (;;) {
    while (m_nTaken > 0 && endOf(m_Taken[0]) <= position && !m_Taken[0].bLast)
      GiveBackFirstBlock();
    if (m_nTaken > 0 && (position < endOf(m_Taken[m_nTaken - 1]) || m_Taken[m_nTaken - 1].bLast))
      break;
    // Reached only once every taken block has been given back, so the two places of m_Taken
    // suffice.
    if (!TakeNextBlock())
      return nullptr;
  }
  // The first block holds position, or it is the last and ends before it.
  const BlockRing::Block &first = m_Taken[0];
  if (position >= endOf(first))
    return nullptr;
  const auto offset = static_cast<std::size_t>(position - first.nPosition);
  const std::size_t inFirst = first.nSize - offset;
  if (size <= inFirst || first.bLast) {
    got = std::min(size, inFirst);
    return first.pData + offset;
  }
  // The second block may still be held from an earlier span that straddled the same two.
  if (m_nTaken < 2 && !TakeNextBlock())
    return nullptr;
  const BlockRing::Block &second = m_Taken[1];
  // Position 190 in a block covering 100 to 199 leaves 10 bytes there, so a span of 32 takes 22
  // from the second block, or fewer if that one is shorter.
  const std::size_t inSecond = std::min(size - inFirst, second.nSize);
  std::memcpy(m_pBuffer.get(), first.pData + offset, inFirst);
  std::memcpy(m_pBuffer.get() + inFirst, second.pData, inSecond);
  got = inFirst + inSecond;
  return m_pBuffer.get();
}

} // namespace velmora
