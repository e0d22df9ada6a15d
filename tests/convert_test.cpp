// Conversion of recording files through the exports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <sys/stat.h>
#ifndef _WIN32
#  include <sys/sysmacros.h>
#endif
#include <thread>
#ifndef _WIN32
#  include <unistd.h>
#endif
#include <vector>

#include "api/creator.h"
#include "api/creator_table.h"
#include "avi/bytestream.h"
#include "convert/convert_worker.h"
#include "platform/fault.h"
#include "support/avi_reader.h"
#include "support/conversion_control.h"
#include "support/debug_capture.h"
#include "support/media_fixture.h"
#include "support/odml_reader.h"
#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::BuildFramePacket;
using testing::BuildKvfFile;
using testing::Bytes;
using testing::KvfItem;
using testing::KvfSpec;
using testing::PacketSpec;
using testing::PauseAtText;
using testing::WaitForRun;

constexpr std::int32_t kSearchWindow = 0x8000;
constexpr std::int32_t kFirstStep = 0x7FE0;

// Video whose bytes never form a sync word: no zero byte after the start code.
Bytes Video(std::size_t n, std::uint8_t nal) {
  Bytes b(n < 5 ? 5 : n, 0x33);
  b[0] = b[1] = b[2] = 0;
  b[3] = 1;
  b[4] = nal;
  return b;
}

Bytes Packet(std::size_t videoLen, std::uint8_t entryFlag = 0, std::uint8_t nal = 0x65) {
  PacketSpec spec;
  spec.m_Video = Video(videoLen, nal);
  spec.byEntryFlag = entryFlag;
  return BuildFramePacket(spec);
}

class Convert : public ::testing::Test {
protected:
  void SetUp() override {
    RZ_AVICreatorCleanup();
    m_hCreator = RZ_AVICreatorCreate();
    ASSERT_GE(m_hCreator, 0);
    m_szKvf = m_Dir.File("in.kvf");
    m_szAvi = m_Dir.File("out.avi");
  }
  void TearDown() override {
    platform::FaultDisarmAll();
    RZ_AVICreatorCleanup();
  }

  void WriteKvf(const KvfSpec &spec) {
    ASSERT_TRUE(testing::WriteFileBytes(m_szKvf, BuildKvfFile(spec)));
  }

  int Run() {
    const int started = RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str());
    EXPECT_EQ(started, 0);
    return started == 0 ? WaitForRun(m_hCreator) : started;
  }

  // The video chunk lengths of the converted file, in order.
  std::vector<std::uint32_t> VideoLengths() {
    const testing::AviFile avi = testing::ReadAviFile(m_szAvi);
    std::vector<std::uint32_t> lengths;
    for (const auto &c : avi.m_Chunks)
      if (c.dwId == FourCC("00dc"))
        lengths.push_back(c.dwLength);
    return lengths;
  }

  testing::TempDir m_Dir;
  int m_hCreator = -1;
  std::string m_szKvf;
  std::string m_szAvi;
};

TEST(ConvertProgress, RatioIsFormedFirstAndStaysBelowOneHundred) {
  EXPECT_EQ(ProgressPercent(290, 1000), 28);
  EXPECT_EQ(ProgressPercent(1000, 1000), 99);
  EXPECT_EQ(ProgressPercent(1200, 1000), 99);
  EXPECT_EQ(ProgressPercent(88, 1000), 8);
}

// Past 2 GiB and 4 GiB the percentage rises from 0 to 99 without a jump back.
TEST(ConvertProgress, LargeRecordingsGoFromZeroTo99) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  for (const std::int64_t length : {3 * kGiB, 4 * kGiB + 2, 5 * kGiB, 64 * kGiB}) {
    SCOPED_TRACE(length);
    std::int32_t last = 0;
    for (std::int64_t consumed = 0; consumed <= length; consumed += length / 1000) {
      const std::int32_t percent = ProgressPercent(consumed, length);
      EXPECT_GE(percent, last);
      EXPECT_LE(percent, 99);
      last = percent;
    }
    EXPECT_EQ(ProgressPercent(length / 2, length), 50);
    EXPECT_EQ(ProgressPercent(length, length), 99);
    EXPECT_EQ(last, 99);
  }
}

TEST_F(Convert, FreshCreatorShowsZero) { EXPECT_EQ(RZ_AVIGetSwitchPercent(m_hCreator), 0); }

TEST_F(Convert, ArgumentsAreCheckedInOrder) {
  const std::string longPath(260, 'a');
  const std::string fits(259, 'a');
  EXPECT_EQ(RZ_KVFtoAVI(kMaxCreators, nullptr, nullptr), RZ_ERR_NO_CREATOR);
  EXPECT_EQ(RZ_AVIGetSwitchPercent(-1), RZ_ERR_NO_CREATOR);
  EXPECT_EQ(RZ_KVFtoAVI(m_hCreator, nullptr, m_szAvi.c_str()), RZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), nullptr), RZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(RZ_KVFtoAVI(m_hCreator, longPath.c_str(), m_szAvi.c_str()), RZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), longPath.c_str()), RZ_ERR_BAD_ARGUMENT);
  // 259 characters are taken: the file is then simply missing.
  EXPECT_EQ(RZ_KVFtoAVI(m_hCreator, fits.c_str(), m_szAvi.c_str()), RZ_ERR_NO_INPUT);
  EXPECT_EQ(RZ_AVIGetSwitchPercent(m_hCreator), 0);
}

#ifndef _WIN32
// Paths are limited in UTF-16 units, as Windows counts them, not in bytes: a
// name in Japanese takes three bytes a character in UTF-8, and one past the
// basic plane four bytes for two units.
TEST_F(Convert, PathLimitCountsUtf16Units) {
  const std::string kJapanese = "\u3042";      // あ: 3 bytes, 1 unit
  const std::string kPastPlane = "\U0001D11E"; // 𝄞: 4 bytes, 2 units
  const auto repeat = [](const std::string &text, std::size_t nTimes) {
    std::string result;
    for (std::size_t i = 0; i < nTimes; ++i)
      result += text;
    return result;
  };
  struct Case {
    const char *szWhat;
    std::string m_szPath;
    std::int32_t nResult;
  };
  const Case cases[] = {
      // Taken: the file is then simply missing.
      {"259 Japanese characters, 777 bytes", repeat(kJapanese, 259), RZ_ERR_NO_INPUT},
      {"129 pairs and a letter: 259 units", repeat(kPastPlane, 129) + "a", RZ_ERR_NO_INPUT},
      {"260 Japanese characters", repeat(kJapanese, 260), RZ_ERR_BAD_ARGUMENT},
      {"130 pairs: 260 units", repeat(kPastPlane, 130), RZ_ERR_BAD_ARGUMENT},
      // A byte that is no UTF-8 counts as one unit.
      {"259 bytes of no UTF-8", std::string(259, '\xFF'), RZ_ERR_NO_INPUT},
      {"260 bytes of no UTF-8", std::string(260, '\xFF'), RZ_ERR_BAD_ARGUMENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.szWhat);
    EXPECT_EQ(RZ_KVFtoAVI(m_hCreator, c.m_szPath.c_str(), m_szAvi.c_str()), c.nResult);
  }
}

// A FIFO without a writer, a folder and a device are refused with -1 on the
// caller's thread, at once: no worker starts and the status stays.
TEST_F(Convert, RecordingThatIsNoRegularFileIsRefusedAtOnce) {
  const std::string fifo = m_Dir.File("fifo.kvf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &path : {fifo, m_Dir.Path(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    const platform::ThreadHandle before = LookupCreator(m_hCreator)->m_hThread;
    std::future<int> started = std::async(
        std::launch::async, [&] { return RZ_KVFtoAVI(m_hCreator, path.c_str(), m_szAvi.c_str()); });
    if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::fprintf(stderr, "RZ_KVFtoAVI waits on %s\n", path.c_str());
      std::_Exit(1);
    }
    EXPECT_EQ(started.get(), RZ_ERR_NO_INPUT);
    EXPECT_EQ(LookupCreator(m_hCreator)->m_hThread, before);
    EXPECT_EQ(RZ_AVIGetSwitchPercent(m_hCreator), 0);
    EXPECT_FALSE(m_Dir.Exists("out.avi"));
  }
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}
#endif

TEST_F(Convert, RefusedHeadersStartNothing) {
  struct Case {
    std::uint16_t wFrameRate, wTypeCode;
    int expected;
  } cases[] = {{30, 41, 0}, {0, 11, 0}, {31, 11, RZ_ERR_REFUSED}, {25, 12, RZ_ERR_REFUSED}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.wFrameRate * 1000 + c.wTypeCode);
    KvfSpec spec;
    spec.wFrameRate = c.wFrameRate;
    spec.wTypeCode = c.wTypeCode;
    spec.m_Items = {KvfItem::Packet(Packet(100))};
    WriteKvf(spec);
    const platform::ThreadHandle before = LookupCreator(m_hCreator)->m_hThread;
    const int percent = RZ_AVIGetSwitchPercent(m_hCreator);
    const int started = RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str());
    EXPECT_EQ(started, c.expected);
    if (started == 0) {
      EXPECT_EQ(WaitForRun(m_hCreator), RZ_STATUS_DONE);
    } else {
      EXPECT_EQ(LookupCreator(m_hCreator)->m_hThread, before); // no worker started
      EXPECT_EQ(RZ_AVIGetSwitchPercent(m_hCreator), percent);
    }
    std::remove(m_szAvi.c_str());
  }
}

TEST_F(Convert, ZeroFrameRateGivesTwentyFiveInTheVideoStream) {
  KvfSpec spec;
  spec.wFrameRate = 0;
  spec.m_Items = {KvfItem::Packet(Packet(100))};
  WriteKvf(spec);
  ASSERT_EQ(Run(), RZ_STATUS_DONE);
  const testing::AviFile avi = testing::ReadAviFile(m_szAvi);
  ASSERT_FALSE(avi.m_Streams.empty());
  EXPECT_EQ(avi.m_Streams[0].dwRate, 25u);
}

TEST_F(Convert, OnlyAHeaderEndsWithMinusFourAndNoOutput) {
  WriteKvf(KvfSpec{});
  EXPECT_EQ(Run(), RZ_STATUS_NO_PACKET);
  EXPECT_FALSE(m_Dir.Exists("out.avi"));
}

TEST_F(Convert, NoEntryPacketEndsWithMinusFour) {
  KvfSpec spec;
  spec.m_Items = {KvfItem::Packet(Packet(100, 1)), KvfItem::Packet(Packet(120, 1))};
  WriteKvf(spec);
  EXPECT_EQ(Run(), RZ_STATUS_NO_PACKET);
  EXPECT_FALSE(m_Dir.Exists("out.avi"));
}

TEST_F(Convert, ConversionBeginsAtTheFirstEntryPacket) {
  KvfSpec spec;
  spec.m_Items = {KvfItem::Stray(50),
                  KvfItem::Packet(Packet(101, 1)),
                  KvfItem::Packet(Packet(102, 1)),
                  KvfItem::Packet(Packet(103, 0)),
                  KvfItem::Packet(Packet(104, 1)),
                  KvfItem::Stray(7),
                  KvfItem::Packet(Packet(105, 3))};
  WriteKvf(spec);
  ASSERT_EQ(Run(), RZ_STATUS_DONE);
  EXPECT_EQ(VideoLengths(), (std::vector<std::uint32_t>{103, 104, 105}));
  EXPECT_TRUE(testing::CheckAviStructure(m_szAvi).empty());
}

TEST_F(Convert, HeaderAcrossTheFirstTwoWindowsIsFound) {
  // 88 header bytes, then stray bytes up to a header that begins 14 bytes
  // before the end of the first window.
  const std::size_t at = kSearchWindow - 14;
  KvfSpec spec;
  spec.m_Items = {KvfItem::Stray(at - 88), KvfItem::Packet(Packet(200)),
                  KvfItem::Packet(Packet(201, 1))};
  std::vector<std::size_t> offsets;
  ASSERT_TRUE(testing::WriteFileBytes(m_szKvf, BuildKvfFile(spec, &offsets)));
  ASSERT_EQ(offsets[1], at);
  ASSERT_GT(at, static_cast<std::size_t>(kFirstStep));
  ASSERT_EQ(Run(), RZ_STATUS_DONE);
  EXPECT_EQ(VideoLengths(), (std::vector<std::uint32_t>{200, 201}));
}

TEST_F(Convert, ContinuationSearchPassesOverStrayBytes) {
  // After the first packet: stray bytes up to a header in the last 31 bytes of
  // the first continuation window, which is lost; the next one is taken.
  const Bytes first = Packet(300);
  const Bytes lost = Packet(40, 0, 0x41);
  const std::size_t stray = kSearchWindow - 20;
  KvfSpec spec;
  spec.m_Items = {KvfItem::Packet(first),       KvfItem::Stray(kFirstStep - 1),
                  KvfItem::Packet(Packet(301)), KvfItem::Stray(stray),
                  KvfItem::Packet(lost),        KvfItem::Packet(Packet(302))};
  WriteKvf(spec);
  ASSERT_EQ(Run(), RZ_STATUS_DONE);
  EXPECT_EQ(VideoLengths(), (std::vector<std::uint32_t>{300, 301, 302}));
}

TEST_F(Convert, IndexFramesAreSkippedWithoutASearch) {
  testing::DebugCapture capture;
  KvfSpec spec;
  spec.m_Items = {KvfItem::Packet(Packet(100)), KvfItem::IndexFrame(64),
                  KvfItem::Packet(Packet(101)), KvfItem::IndexFrame(10),
                  KvfItem::IndexFrame(20),      KvfItem::Packet(Packet(102))};
  WriteKvf(spec);
  ASSERT_EQ(Run(), RZ_STATUS_DONE);
  EXPECT_EQ(VideoLengths(), (std::vector<std::uint32_t>{100, 101, 102}));
  EXPECT_EQ(capture.Count(L"Index Frame!!\n"), 3);
}

TEST_F(Convert, InvalidHeaderAfterAnIndexFrameIsSearchedPast) {
  // Right after the index frame stands a sync word with a length below 32.
  PacketSpec broken;
  broken.m_Video = Video(10, 0x41);
  broken.dwPacketLen = 8;
  KvfSpec spec;
  spec.m_Items = {KvfItem::Packet(Packet(100)), KvfItem::IndexFrame(16),
                  KvfItem::Packet(BuildFramePacket(broken)), KvfItem::Packet(Packet(101))};
  WriteKvf(spec);
  ASSERT_EQ(Run(), RZ_STATUS_DONE);
  EXPECT_EQ(VideoLengths(), (std::vector<std::uint32_t>{100, 101}));
}

TEST_F(Convert, LargestValidPacketIsConverted) {
  const std::size_t video = 0x100000 - 32;
  KvfSpec spec;
  spec.m_Items = {KvfItem::Packet(Packet(video)), KvfItem::Packet(Packet(10))};
  WriteKvf(spec);
  ASSERT_EQ(Run(), RZ_STATUS_DONE);
  EXPECT_EQ(VideoLengths(), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(video), 10}));
}

TEST_F(Convert, LastPacketCutShortKeepsEveryPacketBeforeIt) {
  testing::DebugCapture capture;
  KvfSpec spec;
  spec.m_Items = {KvfItem::Packet(Packet(100)), KvfItem::Packet(Packet(101))};
  Bytes file = BuildKvfFile(spec);
  const Bytes last = Packet(500);
  file.insert(file.end(), last.begin(), last.begin() + 200);
  ASSERT_TRUE(testing::WriteFileBytes(m_szKvf, file));
  ASSERT_EQ(Run(), RZ_STATUS_DONE);
  EXPECT_EQ(VideoLengths(), (std::vector<std::uint32_t>{100, 101}));
  EXPECT_EQ(capture.Count(L"Read file Failed\n"), 1);
}

// Damaged recordings: a run that reports 100 leaves a whole file; one that
// converts no packet ends with -4 and leaves nothing.
TEST_F(Convert, DamagedRecordingsGiveAWholeFileOrNone) {
  const Bytes entry = Packet(500);
  const Bytes later = Packet(300, 1, 0x41);
  const auto cut = [](const Bytes &b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  };
  struct Case {
    const char *name;
    std::vector<Bytes> items; // behind the file header, back to back
    int status;
    std::size_t packets;
  } cases[] = {
      {"only entry packet cut short", {cut(entry, 200)}, RZ_STATUS_NO_PACKET, 0},
      {"entry packet cut in its header", {cut(entry, 20)}, RZ_STATUS_NO_PACKET, 0},
      {"later packets before a cut entry packet",
       {later, later, cut(entry, 100)},
       RZ_STATUS_NO_PACKET,
       0},
      {"entry packet, then one cut short", {entry, cut(later, 100)}, RZ_STATUS_DONE, 1},
      {"entry packet, stray bytes, cut header",
       {entry, Bytes(70, 0x11), cut(later, 31)},
       RZ_STATUS_DONE,
       1},
      {"index frame behind the entry packet, then cut",
       {entry, BuildFramePacket([] {
          PacketSpec s;
          s.m_Video = Bytes(64, 0x22);
          s.dwIndexMark = 0;
          return s;
        }()),
        cut(later, 40)},
       RZ_STATUS_DONE,
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KvfSpec spec;
    Bytes file = BuildKvfFile(spec);
    for (const Bytes &item : c.items)
      file.insert(file.end(), item.begin(), item.end());
    ASSERT_TRUE(testing::WriteFileBytes(m_szKvf, file));
    EXPECT_EQ(Run(), c.status);
    if (c.status == RZ_STATUS_DONE) {
      EXPECT_EQ(testing::CheckAviStructure(m_szAvi), std::vector<std::string>{});
      EXPECT_EQ(VideoLengths().size(), c.packets);
    } else {
      EXPECT_FALSE(m_Dir.Exists("out.avi"));
    }
    std::filesystem::remove(m_szAvi);
  }
}

// A packet that would carry the output past the size limit ends the run
// there with -5; the output, finished with the packets before it, stays.
TEST_F(Convert, SizeLimitEndsTheRunAtThePacketAndKeepsACompleteFile) {
  KvfSpec spec;
  for (int i = 0; i < 40; ++i)
    spec.m_Items.push_back(
        KvfItem::Packet(Packet(10000 + 2 * static_cast<std::size_t>(i), i == 0 ? 0 : 1, 0x41)));
  WriteKvf(spec);
  // The file of the first 20 packets: the video-only head and movi list
  // header (224), their chunks (20 x 8 + 200380), the idx1 header and
  // entries (8 + 20 x 16); the limit leaves half a packet more.
  constexpr std::int64_t kTwentyPackets = 224 + 160 + 200380 + 8 + 320;
  LookupCreator(m_hCreator)->m_Writer.SetSizeLimit(kTwentyPackets + 5000);
  EXPECT_EQ(Run(), RZ_STATUS_SIZE_LIMIT);
  EXPECT_EQ(testing::CheckAviStructure(m_szAvi), std::vector<std::string>{});
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < 20; ++i)
    expected.push_back(10000 + 2 * i);
  EXPECT_EQ(VideoLengths(), expected);
  LookupCreator(m_hCreator)->m_Writer.SetSizeLimit(kMaxAviFileBytes);
  EXPECT_EQ(Run(), RZ_STATUS_DONE);
  EXPECT_EQ(VideoLengths().size(), 40u);
}

#ifndef _WIN32 // pipes and device nodes
// Only a regular file that the run opened is removed after a failure: a
// pipe or a device node named as the output stays.
TEST_F(Convert, FailedRunRemovesNoDeviceOrPipe) {
  KvfSpec none;
  none.m_Items = {KvfItem::Packet(Packet(100, 1))}; // no packet to begin with
  WriteKvf(none);
  // A FIFO is refused before the run (nothing is written to it).
  const std::string fifo = m_Dir.File("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), fifo.c_str()), RZ_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  std::vector<std::string> outputs = {"/dev/null"};
  // A copy of the null device, where the process may make one.
  const std::string null = m_Dir.File("null");
  if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    outputs.push_back(null);
  for (const std::string &output : outputs) {
    SCOPED_TRACE(output);
    m_szAvi = output;
    EXPECT_EQ(Run(), RZ_STATUS_NO_PACKET);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(output)));
    EXPECT_FALSE(std::filesystem::is_regular_file(output));
  }
  // The same run into a regular file removes it.
  m_szAvi = m_Dir.File("out.avi");
  EXPECT_EQ(Run(), RZ_STATUS_NO_PACKET);
  EXPECT_FALSE(m_Dir.Exists("out.avi"));
}
#endif

TEST_F(Convert, MissingOutputDirectoryGivesMinusTwo) {
  KvfSpec spec;
  spec.m_Items = {KvfItem::Packet(Packet(100))};
  WriteKvf(spec);
  m_szAvi = m_Dir.File("missing/out.avi");
  EXPECT_EQ(Run(), RZ_STATUS_NO_OUTPUT);
}

TEST_F(Convert, OutputThatCannotBeOpenedIsNotRemoved) {
  // A directory stands at the output path: opening fails, and the failed run
  // must not remove what it did not create.
  KvfSpec spec;
  spec.m_Items = {KvfItem::Packet(Packet(100))};
  WriteKvf(spec);
  ASSERT_EQ(mkdir(m_szAvi.c_str(), 0755), 0);
  EXPECT_EQ(Run(), RZ_STATUS_NO_OUTPUT);
  EXPECT_TRUE(std::filesystem::is_directory(m_szAvi));
}

TEST_F(Convert, OutputNamingTheRecordingIsRefused) {
  KvfSpec spec;
  spec.m_Items = {KvfItem::Packet(Packet(100))};
  WriteKvf(spec);
  const Bytes before = testing::ReadFileBytes(m_szKvf);
  const std::string sameFile = m_Dir.Path() + "/./in.kvf";
  EXPECT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), sameFile.c_str()), RZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(testing::ReadFileBytes(m_szKvf), before);
}

// From 2 GiB on a recording becomes an OpenDML file; below, an AVI 1.0 file
// as before. The zero bytes behind the packet hold no header.
TEST_F(Convert, RecordingOfTwoGibibytesBecomesAnOpenDmlFile) {
  KvfSpec spec;
  spec.m_Items = {KvfItem::Packet(Packet(100))};
  WriteKvf(spec);
  std::filesystem::resize_file(m_szKvf, static_cast<std::uintmax_t>(kLargeRecordingBytes));
  EXPECT_EQ(Run(), RZ_STATUS_DONE);
  const testing::OdmlFile odml = testing::ReadOdmlFile(m_szAvi, kOdmlSegmentBytes);
  EXPECT_TRUE(odml.m_Problems.empty());
  EXPECT_EQ(odml.dwDmlhTotalFrames, 1u);
  std::filesystem::resize_file(m_szKvf, static_cast<std::uintmax_t>(kLargeRecordingBytes - 1));
  EXPECT_EQ(Run(), RZ_STATUS_DONE);
  EXPECT_TRUE(testing::CheckAviStructure(m_szAvi).empty());
}

TEST_F(Convert, OpenLiveRecordingRefusesAConversion) {
  KvfSpec spec;
  spec.m_Items = {KvfItem::Packet(Packet(100))};
  WriteKvf(spec);
  const std::string live = m_Dir.File("live.avi");
  ASSERT_EQ(RZ_AVIStartRecord(m_hCreator, live.c_str()), 0);
  const Bytes packet = Packet(50);
  ASSERT_EQ(RZ_AVIPutData(m_hCreator, packet.data(), 0), 0);
  EXPECT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str()), RZ_ERR_NO_CREATOR);
  EXPECT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
  EXPECT_TRUE(testing::CheckAviStructure(live).empty());
  EXPECT_FALSE(m_Dir.Exists("out.avi"));
}

TEST_F(Convert, ConvertingCreatorRefusesLiveCalls) {
  AVICreator &creator = *LookupCreator(m_hCreator);
  creator.m_bConverting = 1; // as while a worker runs
  const Bytes packet = Packet(50);
  EXPECT_EQ(RZ_AVIStartRecord(m_hCreator, m_szAvi.c_str()), RZ_ERR_NO_CREATOR);
  EXPECT_EQ(RZ_AVIPutData(m_hCreator, packet.data(), 0), RZ_ERR_NO_CREATOR);
  EXPECT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str()), RZ_ERR_NO_CREATOR);
  EXPECT_FALSE(m_Dir.Exists("out.avi"));
  creator.m_bConverting = 0;
}

TEST_F(Convert, RunningProgressRefusesWithMinusTwo) {
  LookupCreator(m_hCreator)->m_nSwitchPercent = 42;
  EXPECT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str()), RZ_ERR_REFUSED);
}

TEST_F(Convert, FailedAllocationsAndThreadStart) {
  KvfSpec spec;
  spec.m_Items = {KvfItem::Packet(Packet(100)), KvfItem::Packet(Packet(101))};
  WriteKvf(spec);
  struct Case {
    platform::FaultPoint point;
    int nth;
    int status;
  } cases[] = {{platform::FaultPoint::kFrameAlloc, 1, RZ_STATUS_NO_MEMORY}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nth);
    platform::FaultArm(c.point, c.nth);
    EXPECT_EQ(Run(), c.status);
    EXPECT_FALSE(m_Dir.Exists("out.avi"));
    platform::FaultDisarmAll();
  }
  platform::FaultArm(platform::FaultPoint::kThreadStart, 1);
  EXPECT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str()), RZ_ERR_NO_INPUT);
  EXPECT_EQ(LookupCreator(m_hCreator)->m_bConverting, 0);
  platform::FaultDisarmAll();
  EXPECT_EQ(Run(), RZ_STATUS_DONE); // the creator is usable afterwards
}

// The worker reads the recording ahead on a thread of its own; where that
// thread cannot start (the second thread start), it reads in line, and the
// file is the same byte for byte. Some 5 MiB of packets, stray bytes and
// index frames, so that packets and search windows straddle the blocks read
// ahead.
TEST_F(Convert, WithoutAReaderThreadTheSameFile) {
  KvfSpec spec;
  for (int i = 0; i < 40; ++i) {
    spec.m_Items.push_back(KvfItem::Packet(
        Packet(100000 + 3001 * static_cast<std::size_t>(i), 0, i % 5 == 0 ? 0x65 : 0x41)));
    if (i % 7 == 3)
      spec.m_Items.push_back(KvfItem::Stray(40000 + 17 * static_cast<std::size_t>(i)));
    if (i % 11 == 5)
      spec.m_Items.push_back(KvfItem::IndexFrame());
  }
  WriteKvf(spec);
  ASSERT_EQ(Run(), RZ_STATUS_DONE);
  const Bytes ahead = testing::ReadFileBytes(m_szAvi);
  ASSERT_EQ(VideoLengths().size(), 40U);

  platform::FaultArm(platform::FaultPoint::kThreadStart, 2);
  ASSERT_EQ(Run(), RZ_STATUS_DONE);
  EXPECT_FALSE(platform::FaultPending(platform::FaultPoint::kThreadStart));
  EXPECT_EQ(testing::ReadFileBytes(m_szAvi), ahead);
}

TEST_F(Convert, SecondConversionAfterTheFirst) {
  KvfSpec spec;
  spec.m_Items = {KvfItem::Packet(Packet(100))};
  WriteKvf(spec);
  ASSERT_EQ(Run(), RZ_STATUS_DONE);
  const std::string second = m_Dir.File("second.avi");
  ASSERT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), second.c_str()), 0);
  EXPECT_EQ(WaitForRun(m_hCreator), RZ_STATUS_DONE);
  EXPECT_EQ(testing::ReadFileBytes(second), testing::ReadFileBytes(m_szAvi));
}

// The status of a new run on a creator that converted before is 0 from the
// moment RZ_KVFtoAVI returns: a caller that polls as the README shows waits
// for this run's own result. The second run is held at its leading index
// frame, before it has written a packet.
TEST_F(Convert, ReusedCreatorShowsTheNewRunFromItsStart) {
  const KvfItem packet = KvfItem::Packet(Packet(100));
  struct Case {
    const char *m_szName;
    std::vector<KvfItem> m_First;
    int m_nFirst;
    std::vector<KvfItem> m_Second;
    int m_nSecond;
  } cases[] = {
      {"after 100, a run that converts",
       {packet},
       RZ_STATUS_DONE,
       {KvfItem::IndexFrame(16), packet},
       RZ_STATUS_DONE},
      {"after -4, a run that converts",
       {},
       RZ_STATUS_NO_PACKET,
       {KvfItem::IndexFrame(16), packet},
       RZ_STATUS_DONE},
      {"after 100, a run that fails",
       {packet},
       RZ_STATUS_DONE,
       {KvfItem::IndexFrame(16)},
       RZ_STATUS_NO_PACKET},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.m_szName);
    KvfSpec spec;
    spec.m_Items = c.m_First;
    WriteKvf(spec);
    ASSERT_EQ(Run(), c.m_nFirst);
    spec.m_Items = c.m_Second;
    WriteKvf(spec);
    int status = 0;
    {
      PauseAtText pause(L"Index Frame!!\n");
      ASSERT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str()), 0);
      ASSERT_TRUE(pause.WaitUntilPaused());
      EXPECT_EQ(RZ_AVIGetSwitchPercent(m_hCreator), 0);
      pause.Release();
      // The README's loop.
      while ((status = RZ_AVIGetSwitchPercent(m_hCreator)) >= 0 && status < RZ_STATUS_DONE)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(status, c.m_nSecond);
    EXPECT_EQ(m_Dir.Exists("out.avi"), c.m_nSecond == RZ_STATUS_DONE);
    std::remove(m_szAvi.c_str());
  }
}

// A recording large enough that the calls below meet a running worker.
KvfSpec LongRecording() {
  KvfSpec spec;
  for (int i = 0; i < 400; ++i)
    spec.m_Items.push_back(KvfItem::Packet(Packet(6000, 0, i % 25 == 0 ? 0x65 : 0x41)));
  return spec;
}

TEST_F(Convert, StopDuringAConversionWaitsForItsEnd) {
  // The worker is held at the index frame in the middle of the recording.
  KvfSpec spec = LongRecording();
  spec.m_Items.insert(spec.m_Items.begin() + 200, KvfItem::IndexFrame(16));
  WriteKvf(spec);
  PauseAtText pause(L"Index Frame!!\n");
  ASSERT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str()), 0);
  ASSERT_TRUE(pause.WaitUntilPaused());
  EXPECT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str()), RZ_ERR_NO_CREATOR);

  std::atomic<bool> stopped{false};
  int stopResult = -100;
  std::thread stopper([&] {
    stopResult = RZ_AVIStopRecord(m_hCreator);
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped); // still waiting for the run
  pause.Release();
  stopper.join();
  EXPECT_EQ(stopResult, 0);
  EXPECT_EQ(RZ_AVIGetSwitchPercent(m_hCreator), RZ_STATUS_DONE);
  EXPECT_EQ(LookupCreator(m_hCreator)->m_bConverting, 0);
  EXPECT_TRUE(testing::CheckAviStructure(m_szAvi).empty());
  EXPECT_EQ(VideoLengths().size(), 400u);
}

// An output that another creator holds open is refused, whatever path names
// it: on the caller's thread by RZ_AVIStartRecord, by the worker's open with
// status -2 for a conversion. The file being written loses nothing and is
// not removed.
#ifndef _WIN32
TEST_F(Convert, OutputThatAnotherCreatorWritesIsRefused) {
  const std::string other = m_Dir.File("other.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(other, BuildKvfFile(LongRecording())));
  KvfSpec held = LongRecording();
  held.m_Items.insert(held.m_Items.begin() + 200, KvfItem::IndexFrame(16));
  WriteKvf(held);
  const std::string hardLink = m_Dir.File("link.avi");
  const std::vector<std::string> names = {m_szAvi, m_Dir.Path() + "/./out.avi", hardLink};
  const Bytes packet = Packet(50, 0, 0x65);
  for (const bool bLive : {false, true}) {
    SCOPED_TRACE(bLive ? "a live recording writes it" : "a conversion writes it");
    std::remove(m_szAvi.c_str());
    std::remove(hardLink.c_str());
    std::optional<PauseAtText> pause;
    if (bLive) {
      ASSERT_EQ(RZ_AVIStartRecord(m_hCreator, m_szAvi.c_str()), 0);
      for (int i = 0; i < 10; ++i)
        ASSERT_EQ(RZ_AVIPutData(m_hCreator, packet.data(), 0), 0);
    } else {
      pause.emplace(L"Index Frame!!\n");
      ASSERT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str()), 0);
      ASSERT_TRUE(pause->WaitUntilPaused());
    }
    ASSERT_EQ(link(m_szAvi.c_str(), hardLink.c_str()), 0);
    for (const std::string &name : names) {
      SCOPED_TRACE(name);
      const int h = RZ_AVICreatorCreate();
      EXPECT_EQ(RZ_AVIStartRecord(h, name.c_str()), RZ_ERR_OPEN_OUTPUT);
      EXPECT_FALSE(LookupCreator(h)->m_Writer.IsOpen());
      ASSERT_EQ(RZ_KVFtoAVI(h, other.c_str(), name.c_str()), 0);
      EXPECT_EQ(WaitForRun(h), RZ_STATUS_NO_OUTPUT);
      RZ_AVICreatorDelete(h);
    }
    if (bLive) {
      EXPECT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
      EXPECT_EQ(testing::ReadAviFile(m_szAvi).m_MainHeader.dwTotalFrames, 10u);
    } else {
      pause->Release();
      EXPECT_EQ(WaitForRun(m_hCreator), RZ_STATUS_DONE);
      EXPECT_EQ(VideoLengths().size(), 400u);
    }
    pause.reset();
    EXPECT_TRUE(testing::CheckAviStructure(m_szAvi).empty());
    // Once it is closed, another creator may write it.
    const int h = RZ_AVICreatorCreate();
    EXPECT_EQ(RZ_AVIStartRecord(h, hardLink.c_str()), 0);
    EXPECT_EQ(RZ_AVIStopRecord(h), 1);
    RZ_AVICreatorDelete(h);
  }
}
#endif

TEST_F(Convert, DeleteRightAfterStartIsSafe) {
  WriteKvf(LongRecording());
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str()), 0);
    EXPECT_EQ(RZ_AVICreatorDelete(m_hCreator), 0);
    EXPECT_TRUE(testing::CheckAviStructure(m_szAvi).empty());
    m_hCreator = RZ_AVICreatorCreate();
  }
  ASSERT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str()), 0);
  EXPECT_EQ(RZ_AVICreatorCleanup(), 0);
}

TEST_F(Convert, ProgressIsPolledWhileItRuns) {
  WriteKvf(LongRecording());
  ASSERT_EQ(RZ_KVFtoAVI(m_hCreator, m_szKvf.c_str(), m_szAvi.c_str()), 0);
  int last = 0;
  for (;;) {
    const int percent = RZ_AVIGetSwitchPercent(m_hCreator);
    ASSERT_GE(percent, last);
    last = percent;
    if (percent == RZ_STATUS_DONE)
      break;
    ASSERT_LE(percent, 99);
    std::this_thread::yield();
  }
  EXPECT_EQ(WaitForRun(m_hCreator), RZ_STATUS_DONE);
}

TEST_F(Convert, CreatorsConvertInParallel) {
  WriteKvf(LongRecording());
  std::vector<int> handles;
  for (int i = 0; i < 8; ++i)
    handles.push_back(RZ_AVICreatorCreate());
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    outputs.push_back(m_Dir.File("p" + std::to_string(i) + ".avi"));
    ASSERT_EQ(RZ_KVFtoAVI(handles[i], m_szKvf.c_str(), outputs.back().c_str()), 0);
  }
  for (std::size_t i = 0; i < handles.size(); ++i)
    EXPECT_EQ(WaitForRun(handles[i]), RZ_STATUS_DONE);
  const Bytes first = testing::ReadFileBytes(outputs[0]);
  EXPECT_TRUE(testing::CheckAviStructure(outputs[0]).empty());
  for (const auto &path : outputs)
    EXPECT_EQ(testing::ReadFileBytes(path), first);
}

// A recording of real media converts to the very file that the live export
// writes from the packets that the conversion takes, and ffmpeg decodes it.
class ConvertMedia : public ::testing::TestWithParam<int> {
protected:
  void TearDown() override { RZ_AVICreatorCleanup(); }
  testing::TempDir m_Dir;
};

TEST_P(ConvertMedia, EqualsTheLiveRecordingOfTheSamePackets) {
  const std::string media = testing::TestMediaDir();
  const testing::H264Clip clip = testing::MakeH264Clip(media, 4.0);
  const Bytes alaw =
      testing::EncodeG711(testing::MakeSinePcm(4.0), testing::kAudioTypeAlaw, m_Dir.Path());
  const testing::RecorderStream stream = testing::BuildRecorderStream(clip, alaw, {});
  ASSERT_GT(stream.m_Packets.size(), 50u);

  // Before the first entry packet stand stray bytes and packets that are not
  // converted; index frames and stray bytes lie between the packets.
  KvfSpec spec;
  spec.wWidth = static_cast<std::uint16_t>(clip.m_nWidth);
  spec.wHeight = static_cast<std::uint16_t>(clip.m_nHeight);
  spec.m_Items = {KvfItem::Stray(1000), KvfItem::Packet(stream.m_Packets[1]),
                  KvfItem::Packet(stream.m_Packets[2])};
  for (std::size_t i = 0; i < stream.m_Packets.size(); ++i) {
    spec.m_Items.push_back(KvfItem::Packet(stream.m_Packets[i]));
    if (i % 10 == 3)
      spec.m_Items.push_back(KvfItem::IndexFrame(48));
    if (i % 7 == 5)
      spec.m_Items.push_back(KvfItem::Stray(100 + i));
  }
  const std::string kvf = m_Dir.File("in.kvf");
  const std::string converted = m_Dir.File("converted.avi");
  const std::string live = m_Dir.File("live.avi");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, BuildKvfFile(spec)));

  RZ_AVICreatorCleanup();
  const int h = RZ_AVICreatorCreateEx(GetParam());
  ASSERT_EQ(RZ_KVFtoAVI(h, kvf.c_str(), converted.c_str()), 0);
  ASSERT_EQ(WaitForRun(h), RZ_STATUS_DONE);

  // The same creator now holds the recording's file header.
  ASSERT_EQ(RZ_AVIStartRecord(h, live.c_str()), 0);
  for (const Bytes &packet : stream.m_Packets)
    ASSERT_EQ(RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size())), 0);
  ASSERT_EQ(RZ_AVIStopRecord(h), 0);

  EXPECT_EQ(testing::ReadFileBytes(converted), testing::ReadFileBytes(live));
  EXPECT_TRUE(testing::CheckAviStructure(converted).empty());
  EXPECT_TRUE(testing::FfmpegDecodeWarnings(converted).empty());
  const testing::DecodeCount frames = testing::DecodedVideoFrames(converted);
  ASSERT_TRUE(frames.m_bOk) << frames.m_szStderr;
  EXPECT_EQ(static_cast<std::size_t>(frames.m_nCount), stream.m_Packets.size());
  const testing::AviFile avi = testing::ReadAviFile(converted);
  EXPECT_EQ(avi.m_MainHeader.dwWidth, static_cast<std::uint32_t>(clip.m_nWidth));
  ASSERT_EQ(avi.m_Streams.size(), 2u);
  EXPECT_EQ(avi.m_Streams[0].dwRate, 25u);
}

INSTANTIATE_TEST_SUITE_P(AudioModes, ConvertMedia, ::testing::Values(0, kAudioModeAac),
                         [](const ::testing::TestParamInfo<int> &param) {
                           return param.param == kAudioModeAac ? "Aac" : "G711";
                         });

} // namespace
} // namespace velmora
