// A file read ahead on a thread of its own: blocks of a fixed size, one after
// another from the start, into a ring of kSlots slots that the consuming
// thread takes in order and gives back. The consumer's work on one block and
// the system's copy of the next ones then overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/condition.h"
#include "platform/mutex.h"

namespace velmora {

// Where the ring's bytes come from, read on the ring's thread.
class BlockSource {
public:
  virtual ~BlockSource() = default;
  // Reads up to size bytes at position: the count read, fewer only where the
  // source ends; -1 on failure. As platform::File::ReadAt.
  virtual std::int64_t ReadAt(std::int64_t position, void *out, std::size_t size) = 0;
};

class BlockRing {
public:
  static constexpr std::size_t kSlots = 3;
  static constexpr std::size_t kDefaultBlockBytes = std::size_t{2} << 20;

  // One block of the source: the bytes [nPosition, nPosition + nSize).
  struct Block {
    std::int64_t nPosition = 0;
    const std::uint8_t *pData = nullptr;
    std::size_t nSize = 0;
    // The source ends behind this block: its read came back short (empty at
    // the very end) or failed (empty, and ReadFailed says so).
    bool bLast = false;
  };

  explicit BlockRing(std::size_t blockBytes = kDefaultBlockBytes) : m_nBlockBytes(blockBytes) {}
  // Stops the reader first.
  ~BlockRing();
  BlockRing(const BlockRing &) = delete;
  BlockRing &operator=(const BlockRing &) = delete;

  std::size_t BlockBytes() const { return m_nBlockBytes; }

  // The slots; false without memory.
  bool Allocate();
  // Starts the reader over source from position 0. False when the thread
  // cannot start (or nothing was allocated): nothing is read then.
  bool Start(BlockSource &source);
  bool Running() const { return m_bRunning; }

  // Waits for the block of this index (0 is the first), which must follow the
  // ones already taken, with fewer than kSlots held. False once the source
  // has ended before it. The block is the consumer's until it gives it back.
  bool Take(std::int64_t index, Block &block);
  // Gives back the oldest block taken, whose slot the reader then fills anew.
  void GiveBack();
  // Whether a read of the source failed: the blocks end in front of it.
  bool ReadFailed();

  // Ends the reader, even one that waits for a slot, and returns once it has
  // let go of the source and the ring. The blocks taken are gone.
  void Stop();

private:
  static void ReaderEntry(void *ring);
  void ReadAhead();

  const std::size_t m_nBlockBytes;
  std::unique_ptr<std::uint8_t[]> m_pSlots[kSlots];
  BlockSource *m_pSource = nullptr;
  bool m_bRunning = false; // the consumer's view: a reader was started and not stopped

  // Shared with the reader thread, under m_Lock.
  platform::Lock m_Lock;
  platform::Condition m_Changed;
  std::int64_t m_nFilled = 0;       // blocks the reader has read
  std::int64_t m_nGivenBack = 0;    // blocks the consumer has given back
  std::size_t m_nSize[kSlots] = {}; // of the block that each slot holds
  bool m_bEnded = false;            // the reader has read the last block
  bool m_bFailed = false;
  bool m_bStop = false;
  bool m_bReaderDone = false;
};

} // namespace velmora
