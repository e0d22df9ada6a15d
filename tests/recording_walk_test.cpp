// The walk of a recording file, against a plain statement of its rules over
// the same bytes: random recordings of packets, index frames, stray bytes,
// headers at window seams and cut-short tails, several megabytes each so that
// packets and windows straddle the reader's blocks.
#include "convert/recording_set.h"
#include "convert/recording_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#ifndef _WIN32
#  include <csignal>
#  include <fcntl.h>
#  include <sys/mman.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif
#include <string>
#include <vector>

#include "avi/bytestream.h"
#include "convert/kvf_file.h"
#include "convert/recording_reader.h"
#include "support/avi_reader.h"
#include "support/conversion_control.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::Bytes;

// --- The rules, stated over a byte vector --------------------------------------

constexpr std::size_t kWindow = 32768;
constexpr std::size_t kFirstStep = 32736;

bool HeaderAt(const Bytes &f, std::size_t i, bool entryOnly) {
  if (i + 32 > f.size() || f[i] != 0 || f[i + 1] != 0 || f[i + 2] != 0 || f[i + 3] != 2)
    return false;
  const std::uint64_t len = ReadLe32(&f[i + 4]);
  const std::uint64_t video = ReadLe32(&f[i + 20]);
  const std::uint64_t subFrames = std::uint64_t{f[i + 24]} + f[i + 25];
  if (len > 0x100000 || video > 0x100000 || len != 32 + subFrames * ReadLe16(&f[i + 26]) + video)
    return false;
  return !entryOnly || f[i + 8] == 0;
}

// Windows of kWindow bytes from `from`, `step` apart; a header counts only
// when all its 32 bytes lie in the window; a window shorter than kFirstStep
// is the last.
long long Search(const Bytes &f, std::size_t from, std::size_t step, bool entryOnly) {
  for (std::size_t w = from;; w += step) {
    const std::size_t got = w < f.size() ? std::min(kWindow, f.size() - w) : 0;
    for (std::size_t i = 0; i + 32 <= got; ++i)
      if (HeaderAt(f, w + i, entryOnly))
        return static_cast<long long>(w + i);
    if (got < kFirstStep)
      return -1;
  }
}

struct Event {
  char kind; // 'P' packet, 'I' index frame, 'C' cut short
  long long offset;
  bool operator==(const Event &o) const { return kind == o.kind && offset == o.offset; }
};

struct Walk {
  bool bStarts = false;
  std::vector<Event> events;
};

Walk ReferenceWalk(const Bytes &f) {
  Walk walk;
  long long at = Search(f, 0, kFirstStep, true);
  if (at < 0)
    return walk;
  walk.bStarts = true;
  for (;;) {
    const auto pos = static_cast<std::size_t>(at);
    if (pos + 32 > f.size())
      break;
    std::size_t searchFrom = pos + 1;
    if (HeaderAt(f, pos, false)) {
      const std::size_t len = ReadLe32(&f[pos + 4]);
      if (pos + len > f.size()) {
        walk.events.push_back({'C', at});
        break;
      }
      if (ReadLe32(&f[pos + 12]) == 0) {
        walk.events.push_back({'I', at});
        at += static_cast<long long>(len);
        continue;
      }
      walk.events.push_back({'P', at});
      searchFrom = pos + len;
    }
    at = Search(f, searchFrom, kWindow, false);
    if (at < 0)
      break;
  }
  return walk;
}

// --- Random recordings -----------------------------------------------------------

struct Profile {
  const char *name;
  std::uint32_t seed;
  std::size_t nItems;
  std::size_t nMaxVideo;
  int strayPercent;
  int seamPercent; // a header placed in the last 31 bytes of a window
  int indexPercent;
  int brokenPercent; // bytes right behind an index frame that fail the rule
  int entryPercent;  // packets at which a conversion may begin
  bool bCutTail;
};

class Generator {
public:
  explicit Generator(const Profile &p) : m_P(p), m_Rng(p.seed) {}

  Bytes Make() {
    Bytes f(88, 0);
    f[0] = 25;
    f[6] = 11;
    for (std::size_t i = 0; i < m_P.nItems; ++i) {
      if (Percent(m_P.strayPercent))
        Append(f, Random(1 + Below(70000)));
      if (Percent(m_P.seamPercent)) {
        // The packet before ends here: a search from here passes over a
        // header that begins 1..31 bytes before the window's end.
        Append(f, Random(kWindow - 1 - Below(31)));
      }
      if (Percent(m_P.indexPercent)) {
        Append(f, Packet(64, false, 0));
        if (Percent(m_P.brokenPercent))
          Append(f, Random(1 + Below(100)));
      }
      Append(f, Packet(VideoLength(), Percent(m_P.entryPercent), 1));
    }
    if (m_P.bCutTail)
      f.resize(f.size() - 1 - Below(std::min<std::size_t>(f.size() - 88, 20000)));
    return f;
  }

private:
  bool Percent(int p) { return static_cast<int>(Below(100)) < p; }
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(m_Rng() % n); }
  Bytes Random(std::size_t n) {
    Bytes b(n);
    for (auto &x : b)
      x = static_cast<std::uint8_t>(m_Rng() % 4 == 0 ? 0 : m_Rng());
    return b;
  }
  std::size_t VideoLength() {
    return m_P.nMaxVideo > 0 && Percent(3) ? 100000 + Below(m_P.nMaxVideo) : 5 + Below(40000);
  }
  Bytes Packet(std::size_t videoLen, bool entry, std::uint32_t indexMark) {
    testing::PacketSpec spec;
    spec.m_Video = Random(videoLen);
    spec.byEntryFlag = entry ? 0 : 1;
    spec.dwIndexMark = indexMark;
    if (indexMark != 0 && Percent(50)) {
      spec.byAudioType = testing::kAudioTypeAlaw;
      spec.wSubFrameLen = 164;
      spec.m_Before.push_back(testing::MakeSubFrame(Random(160)));
      spec.m_After.push_back(testing::MakeSubFrame(Random(160)));
    }
    return testing::BuildFramePacket(spec);
  }
  static void Append(Bytes &f, const Bytes &b) { f.insert(f.end(), b.begin(), b.end()); }

  Profile m_P;
  std::minstd_rand m_Rng;
};

class Recorder final : public RecordingVisitor {
public:
  // 0: whole packets; else a walk of the headers that reads this much.
  explicit Recorder(std::size_t nPacketBytes = 0) : m_nPacketBytes(nPacketBytes) {}
  std::size_t PacketBytes(const FramePacketHeader &h) const override {
    return m_nPacketBytes != 0 ? m_nPacketBytes : h.dwPacketLen;
  }
  bool OnPacket(std::int64_t offset, const std::uint8_t *packet,
                const FramePacketHeader &h) override {
    m_Walk.events.push_back({'P', offset});
    // A packet whose bytes are not the file's shows as an event of its own.
    if (m_pFile != nullptr && !std::equal(packet, packet + h.dwPacketLen,
                                          m_pFile->begin() + static_cast<std::ptrdiff_t>(offset)))
      m_Walk.events.push_back({'X', offset});
    return true;
  }
  void OnIndexFrame(std::int64_t offset, const FramePacketHeader &) override {
    m_Walk.events.push_back({'I', offset});
  }
  void OnCutShort(std::int64_t offset, const FramePacketHeader &, std::size_t) override {
    m_Walk.events.push_back({'C', offset});
  }
  Walk m_Walk;
  const Bytes *m_pFile = nullptr; // when set, each whole packet is checked against it

private:
  std::size_t m_nPacketBytes;
};

// How a reader gets the file: reads that fill its buffer, sparse reads, a
// mapping, or blocks read ahead on a thread (of the smallest size a span of
// the largest packet admits, so that many spans straddle two).
enum class ReadMode { kFill, kSparse, kMapped, kReadAhead };

void OpenReader(RecordingReader &reader, const std::string &path, ReadMode mode) {
  ASSERT_EQ(reader.Open(path.c_str()), platform::FileOpen::kOpened);
  ASSERT_TRUE(reader.Allocate(kMaxPacketLen));
  if (mode == ReadMode::kSparse)
    reader.SetSparseReads(4096);
  if (mode == ReadMode::kMapped) {
    // Windows maps no file: the reader reads sparsely there instead.
    const bool bMapped = reader.MapFile();
#ifdef _WIN32
    if (!bMapped)
      reader.SetSparseReads(4096);
#else
    ASSERT_TRUE(bMapped);
#endif
  }
  if (mode == ReadMode::kReadAhead) {
    ASSERT_TRUE(reader.StartReadAhead(kMaxPacketLen));
  }
}

void PrintTo(const Profile &p, std::ostream *os) { *os << p.name; }

class RandomRecordings : public ::testing::TestWithParam<Profile> {
protected:
  testing::TempDir m_Dir;
};

TEST_P(RandomRecordings, WalkAndConversionFollowTheRules) {
  const Profile &p = GetParam();
  const Bytes file = Generator(p).Make();
  const std::string kvf = m_Dir.File("in.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, file));
  const Walk expected = ReferenceWalk(file);

  RecordingReader reader;
  ASSERT_EQ(reader.Open(kvf.c_str()), platform::FileOpen::kOpened);
  ASSERT_TRUE(reader.Allocate(kMaxPacketLen));
  Recorder recorder;
  const WalkEnd end = WalkRecording(reader, recorder);
  EXPECT_EQ(end == WalkEnd::kNoEntryPacket, !expected.bStarts);
  ASSERT_EQ(recorder.m_Walk.events.size(), expected.events.size());
  EXPECT_TRUE(recorder.m_Walk.events == expected.events);

  // Read ahead on a thread, the walk meets the same packets, byte for byte.
  {
    RecordingReader ahead;
    OpenReader(ahead, kvf, ReadMode::kReadAhead);
    Recorder checked;
    checked.m_pFile = &file;
    EXPECT_EQ(WalkRecording(ahead, checked), end);
    EXPECT_TRUE(checked.m_Walk.events == expected.events);
  }
  // Served from memory, as the conversion's fuzz target walks it, too.
  {
    RecordingReader memory;
    memory.OpenMemory(file.data(), static_cast<std::int64_t>(file.size()));
    Recorder checked;
    checked.m_pFile = &file;
    EXPECT_EQ(WalkRecording(memory, checked), end);
    EXPECT_TRUE(checked.m_Walk.events == expected.events);
  }

  // A walk of the headers alone meets the same packets, however it reads.
  for (const ReadMode mode : {ReadMode::kSparse, ReadMode::kMapped}) {
    RecordingReader headers;
    OpenReader(headers, kvf, mode);
    Recorder headersOnly(40);
    WalkRecording(headers, headersOnly);
    EXPECT_TRUE(headersOnly.m_Walk.events == expected.events)
        << (mode == ReadMode::kSparse ? "sparse reads" : "mapped");
  }
  // The scan of a clip, in stretches walked at once and stitched, keeps the
  // packets of the walk from the start.
  RecordingScan scan;
  ASSERT_EQ(ScanRecording(kvf, scan, 20000), ScanStatus::kOk);
  std::vector<long long> packets;
  for (const Event &e : expected.events)
    if (e.kind == 'P')
      packets.push_back(e.offset);
  std::vector<long long> scanned;
  for (const PacketMark &mark : scan.m_Packets)
    scanned.push_back(mark.nOffset);
  EXPECT_EQ(scanned, packets);

  // Taken up at a packet, the walk goes on as from the start.
  const auto middle = std::find_if(
      expected.events.begin() + static_cast<std::ptrdiff_t>(expected.events.size() / 2),
      expected.events.end(), [](const Event &e) { return e.kind == 'P'; });
  if (middle != expected.events.end()) {
    RecordingReader again;
    OpenReader(again, kvf, ReadMode::kFill);
    Recorder rest;
    WalkRecordingFrom(again, rest, middle->offset);
    EXPECT_TRUE(rest.m_Walk.events == std::vector<Event>(middle, expected.events.end()));
  }

  // The conversion writes the packets of the walk, in order.
  const std::string avi = m_Dir.File("out.avi");
  const int h = RZ_AVICreatorCreate();
  ASSERT_EQ(RZ_KVFtoAVI(h, kvf.c_str(), avi.c_str()), 0);
  const int status = testing::WaitForRun(h);
  RZ_AVICreatorDelete(h);
  if (!expected.bStarts) {
    EXPECT_EQ(status, RZ_STATUS_NO_PACKET);
    return;
  }
  EXPECT_EQ(status, RZ_STATUS_DONE);
  std::vector<std::uint32_t> videos;
  for (const Event &e : expected.events)
    if (e.kind == 'P')
      videos.push_back(ReadLe32(&file[static_cast<std::size_t>(e.offset) + 20]));
  std::vector<std::uint32_t> written;
  for (const auto &c : testing::ReadAviFile(avi).m_Chunks)
    if (c.dwId == FourCC("00dc"))
      written.push_back(c.dwLength);
  EXPECT_EQ(written, videos);
}

INSTANTIATE_TEST_SUITE_P(
    Walk, RandomRecordings,
    ::testing::Values(
        //      name           seed items maxVideo stray seam index broken entry cut
        Profile{"Clean", 1, 300, 0, 0, 0, 0, 0, 30, false},
        Profile{"StrayRuns", 2, 200, 0, 25, 0, 0, 0, 30, false},
        Profile{"SeamHeaders", 3, 150, 0, 0, 20, 0, 0, 30, false},
        Profile{"IndexFrames", 4, 300, 0, 0, 0, 30, 0, 30, false},
        Profile{"BrokenAfterIndex", 5, 300, 0, 5, 0, 30, 50, 30, false},
        Profile{"LargePackets", 6, 120, 900000, 5, 5, 5, 0, 30, false},
        Profile{"CutShortTail", 7, 200, 0, 10, 5, 10, 10, 30, true},
        Profile{"LateEntry", 8, 200, 0, 10, 0, 10, 0, 1, false},
        Profile{"NoEntryPacket", 9, 60, 0, 10, 0, 10, 0, 0, false},
        Profile{"Everything", 10, 400, 500000, 15, 10, 15, 30, 20, true},
        Profile{"EverythingAgain", 11, 400, 500000, 15, 10, 15, 30, 20, true}),
    [](const ::testing::TestParamInfo<Profile> &param) { return param.param.name; });

// Payloads that hold packet headers of their own, each reaching into the next
// packet: a walk that begins inside a payload follows them from payload to
// payload and never meets a packet of the walk from the start. The scan of
// such a file in stretches must still keep the packets of that walk.
TEST(RecordingScanStretches, FalseHeadersInPayloadsNeverFallIn) {
  constexpr std::size_t kLead = 2000; // payload bytes before the false header
  constexpr std::size_t kFiller = 64; // and after it
  // How far the false packet reaches into the next packet: past its header,
  // short of its false one, which the search behind it then finds.
  constexpr std::size_t kReach = 50;
  constexpr std::size_t kPacket = 32 + kLead + 32 + kFiller;
  testing::PacketSpec falseSpec;
  falseSpec.m_Video = Bytes(kPacket - 32 - kLead + kReach - 32, 0x55);
  const Bytes falsePacket = testing::BuildFramePacket(falseSpec);
  testing::KvfSpec layout;
  // 403 packets put the stretches' starts inside payloads, ahead of the false headers.
  for (int i = 0; i < 403; ++i) {
    testing::PacketSpec spec;
    spec.m_Video = Bytes(kLead, 0x33);
    spec.m_Video.insert(spec.m_Video.end(), falsePacket.begin(), falsePacket.begin() + 32);
    spec.m_Video.insert(spec.m_Video.end(), kFiller, 0x44);
    spec.byEntryFlag = i % 25 == 0 ? 0 : 1;
    layout.m_Items.push_back(testing::KvfItem::Packet(testing::BuildFramePacket(spec)));
  }
  const Bytes file = testing::BuildKvfFile(layout);
  testing::TempDir dir;
  const std::string kvf = dir.File("in.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, file));

  std::vector<long long> packets;
  for (const Event &e : ReferenceWalk(file).events)
    if (e.kind == 'P')
      packets.push_back(e.offset);
  ASSERT_EQ(packets.size(), 403u);
  for (const std::int64_t stretch :
       {std::int64_t{10000}, std::int64_t{100000}, kScanStretchBytes}) {
    RecordingScan scan;
    ASSERT_EQ(ScanRecording(kvf, scan, stretch), ScanStatus::kOk);
    std::vector<long long> scanned;
    for (const PacketMark &mark : scan.m_Packets)
      scanned.push_back(mark.nOffset);
    EXPECT_EQ(scanned, packets) << "stretches of " << stretch << " bytes";
  }
}

// --- The reader alone ------------------------------------------------------------------

// Spans anywhere in the file, forward and back, up to the largest packet:
// the file's bytes, fewer at its end.
TEST(RecordingReader, SpansGiveTheFilesBytes) {
  testing::TempDir dir;
  std::minstd_rand rng(42);
  Bytes file(5 * (std::size_t{1} << 20) + 12345);
  for (auto &b : file)
    b = static_cast<std::uint8_t>(rng());
  const std::string path = dir.File("f.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(path, file));
  const auto checkSpans = [&](RecordingReader &reader) {
    EXPECT_EQ(reader.Length(), static_cast<std::int64_t>(file.size()));
    std::size_t at = 0;
    for (int i = 0; i < 3000; ++i) {
      // Mostly onwards, as the walk goes; now and then back or far ahead.
      const auto r = rng() % 20;
      if (r == 0)
        at = static_cast<std::size_t>(rng() % file.size());
      else
        at += static_cast<std::size_t>(rng() % 40000);
      if (at > file.size() + 100)
        at = 0;
      const std::size_t size = r == 1 ? kMaxPacketLen : static_cast<std::size_t>(rng() % 40000);
      std::size_t got = 0;
      const std::uint8_t *span = reader.Span(static_cast<std::int64_t>(at), size, got);
      const std::size_t expected = at < file.size() ? std::min(size, file.size() - at) : 0;
      ASSERT_EQ(got, expected) << at << " " << size;
      if (got > 0) {
        ASSERT_TRUE(std::equal(span, span + got, file.begin() + static_cast<std::ptrdiff_t>(at)));
      }
    }
  };
  for (const ReadMode mode :
       {ReadMode::kFill, ReadMode::kSparse, ReadMode::kMapped, ReadMode::kReadAhead}) {
    SCOPED_TRACE(static_cast<int>(mode));
    RecordingReader reader;
    OpenReader(reader, path, mode);
    checkSpans(reader);
  }
  SCOPED_TRACE("from memory");
  RecordingReader memory;
  memory.OpenMemory(file.data(), static_cast<std::int64_t>(file.size()));
  checkSpans(memory);
}

#ifndef _WIN32
// A mapped file that shrinks under the reader: the spans of what is gone hold
// zeros and the reader tells from where, with no signal; what is left reads
// as before.
TEST(RecordingReader, AMappedFileThatShrinksGivesZerosNotASignal) {
  testing::TempDir dir;
  std::minstd_rand rng(7);
  Bytes file(std::size_t{1} << 20);
  for (auto &b : file)
    b = static_cast<std::uint8_t>(rng() | 1); // never 0
  const std::string path = dir.File("f.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(path, file));
  RecordingReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), platform::FileOpen::kOpened);
  ASSERT_TRUE(reader.MapFile());
  EXPECT_EQ(reader.MappingLostFrom(), -1);
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  const std::int64_t kept = 100 * page + 123;
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kept)), 0);

  std::size_t got = 0;
  const std::uint8_t *gone = reader.Span(200 * page, 64, got);
  ASSERT_EQ(got, 64u);
  EXPECT_TRUE(std::all_of(gone, gone + got, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(reader.MappingLostFrom(), 200 * page);
  // An earlier page, gone as well, moves the mark back; those before the new
  // end still read the file.
  gone = reader.Span(101 * page + 5, 16, got);
  ASSERT_EQ(got, 16u);
  EXPECT_EQ(gone[0], 0);
  EXPECT_EQ(reader.MappingLostFrom(), 101 * page);
  const std::uint8_t *left = reader.Span(0, static_cast<std::size_t>(kept), got);
  ASSERT_EQ(got, static_cast<std::size_t>(kept));
  EXPECT_TRUE(std::equal(left, left + got, file.begin()));
  EXPECT_EQ(reader.LengthNow(), kept);
  reader.Close();
  EXPECT_EQ(reader.MappingLostFrom(), -1);
}

// The guard claims only its own mappings: a SIGBUS anywhere else, from a
// fault or sent, still ends the process as it would have (in a sanitized
// build, through the sanitizer's handler that was there before).
TEST(RecordingReader, OtherBusErrorsStillEndTheProcess) {
  constexpr std::uint8_t kByte = 42;
  constexpr int kReadTheFile = 42; // the exits of a child that lived on
  constexpr int kReadZero = 43;
  constexpr int kLivedOnAfterKill = 44;
  constexpr int kNoSetup = 45;
  testing::TempDir dir;
  const std::string path = dir.File("f.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(path, Bytes(1 << 20, kByte)));
  RecordingReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), platform::FileOpen::kOpened);
  ASSERT_TRUE(reader.MapFile()); // the guard's handler is in place
  for (const bool bFault : {true, false}) {
    SCOPED_TRACE(bFault ? "a fault" : "kill");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (bFault) {
        // A mapping of its own, not the reader's, of a file cut to nothing.
        const int fd = open(path.c_str(), O_RDONLY);
        void *data = mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED || truncate(path.c_str(), 0) != 0)
          _exit(kNoSetup);
        _exit(static_cast<volatile std::uint8_t *>(data)[1 << 19] == kByte ? kReadTheFile
                                                                           : kReadZero);
      }
      kill(getpid(), SIGBUS);
      _exit(kLivedOnAfterKill);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_TRUE(code < kReadTheFile || code > kNoSetup) << "the child lived on: exit " << code;
#  ifndef VELMORA_SANITIZED
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << code;
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
#  endif
  }
}
#endif

} // namespace
} // namespace velmora
