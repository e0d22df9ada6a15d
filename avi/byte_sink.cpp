#include "avi/byte_sink.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/file.h"

namespace velmora {

FileSink::FileSink(platform::File file, std::size_t bufferBytes)
    : m_File(std::move(file)), m_pBuffer(new (std::nothrow) std::uint8_t[bufferBytes]),
      m_nCapacity(m_pBuffer != nullptr ? bufferBytes : 0) {}

bool FileSink::SendBuffer() {
  if (m_nBuffered == 0)
    return true;
  const std::size_t n = m_nBuffered;
  m_nBuffered = 0;
  return m_File.WriteAt(m_nBufferAt, m_pBuffer.get(), n);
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
    return m_File.WriteAt(position, data, size);
  if (m_nBuffered == 0)
    m_nBufferAt = position;
  std::memcpy(m_pBuffer.get() + m_nBuffered, data, size);
  m_nBuffered += size;
  return true;
}

std::size_t FileSink::DoRead(std::int64_t position, void *out, std::size_t size) {
  // The buffer is gone once tried: its bytes lost are a failed write, and a
  // failed read fails the sink as well.
  if (!SendBuffer()) {
    Fail();
    return 0;
  }
  const std::int64_t got = m_File.ReadAt(position, out, size);
  if (got < 0)
    Fail();
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool FileSink::DoTruncate(std::int64_t length) {
  // Buffered bytes past the cut never reach the file.
  if (m_nBuffered > 0 && m_nBufferAt + static_cast<std::int64_t>(m_nBuffered) > length)
    m_nBuffered = length > m_nBufferAt ? static_cast<std::size_t>(length - m_nBufferAt) : 0;
  const bool sent = SendBuffer();
  return m_File.Truncate(length) && sent;
}

// Written bytes are the system's once the buffer is sent: there is no
// buffer of the C library behind it.
bool FileSink::DoFlush() { return SendBuffer(); }

bool FileSink::DoClose() {
  const bool sent = SendBuffer();
  return m_File.Close() && sent;
}

bool MemorySink::DoWrite(std::int64_t position, const void *data, std::size_t size) {
  const auto at = static_cast<std::size_t>(position);
  if (m_Bytes.size() < at + size)
    m_Bytes.resize(at + size);
  std::memcpy(m_Bytes.data() + at, data, size);
  return true;
}

std::size_t MemorySink::DoRead(std::int64_t position, void *out, std::size_t size) {
  const auto at = static_cast<std::size_t>(position);
  if (at >= m_Bytes.size() || size == 0)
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

std::size_t CountingSink::DoRead(std::int64_t position, void *out, std::size_t size) {
  if (position >= m_nLength || size == 0)
    return 0;
  const auto left = static_cast<std::uint64_t>(m_nLength - position);
  const std::size_t n = size < left ? size : static_cast<std::size_t>(left);
  std::memset(out, 0, n);
  return n;
}

bool CountingSink::DoTruncate(std::int64_t length) {
  m_nLength = length;
  return true;
}

std::unique_ptr<ByteSink> MakeOutputSink(platform::File file, std::size_t bufferBytes) {
  return std::make_unique<FileSink>(std::move(file), bufferBytes);
}

} // namespace velmora
