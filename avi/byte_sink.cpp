#include "avi/byte_sink.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/file.h"

namespace velmora {

namespace {

// Gathered writes up to this size go to the file as one block: below it the
// copy costs less than the system's walk over the pieces (a pwritev of a
// 2 kB packet's pieces takes about 150 ns more than a pwrite of their copy,
// on ext4 and tmpfs alike; at 8 kB the two are even).
constexpr std::size_t kSmallGatherBytes = std::size_t{4} << 10;

} // namespace

bool ByteSink::DoWriteGather(std::int64_t position, const SinkPiece *pieces, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (pieces[i].nSize > 0 && !DoWrite(position, pieces[i].pData, pieces[i].nSize))
      return false;
    position += static_cast<std::int64_t>(pieces[i].nSize);
  }
  return true;
}

FileSink::FileSink(platform::File file, std::size_t bufferBytes)
    : FileSink(std::make_shared<platform::File>(std::move(file)), bufferBytes) {}

FileSink::FileSink(std::shared_ptr<platform::File> file, std::size_t bufferBytes)
    : m_pFile(std::move(file)), m_bDevice(m_pFile->IsOpen() && !m_pFile->IsRegular()),
      m_pBuffer(new (std::nothrow) std::uint8_t[bufferBytes]),
      m_nCapacity(m_pBuffer != nullptr ? bufferBytes : 0) {}

bool FileSink::SendBuffer() {
  if (m_nBuffered == 0)
    return true;
  const std::size_t n = m_nBuffered;
  m_nBuffered = 0;
  return m_pFile->WriteAt(m_nBufferAt, m_pBuffer.get(), n);
}

bool FileSink::DoWrite(std::int64_t position, const void *data, std::size_t size) {
  const bool appends =
      m_nBuffered > 0 && position == m_nBufferAt + static_cast<std::int64_t>(m_nBuffered);
  if (!appends && !SendBuffer())
    return false;
  if (m_nBuffered + size > m_nCapacity && !SendBuffer())
    return false;
  // A write as large as the buffer goes to the file directly.
  if (size >= m_nCapacity)
    return m_pFile->WriteAt(position, data, size);
  if (m_nBuffered == 0)
    m_nBufferAt = position;
  std::memcpy(m_pBuffer.get() + m_nBuffered, data, size);
  m_nBuffered += size;
  return true;
}

bool FileSink::DoWriteGather(std::int64_t position, const SinkPiece *pieces, std::size_t count) {
  // Behind a buffer the pieces join it as any write does.
  if (m_nCapacity > 0)
    return ByteSink::DoWriteGather(position, pieces, count);
  // A small one costs the system less copied into one block than handed
  // over piece by piece.
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i)
    total += pieces[i].nSize;
  if (total > kSmallGatherBytes)
    return m_pFile->WriteGatherAt(position, pieces, count);
  std::uint8_t block[kSmallGatherBytes];
  std::size_t filled = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(block + filled, pieces[i].pData, pieces[i].nSize);
    filled += pieces[i].nSize;
  }
  return m_pFile->WriteAt(position, block, filled);
}

bool FileSink::DoTruncate(std::int64_t length) {
  // Buffered bytes past the cut never reach the file.
  if (m_nBuffered > 0 && m_nBufferAt + static_cast<std::int64_t>(m_nBuffered) > length)
    m_nBuffered = length > m_nBufferAt ? static_cast<std::size_t>(length - m_nBufferAt) : 0;
  const bool sent = SendBuffer();
  return (m_bDevice || m_pFile->Truncate(length)) && sent;
}

// Written bytes are the system's once the buffer is sent: there is no
// buffer of the C library behind it.
bool FileSink::DoFlush() { return SendBuffer(); }

bool FileSink::DoSync(platform::FileSync what) {
  return SendBuffer() && (m_bDevice || m_pFile->Sync(what));
}

bool FileSink::DoClose() {
  const bool sent = SendBuffer();
  return m_pFile->Close() && sent;
}

bool MemorySink::DoWrite(std::int64_t position, const void *data, std::size_t size) {
  const auto at = static_cast<std::size_t>(position);
  if (m_Bytes.size() < at + size)
    m_Bytes.resize(at + size);
  std::memcpy(m_Bytes.data() + at, data, size);
  return true;
}

std::size_t MemorySink::ReadAt(std::int64_t position, void *out, std::size_t size) const {
  const auto at = static_cast<std::size_t>(position);
  if (position < 0 || at >= m_Bytes.size() || size == 0)
    return 0;
  const std::size_t n = size < m_Bytes.size() - at ? size : m_Bytes.size() - at;
  std::memcpy(out, m_Bytes.data() + at, n);
  return n;
}

bool MemorySink::DoTruncate(std::int64_t length) {
  m_Bytes.resize(static_cast<std::size_t>(length));
  return true;
}

bool CountingSink::DoWrite(std::int64_t position, const void *, std::size_t size) {
  m_nLength = std::max(m_nLength, position + static_cast<std::int64_t>(size));
  return true;
}

bool CountingSink::DoTruncate(std::int64_t length) {
  m_nLength = length;
  return true;
}

namespace {

// The move reads and writes blocks of this size, or of the small one when
// the large one cannot be had.
constexpr std::size_t kMoveBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kSmallMoveBlockBytes = std::size_t{4} << 10;

// Back to front in blocks, so that no byte is overwritten before it has
// moved; read and write give a block's bytes.
template <typename Read, typename Write>
bool MoveBlocks(std::int64_t begin, std::int64_t end, std::int64_t shift, Read &&read,
                Write &&write) {
  std::uint8_t small[kSmallMoveBlockBytes];
  std::unique_ptr<std::uint8_t[]> large(new (std::nothrow) std::uint8_t[kMoveBlockBytes]);
  const std::size_t blockSize = large != nullptr ? kMoveBlockBytes : sizeof small;
  std::uint8_t *block = large != nullptr ? large.get() : small;
  while (end > begin) {
    const std::int64_t from = std::max(begin, end - static_cast<std::int64_t>(blockSize));
    const auto n = static_cast<std::size_t>(end - from);
    if (!read(from, block, n) || !write(from + shift, block, n))
      return false;
    end = from;
  }
  return true;
}

} // namespace

bool FileMover::MoveUp(std::int64_t begin, std::int64_t end, std::int64_t shift) {
  platform::File &file = *m_pFile;
  return MoveBlocks(
      begin, end, shift,
      [&file](std::int64_t at, std::uint8_t *block, std::size_t n) {
        return file.ReadAt(at, block, n) == static_cast<std::int64_t>(n);
      },
      [&file](std::int64_t at, const std::uint8_t *block, std::size_t n) {
        return file.WriteAt(at, block, n);
      });
}

bool MemoryMover::MoveUp(std::int64_t begin, std::int64_t end, std::int64_t shift) {
  MemorySink &memory = m_Memory;
  return MoveBlocks(
      begin, end, shift,
      [&memory](std::int64_t at, std::uint8_t *block, std::size_t n) {
        return memory.ReadAt(at, block, n) == n;
      },
      [&memory](std::int64_t at, const std::uint8_t *block, std::size_t n) {
        memory.Write(at, block, n);
        return !memory.Failed();
      });
}

OutputFile MakeOutput(platform::File file, std::size_t bufferBytes) {
  const bool bDevice = file.IsOpen() && !file.IsRegular();
  auto shared = std::make_shared<platform::File>(std::move(file));
  OutputFile output;
  output.pSink = std::make_unique<FileSink>(shared, bufferBytes);
  if (bDevice)
    output.pMover = std::make_unique<DeviceMover>();
  else
    output.pMover = std::make_unique<FileMover>(std::move(shared));
  return output;
}

std::unique_ptr<ByteSink> MakeOutputSink(platform::File file, std::size_t bufferBytes) {
  return MakeOutput(std::move(file), bufferBytes).pSink;
}

} // namespace velmora
