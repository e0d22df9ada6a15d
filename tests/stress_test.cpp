// Many creators at once and many in a row: 64 threads converting and recording
// real media side by side, the full table made and destroyed over and over,
// and a thousand conversions in a row, with the process's descriptors,
// threads and resident memory measured before and after.
//
// VELMORA_STRESS_SECONDS sets how long the 64 threads run (10 s by default).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#if defined(__GLIBC__)
#  include <malloc.h>
#endif

#include "api/creator.h"
#include "api/creator_table.h"
#include "convert/convert_worker.h"
#include "support/avi_reader.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::KvfItem;
using testing::KvfSpec;

constexpr int kDefaultStressSeconds = 10;
constexpr int kStressThreads = 64;
constexpr int kProbeThreads = 8;
constexpr int kTableRounds = 50;
constexpr int kConvertRounds = 1000;
constexpr auto kSettleTime = std::chrono::seconds(10);

// Resident memory that may come and go between two measurements without a
// leak: the allocator keeps freed blocks, thread stacks are cached.
constexpr long kRssToleranceKb = 1024;
// Heap in use is exact; a little of it belongs to caches of the C library.
constexpr long kHeapToleranceKb = 16;

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#  define VELMORA_HEAP_FIGURES 1
#endif

int StressSeconds() {
  const char *value = std::getenv("VELMORA_STRESS_SECONDS");
  const int seconds = value != nullptr ? std::atoi(value) : 0;
  return seconds > 0 ? seconds : kDefaultStressSeconds;
}

// --- Process figures ----------------------------------------------------------

int CountEntries(const char *dir) {
  int n = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir))
    ++n;
  return n;
}

long ResidentKb() {
  std::FILE *status = std::fopen("/proc/self/status", "r");
  if (status == nullptr)
    return -1;
  long kb = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, "VmRSS:", 6) == 0)
      kb = std::strtol(line + 6, nullptr, 10);
  std::fclose(status);
  return kb;
}

// Bytes handed out by malloc and not freed, over all arenas; -1 when the C
// library does not tell.
long HeapInUseKb() {
#if defined(VELMORA_HEAP_FIGURES)
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
#else
  return -1;
#endif
}

struct Figures {
  int nFds = 0;
  int nThreads = 0;
  long nRssKb = 0;
  long nHeapKb = 0;
};

// Worker threads end a moment after they released their creator.
Figures Measure(int settledThreads = 0) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleTime;
  while (settledThreads > 0 && CountEntries("/proc/self/task") > settledThreads &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {CountEntries("/proc/self/fd"), CountEntries("/proc/self/task"), ResidentKb(),
          HeapInUseKb()};
}

void PrintFigures(const char *what, const Figures &before, const Figures &after) {
  std::printf("[ figures  ] %s: descriptors %d -> %d, threads %d -> %d, VmRSS %ld kB -> %ld kB "
              "(%+ld kB), heap in use %ld kB -> %ld kB (%+ld kB)\n",
              what, before.nFds, after.nFds, before.nThreads, after.nThreads, before.nRssKb,
              after.nRssKb, after.nRssKb - before.nRssKb, before.nHeapKb, after.nHeapKb,
              after.nHeapKb - before.nHeapKb);
  std::fflush(stdout);
}

void ExpectNoGrowth(const Figures &before, const Figures &after) {
  EXPECT_EQ(after.nFds, before.nFds);
  EXPECT_EQ(after.nThreads, before.nThreads);
#if defined(VELMORA_SANITIZED)
  // The sanitizers hold freed memory back on purpose; their own leak check
  // stands in for this one.
#else
  EXPECT_LE(after.nRssKb - before.nRssKb, kRssToleranceKb);
  EXPECT_LE(after.nHeapKb - before.nHeapKb, kHeapToleranceKb);
#endif
}

// --- Media ----------------------------------------------------------------------

// A 1 s recording of real H.264 and A-law, as a KVF file and as the packets
// that a live recording is fed, and the file each audio mode makes of it.
struct Media {
  testing::TempDir m_Dir;
  std::string m_szKvf;
  std::vector<Bytes> m_Packets;
  int m_nWidth = 0;
  int m_nHeight = 0;
  Bytes m_Reference[2]; // by audio mode
};

int WaitForRun(int handle) {
  EXPECT_EQ(RZ_AVIStopRecord(handle), 0);
  return RZ_AVIGetSwitchPercent(handle);
}

bool RecordLive(int handle, const std::vector<Bytes> &packets, const std::string &path) {
  if (RZ_AVIStartRecord(handle, path.c_str()) != 0)
    return false;
  bool ok = true;
  for (const Bytes &p : packets)
    ok = RZ_AVIPutData(handle, p.data(), static_cast<int>(p.size())) == 0 && ok;
  return RZ_AVIStopRecord(handle) == 0 && ok;
}

void ExpectProbed(const std::string &path, int mode, const Media &media) {
  const testing::ProbeResult probe = testing::ProbeStreams(path);
  ASSERT_TRUE(probe.m_bOk) << path << ": " << probe.m_szStderr;
  ASSERT_EQ(probe.m_Streams.size(), 2u) << path;
  EXPECT_EQ(probe.m_Streams[0].m_szCodecName, "h264") << path;
  EXPECT_EQ(probe.m_Streams[0].m_nWidth, media.m_nWidth) << path;
  EXPECT_EQ(probe.m_Streams[0].m_nHeight, media.m_nHeight) << path;
  EXPECT_EQ(probe.m_Streams[1].m_szCodecName, mode == kAudioModeAac ? "aac" : "pcm_alaw") << path;
  EXPECT_EQ(probe.m_Streams[1].m_nSampleRate, 8000) << path;
  EXPECT_EQ(probe.m_Streams[1].m_nChannels, 1) << path;
}

const Media &SharedMedia() {
  static Media *media = [] {
    auto *m = new Media;
    const testing::H264Clip clip = testing::MakeH264Clip(testing::TestMediaDir(), 1.0);
    const Bytes alaw =
        testing::EncodeG711(testing::MakeSinePcm(1.0), testing::kAudioTypeAlaw, m->m_Dir.Path());
    m->m_Packets = testing::BuildRecorderStream(clip, alaw, {}).m_Packets;
    m->m_nWidth = clip.m_nWidth;
    m->m_nHeight = clip.m_nHeight;
    KvfSpec spec;
    spec.wWidth = static_cast<std::uint16_t>(clip.m_nWidth);
    spec.wHeight = static_cast<std::uint16_t>(clip.m_nHeight);
    for (std::size_t i = 0; i < m->m_Packets.size(); ++i) {
      spec.m_Items.push_back(KvfItem::Packet(m->m_Packets[i]));
      if (i % 10 == 3)
        spec.m_Items.push_back(KvfItem::IndexFrame(48));
    }
    m->m_szKvf = m->m_Dir.File("in.kvf");
    testing::WriteFileBytes(m->m_szKvf, testing::BuildKvfFile(spec));
    // What one creator alone makes: the conversion, and the live recording of
    // the same packets after it, which takes the recording's file header.
    for (int mode : {0, kAudioModeAac}) {
      const std::string converted = m->m_Dir.File("reference" + std::to_string(mode) + ".avi");
      const std::string live = m->m_Dir.File("live" + std::to_string(mode) + ".avi");
      const int h = RZ_AVICreatorCreateEx(mode);
      if (RZ_KVFtoAVI(h, m->m_szKvf.c_str(), converted.c_str()) == 0 &&
          WaitForRun(h) == RZ_STATUS_DONE && RecordLive(h, m->m_Packets, live) &&
          testing::ReadFileBytes(live) == testing::ReadFileBytes(converted))
        m->m_Reference[mode] = testing::ReadFileBytes(converted);
      RZ_AVICreatorDelete(h);
    }
    return m;
  }();
  return *media;
}

class Stress : public ::testing::Test {
protected:
  void SetUp() override { RZ_AVICreatorCleanup(); }
  void TearDown() override { RZ_AVICreatorCleanup(); }
};

// --- 64 creators on 64 threads ----------------------------------------------------

struct ThreadTally {
  int nRounds = 0;
  std::vector<std::string> m_Failures;
  std::string m_szLastConverted;
  std::string m_szLastLive;
  int nLastMode = 0;
};

TEST_F(Stress, SixtyFourThreadsConvertAndRecordSideBySide) {
  const int idleThreads = CountEntries("/proc/self/task");
  const Media &media = SharedMedia();
  for (int mode : {0, kAudioModeAac}) {
    SCOPED_TRACE(mode);
    ASSERT_FALSE(media.m_Reference[mode].empty());
    EXPECT_EQ(
        testing::CheckAviStructure(media.m_Reference[mode].data(), media.m_Reference[mode].size()),
        std::vector<std::string>{});
  }
  const Figures before = Measure(idleThreads);

  // The table takes calls from every thread at once.
  testing::TempDir out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(StressSeconds());
  std::vector<ThreadTally> tallies(kStressThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kStressThreads; ++t) {
    threads.emplace_back([&, t] {
      ThreadTally &tally = tallies[static_cast<std::size_t>(t)];
      const auto fail = [&tally](const std::string &what) {
        if (tally.m_Failures.size() < 4)
          tally.m_Failures.push_back(what);
      };
      for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
        const int mode = (t + round) % 2 == 0 ? 0 : kAudioModeAac;
        const std::string name = std::to_string(t) + "-" + std::to_string(round % 2);
        const std::string converted = out.File("c" + name + ".avi");
        const std::string live = out.File("l" + name + ".avi");
        const int h = RZ_AVICreatorCreateEx(mode);
        if (h < 0) {
          fail("create gave " + std::to_string(h));
          return;
        }
        if (RZ_KVFtoAVI(h, media.m_szKvf.c_str(), converted.c_str()) != 0)
          fail("round " + std::to_string(round) + ": the conversion did not start");
        // Half the rounds poll the status, the others wait in the stop.
        int status = 0;
        if (round % 4 < 2) {
          while ((status = RZ_AVIGetSwitchPercent(h)) >= 0 && status < RZ_STATUS_DONE)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (RZ_AVIStopRecord(h) != 0 || RZ_AVIGetSwitchPercent(h) != RZ_STATUS_DONE)
          fail("round " + std::to_string(round) + ": conversion status " +
               std::to_string(RZ_AVIGetSwitchPercent(h)));
        if (!RecordLive(h, media.m_Packets, live))
          fail("round " + std::to_string(round) + ": the live recording failed");
        RZ_AVICreatorDelete(h);
        for (const std::string &path : {converted, live}) {
          const Bytes bytes = testing::ReadFileBytes(path);
          if (!testing::CheckAviStructure(bytes.data(), bytes.size()).empty())
            fail(path + ": " + testing::CheckAviStructure(bytes.data(), bytes.size())[0]);
          if (bytes != media.m_Reference[mode])
            fail(path + " (mode " + std::to_string(mode) + ") differs from the reference");
        }
        tally.m_szLastConverted = converted;
        tally.m_szLastLive = live;
        tally.nLastMode = mode;
        ++tally.nRounds;
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();

  int rounds = 0;
  for (int t = 0; t < kStressThreads; ++t) {
    const ThreadTally &tally = tallies[static_cast<std::size_t>(t)];
    rounds += tally.nRounds;
    EXPECT_GT(tally.nRounds, 0) << "thread " << t;
    for (const std::string &failure : tally.m_Failures)
      ADD_FAILURE() << "thread " << t << ": " << failure;
  }
  std::printf("[ figures  ] %d threads, %d s: %d rounds of a conversion and a live recording\n",
              kStressThreads, StressSeconds(), rounds);

  // Every output equals a reference that ffprobe reads; ffprobe also reads
  // the last outputs of every thread itself.
  std::atomic<int> next{0};
  std::vector<std::thread> probes;
  for (int p = 0; p < kProbeThreads; ++p) {
    probes.emplace_back([&] {
      for (int t = next++; t < kStressThreads; t = next++) {
        const ThreadTally &tally = tallies[static_cast<std::size_t>(t)];
        if (tally.nRounds == 0)
          continue;
        ExpectProbed(tally.m_szLastConverted, tally.nLastMode, media);
        ExpectProbed(tally.m_szLastLive, tally.nLastMode, media);
      }
    });
  }
  for (std::thread &probe : probes)
    probe.join();

  const Figures after = Measure(before.nThreads);
  PrintFigures("64 threads", before, after);
  EXPECT_EQ(after.nFds, before.nFds);
  EXPECT_EQ(after.nThreads, before.nThreads);
#if defined(__GLIBC__)
  // The threads' allocator arenas keep what they freed; this shows how much
  // of the growth is that.
  malloc_trim(0);
  PrintFigures("64 threads, after malloc_trim", before, Measure());
#endif
}

// --- The full table, again and again ------------------------------------------------

void FillAndEmptyTable(int round) {
  for (int i = 0; i < kMaxCreators; ++i)
    ASSERT_EQ(RZ_AVICreatorCreate(), i);
  ASSERT_EQ(RZ_AVICreatorCreate(), RZ_ERR_TABLE_FULL);
  if (round % 2 == 0) {
    ASSERT_EQ(RZ_AVICreatorCleanup(), 0);
    return;
  }
  for (int i = kMaxCreators - 1; i >= 0; --i)
    ASSERT_EQ(RZ_AVICreatorDelete(i), 0);
}

TEST_F(Stress, FullTableMadeAndDestroyedRepeatedlyDoesNotGrow) {
  // The allocator settles in a round of each kind; the last one is of the
  // kind that the measured rounds end with, which leaves the heap alike.
  static_assert(kTableRounds % 2 == 0);
  FillAndEmptyTable(0);
  FillAndEmptyTable(1);
  const Figures before = Measure();
  for (int round = 0; round < kTableRounds; ++round) {
    SCOPED_TRACE(round);
    FillAndEmptyTable(round);
    if (HasFatalFailure())
      return;
  }
  const Figures after = Measure(before.nThreads);
  PrintFigures("50 rounds of 2048 creators", before, after);
  ExpectNoGrowth(before, after);
}

// --- A thousand conversions in a row ------------------------------------------------

TEST_F(Stress, ThousandCreateConvertDeleteRoundsDoNotGrow) {
  testing::TempDir dir;
  const std::string kvf = dir.File("in.kvf");
  const std::string avi = dir.File("out.avi");
  const int idleThreads = CountEntries("/proc/self/task");
  const Media &media = SharedMedia();
  KvfSpec spec;
  for (std::size_t i = 0; i < 5; ++i)
    spec.m_Items.push_back(KvfItem::Packet(media.m_Packets[i]));
  ASSERT_TRUE(testing::WriteFileBytes(kvf, testing::BuildKvfFile(spec)));

  const auto round = [&](int i) {
    const int h = RZ_AVICreatorCreateEx(i % 2 == 0 ? 0 : kAudioModeAac);
    ASSERT_GE(h, 0);
    ASSERT_EQ(RZ_KVFtoAVI(h, kvf.c_str(), avi.c_str()), 0);
    ASSERT_EQ(WaitForRun(h), RZ_STATUS_DONE);
    ASSERT_EQ(RZ_AVICreatorDelete(h), 0);
  };
  for (int i = 0; i < 10; ++i)
    round(i);
  const Figures before = Measure(idleThreads);
  for (int i = 0; i < kConvertRounds; ++i) {
    round(i);
    if (HasFatalFailure())
      return;
  }
  EXPECT_EQ(testing::CheckAviStructure(avi), std::vector<std::string>{});
  const Figures after = Measure(before.nThreads);
  PrintFigures("1000 create/convert/delete rounds", before, after);
  ExpectNoGrowth(before, after);
}

} // namespace
} // namespace velmora
