// A full disk, a vanished output directory and a recording file that shrinks
// under a running conversion: each ends with the result that says so, without
// a leaked descriptor or thread, and the creator records a good next file.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/creator.h"
#include "api/creator_table.h"
#include "avi/avi_headers.h"
#include "avi/bytestream.h"
#include "avi/put_frame.h"
#include "convert/convert_worker.h"
#include "convert/recording_reader.h"
#include "platform/debug.h"
#include "support/avi_reader.h"
#include "support/conversion_control.h"
#include "support/debug_capture.h"
#include "support/media_fixture.h"
#include "support/output_faults.h"
#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using platform::FileOp;
using testing::BuildFramePacket;
using testing::BuildKvfFile;
using testing::Bytes;
using testing::KvfItem;
using testing::KvfSpec;
using testing::PacketSpec;
using testing::PauseAtText;
using testing::WaitForRun;

constexpr auto kSettleTime = std::chrono::seconds(10);

// --- Process figures ----------------------------------------------------------

int CountEntries(const char *dir) {
  int n = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir))
    ++n;
  return n;
}

int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
int Threads() { return CountEntries("/proc/self/task"); }

// A worker has released the creator a moment before its thread is gone.
int ThreadsOnceSettled(int baseline) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleTime;
  int now = Threads();
  while (now > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = Threads();
  }
  return now;
}

// --- Packets --------------------------------------------------------------------

// Video whose bytes never form a sync word: no zero byte after the start code.
Bytes Video(std::size_t n, std::uint8_t nal, std::uint8_t fill = 0x33) {
  Bytes b(n < 5 ? 5 : n, fill);
  b[0] = b[1] = b[2] = 0;
  b[3] = 1;
  b[4] = nal;
  return b;
}

// Packet i of a live recording: one A-law sub-frame ahead of a video of odd
// length, so that each packet makes kWritesPerPacket writes: the audio chunk's
// header and data, the video chunk's header and data, the pad byte.
constexpr int kWritesPerPacket = 5;
// The head goes out behind the chunks of the first packet, and again with
// every 25th after it (packets 26, 51, ...): one write of the head and the
// movi list header.
constexpr int kHeadEvery = 25;
// A file of a creator with this write buffer gets each of those writes as
// it comes. A live file gets a packet's chunks in one gathered write at its
// commit, whose pieces the test layer sees as writes of their own; a packet
// of a few kilobytes goes out as one block instead, copied, so that only a
// large video makes the five writes.
constexpr std::size_t kUnbuffered = 1;
constexpr std::size_t kLargeVideo = (std::size_t{64} << 10) + 1001;
constexpr std::uint16_t kSubFrameLen = 324;

PacketSpec AvSpec(int i, std::size_t videoLen = 0) {
  PacketSpec spec;
  spec.m_Video = Video(videoLen != 0 ? videoLen : 1001 + 2 * static_cast<std::size_t>(i),
                       i % 4 == 0 ? 0x65 : 0x41, static_cast<std::uint8_t>(0x30 + i));
  spec.byAudioType = testing::kAudioTypeAlaw;
  spec.wSubFrameLen = kSubFrameLen;
  Bytes sub(kSubFrameLen, static_cast<std::uint8_t>(0xA0 + i));
  sub[0] = 0x00;
  sub[1] = 0x01;
  sub[2] = static_cast<std::uint8_t>((kSubFrameLen - 4) / 2);
  sub[3] = 0x00;
  spec.m_Before.push_back(sub);
  return spec;
}

Bytes AvPacket(int i, std::size_t videoLen = 0) { return BuildFramePacket(AvSpec(i, videoLen)); }

Bytes VideoPacket(int i, std::size_t videoLen) {
  PacketSpec spec;
  spec.m_Video =
      Video(videoLen, i % 25 == 0 ? 0x65 : 0x41, static_cast<std::uint8_t>(0x31 + i % 7));
  return BuildFramePacket(spec);
}

int Put(int handle, const Bytes &packet) {
  return RZ_AVIPutData(handle, packet.data(), static_cast<int>(packet.size()));
}

std::vector<std::uint32_t> VideoLengths(const std::string &path) {
  std::vector<std::uint32_t> lengths;
  for (const auto &c : testing::ReadAviFile(path).m_Chunks)
    if (c.dwId == FourCC("00dc"))
      lengths.push_back(c.dwLength);
  return lengths;
}

// Every test ends with the descriptors and threads it began with.
class Faults : public ::testing::Test {
protected:
  void SetUp() override {
    RZ_AVICreatorCleanup();
    testing::ClearOutputFaults();
    // A runtime that watches the process (ThreadSanitizer) starts a thread of
    // its own along with the first one; it belongs to the baseline.
    std::thread([] {}).join();
    m_nFds = OpenDescriptors();
    m_nThreads = Threads();
    m_hCreator = RZ_AVICreatorCreate();
    ASSERT_GE(m_hCreator, 0);
  }
  void TearDown() override {
    testing::ClearOutputFaults();
    RZ_AVICreatorCleanup();
    EXPECT_EQ(ThreadsOnceSettled(m_nThreads), m_nThreads);
    EXPECT_EQ(OpenDescriptors(), m_nFds);
  }

  AVICreator &Creator() { return *LookupCreator(m_hCreator); }

  // A live recording of the packets on a fresh creator, with nothing armed.
  Bytes CleanRecording(const std::vector<Bytes> &packets) {
    return testing::RecordLive(m_Dir.File("clean.avi"), packets);
  }

  // The creator records a good file after whatever went before.
  void ExpectGoodNextRecording() {
    const std::string path = m_Dir.File("next.avi");
    ASSERT_EQ(RZ_AVIStartRecord(m_hCreator, path.c_str()), 0);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(Put(m_hCreator, AvPacket(i)), 0);
    ASSERT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
    EXPECT_EQ(testing::CheckAviStructure(path), std::vector<std::string>{});
    EXPECT_EQ(VideoLengths(path).size(), 3u);
  }

  testing::TempDir m_Dir;
  int m_hCreator = -1;
  int m_nFds = 0;
  int m_nThreads = 0;
};

// --- Live recording: a full disk during the packets --------------------------

struct PacketFault {
  const char *name;
  std::size_t nWriteBuffer; // of the creator's file; 0: that of a live file
  int nFailingPacket;       // 1-based
  int nWrite;               // the write of the file, counted from that packet's first
  std::size_t nVideoLen;    // of the failing packets; 0: as the others
};

void PrintTo(const PacketFault &c, std::ostream *os) { *os << c.name; }

class PacketDiskFull : public Faults, public ::testing::WithParamInterface<PacketFault> {};

TEST_P(PacketDiskFull, PacketIsCutOffAndLaterPacketsSucceedOnceThereIsRoom) {
  const PacketFault c = GetParam();
  Creator().m_nWriteBufferBytes = c.nWriteBuffer;
  const std::string path = m_Dir.File("out.avi");
  ASSERT_EQ(RZ_AVIStartRecord(m_hCreator, path.c_str()), 0);
  const int k = c.nFailingPacket;
  std::vector<Bytes> written;
  for (int i = 1; i < k; ++i) {
    ASSERT_EQ(Put(m_hCreator, AvPacket(i)), 0);
    written.push_back(AvPacket(i));
  }
  const AviFileState before = Creator().m_Writer.State();

  // The disk stays full from that write on.
  const std::int64_t writesBefore = testing::OutputOps(FileOp::kWrite);
  testing::FailOutputFrom(FileOp::kWrite, c.nWrite);
  EXPECT_EQ(Put(m_hCreator, AvPacket(k, c.nVideoLen)), RZ_ERR_WRITE_FAILED);
  // The packet's writes before the failing one went through.
  EXPECT_EQ(testing::OutputOps(FileOp::kWrite) - writesBefore, c.nWrite);
  EXPECT_EQ(Put(m_hCreator, AvPacket(k + 1, c.nVideoLen)), RZ_ERR_WRITE_FAILED);
  // Nothing of the two packets is left, and the counters are those of the
  // packets before them.
  const AviFileState &after = Creator().m_Writer.State();
  const std::uintmax_t expectedSize = k == 1 ? 0u : static_cast<std::uintmax_t>(before.nDataEnd);
  EXPECT_EQ(fs::file_size(path), expectedSize);
  EXPECT_EQ(after.bLaidOut, k > 1);
  if (k > 1) {
    EXPECT_EQ(after.nDataEnd, before.nDataEnd);
    EXPECT_EQ(after.nChunks, before.nChunks);
    EXPECT_EQ(after.nAudioChunks, before.nAudioChunks);
  }

  testing::ClearOutputFaults();
  for (int i = k + 2; i < k + 4; ++i) {
    ASSERT_EQ(Put(m_hCreator, AvPacket(i)), 0);
    written.push_back(AvPacket(i));
  }
  ASSERT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
  EXPECT_EQ(testing::CheckAviStructure(path), std::vector<std::string>{});
  // Exactly the file of the packets that were accepted.
  EXPECT_EQ(testing::ReadFileBytes(path), CleanRecording(written));
  ExpectGoodNextRecording();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PacketDiskFull,
    ::testing::Values(PacketFault{"FirstPacketChunkHeader", kUnbuffered, 1, 1, 0},
                      PacketFault{"FirstPacketPadByte", kUnbuffered, 1, kWritesPerPacket, 0},
                      PacketFault{"MidFileChunkHeader", kUnbuffered, 3, 3, 0},
                      PacketFault{"MidFileChunkData", kUnbuffered, 3, 2, 0},
                      PacketFault{"MidFilePadByte", kUnbuffered, 3, kWritesPerPacket, 0},
                      // The head behind the first packet's chunks, and its refresh.
                      PacketFault{"FirstPacketHead", kUnbuffered, 1, kWritesPerPacket + 1, 0},
                      PacketFault{"HeadRefresh", kUnbuffered, kHeadEvery + 1, kWritesPerPacket + 1,
                                  0},
                      PacketFault{"AfterHeadRefresh", kUnbuffered, kHeadEvery + 2, 1, 0},
                      // A live file's own: a small packet in one block, a large one
                      // gathered, cut short at its video's data or its pad byte.
                      PacketFault{"MidFileFlush", 0, 3, 1, 0},
                      PacketFault{"MidFileLargeChunkData", 0, 3, 4, kLargeVideo},
                      PacketFault{"MidFileLargePadByte", 0, 3, kWritesPerPacket, kLargeVideo}),
    [](const ::testing::TestParamInfo<PacketFault> &param) { return param.param.name; });

// In the AAC mode the encoder cannot take back the audio of a packet that
// was not written: the packet retried after the failure, even more than once,
// gives the file that the packet written once gives.
struct AacRetry {
  const char *name;
  std::size_t nWriteBuffer; // of the creator's file; 0: that of a live file
  int nWrite;               // the write of the file, counted from the failing packet's first
  int nFailures;
  std::vector<int> failing; // the packets that fail, one run each
};

void PrintTo(const AacRetry &c, std::ostream *os) { *os << c.name; }

class AacPacketRetried : public Faults, public ::testing::WithParamInterface<AacRetry> {};

TEST_P(AacPacketRetried, GivesTheFileOfThePacketWrittenOnce) {
  const AacRetry c = GetParam();
  constexpr int kPackets = kHeadEvery + 5;
  std::vector<Bytes> packets;
  for (int i = 0; i < kPackets; ++i)
    packets.push_back(AvPacket(i));
  const auto record = [&](int failing) {
    const std::string path = m_Dir.File(failing < 0 ? "clean.avi" : "retried.avi");
    const int h = RZ_AVICreatorCreateEx(kAudioModeAac);
    LookupCreator(h)->m_nWriteBufferBytes = c.nWriteBuffer;
    EXPECT_EQ(RZ_AVIStartRecord(h, path.c_str()), 0);
    for (int i = 0; i < kPackets; ++i) {
      for (int f = 0; i == failing && f < c.nFailures; ++f) {
        testing::FailOutput(FileOp::kWrite, c.nWrite);
        EXPECT_EQ(Put(h, packets[static_cast<std::size_t>(i)]), RZ_ERR_WRITE_FAILED);
        EXPECT_FALSE(testing::OutputFaultPending(FileOp::kWrite));
        testing::ClearOutputFaults();
      }
      EXPECT_EQ(Put(h, packets[static_cast<std::size_t>(i)]), 0);
    }
    EXPECT_EQ(RZ_AVIStopRecord(h), 0);
    RZ_AVICreatorDelete(h);
    return testing::ReadFileBytes(path);
  };
  const Bytes clean = record(-1);
  for (int failing : c.failing) {
    SCOPED_TRACE(failing);
    EXPECT_EQ(record(failing), clean);
  }
}

// Packets late enough that the encoder gives a frame with most of them. With
// the buffer of a live file the flush sends the packet's chunks in one
// write, and the head goes out behind those of the first packet and the 26th.
INSTANTIATE_TEST_SUITE_P(Faults, AacPacketRetried,
                         ::testing::Values(AacRetry{"FirstWrite", kUnbuffered, 1, 1, {0, 5, 11}},
                                           AacRetry{"SecondWrite", kUnbuffered, 2, 1, {0, 5, 11}},
                                           AacRetry{"Flush", 0, 1, 1, {0, 5, 11}},
                                           AacRetry{"FlushTwice", 0, 1, 2, {0, 5, 11}},
                                           AacRetry{"Head", 0, 2, 1, {0, kHeadEvery}}),
                         [](const ::testing::TestParamInfo<AacRetry> &param) {
                           return param.param.name;
                         });

// --- Live recording: a full disk during the stop -------------------------------

enum class Recording {
  kAudioVideo, // audio from the first packet on
  kAudioLater, // video only at first: the stop moves the chunks
};

struct StopFault {
  const char *name;
  std::size_t nWriteBuffer; // of the creator's file; 0: that of a live file
  int nAudioMode;
  Recording recording;
  FileOp op;
  int nth; // counted from the stop on
  bool bPersistent;
  bool bFileConsistent; // what the stop left still passes the structure check
};

void PrintTo(const StopFault &c, std::ostream *os) { *os << c.name; }

class StopDiskFull : public Faults, public ::testing::WithParamInterface<StopFault> {};

TEST_P(StopDiskFull, StopReportsOneClosesTheFileAndTheCreatorGoesOn) {
  const StopFault c = GetParam();
  RZ_AVICreatorDelete(m_hCreator);
  m_hCreator = RZ_AVICreatorCreateEx(c.nAudioMode);
  Creator().m_nWriteBufferBytes = c.nWriteBuffer;
  const std::string path = m_Dir.File("out.avi");
  ASSERT_EQ(RZ_AVIStartRecord(m_hCreator, path.c_str()), 0);
  // Enough audio that the AAC encoder has frames left for the stop.
  for (int i = 0; i < 20; ++i) {
    PacketSpec spec = AvSpec(i);
    if (c.recording == Recording::kAudioLater && i < 2) {
      spec.m_Before.clear();
      spec.byAudioType = testing::kAudioTypeNone;
    }
    ASSERT_EQ(Put(m_hCreator, BuildFramePacket(spec)), 0);
  }
  if (c.bPersistent)
    testing::FailOutputFrom(c.op, c.nth);
  else
    testing::FailOutput(c.op, c.nth);
  EXPECT_EQ(RZ_AVIStopRecord(m_hCreator), 1);
  EXPECT_FALSE(testing::OutputFaultPending(c.op));
  EXPECT_FALSE(Creator().m_Writer.IsOpen());
  EXPECT_EQ(OpenDescriptors(), m_nFds);
  testing::ClearOutputFaults();
  EXPECT_EQ(RZ_AVIStopRecord(m_hCreator), 0); // nothing left to close
  EXPECT_EQ(testing::CheckAviStructure(path).empty(), c.bFileConsistent);
  ExpectGoodNextRecording();
}

// Unbuffered, the stop's writes are the head's blocks, the movi list header,
// the index header and its entries; buffered, the head with the list header
// behind it, then the index, sent by the close.
INSTANTIATE_TEST_SUITE_P(
    Faults, StopDiskFull,
    ::testing::Values(StopFault{"HeaderBlocks", kUnbuffered, 0, Recording::kAudioVideo,
                                FileOp::kWrite, 1, false, false},
                      StopFault{"MoviListHeader", kUnbuffered, 0, Recording::kAudioVideo,
                                FileOp::kWrite, 2, false, false},
                      StopFault{"IndexHeader", kUnbuffered, 0, Recording::kAudioVideo,
                                FileOp::kWrite, 3, false, false},
                      StopFault{"IndexEntries", kUnbuffered, 0, Recording::kAudioVideo,
                                FileOp::kWrite, 4, false, false},
                      StopFault{"EveryWrite", kUnbuffered, 0, Recording::kAudioVideo,
                                FileOp::kWrite, 1, true, false},
                      StopFault{"IndexSentByTheClose", 0, 0, Recording::kAudioVideo, FileOp::kWrite,
                                2, false, false},
                      // A close that fails after the bytes went out: they are all there.
                      StopFault{"Close", 0, 0, Recording::kAudioVideo, FileOp::kClose, 1, false,
                                true},
                      StopFault{"ChunksMovedBehindTheAudioHeaders", kUnbuffered, 0,
                                Recording::kAudioLater, FileOp::kWrite, 1, false, false},
                      // The frame that the encoder still held is cut off again: a complete
                      // file without it.
                      StopFault{"AacFramesHeldByTheEncoder", kUnbuffered, kAudioModeAac,
                                Recording::kAudioVideo, FileOp::kWrite, 1, false, true},
                      // A live file gets them in one write of their own, cut off as well.
                      StopFault{"AacFramesOfALiveFile", 0, kAudioModeAac, Recording::kAudioVideo,
                                FileOp::kWrite, 1, false, true}),
    [](const ::testing::TestParamInfo<StopFault> &param) { return param.param.name; });

// --- Conversion: a full disk ------------------------------------------------------

constexpr int kConvertPackets = 6;
constexpr std::size_t kConvertVideoLen = 2000; // even: two writes per packet

class ConvertFaults : public Faults {
protected:
  void SetUp() override {
    Faults::SetUp();
    m_szKvf = m_Dir.File("in.kvf");
    m_szAvi = m_Dir.File("out.avi");
  }
  void WriteKvf(const KvfSpec &spec) {
    ASSERT_TRUE(testing::WriteFileBytes(m_szKvf, BuildKvfFile(spec)));
  }
  int Run(const std::string &avi) {
    const int started = RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), avi.c_str());
    EXPECT_EQ(started, 0);
    return started == 0 ? WaitForRun(m_hCreator) : started;
  }
  int Run() { return Run(m_szAvi); }
  // After the failure, the creator converts the same file completely.
  void ExpectGoodNextConversion(std::size_t packets) {
    const std::string next = m_Dir.File("next.avi");
    ASSERT_EQ(Run(next), RZ_STATUS_DONE);
    EXPECT_EQ(testing::CheckAviStructure(next), std::vector<std::string>{});
    EXPECT_EQ(VideoLengths(next).size(), packets);
  }

  std::string m_szKvf;
  std::string m_szAvi;
};

KvfSpec SmallRecording() {
  KvfSpec spec;
  for (int i = 0; i < kConvertPackets; ++i)
    spec.m_Items.push_back(KvfItem::Packet(VideoPacket(i, kConvertVideoLen)));
  return spec;
}

TEST_F(ConvertFaults, OutputThatCannotBeWrittenEndsWithMinusSixAndIsRemoved) {
  WriteKvf(SmallRecording());
  constexpr int kStopWrites = 2 * kConvertPackets; // the writes before the stop's, unbuffered
  struct Case {
    const char *name;
    std::size_t nWriteBuffer; // 0: that of a conversion
    FileOp op;
    int nth;
    bool bPersistent;
  } cases[] = {
      {"third packet", kUnbuffered, FileOp::kWrite, 5, true},
      {"header blocks at the stop", kUnbuffered, FileOp::kWrite, kStopWrites + 1, false},
      {"index at the stop", kUnbuffered, FileOp::kWrite, kStopWrites + 3, false},
      // Buffered, the packets wait for the stop: the head at the file's start
      // sends them, the close sends the index.
      {"packets sent at the stop", 0, FileOp::kWrite, 1, false},
      {"index sent by the close", 0, FileOp::kWrite, 3, false},
      {"close at the stop", 0, FileOp::kClose, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testing::DebugCapture capture;
    LookupCreator(m_hCreator)->m_nWriteBufferBytes = c.nWriteBuffer;
    if (c.bPersistent)
      testing::FailOutputFrom(c.op, c.nth);
    else
      testing::FailOutput(c.op, c.nth);
    EXPECT_EQ(Run(), RZ_STATUS_WRITE_FAILED);
    EXPECT_FALSE(testing::OutputFaultPending(c.op));
    testing::ClearOutputFaults();
    EXPECT_FALSE(fs::exists(m_szAvi));
    EXPECT_EQ(capture.Count(L"[Switcherror]:6"), 1);
    EXPECT_FALSE(LookupCreator(m_hCreator)->m_Writer.IsOpen());
    EXPECT_EQ(ThreadsOnceSettled(m_nThreads), m_nThreads);
    EXPECT_EQ(OpenDescriptors(), m_nFds);
    ExpectGoodNextConversion(kConvertPackets);
  }
}

// --- Conversion: the files change under a running worker -------------------------

constexpr int kLongPackets = 600;
constexpr int kPausePacket = 10; // an index frame follows it: the worker pauses there
// Long enough that a cut at packet 500 lies beyond what the worker reads ahead.
constexpr std::size_t kLongVideoLen = 20000;

// Distinct video lengths, so that the chunks show which packets were taken.
KvfSpec LongRecording() {
  KvfSpec spec;
  for (int i = 0; i < kLongPackets; ++i) {
    spec.m_Items.push_back(
        KvfItem::Packet(VideoPacket(i, kLongVideoLen + 2 * static_cast<std::size_t>(i))));
    if (i == kPausePacket)
      spec.m_Items.push_back(KvfItem::IndexFrame(64));
  }
  return spec;
}

std::vector<std::uint32_t> LongVideoLengths(int count) {
  std::vector<std::uint32_t> lengths;
  for (int i = 0; i < count; ++i)
    lengths.push_back(static_cast<std::uint32_t>(kLongVideoLen + 2 * static_cast<std::size_t>(i)));
  return lengths;
}

TEST_F(ConvertFaults, OutputDirectoryRemovedMidConversionStillEndsWithOneHundred) {
  // The open file outlives its directory entry on Linux: the worker writes
  // it to the end, and the status is 100 although no file is left.
  WriteKvf(LongRecording());
  const std::string outDir = m_Dir.File("out");
  fs::create_directories(outDir);
  const std::string avi = outDir + "/out.avi";
  {
    PauseAtText pause(L"Index Frame!!\n");
    ASSERT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), avi.c_str()), 0);
    ASSERT_TRUE(pause.WaitUntilPaused());
    ASSERT_TRUE(LookupCreator(m_hCreator)->m_bConverting);
    fs::remove_all(outDir);
    pause.Release();
    EXPECT_EQ(WaitForRun(m_hCreator), RZ_STATUS_DONE);
  }
  EXPECT_FALSE(fs::exists(outDir));
  EXPECT_EQ(ThreadsOnceSettled(m_nThreads), m_nThreads);
  EXPECT_EQ(OpenDescriptors(), m_nFds);
  ExpectGoodNextConversion(kLongPackets);
}

TEST_F(ConvertFaults, RecordingTruncatedMidConversionEndsWithThePacketsReadSoFar) {
  std::vector<std::size_t> offsets;
  const KvfSpec spec = LongRecording();
  const Bytes whole = BuildKvfFile(spec, &offsets);
  // The cut lies inside packet kKeptPackets, far enough past the pause that
  // nothing behind it has been read ahead by then.
  constexpr int kKeptPackets = 500;
  const std::size_t cutItem = kKeptPackets + 1; // the index frame stands before it
  const std::size_t cut = offsets[cutItem] + 100;
  // The worker reads at most its blocks ahead of the packet it writes.
  ASSERT_GT(static_cast<std::int64_t>(cut),
            static_cast<std::int64_t>(offsets[kPausePacket + 1]) + RecordingReader::kMostReadAhead);

  // The worker sees the shorter file from its start.
  ASSERT_TRUE(testing::WriteFileBytes(
      m_szKvf, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut))));
  ASSERT_EQ(Run(), RZ_STATUS_DONE);
  const Bytes expected = testing::ReadFileBytes(m_szAvi);
  EXPECT_EQ(VideoLengths(m_szAvi), LongVideoLengths(kKeptPackets));
  fs::remove(m_szAvi);

  // The same cut while the worker is held inside the run gives the same file.
  ASSERT_TRUE(testing::WriteFileBytes(m_szKvf, whole));
  {
    PauseAtText pause(L"Index Frame!!\n");
    ASSERT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str()), 0);
    ASSERT_TRUE(pause.WaitUntilPaused());
    fs::resize_file(m_szKvf, cut);
    pause.Release();
    EXPECT_EQ(WaitForRun(m_hCreator), RZ_STATUS_DONE);
  }
  EXPECT_EQ(testing::ReadFileBytes(m_szAvi), expected);

  // A cut at any moment of the run: the packets before some point, each whole.
  ASSERT_TRUE(testing::WriteFileBytes(m_szKvf, whole));
  ASSERT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str()), 0);
  while (RZ_AVIGetSwitchPercent(m_hCreator) < 1 && LookupCreator(m_hCreator)->m_bConverting)
    std::this_thread::yield();
  fs::resize_file(m_szKvf, cut);
  EXPECT_EQ(WaitForRun(m_hCreator), RZ_STATUS_DONE);
  EXPECT_EQ(testing::CheckAviStructure(m_szAvi), std::vector<std::string>{});
  const std::vector<std::uint32_t> lengths = VideoLengths(m_szAvi);
  EXPECT_GE(lengths.size(), static_cast<std::size_t>(kKeptPackets));
  EXPECT_EQ(lengths, LongVideoLengths(static_cast<int>(lengths.size())));

  EXPECT_EQ(ThreadsOnceSettled(m_nThreads), m_nThreads);
  EXPECT_EQ(OpenDescriptors(), m_nFds);
  ASSERT_TRUE(testing::WriteFileBytes(m_szKvf, whole));
  ExpectGoodNextConversion(kLongPackets);
}

// --- A real full file system -------------------------------------------------------

// A tmpfs of kTmpfsBytes mounted over a temporary directory for one test.
constexpr std::size_t kTmpfsBytes = std::size_t{1} << 20;

class SmallFileSystem {
public:
  SmallFileSystem() {
    const std::string options = "size=" + std::to_string(kTmpfsBytes);
    if (mount("tmpfs", m_Dir.Path().c_str(), "tmpfs", 0, options.c_str()) == 0)
      m_bMounted = true;
    else
      m_szError = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (m_bMounted)
      umount2(m_Dir.Path().c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem &) = delete;
  SmallFileSystem &operator=(const SmallFileSystem &) = delete;

  bool Mounted() const { return m_bMounted; }
  const std::string &Error() const { return m_szError; }
  std::string File(const std::string &name) const { return m_Dir.File(name); }

  // Writes a file of up to bytes bytes; with bytes 0, until the disk is full.
  void Fill(const std::string &name, std::size_t bytes = 0) const {
    std::FILE *file = std::fopen(File(name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::vector<std::uint8_t> block(4096, 0x5A);
    std::size_t total = 0;
    while (bytes == 0 || total < bytes) {
      const std::size_t n = std::fwrite(block.data(), 1, block.size(), file);
      total += n;
      if (n < block.size())
        break;
    }
    std::fclose(file); // fails when the disk is full, as it should
  }

private:
  testing::TempDir m_Dir;
  bool m_bMounted = false;
  std::string m_szError;
};

#define REQUIRE_MOUNTED(fs_)                                                                       \
  if (!(fs_).Mounted())                                                                            \
  GTEST_SKIP() << "no tmpfs could be mounted (" << (fs_).Error()                                   \
               << "); the full disk is injected in the other tests"

struct RealDiskCase {
  const char *name;
  std::size_t nVideoLen; // small ones stay in the stream buffer until the flush
};

void PrintTo(const RealDiskCase &c, std::ostream *os) { *os << c.name; }

class RealDiskFull : public Faults, public ::testing::WithParamInterface<RealDiskCase> {};

TEST_P(RealDiskFull, PacketsUntilTheDiskIsFullThenRoomAgain) {
  SmallFileSystem disk;
  REQUIRE_MOUNTED(disk);
  disk.Fill("filler", kTmpfsBytes / 4);
  const std::string path = disk.File("out.avi");
  ASSERT_EQ(RZ_AVIStartRecord(m_hCreator, path.c_str()), 0);

  const std::size_t maxPackets = kTmpfsBytes / GetParam().nVideoLen + 1;
  std::vector<Bytes> written;
  int result = 0;
  for (std::size_t i = 0; i < maxPackets; ++i) {
    const Bytes packet = VideoPacket(static_cast<int>(i), GetParam().nVideoLen + (i & 1));
    result = Put(m_hCreator, packet);
    if (result != 0)
      break;
    written.push_back(packet);
  }
  ASSERT_EQ(result, RZ_ERR_WRITE_FAILED);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(Creator().m_Writer.State().nDataEnd));
  EXPECT_EQ(Put(m_hCreator, VideoPacket(1, GetParam().nVideoLen)), RZ_ERR_WRITE_FAILED);

  fs::remove(disk.File("filler"));
  for (int i = 0; i < 2; ++i) {
    const Bytes packet = VideoPacket(i, GetParam().nVideoLen);
    ASSERT_EQ(Put(m_hCreator, packet), 0);
    written.push_back(packet);
  }
  ASSERT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
  EXPECT_EQ(testing::CheckAviStructure(path), std::vector<std::string>{});
  EXPECT_EQ(VideoLengths(path).size(), written.size());
  const Bytes onDisk = testing::ReadFileBytes(path);
  fs::remove(path);
  EXPECT_EQ(onDisk, CleanRecording(written));
}

INSTANTIATE_TEST_SUITE_P(Faults, RealDiskFull,
                         ::testing::Values(RealDiskCase{"SmallPackets", 200},
                                           RealDiskCase{"LargePackets", 20000}),
                         [](const ::testing::TestParamInfo<RealDiskCase> &param) {
                           return param.param.name;
                         });

struct RealStopCase {
  const char *name;
  int nPackets;
  std::size_t nVideoLen; // 0: one chunk that ends 8 bytes before a page end
};

void PrintTo(const RealStopCase &c, std::ostream *os) { *os << c.name; }

// The file system hands out whole pages. A video chunk that ends 8 bytes
// before the end of the file's second page leaves room for the idx1 header,
// while its entry needs the next page. The entry waits in the stream buffer,
// so only the close meets the full disk.
std::size_t VideoToPageEnd() {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return 2 * page - 8 - static_cast<std::size_t>(kVideoOnlyFirstChunk) - kChunkHeaderSize;
}

class RealDiskFullAtTheStop : public Faults, public ::testing::WithParamInterface<RealStopCase> {};

TEST_P(RealDiskFullAtTheStop, StopReportsOne) {
  SmallFileSystem disk;
  REQUIRE_MOUNTED(disk);
  const std::string path = disk.File("out.avi");
  ASSERT_EQ(RZ_AVIStartRecord(m_hCreator, path.c_str()), 0);
  const std::size_t videoLen = GetParam().nVideoLen != 0 ? GetParam().nVideoLen : VideoToPageEnd();
  for (int i = 0; i < GetParam().nPackets; ++i)
    ASSERT_EQ(Put(m_hCreator, VideoPacket(i, videoLen)), 0);
  disk.Fill("filler");
  EXPECT_EQ(RZ_AVIStopRecord(m_hCreator), 1);
  EXPECT_FALSE(Creator().m_Writer.IsOpen());
  EXPECT_EQ(OpenDescriptors(), m_nFds);
  EXPECT_FALSE(testing::CheckAviStructure(path).empty());

  fs::remove(disk.File("filler"));
  fs::remove(path);
  ExpectGoodNextRecording();
}

INSTANTIATE_TEST_SUITE_P(Faults, RealDiskFullAtTheStop,
                         ::testing::Values(RealStopCase{"IndexOfSeveralPages", 400, 100},
                                           RealStopCase{"OnlyTheClose", 1, 0}),
                         [](const ::testing::TestParamInfo<RealStopCase> &param) {
                           return param.param.name;
                         });

TEST_F(Faults, RealDiskFullDuringAConversion) {
  SmallFileSystem disk;
  REQUIRE_MOUNTED(disk);
  // A recording larger than the whole file system.
  KvfSpec spec;
  for (int i = 0; i < 100; ++i)
    spec.m_Items.push_back(KvfItem::Packet(VideoPacket(i, kTmpfsBytes / 50)));
  const std::string kvf = m_Dir.File("in.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, BuildKvfFile(spec)));
  const std::string avi = disk.File("out.avi");
  ASSERT_EQ(RZ_KVFtoAVI(m_hCreator, kvf.c_str(), avi.c_str()), 0);
  EXPECT_EQ(WaitForRun(m_hCreator), RZ_STATUS_WRITE_FAILED);
  EXPECT_FALSE(fs::exists(avi));

  // Once the output fits, the same file system takes it.
  KvfSpec small;
  for (int i = 0; i < 10; ++i)
    small.m_Items.push_back(KvfItem::Packet(VideoPacket(i, 1000)));
  ASSERT_TRUE(testing::WriteFileBytes(kvf, BuildKvfFile(small)));
  ASSERT_EQ(RZ_KVFtoAVI(m_hCreator, kvf.c_str(), avi.c_str()), 0);
  EXPECT_EQ(WaitForRun(m_hCreator), RZ_STATUS_DONE);
  EXPECT_EQ(testing::CheckAviStructure(avi), std::vector<std::string>{});
  fs::remove(avi);
}

} // namespace
} // namespace velmora
