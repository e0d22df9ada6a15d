// Where the bytes of an AVI file go. The writer speaks in positioned writes
// only (it never reads back what it wrote); a sink remembers its first
// failure (a sticky error), so the writer checks once per packet instead of
// after every write. The one operation that needs the file's own bytes, the
// move of the chunks at the stop, is a ByteMover's, on the file itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/file.h"

namespace velmora {

// One piece of a gathered write.
using SinkPiece = platform::FilePiece;

class ByteSink {
public:
  virtual ~ByteSink() = default;

  // Writes size bytes at position; skipped once the sink has failed.
  void Write(std::int64_t position, const void *data, std::size_t size) {
    if (!m_bFailed && size > 0 && !DoWrite(position, data, size))
      m_bFailed = true;
  }
  // Writes the count pieces one behind the other from position on, as one
  // write where the sink can (each piece counts as a write of its own for
  // what fails it); skipped once the sink has failed.
  void WriteGather(std::int64_t position, const SinkPiece *pieces, std::size_t count) {
    if (!m_bFailed && count > 0 && !DoWriteGather(position, pieces, count))
      m_bFailed = true;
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
  // Flushes, then makes everything written so far reach the disk, so that a
  // power cut keeps it (what gives it: platform::FileSync). A sink that has
  // no disk under it only flushes.
  void Sync(platform::FileSync what) {
    if (!m_bFailed && !DoSync(what))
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
  // By default one DoWrite per piece, up to the first that fails.
  virtual bool DoWriteGather(std::int64_t position, const SinkPiece *pieces, std::size_t count);
  virtual bool DoTruncate(std::int64_t length) = 0;
  virtual bool DoFlush() = 0;
  // By default a flush.
  virtual bool DoSync(platform::FileSync what) {
    (void)what;
    return DoFlush();
  }
  virtual bool DoClose() = 0;

private:
  bool m_bFailed = false;
};

// Moves bytes of a file within it, on the file itself and not through its
// sink (which is flushed first): given by whoever owns the file.
class ByteMover {
public:
  virtual ~ByteMover() = default;
  // Moves the bytes from begin to end up by shift (> 0), back to front, so
  // that none is overwritten before it has moved. False when a read or a
  // write failed.
  virtual bool MoveUp(std::int64_t begin, std::int64_t end, std::int64_t shift) = 0;
};

// A file opened by the caller, behind a write buffer of its own: bytes
// appended where the last write ended gather there and reach the file in
// one write of the buffer's size; anything else (a write elsewhere, a
// flush) sends the buffer first. Without a buffer (size 0) every write goes
// out at once, a gathered one as one write from where its pieces are.
// A device (/dev/null, NUL) is written as it comes: it has no length to cut
// and no disk to flush, so a truncation and a sync only send the buffer.
class FileSink final : public ByteSink {
public:
  // Takes over file.
  FileSink(platform::File file, std::size_t bufferBytes);
  // Shares file with a FileMover.
  FileSink(std::shared_ptr<platform::File> file, std::size_t bufferBytes);
  FileSink(const FileSink &) = delete;
  FileSink &operator=(const FileSink &) = delete;

protected:
  bool DoWrite(std::int64_t position, const void *data, std::size_t size) override;
  bool DoWriteGather(std::int64_t position, const SinkPiece *pieces, std::size_t count) override;
  bool DoTruncate(std::int64_t length) override;
  bool DoFlush() override;
  bool DoSync(platform::FileSync what) override;
  bool DoClose() override;

private:
  bool SendBuffer();

  std::shared_ptr<platform::File> m_pFile;
  bool m_bDevice; // not a regular file
  std::unique_ptr<std::uint8_t[]> m_pBuffer;
  std::size_t m_nCapacity;
  std::size_t m_nBuffered = 0;
  std::int64_t m_nBufferAt = 0; // file position of the buffer's first byte
};

// The moves of a file that a FileSink writes, read and written at their
// positions in blocks.
class FileMover final : public ByteMover {
public:
  explicit FileMover(std::shared_ptr<platform::File> file) : m_pFile(std::move(file)) {}
  bool MoveUp(std::int64_t begin, std::int64_t end, std::int64_t shift) override;

private:
  std::shared_ptr<platform::File> m_pFile;
};

// The file's bytes in memory, for tests and for building a file whole.
class MemorySink final : public ByteSink {
public:
  const std::vector<std::uint8_t> &Bytes() const { return m_Bytes; }
  // The bytes from position on, up to size of them; fewer at the end.
  std::size_t ReadAt(std::int64_t position, void *out, std::size_t size) const;

protected:
  bool DoWrite(std::int64_t position, const void *data, std::size_t size) override;
  bool DoTruncate(std::int64_t length) override;
  bool DoFlush() override { return true; }
  bool DoClose() override { return true; }

private:
  std::vector<std::uint8_t> m_Bytes;
};

// The moves of a MemorySink's bytes.
class MemoryMover final : public ByteMover {
public:
  explicit MemoryMover(MemorySink &memory) : m_Memory(memory) {}
  bool MoveUp(std::int64_t begin, std::int64_t end, std::int64_t shift) override;

private:
  MemorySink &m_Memory;
};

// Keeps only the length of what is written, in a variable of the caller's
// that outlives the sink (a writer releases its sink at Finish): the size a
// file would have, without its bytes.
class CountingSink : public ByteSink {
public:
  explicit CountingSink(std::int64_t &length) : m_nLength(length) { m_nLength = 0; }

protected:
  bool DoWrite(std::int64_t position, const void *data, std::size_t size) override;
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
  bool DoWriteGather(std::int64_t position, const SinkPiece *pieces, std::size_t count) override {
    m_Inner.WriteGather(position, pieces, count);
    return !m_Inner.Failed();
  }
  bool DoTruncate(std::int64_t length) override {
    m_Inner.Truncate(length);
    return !m_Inner.Failed();
  }
  bool DoFlush() override {
    m_Inner.Flush();
    return !m_Inner.Failed();
  }
  bool DoSync(platform::FileSync what) override {
    m_Inner.Sync(what);
    return !m_Inner.Failed();
  }
  bool DoClose() override { return DoFlush(); }

private:
  ByteSink &m_Inner;
};

// Write buffers: a live recording sends each packet at once, as one
// gathered write with nothing to wait in a buffer; a conversion writes in
// large blocks.
constexpr std::size_t kLiveSinkBuffer = 0;
constexpr std::size_t kConvertSinkBuffer = std::size_t{1} << 20;

// The moves of a device's bytes: it keeps none to move, and a move
// succeeds with nothing done, as its writes do.
class DeviceMover final : public ByteMover {
public:
  bool MoveUp(std::int64_t, std::int64_t, std::int64_t) override { return true; }
};

// An output file that OpenOutput opened: the sink that writes it, and the
// mover of its chunks at the stop (a DeviceMover for a device).
struct OutputFile {
  std::unique_ptr<ByteSink> pSink;
  std::unique_ptr<ByteMover> pMover;
};
OutputFile MakeOutput(platform::File file, std::size_t bufferBytes);
// The sink alone, for a file whose chunks never move (or a caller that moves
// them itself).
std::unique_ptr<ByteSink> MakeOutputSink(platform::File file, std::size_t bufferBytes);

} // namespace velmora
