// Where the bytes of an AVI file go. The writer speaks in positioned writes
// and reads; a sink remembers its first failure (a sticky error), so the
// writer checks once per packet instead of after every write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/file.h"

namespace velmora {

class ByteSink {
public:
  virtual ~ByteSink() = default;

  // Writes size bytes at position; skipped once the sink has failed.
  void Write(std::int64_t position, const void *data, std::size_t size) {
    if (!m_bFailed && size > 0 && !DoWrite(position, data, size))
      m_bFailed = true;
  }
  // Reads up to size bytes at position; fewer at the end of the data. A read
  // that fails (or loses buffered bytes on the way) fails the sink.
  std::size_t Read(std::int64_t position, void *out, std::size_t size) {
    return DoRead(position, out, size);
  }
  // Cuts the data to length. Tried even after a failure: cutting a packet
  // off is how a failure is undone.
  void Truncate(std::int64_t length) {
    if (!DoTruncate(length))
      m_bFailed = true;
  }
  // Makes everything written so far reach the file.
  void Flush() {
    if (!m_bFailed && !DoFlush())
      m_bFailed = true;
  }
  // Flushes and releases the file; false when anything written failed.
  bool Close() {
    if (!DoClose())
      m_bFailed = true;
    return !m_bFailed;
  }

  bool Failed() const { return m_bFailed; }
  void ClearError() { m_bFailed = false; }
  // A failure of the writer's own that undoes the packet as a failed write
  // does (no memory left for the index).
  void Fail() { m_bFailed = true; }

protected:
  virtual bool DoWrite(std::int64_t position, const void *data, std::size_t size) = 0;
  virtual std::size_t DoRead(std::int64_t position, void *out, std::size_t size) = 0;
  virtual bool DoTruncate(std::int64_t length) = 0;
  virtual bool DoFlush() = 0;
  virtual bool DoClose() = 0;

private:
  bool m_bFailed = false;
};

// A file opened by the caller, behind a write buffer of its own: bytes
// appended where the last write ended gather there and reach the file in
// one write of the buffer's size; anything else (a write elsewhere, a read,
// a flush) sends the buffer first.
class FileSink final : public ByteSink {
public:
  // Takes over file.
  FileSink(platform::File file, std::size_t bufferBytes);
  FileSink(const FileSink &) = delete;
  FileSink &operator=(const FileSink &) = delete;

protected:
  bool DoWrite(std::int64_t position, const void *data, std::size_t size) override;
  std::size_t DoRead(std::int64_t position, void *out, std::size_t size) override;
  bool DoTruncate(std::int64_t length) override;
  bool DoFlush() override;
  bool DoClose() override;

private:
  bool SendBuffer();

  platform::File m_File;
  std::unique_ptr<std::uint8_t[]> m_pBuffer;
  std::size_t m_nCapacity;
  std::size_t m_nBuffered = 0;
  std::int64_t m_nBufferAt = 0; // file position of the buffer's first byte
};

// The file's bytes in memory, for tests and for building a file whole.
class MemorySink final : public ByteSink {
public:
  const std::vector<std::uint8_t> &Bytes() const { return m_Bytes; }

protected:
  bool DoWrite(std::int64_t position, const void *data, std::size_t size) override;
  std::size_t DoRead(std::int64_t position, void *out, std::size_t size) override;
  bool DoTruncate(std::int64_t length) override;
  bool DoFlush() override { return true; }
  bool DoClose() override { return true; }

private:
  std::vector<std::uint8_t> m_Bytes;
};

// Keeps only the length of what is written, in a variable of the caller's
// that outlives the sink (a writer releases its sink at Finish): the size a
// file would have, without its bytes. Reads give zeros.
class CountingSink : public ByteSink {
public:
  explicit CountingSink(std::int64_t &length) : m_nLength(length) { m_nLength = 0; }

protected:
  bool DoWrite(std::int64_t position, const void *data, std::size_t size) override;
  std::size_t DoRead(std::int64_t position, void *out, std::size_t size) override;
  bool DoTruncate(std::int64_t length) override;
  bool DoFlush() override { return true; }
  bool DoClose() override { return true; }

private:
  std::int64_t &m_nLength;
};

// Writes through to a sink of the caller's, which outlives the writer that
// releases this one at Finish; a flush or close sends out what the caller's
// still buffers.
class BorrowedSink final : public ByteSink {
public:
  explicit BorrowedSink(ByteSink &inner) : m_Inner(inner) {}

protected:
  bool DoWrite(std::int64_t position, const void *data, std::size_t size) override {
    m_Inner.Write(position, data, size);
    return !m_Inner.Failed();
  }
  std::size_t DoRead(std::int64_t position, void *out, std::size_t size) override {
    return m_Inner.Read(position, out, size);
  }
  bool DoTruncate(std::int64_t length) override {
    m_Inner.Truncate(length);
    return !m_Inner.Failed();
  }
  bool DoFlush() override {
    m_Inner.Flush();
    return !m_Inner.Failed();
  }
  bool DoClose() override { return DoFlush(); }

private:
  ByteSink &m_Inner;
};

// Write buffers: a live recording sends each packet at once, a conversion
// writes in large blocks.
constexpr std::size_t kLiveSinkBuffer = std::size_t{64} << 10;
constexpr std::size_t kConvertSinkBuffer = std::size_t{1} << 20;

// The sink of an output file that OpenOutput opened.
std::unique_ptr<ByteSink> MakeOutputSink(platform::File file, std::size_t bufferBytes);

} // namespace velmora
