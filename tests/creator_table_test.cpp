// The creator table and the creator exports, through the exports themselves.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <dirent.h>
#include <string>

#include "api/creator.h"
#include "api/creator_table.h"
#include "platform/fault.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

class CreatorTable : public ::testing::Test {
protected:
  void SetUp() override { RZ_AVICreatorCleanup(); }
  void TearDown() override {
    platform::FaultDisarmAll();
    RZ_AVICreatorCleanup();
  }
};

int OpenDescriptors() {
  int n = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr)
      ++n;
    closedir(dir);
  }
  return n;
}

void FillTable(int audioMode) {
  ASSERT_EQ(RZ_AVICreatorInit(), 0);
  for (int expected = 0; expected < kMaxCreators; ++expected)
    ASSERT_EQ(RZ_AVICreatorCreateEx(audioMode), expected);
  EXPECT_EQ(RZ_AVICreatorCreateEx(audioMode), kErrTableFull);

  EXPECT_EQ(RZ_AVICreatorDelete(5), 0);
  EXPECT_EQ(LookupCreator(5), nullptr);
  EXPECT_EQ(RZ_AVICreatorCreateEx(audioMode), 5);
  EXPECT_EQ(RZ_AVICreatorCreateEx(audioMode), kErrTableFull);
  EXPECT_EQ(RZ_AVICreatorCleanup(), 0);
  for (int handle = 0; handle < kMaxCreators; ++handle)
    ASSERT_EQ(LookupCreator(handle), nullptr);
}

TEST_F(CreatorTable, FullTableHandsOutHandlesInOrderAndReusesTheLowest) { FillTable(0); }

#ifndef VELMORA_SANITIZED
// Every AAC-mode creator holds an open encoder; under the sanitizers each
// encoder's memory is touched, which 2048 of them would exhaust.
TEST_F(CreatorTable, FullTableInTheAacMode) { FillTable(kAudioModeAac); }
#endif

TEST_F(CreatorTable, CreateWithoutModeIsModeZero) {
  const int handle = RZ_AVICreatorCreate();
  ASSERT_EQ(handle, 0);
  EXPECT_EQ(LookupCreator(handle)->m_nAudioMode, 0);
  const int aac = RZ_AVICreatorCreateEx(7);
  EXPECT_EQ(LookupCreator(aac)->m_nAudioMode, 7); // stored unchanged
}

TEST_F(CreatorTable, HandlesOutsideTheTableBehaveAsFreeSlots) {
  ASSERT_EQ(RZ_AVICreatorCreate(), 0);
  for (int handle : {-1, -4, -99, kMaxCreators, kMaxCreators + 1, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(RZ_AVIStartRecord(handle, "unused.avi"), kErrNoCreator);
    EXPECT_EQ(RZ_AVIStartRecord(handle, nullptr), kErrNoCreator);
    EXPECT_EQ(RZ_AVICreatorDelete(handle), 0);
  }
  EXPECT_NE(LookupCreator(0), nullptr);
}

TEST_F(CreatorTable, FreeSlotIsReportedBeforeTheNullPath) {
  EXPECT_EQ(RZ_AVIStartRecord(3, nullptr), kErrNoCreator);
  EXPECT_EQ(RZ_AVICreatorDelete(3), 0);
}

TEST_F(CreatorTable, FailedAllocationLeavesTheSlotFree) {
  for (auto point : {platform::FaultPoint::kCreatorAlloc, platform::FaultPoint::kMutexCreate}) {
    SCOPED_TRACE(static_cast<int>(point));
    ASSERT_EQ(RZ_AVICreatorCreate(), 0);
    platform::FaultArm(point, 1);
    EXPECT_EQ(RZ_AVICreatorCreate(), kErrNoMemory);
    EXPECT_EQ(LookupCreator(1), nullptr);
    EXPECT_EQ(RZ_AVICreatorCreate(), 1);
    RZ_AVICreatorCleanup();
  }
}

TEST_F(CreatorTable, InitForgetsWithoutDestroying) {
  ASSERT_EQ(RZ_AVICreatorCreate(), 0);
  AVICreator *forgotten = LookupCreator(0);
  EXPECT_EQ(RZ_AVICreatorInit(), 0);
  EXPECT_EQ(LookupCreator(0), nullptr);
  EXPECT_EQ(RZ_AVICreatorCreate(), 0);
  EXPECT_NE(LookupCreator(0), forgotten);
  delete forgotten; // still intact: it was only forgotten
}

class StartRecord : public CreatorTable {
protected:
  testing::TempDir m_Dir;
};

TEST_F(StartRecord, NullPathGivesMinus99EvenWithAnOpenFile) {
  const int handle = RZ_AVICreatorCreate();
  EXPECT_EQ(RZ_AVIStartRecord(handle, nullptr), kErrNullArgument);
  ASSERT_EQ(RZ_AVIStartRecord(handle, m_Dir.File("a.avi").c_str()), 0);
  const ByteSink *open = LookupCreator(handle)->m_Writer.Sink();
  EXPECT_EQ(RZ_AVIStartRecord(handle, nullptr), kErrNullArgument);
  EXPECT_EQ(LookupCreator(handle)->m_Writer.Sink(), open);
}

TEST_F(StartRecord, UnopenableFileIsRefusedAndLeavesNoStream) {
  const int handle = RZ_AVICreatorCreate();
  const int result = RZ_AVIStartRecord(handle, m_Dir.File("missing/dir/a.avi").c_str());
  EXPECT_LT(result, 0);
  EXPECT_NE(result, kErrNoCreator);
  EXPECT_FALSE(LookupCreator(handle)->m_Writer.IsOpen());
}

TEST_F(StartRecord, SecondStartKeepsTheOpenFileAndRestartsTheChunkArea) {
  const int handle = RZ_AVICreatorCreate();
  AVICreator &creator = *LookupCreator(handle);
  ASSERT_EQ(RZ_AVIStartRecord(handle, m_Dir.File("first.avi").c_str()), 0);
  const ByteSink *first = creator.m_Writer.Sink();
  ASSERT_NE(first, nullptr);
  testing::PacketSpec spec;
  spec.m_Video = testing::Bytes(20, 0x41);
  const testing::Bytes packet = testing::BuildFramePacket(spec);
  ASSERT_EQ(RZ_AVIPutData(handle, packet.data(), 0), 0);
  ASSERT_TRUE(creator.m_Writer.State().bReserved);

  EXPECT_EQ(RZ_AVIStartRecord(handle, m_Dir.File("second.avi").c_str()), 0);
  EXPECT_EQ(creator.m_Writer.Sink(), first);
  EXPECT_FALSE(creator.m_Writer.State().bReserved);
  EXPECT_FALSE(m_Dir.Exists("second.avi"));
  EXPECT_TRUE(m_Dir.Exists("first.avi"));
}

TEST_F(StartRecord, DeletingAnOpenRecordingClosesItsStream) {
  const int before = OpenDescriptors();
  const int handle = RZ_AVICreatorCreate();
  ASSERT_EQ(RZ_AVIStartRecord(handle, m_Dir.File("open.avi").c_str()), 0);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  EXPECT_EQ(RZ_AVICreatorDelete(handle), 0);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(m_Dir.Size("open.avi"), 0); // closed, not completed
}

} // namespace
} // namespace velmora
