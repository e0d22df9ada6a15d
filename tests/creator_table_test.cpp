// The creator table and the creator exports, through the exports themselves,
// from one thread and from many at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "api/creator.h"
#include "api/creator_table.h"
#include "platform/fault.h"
#include "support/conversion_control.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

// The table belongs to the process and outlives a test, so it is emptied before and after each
// one; without that the literal handles the tests expect (0, 1, 5) would depend on what ran
// earlier. TearDown disarms the faults first, so that none armed by a failed test reaches the
// next.
class CreatorTable : public ::testing::Test {
protected:
  void SetUp() override { RZ_AVICreatorCleanup(); }
  void TearDown() override {
    platform::FaultDisarmAll();
    RZ_AVICreatorCleanup();
  }
};

// Counts directory entries, among them the dot entries and the descriptor that opendir itself
// holds, so only the difference between two calls means anything. Gives 0 when the directory
// cannot be opened.
int OpenDescriptors() {
  int n = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr)
      ++n;
    closedir(dir);
  }
  return n;
}

// Returns void because the ASSERT macros leave the function they stand in by a plain return.
void FillTable(int audioMode) {
  ASSERT_EQ(RZ_AVICreatorInit(), 0);
  for (int expected = 0; expected < kMaxCreators; ++expected)
    ASSERT_EQ(RZ_AVICreatorCreateEx(audioMode), expected);
  EXPECT_EQ(RZ_AVICreatorCreateEx(audioMode), RZ_ERR_TABLE_FULL);

  // In a full table the freed slot 5 is the only one left: the next create has to return 5, and
  // the one after it finds the table full again.
  EXPECT_EQ(RZ_AVICreatorDelete(5), 0);
  EXPECT_EQ(LookupCreator(5), nullptr);
  EXPECT_EQ(RZ_AVICreatorCreateEx(audioMode), 5);
  EXPECT_EQ(RZ_AVICreatorCreateEx(audioMode), RZ_ERR_TABLE_FULL);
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
  // Both sides of the valid range 0 to kMaxCreators - 1, and the extremes of int: the range has to
  // be checked before a handle is used as an index.
  for (int handle : {-1, -4, -99, kMaxCreators, kMaxCreators + 1, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(RZ_AVIStartRecord(handle, "unused.avi"), RZ_ERR_NO_CREATOR);
    EXPECT_EQ(RZ_AVIStartRecord(handle, nullptr), RZ_ERR_NO_CREATOR);
    EXPECT_EQ(RZ_AVICreatorDelete(handle), 0);
  }
  // Creator 0 survives the deletes above, so no bad handle was clamped or wrapped onto its slot.
  EXPECT_NE(LookupCreator(0), nullptr);
}

TEST_F(CreatorTable, FreeSlotIsReportedBeforeTheNullPath) {
  EXPECT_EQ(RZ_AVIStartRecord(3, nullptr), RZ_ERR_NO_CREATOR);
  EXPECT_EQ(RZ_AVICreatorDelete(3), 0);
}

TEST_F(CreatorTable, FailedAllocationLeavesTheSlotFree) {
  for (auto point : {platform::FaultPoint::kCreatorAlloc, platform::FaultPoint::kMutexCreate}) {
    SCOPED_TRACE(static_cast<int>(point));
    ASSERT_EQ(RZ_AVICreatorCreate(), 0);
    // The armed fault makes the next create fail and is then used up: the create after it succeeds
    // and gets handle 1, which shows that the failed one took no slot.
    platform::FaultArm(point, 1);
    EXPECT_EQ(RZ_AVICreatorCreate(), RZ_ERR_NO_MEMORY);
    EXPECT_EQ(LookupCreator(1), nullptr);
    EXPECT_EQ(RZ_AVICreatorCreate(), 1);
    // Empties the table so that the second fault point starts from handle 0 again.
    RZ_AVICreatorCleanup();
  }
}

TEST_F(CreatorTable, InitForgetsWithoutDestroying) {
  ASSERT_EQ(RZ_AVICreatorCreate(), 0);
  // Once the table has forgotten the creator, this pointer is the only way left to free it.
  AVICreator *forgotten = LookupCreator(0);
  EXPECT_EQ(RZ_AVICreatorInit(), 0);
  EXPECT_EQ(LookupCreator(0), nullptr);
  EXPECT_EQ(RZ_AVICreatorCreate(), 0);
  // The forgotten creator is still allocated here, so a new one cannot have its address; deleting
  // it before this comparison could let the two match.
  EXPECT_NE(LookupCreator(0), forgotten);
  delete forgotten; // still intact: it was only forgotten
}

class StartRecord : public CreatorTable {
protected:
  // Destroyed with the fixture, after TearDown has run, so recordings left open are closed before
  // their directory object goes.
  testing::TempDir m_Dir;
};

TEST_F(StartRecord, NullPathGivesMinus99EvenWithAnOpenFile) {
  const int handle = RZ_AVICreatorCreate();
  EXPECT_EQ(RZ_AVIStartRecord(handle, nullptr), RZ_ERR_BAD_ARGUMENT);
  ASSERT_EQ(RZ_AVIStartRecord(handle, m_Dir.File("a.avi").c_str()), 0);
  const ByteSink *open = LookupCreator(handle)->m_Writer.Sink();
  EXPECT_EQ(RZ_AVIStartRecord(handle, nullptr), RZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(LookupCreator(handle)->m_Writer.Sink(), open);
}

TEST_F(StartRecord, UnopenableFileIsRefusedAndLeavesNoStream) {
  const int handle = RZ_AVICreatorCreate();
  const int result = RZ_AVIStartRecord(handle, m_Dir.File("missing/dir/a.avi").c_str());
  // The exact code is left open: it only has to be negative and different from the one for a
  // missing creator.
  EXPECT_LT(result, 0);
  EXPECT_NE(result, RZ_ERR_NO_CREATOR);
  EXPECT_FALSE(LookupCreator(handle)->m_Writer.IsOpen());
}

TEST_F(StartRecord, SecondStartKeepsTheOpenFileAndItsChunks) {
  const int handle = RZ_AVICreatorCreate();
  AVICreator &creator = *LookupCreator(handle);
  ASSERT_EQ(RZ_AVIStartRecord(handle, m_Dir.File("first.avi").c_str()), 0);
  const ByteSink *first = creator.m_Writer.Sink();
  ASSERT_NE(first, nullptr);
  testing::PacketSpec spec;
  spec.m_Video = testing::Bytes(20, 0x41);
  const testing::Bytes packet = testing::BuildFramePacket(spec);
  // Passes 0 as the length and the packet is still taken; it is the one chunk counted below.
  ASSERT_EQ(RZ_AVIPutData(handle, packet.data(), 0), 0);
  ASSERT_TRUE(creator.m_Writer.State().bLaidOut);

  // A second start reports success but opens nothing: the sink, the layout and the chunk count
  // stay, and second.avi never appears.
  EXPECT_EQ(RZ_AVIStartRecord(handle, m_Dir.File("second.avi").c_str()), 0);
  EXPECT_EQ(creator.m_Writer.Sink(), first);
  EXPECT_TRUE(creator.m_Writer.State().bLaidOut);
  EXPECT_EQ(creator.m_Writer.State().nChunks, 1u);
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
  EXPECT_EQ(m_Dir.Size("open.avi"), 212); // completed as an empty stop
}

// kThreads has to divide kMaxCreators, or the equal shares of the threads would not fill the
// table.
constexpr int kThreads = 16;
constexpr int kFillRounds = 4;
constexpr int kChurnRounds = 1000; // per thread
constexpr int kNoOwner = -1;
constexpr auto kTableCallTime = std::chrono::seconds(10);

// The table exports from many threads at once (run under ThreadSanitizer too).
class TableThreads : public CreatorTable {};

// Runs body(t) on threads t = 0..n-1 that all start at once, so that their
// calls overlap from the first one on.
void OnThreads(int n, const std::function<void(int)> &body) {
  // Counts down as the threads arrive; each spins until it reads 0, so no body starts before the
  // last thread exists.
  std::atomic<int> waiting{n};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    // t is captured by value because the loop goes on changing it; the references stay valid
    // because all threads are joined before the return.
    threads.emplace_back([&, t] {
      --waiting;
      while (waiting.load() > 0)
        std::this_thread::yield();
      body(t);
    });
  }
  for (std::thread &thread : threads)
    thread.join();
}

// Looks at one slot after another, so the answer holds only while no other thread is using the
// table.
bool TableIsEmpty() {
  for (int handle = 0; handle < kMaxCreators; ++handle)
    if (LookupCreator(handle) != nullptr)
      return false;
  return true;
}

TEST_F(TableThreads, SimultaneousCreatesFillTheTableWithDistinctHandles) {
  std::vector<int> everyHandle(kMaxCreators);
  std::iota(everyHandle.begin(), everyHandle.end(), 0);
  for (int round = 0; round < kFillRounds; ++round) {
    SCOPED_TRACE(round);
    // Sized before the threads start, and each thread touches only its own element, so no lock is
    // needed.
    std::vector<std::vector<int>> made(kThreads);
    OnThreads(kThreads, [&made](int t) {
      // With 2048 creators and 16 threads each thread makes 128.
      for (int i = 0; i < kMaxCreators / kThreads; ++i)
        made[static_cast<std::size_t>(t)].push_back(t % 2 == 0 ? RZ_AVICreatorCreate()
                                                               : RZ_AVICreatorCreateEx(0));
    });
    std::vector<int> handles;
    for (const std::vector<int> &some : made)
      handles.insert(handles.end(), some.begin(), some.end());
    std::sort(handles.begin(), handles.end());
    // Sorted, the results must be exactly 0, 1, 2 and so on: a handle given out twice or an error
    // code would break the sequence.
    ASSERT_EQ(handles, everyHandle) << "each creator a handle of its own, the table full";
    EXPECT_EQ(RZ_AVICreatorCreate(), RZ_ERR_TABLE_FULL);

    OnThreads(kThreads, [&made](int t) {
      for (int handle : made[static_cast<std::size_t>(t)])
        RZ_AVICreatorDelete(handle);
    });
    ASSERT_TRUE(TableIsEmpty());
  }
}

// Each thread makes a creator, opens a recording on it and deletes it, again
// and again. A handle given to two threads at once shows in the owners, and a
// creator lost from the table keeps its recording's descriptor open.
TEST_F(TableThreads, CreatesAndDeletesGiveEachLiveCreatorItsOwnHandle) {
  testing::TempDir dir;
  [[maybe_unused]] const int descriptors = OpenDescriptors();
  std::vector<std::atomic<int>> owners(kMaxCreators);
  for (std::atomic<int> &owner : owners)
    owner = kNoOwner;
  std::atomic<int> shared{0};
  std::atomic<int> failures{0};
  OnThreads(kThreads, [&](int t) {
    // A file for each thread, so that no two recordings write to the same path.
    const std::string avi = dir.File("t" + std::to_string(t) + ".avi");
    for (int round = 0; round < kChurnRounds; ++round) {
      const int h = round % 2 == 0 ? RZ_AVICreatorCreate() : RZ_AVICreatorCreateEx(0);
      // A failed create returns a negative code, which must not index the owners.
      if (h < 0 || h >= kMaxCreators) {
        ++failures;
        continue;
      }
      // The exchange claims the handle and reads its previous owner in one step; anything but
      // kNoOwner means that another thread still holds it.
      if (owners[static_cast<std::size_t>(h)].exchange(t) != kNoOwner)
        ++shared;
      if (RZ_AVIStartRecord(h, avi.c_str()) != 0)
        ++failures;
      // Cleared before the delete, because afterwards another thread may get the same handle at
      // once: clearing later would wipe its mark, or make it count a sharing that never was.
      owners[static_cast<std::size_t>(h)] = kNoOwner;
      RZ_AVICreatorDelete(h);
    }
  });
  EXPECT_EQ(shared.load(), 0) << "handles given to two threads at once";
  EXPECT_EQ(failures.load(), 0) << "creates or starts that failed";
  EXPECT_TRUE(TableIsEmpty());
#ifndef _WIN32 // under Wine, /proc counts the descriptors of Wine itself
  EXPECT_EQ(OpenDescriptors(), descriptors) << "creators left behind with their recordings";
#endif
}

// Cleanups destroy what the other threads make and delete: whichever comes
// first destroys a creator, the other finds its slot free or holding another.
TEST_F(TableThreads, CleanupsAmidCreatesAndDeletes) {
  // Threads 0 to 3 clean up and the other 12 create and delete, so with at most one creator each
  // they cannot fill the table, and a failed create is a real failure.
  constexpr int kCleaners = 4;
  std::atomic<int> failures{0};
  OnThreads(kThreads, [&failures](int t) {
    for (int round = 0; round < kChurnRounds; ++round) {
      if (t < kCleaners) {
        RZ_AVICreatorCleanup();
        continue;
      }
      const int h = RZ_AVICreatorCreate();
      if (h < 0)
        ++failures;
      // After a cleanup the handle may be free or hold another thread's creator. Either is
      // allowed, so the result is not checked and no recording is started on it.
      RZ_AVICreatorDelete(h);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  RZ_AVICreatorCleanup();
  EXPECT_TRUE(TableIsEmpty());
}

// A delete or cleanup waits for the creator's conversion; meanwhile the other
// threads make and delete creators as usual.
TEST_F(TableThreads, WaitForAConversionHoldsUpNoOtherTableCall) {
  const std::string kvf = std::string(VELMORA_SOURCE_DIR) + "/samples/sample.kvf";
  // The two ways to destroy the creator: by its handle, or together with the whole table.
  const std::function<void(int)> destroys[] = {[](int h) { RZ_AVICreatorDelete(h); },
                                               [](int) { RZ_AVICreatorCleanup(); }};
  for (const auto &destroy : destroys) {
    testing::TempDir dir;
    const int h = RZ_AVICreatorCreate();
    ASSERT_GE(h, 0);
    // Set up before the conversion starts, or the run could be past this text already. The
    // conversion runs on in the background after RZ_KVFtoAVI has returned 0.
    testing::PauseAtText pause(L"Index Frame!!\n");
    ASSERT_EQ(RZ_KVFtoAVI(h, kvf.c_str(), dir.File("out.avi").c_str()), 0);
    ASSERT_TRUE(pause.WaitUntilPaused());
    std::atomic<bool> destroyed{false};
    std::thread waiter([&] {
      destroy(h);
      destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the waiter is waiting
    // Made on a thread of their own, so that a blocked table call shows as a timeout here instead
    // of hanging the test.
    std::future<bool> others = std::async(std::launch::async, [] {
      const int first = RZ_AVICreatorCreate();
      const int second = RZ_AVICreatorCreateEx(0);
      RZ_AVICreatorDelete(first);
      RZ_AVICreatorDelete(second);
      return first >= 0 && second >= 0 && first != second;
    });
    // Only stored for now: the checks up to the join must not leave the test, as destroying the
    // waiter thread unjoined would end the process.
    const bool finished = others.wait_for(kTableCallTime) == std::future_status::ready;
    EXPECT_FALSE(destroyed); // still waiting for the run
    // Has to come before the join, since the waiter returns only when the conversion can go on and
    // end.
    pause.Release();
    waiter.join();
    EXPECT_TRUE(finished) << "a table call waited for another creator's conversion";
    EXPECT_TRUE(others.get());
  }
  EXPECT_TRUE(TableIsEmpty());
}

} // namespace
} // namespace velmora
