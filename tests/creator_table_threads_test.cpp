// The table exports called from many threads at once: each live creator has a
// handle of its own, each creator is destroyed exactly once and none is left
// behind, and a delete or cleanup that waits for a conversion holds up no
// other thread's table call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#  include <dirent.h>
#endif

#include "api/creator_table.h"
#include "support/conversion_control.h"
#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

constexpr int kThreads = 16;
constexpr int kFillRounds = 4;
constexpr int kChurnRounds = 1000; // per thread
constexpr int kNoOwner = -1;
constexpr auto kTableCallTime = std::chrono::seconds(10);

class TableThreads : public ::testing::Test {
protected:
  void SetUp() override { RZ_AVICreatorCleanup(); }
  void TearDown() override { RZ_AVICreatorCleanup(); }
};

// Runs body(t) on threads t = 0..n-1 that all start at once, so that their
// calls overlap from the first one on.
void OnThreads(int n, const std::function<void(int)> &body) {
  std::atomic<int> waiting{n};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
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

bool TableIsEmpty() {
  for (int handle = 0; handle < kMaxCreators; ++handle)
    if (LookupCreator(handle) != nullptr)
      return false;
  return true;
}

int OpenDescriptors() {
#ifdef _WIN32
  return 0; // not counted
#else
  int n = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr)
      ++n;
    closedir(dir);
  }
  return n;
#endif
}

TEST_F(TableThreads, SimultaneousCreatesFillTheTableWithDistinctHandles) {
  std::vector<int> everyHandle(kMaxCreators);
  std::iota(everyHandle.begin(), everyHandle.end(), 0);
  for (int round = 0; round < kFillRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::vector<int>> made(kThreads);
    OnThreads(kThreads, [&made](int t) {
      for (int i = 0; i < kMaxCreators / kThreads; ++i)
        made[static_cast<std::size_t>(t)].push_back(t % 2 == 0 ? RZ_AVICreatorCreate()
                                                               : RZ_AVICreatorCreateEx(0));
    });
    std::vector<int> handles;
    for (const std::vector<int> &some : made)
      handles.insert(handles.end(), some.begin(), some.end());
    std::sort(handles.begin(), handles.end());
    ASSERT_EQ(handles, everyHandle) << "each creator a handle of its own, the table full";
    EXPECT_EQ(RZ_AVICreatorCreate(), kErrTableFull);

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
  const int descriptors = OpenDescriptors();
  std::vector<std::atomic<int>> owners(kMaxCreators);
  for (std::atomic<int> &owner : owners)
    owner = kNoOwner;
  std::atomic<int> shared{0};
  std::atomic<int> failures{0};
  OnThreads(kThreads, [&](int t) {
    const std::string avi = dir.File("t" + std::to_string(t) + ".avi");
    for (int round = 0; round < kChurnRounds; ++round) {
      const int h = round % 2 == 0 ? RZ_AVICreatorCreate() : RZ_AVICreatorCreateEx(0);
      if (h < 0 || h >= kMaxCreators) {
        ++failures;
        continue;
      }
      if (owners[static_cast<std::size_t>(h)].exchange(t) != kNoOwner)
        ++shared;
      if (RZ_AVIStartRecord(h, avi.c_str()) != 0)
        ++failures;
      owners[static_cast<std::size_t>(h)] = kNoOwner;
      RZ_AVICreatorDelete(h);
    }
  });
  EXPECT_EQ(shared.load(), 0) << "handles given to two threads at once";
  EXPECT_EQ(failures.load(), 0) << "creates or starts that failed";
  EXPECT_TRUE(TableIsEmpty());
  EXPECT_EQ(OpenDescriptors(), descriptors) << "creators left behind with their recordings";
}

// Cleanups destroy what the other threads make and delete: whichever comes
// first destroys a creator, the other finds its slot free or holding another.
TEST_F(TableThreads, CleanupsAmidCreatesAndDeletes) {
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
  const std::function<void(int)> destroys[] = {[](int h) { RZ_AVICreatorDelete(h); },
                                               [](int) { RZ_AVICreatorCleanup(); }};
  for (const auto &destroy : destroys) {
    testing::TempDir dir;
    const int h = RZ_AVICreatorCreate();
    ASSERT_GE(h, 0);
    testing::PauseAtText pause(L"Index Frame!!\n");
    ASSERT_EQ(RZ_KVFtoAVI(h, kvf.c_str(), dir.File("out.avi").c_str()), 0);
    ASSERT_TRUE(pause.WaitUntilPaused());
    std::atomic<bool> destroyed{false};
    std::thread waiter([&] {
      destroy(h);
      destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the waiter is waiting
    std::future<bool> others = std::async(std::launch::async, [] {
      const int first = RZ_AVICreatorCreate();
      const int second = RZ_AVICreatorCreateEx(0);
      RZ_AVICreatorDelete(first);
      RZ_AVICreatorDelete(second);
      return first >= 0 && second >= 0 && first != second;
    });
    const bool finished = others.wait_for(kTableCallTime) == std::future_status::ready;
    EXPECT_FALSE(destroyed); // still waiting for the run
    pause.Release();
    waiter.join();
    EXPECT_TRUE(finished) << "a table call waited for another creator's conversion";
    EXPECT_TRUE(others.get());
  }
  EXPECT_TRUE(TableIsEmpty());
}

} // namespace
} // namespace velmora
