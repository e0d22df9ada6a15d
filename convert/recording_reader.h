// A recording file read front to back in large blocks: packets and search
// windows are served from memory, so a packet costs no system call of its
// own and no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "convert/block_ring.h"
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
  // Serves spans from size bytes at data instead of a file, as from a
  // mapping of one: for tests and fuzzing of the walk without a disk. The
  // bytes must stay where they are until Close or the next Open.
  void OpenMemory(const std::uint8_t *data, std::int64_t size);
  // The buffer, room for spans of up to maxSpan bytes; false without memory.
  bool Allocate(std::size_t maxSpan);
  // From now on a read fetches what the span needs, at least nBytes, instead
  // of filling the buffer: for a walk that reads packet headers only.
  void SetSparseReads(std::size_t nBytes) { m_nSparseRead = nBytes; }
  // Serves spans from a mapping of the file as it was opened, where the
  // system gives a guarded one (true): for a walk of the packet headers
  // alone, which then costs no system call per packet. Should the file
  // shrink meanwhile, the spans from where it is gone hold zeros, and
  // MappingLostFrom tells from where: no signal.
  bool MapFile();
  // Where the mapped file's bytes could no longer be read (it shrank under
  // the mapping, or the system could not read them), rounded down to a page;
  // -1 while every span has found the file, or when nothing is mapped.
  std::int64_t MappingLostFrom() const { return platform::MappingLostFrom(m_Mapping); }
  // Reads the file ahead on a thread of its own from now on, in blocks of
  // blockBytes (at least the maxSpan of Allocate) into the slots of a
  // BlockRing: for a walk whose spans start at positions that never go back,
  // as the conversion's do (a span further back is read in line). False when
  // the thread cannot start or the slots cannot be had: reads stay in line.
  bool StartReadAhead(std::size_t blockBytes = BlockRing::kDefaultBlockBytes);
  // Stops the reading ahead, then closes the file.
  void Close();

  // The length of the file when it was opened.
  std::int64_t Length() const { return m_nLength; }
  // Its length now, -1 when it cannot be had.
  std::int64_t LengthNow() const { return m_File.Length(); }

  // The bytes [position, position + size) of the file, size at most the
  // maxSpan of Allocate. got tells how many there are: fewer at the end of
  // the file. The span stays valid until the next call.
  const std::uint8_t *Span(std::int64_t position, std::size_t size, std::size_t &got);

  // How far past a span's position the file may have been read by then: the
  // reach of a change made to the file under a running walk.
  static constexpr std::int64_t kMostReadAhead =
      static_cast<std::int64_t>(BlockRing::kSlots * BlockRing::kDefaultBlockBytes);

private:
  // The file as the ring's thread reads it.
  class FileSource final : public BlockSource {
  public:
    explicit FileSource(platform::File &file) : m_File(file) {}
    std::int64_t ReadAt(std::int64_t position, void *out, std::size_t size) override {
      return m_File.ReadAt(position, out, size);
    }

  private:
    platform::File &m_File;
  };

  // Span from the ring's blocks: in place where one block holds it, else
  // stitched in the buffer from the two that do.
  const std::uint8_t *RingSpan(std::int64_t position, std::size_t size, std::size_t &got);
  bool TakeNextBlock();
  void GiveBackFirstBlock();
  void StopReadAhead();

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
  std::size_t m_nMaxSpan = 0;
  platform::FileMapping m_Mapping;
  const std::uint8_t *m_pMemory = nullptr; // of OpenMemory

  FileSource m_Source{m_File};
  std::unique_ptr<BlockRing> m_pRing;
  // The blocks taken from the ring, in file order: one that holds the last
  // span's position, and the next one while a span straddles them.
  BlockRing::Block m_Taken[2];
  std::size_t m_nTaken = 0;
  std::int64_t m_nFirstTaken = 0; // the ring's index of m_Taken[0]
};

} // namespace velmora
