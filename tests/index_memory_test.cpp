// A packet whose index entry finds no memory fails as one that the disk
// refused. The index grows in the writer's own vector, so this program has
// an operator new that fails on demand (support/failing_new.h).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/failing_new.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::Bytes;

// Packet i: an A-law sub-frame ahead of the video, but packet 3 is video
// alone. The index, one entry per chunk, doubles when it is full: after the
// video of packet 3 it holds 7 entries of 8, so that packet 4's video grows
// it, its audio not; the file's first chunk grows it too.
constexpr int kPackets = 7;
constexpr int kVideoOnly = 3;

Bytes Packet(int i) {
  testing::PacketSpec spec;
  spec.m_Video.assign(1001 + 2 * static_cast<std::size_t>(i), static_cast<std::uint8_t>(0x30 + i));
  spec.m_Video[0] = spec.m_Video[1] = spec.m_Video[2] = 0;
  spec.m_Video[3] = 1;
  spec.m_Video[4] = i % 4 == 0 ? 0x65 : 0x41;
  if (i != kVideoOnly) {
    spec.byAudioType = testing::kAudioTypeAlaw;
    spec.m_Before = {testing::MakeSubFrame(Bytes(320, static_cast<std::uint8_t>(0xA0 + i)))};
    spec.wSubFrameLen = static_cast<std::uint16_t>(spec.m_Before[0].size());
  }
  return testing::BuildFramePacket(spec);
}

int Put(int handle, const Bytes &packet) {
  return RZ_AVIPutData(handle, packet.data(), static_cast<int>(packet.size()));
}

struct IndexCase {
  const char *name;
  int nFailing; // the packet whose allocation fails
  int nth;      // which of its allocations: the file's first packet takes the
                // writer's gather block before its first entry
  bool bFails;  // the packet fails; else its bytes go out ungathered
};

void PrintTo(const IndexCase &c, std::ostream *os) { *os << c.name; }

class NoMemoryForTheIndex : public ::testing::TestWithParam<IndexCase> {
protected:
  void SetUp() override {
    if (!testing::AllocationFaultsWork())
      GTEST_SKIP() << "operator new is not this program's (a memory checker's?)";
  }
  void TearDown() override { testing::FailAllocation(0); }
  testing::TempDir m_Dir;
};

// -6, the file cut back, and later packets written again: the file of the
// packets that were accepted. Without a gather block the packet still goes
// out, piece by piece.
TEST_P(NoMemoryForTheIndex, FailsThePacket) {
  const std::string path = m_Dir.File("out.avi");
  const int h = RZ_AVICreatorCreate();
  ASSERT_GE(h, 0);
  ASSERT_EQ(RZ_AVIStartRecord(h, path.c_str()), 0);
  std::vector<Bytes> written;
  for (int i = 0; i < kPackets; ++i) {
    const Bytes packet = Packet(i);
    if (i == GetParam().nFailing) {
      testing::FailAllocation(GetParam().nth);
      const int result = Put(h, packet);
      EXPECT_FALSE(testing::AllocationFaultPending());
      testing::FailAllocation(0);
      EXPECT_EQ(result, GetParam().bFails ? RZ_ERR_WRITE_FAILED : RZ_OK);
      if (result == RZ_OK)
        written.push_back(packet);
      continue;
    }
    ASSERT_EQ(Put(h, packet), RZ_OK);
    written.push_back(packet);
  }
  ASSERT_EQ(RZ_AVIStopRecord(h), 0);
  RZ_AVICreatorDelete(h);
  EXPECT_EQ(testing::ReadFileBytes(path), testing::RecordLive(m_Dir.File("clean.avi"), written));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NoMemoryForTheIndex,
    ::testing::Values(IndexCase{"FirstChunkOfTheFile", 0, 2, true},
                      IndexCase{"VideoOfAPacketMidFile", kVideoOnly + 1, 1, true},
                      IndexCase{"NoGatherBlock", 0, 1, false}),
    [](const ::testing::TestParamInfo<IndexCase> &param) { return param.param.name; });

} // namespace
} // namespace velmora
