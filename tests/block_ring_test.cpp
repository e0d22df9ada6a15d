// The ring that reads a recording ahead on a thread of its own: blocks in
// order with the source's bytes, never more than its slots ahead of the
// consumer, the end of the source and a failed read where they are, and a
// stop that ends a reader waiting for a slot.
#include "convert/block_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/fault.h"

namespace velmora {
namespace {

constexpr std::size_t kBlock = 4096;

// Bytes in memory; the read that begins at nFailAt (if any) fails.
class MemorySource final : public BlockSource {
public:
  explicit MemorySource(std::size_t size, std::int64_t nFailAt = -1) : m_nFailAt(nFailAt) {
    m_Bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i)
      m_Bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  std::int64_t ReadAt(std::int64_t position, void *out, std::size_t size) override {
    m_nReads.fetch_add(1);
    if (position == m_nFailAt)
      return -1;
    const auto at = static_cast<std::size_t>(position);
    const std::size_t n = at < m_Bytes.size() ? std::min(size, m_Bytes.size() - at) : 0;
    if (n > 0)
      std::memcpy(out, m_Bytes.data() + at, n);
    return static_cast<std::int64_t>(n);
  }
  int Reads() const { return m_nReads.load(); }
  const std::uint8_t *At(std::int64_t position) const {
    return m_Bytes.data() + static_cast<std::size_t>(position);
  }

private:
  std::vector<std::uint8_t> m_Bytes;
  std::int64_t m_nFailAt;
  std::atomic<int> m_nReads{0};
};

struct Expected {
  std::size_t nBlocks;   // blocks taken, the last one included
  std::size_t nLastSize; // the size of the last one
  bool bFailed;
};

// Takes every block, giving each back before the next, and checks it against
// the source.
Expected Drain(BlockRing &ring, const MemorySource &source) {
  Expected seen{0, 0, false};
  BlockRing::Block block;
  for (std::int64_t index = 0; ring.Take(index, block); ++index) {
    EXPECT_EQ(block.nPosition, index * static_cast<std::int64_t>(kBlock));
    EXPECT_TRUE(block.nSize == 0 ||
                std::memcmp(block.pData, source.At(block.nPosition), block.nSize) == 0)
        << "block " << index;
    // The reader has started no read beyond the slots that are free.
    EXPECT_LE(source.Reads(), static_cast<int>(index) + static_cast<int>(BlockRing::kSlots));
    ++seen.nBlocks;
    seen.nLastSize = block.nSize;
    const bool bLast = block.bLast;
    ring.GiveBack();
    if (bLast)
      break;
    EXPECT_EQ(block.nSize, kBlock);
  }
  EXPECT_FALSE(ring.Take(static_cast<std::int64_t>(seen.nBlocks), block));
  seen.bFailed = ring.ReadFailed();
  return seen;
}

TEST(BlockRing, BlocksInOrderToTheEndOfTheSource) {
  struct Case {
    const char *name;
    std::size_t nBytes;
    std::int64_t nFailAt;
    Expected expected;
  } cases[] = {
      {"short final block", 10 * kBlock + 123, -1, {11, 123, false}},
      {"whole blocks: an empty last one", 5 * kBlock, -1, {6, 0, false}},
      {"less than a block", 100, -1, {1, 100, false}},
      {"empty source", 0, -1, {1, 0, false}},
      {"read error mid-file", 10 * kBlock, 4 * kBlock, {5, 0, true}},
      {"read error at the start", 10 * kBlock, 0, {1, 0, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.nBytes, c.nFailAt);
    BlockRing ring(kBlock);
    ASSERT_TRUE(ring.Allocate());
    ASSERT_TRUE(ring.Start(source));
    const Expected seen = Drain(ring, source);
    EXPECT_EQ(seen.nBlocks, c.expected.nBlocks);
    EXPECT_EQ(seen.nLastSize, c.expected.nLastSize);
    EXPECT_EQ(seen.bFailed, c.expected.bFailed);
    ring.Stop();
    // Nothing is read past the end or the failure.
    EXPECT_EQ(source.Reads(), static_cast<int>(c.expected.nBlocks));
  }
}

// Two blocks held at once, as a span that straddles them holds them.
TEST(BlockRing, HeldBlocksStayWhileTheReaderFillsTheFreeSlot) {
  MemorySource source(8 * kBlock);
  BlockRing ring(kBlock);
  ASSERT_TRUE(ring.Allocate());
  ASSERT_TRUE(ring.Start(source));
  BlockRing::Block first;
  BlockRing::Block second;
  BlockRing::Block third;
  ASSERT_TRUE(ring.Take(0, first));
  ASSERT_TRUE(ring.Take(1, second));
  ASSERT_TRUE(ring.Take(2, third));
  // A fourth would need a slot that is held.
  EXPECT_FALSE(ring.Take(3, third));
  ring.GiveBack();
  ASSERT_TRUE(ring.Take(3, first));
  EXPECT_EQ(first.nPosition, static_cast<std::int64_t>(3 * kBlock));
  EXPECT_EQ(std::memcmp(second.pData, source.At(second.nPosition), kBlock), 0);
  EXPECT_EQ(std::memcmp(first.pData, source.At(first.nPosition), kBlock), 0);
}

// The consumer takes nothing: the reader fills the slots and waits, and the
// stop (or the ring's end) ends it there, after which the source may go.
TEST(BlockRing, StopEndsAReaderThatWaitsForASlot) {
  for (const bool bDestroyOnly : {false, true}) {
    SCOPED_TRACE(bDestroyOnly ? "destroyed" : "stopped");
    auto source = std::make_unique<MemorySource>(64 * kBlock);
    {
      BlockRing ring(kBlock);
      ASSERT_TRUE(ring.Allocate());
      ASSERT_TRUE(ring.Start(*source));
      BlockRing::Block block;
      ASSERT_TRUE(ring.Take(0, block)); // the reader has begun
      while (source->Reads() < static_cast<int>(BlockRing::kSlots))
        std::this_thread::yield();
      if (!bDestroyOnly) {
        ring.Stop();
        EXPECT_FALSE(ring.Running());
        EXPECT_FALSE(ring.Take(1, block));
      }
    }
    EXPECT_EQ(source->Reads(), static_cast<int>(BlockRing::kSlots));
    source.reset();
  }
}

TEST(BlockRing, NoThreadNoReads) {
  MemorySource source(4 * kBlock);
  BlockRing ring(kBlock);
  ASSERT_TRUE(ring.Allocate());
  platform::FaultArm(platform::FaultPoint::kThreadStart, 1);
  EXPECT_FALSE(ring.Start(source));
  platform::FaultDisarmAll();
  BlockRing::Block block;
  EXPECT_FALSE(ring.Take(0, block));
  ring.Stop();
  EXPECT_EQ(source.Reads(), 0);
  // Started again, it reads from the start.
  ASSERT_TRUE(ring.Start(source));
  EXPECT_EQ(Drain(ring, source).nBlocks, 5U);
}

} // namespace
} // namespace velmora
