// avirepair run as a user runs it, on live recordings of real media cut at
// chosen bytes: behind a packet, inside a chunk header or payload, around the
// head refreshes, with zeros behind the chunks or in place of the head. A
// repaired G.711 or PCM file is byte for byte the file that the stop would
// have written after the last whole packet; an AAC file, whose encoder's last
// frames the cut lost, is judged by its structure and by ffmpeg.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "avi/bytestream.h"
#include "repair_media.h"
#include "support/avi_reader.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::Bytes;
using testing::PacketSpec;
using testing::RepairAudio;
using testing::ToolResult;

constexpr std::size_t kVideoOnlyFirstChunk = 224;
constexpr std::size_t kVideoAudioFirstChunk = 332;
constexpr std::size_t kMoviListAt = 212; // of a video-only head
constexpr std::size_t kChunkHeader = 8;
constexpr std::size_t kZeroTailBytes = 4096;

std::size_t ChunkBytes(std::uint32_t dwLength) { return kChunkHeader + dwLength + (dwLength & 1); }

std::string Describe(const std::vector<std::string> &args, const ToolResult &run) {
  return testing::DescribeRun(testing::AvirepairCommand(args), run);
}

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

std::string FirstDifference(const Bytes &got, const Bytes &want) {
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         "; first difference at byte " + std::to_string(diff.first - got.begin());
}

// What a live file holds after each packet, while the recording is open.
struct OpenRecording {
  std::vector<Bytes> m_Heads;      // per packet: the bytes in front of the first chunk
  std::vector<std::size_t> m_Ends; // per packet: the end of the chunk data
  Bytes m_File;                    // after the last packet
  std::size_t m_nFirstChunk = 0;
};

OpenRecording RecordOpen(const std::vector<PacketSpec> &packets, int nAudioMode,
                         const std::string &path) {
  OpenRecording open;
  const int hCreator = RZ_AVICreatorCreateEx(nAudioMode);
  EXPECT_EQ(RZ_AVIStartRecord(hCreator, path.c_str()), RZ_OK);
  for (const PacketSpec &spec : packets) {
    const Bytes packet = testing::BuildFramePacket(spec);
    EXPECT_EQ(RZ_AVIPutData(hCreator, packet.data(), static_cast<int>(packet.size())), RZ_OK);
    // Each packet is in the file when the export returns.
    open.m_File = testing::ReadFileBytes(path);
    if (open.m_nFirstChunk == 0) {
      const bool bVideoOnly = ReadLe32(&open.m_File[kMoviListAt]) == FourCC("LIST") &&
                              ReadLe32(&open.m_File[kMoviListAt + 8]) == FourCC("movi");
      open.m_nFirstChunk = bVideoOnly ? kVideoOnlyFirstChunk : kVideoAudioFirstChunk;
    }
    open.m_Heads.emplace_back(
        open.m_File.begin(), open.m_File.begin() + static_cast<std::ptrdiff_t>(open.m_nFirstChunk));
    open.m_Ends.push_back(open.m_File.size());
  }
  RZ_AVIStopRecord(hCreator);
  RZ_AVICreatorDelete(hCreator);
  return open;
}

// Where a crash cut the file, counted from the end of packet n.
enum class Cut {
  kBehind,     // right behind it
  kHeader,     // 3 bytes into the next chunk's header
  kPayload,    // halfway into the next chunk's payload
  kZeroTail,   // right behind it, then zeros (a file system that lost the data it had promised)
  kNextVideo,  // behind the next packet's video chunk, halfway into its audio chunk
  kShortByOne, // the next chunk one byte short of whole: its pad byte, if its length is odd
};

// The file as the crash left it: the head as of packet n, the chunks up to
// the cut. bZeroHead: zeros in front of the first chunk instead, as an
// earlier version left them.
Bytes CutFile(const OpenRecording &open, std::size_t n, Cut cut, bool bZeroHead) {
  const std::size_t end = open.m_Ends[n - 1];
  std::size_t keep = end;
  const auto lengthAt = [&open](std::size_t at) { return ReadLe32(&open.m_File[at + 4]); };
  switch (cut) {
  case Cut::kBehind:
  case Cut::kZeroTail:
    break;
  case Cut::kHeader:
    keep += 3;
    break;
  case Cut::kPayload:
    keep += kChunkHeader + lengthAt(end) / 2;
    break;
  case Cut::kShortByOne:
    keep += ChunkBytes(lengthAt(end)) - 1;
    break;
  case Cut::kNextVideo: {
    const std::size_t audioAt = end + ChunkBytes(lengthAt(end));
    keep = audioAt + kChunkHeader + lengthAt(audioAt) / 2;
    break;
  }
  }
  Bytes file = open.m_Heads[n - 1];
  file.insert(file.end(), open.m_File.begin() + static_cast<std::ptrdiff_t>(open.m_nFirstChunk),
              open.m_File.begin() + static_cast<std::ptrdiff_t>(keep));
  if (cut == Cut::kZeroTail)
    file.resize(file.size() + kZeroTailBytes, 0);
  if (bZeroHead)
    std::fill(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(open.m_nFirstChunk), 0);
  return file;
}

struct RepairCase {
  const char *szName;
  RepairAudio audio;
  std::size_t nPackets; // the last whole packet
  Cut cut;
  bool bZeroHead;
  const char *szAudio; // the --audio value, or none
};

std::ostream &operator<<(std::ostream &out, const RepairCase &c) { return out << c.szName; }

std::vector<std::string> ArgsOf(const RepairCase &c, const std::string &path) {
  std::vector<std::string> args;
  if (c.szAudio != nullptr)
    args = {"--audio", c.szAudio};
  args.push_back(path);
  return args;
}

// The packets that the repaired file keeps whole.
std::vector<PacketSpec> KeptPackets(const RepairCase &c, const std::vector<PacketSpec> &packets) {
  std::vector<PacketSpec> kept = testing::FirstPackets(packets, c.nPackets);
  if (c.cut == Cut::kNextVideo)
    kept.push_back(testing::WithoutAudio(packets[c.nPackets]));
  return kept;
}

// Makes the case's cut file at path; false when the recording failed.
bool MakeCutFile(const RepairCase &c, const testing::TempDir &dir, const std::string &path) {
  const OpenRecording open = RecordOpen(testing::RepairPackets(c.audio),
                                        testing::AudioModeOf(c.audio), dir.File("open.avi"));
  return open.m_Ends.size() > c.nPackets &&
         testing::WriteFileBytes(path, CutFile(open, c.nPackets, c.cut, c.bZeroHead));
}

// The AAC file: its structure, every kept picture and the audio decoded.
void ExpectWholeAacFile(const std::string &path, std::size_t nVideo) {
  EXPECT_EQ(testing::CheckAviStructure(path), std::vector<std::string>{});
  const testing::AviFile avi = testing::ReadAviFile(path);
  EXPECT_EQ(avi.CountEntries(FourCC("00dc")), nVideo);
  const testing::DecodeCount frames = testing::DecodedVideoFrames(path);
  EXPECT_TRUE(frames.m_bOk) << frames.m_szStderr;
  EXPECT_EQ(frames.m_nCount, static_cast<std::int64_t>(nVideo));
  if (avi.CountEntries(FourCC("01wb")) > 0) {
    const testing::DecodeCount samples = testing::DecodedAudioSamples(path);
    EXPECT_TRUE(samples.m_bOk) << samples.m_szStderr;
    EXPECT_GT(samples.m_nCount, 0);
  }
}

class RepairCut : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairCut, GivesTheFileOfTheStopAfterTheLastWholePacket) {
  const RepairCase &c = GetParam();
  testing::TempDir dir;
  const std::vector<PacketSpec> packets = testing::RepairPackets(c.audio);
  const std::string path = dir.File("cut.avi");
  ASSERT_TRUE(MakeCutFile(c, dir, path));
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> args = ArgsOf(c, path);

  const ToolResult run = testing::RunAvirepair(args);
  ASSERT_EQ(run.m_nExitStatus, testing::kRepairOk) << Describe(args, run);
  const std::vector<PacketSpec> kept = KeptPackets(c, packets);
  EXPECT_TRUE(Contains(run.m_szStdout, "kept " + std::to_string(kept.size()) + " packets"))
      << run.m_szStdout;
  const Bytes repaired = testing::ReadFileBytes(path);
  if (c.audio == RepairAudio::kAac) {
    ExpectWholeAacFile(path, kept.size());
  } else {
    const Bytes reference =
        testing::RecordStopped(kept, testing::AudioModeOf(c.audio), dir.File("reference.avi"));
    ASSERT_FALSE(reference.empty());
    EXPECT_TRUE(repaired == reference) << FirstDifference(repaired, reference);
  }

  // Once more: complete now, and left as it is.
  const ToolResult again = testing::RunAvirepair(args);
  EXPECT_EQ(again.m_nExitStatus, testing::kRepairOk) << Describe(args, again);
  EXPECT_TRUE(Contains(again.m_szStdout, "already complete")) << again.m_szStdout;
  EXPECT_TRUE(testing::ReadFileBytes(path) == repaired);
}

// G.711 behind the video (a cut in the payload cuts a video chunk), the voice
// codec in front of it (an audio chunk); the heads come with packets 1, 26, 51.
INSTANTIATE_TEST_SUITE_P(
    Cuts, RepairCut,
    ::testing::Values(
        RepairCase{"AlawBehindTheFirstPacket", RepairAudio::kAlaw, 1, Cut::kBehind, false, nullptr},
        RepairCase{"AlawInAChunkHeader", RepairAudio::kAlaw, 10, Cut::kHeader, false, nullptr},
        RepairCase{"AlawInAVideoPayload", RepairAudio::kAlaw, 12, Cut::kPayload, false, nullptr},
        // The video of packet 5 has an odd length.
        RepairCase{"AlawThePadByteMissing", RepairAudio::kAlaw, 4, Cut::kShortByOne, false,
                   nullptr},
        RepairCase{"AlawRightBeforeAHead", RepairAudio::kAlaw, 25, Cut::kBehind, false, nullptr},
        RepairCase{"AlawRightAfterAHead", RepairAudio::kAlaw, 26, Cut::kBehind, false, nullptr},
        RepairCase{"AlawAfterTheThirdHeadInAHeader", RepairAudio::kAlaw, 51, Cut::kHeader, false,
                   nullptr},
        RepairCase{"AlawZerosBehindTheChunks", RepairAudio::kAlaw, 30, Cut::kZeroTail, false,
                   nullptr},
        RepairCase{"AlawTheVideoOfACutPacket", RepairAudio::kAlaw, 40, Cut::kNextVideo, false,
                   nullptr},
        RepairCase{"AlawZeroHead", RepairAudio::kAlaw, 33, Cut::kPayload, true, "alaw"},
        RepairCase{"PcmBehindTheFirstPacket", RepairAudio::kPcm, 1, Cut::kBehind, false, nullptr},
        RepairCase{"PcmInAnAudioPayload", RepairAudio::kPcm, 27, Cut::kPayload, false, nullptr},
        RepairCase{"PcmRightBeforeAHeadInAHeader", RepairAudio::kPcm, 50, Cut::kHeader, false,
                   nullptr},
        RepairCase{"PcmRightAfterAHead", RepairAudio::kPcm, 51, Cut::kBehind, false, nullptr},
        RepairCase{"PcmZeroHead", RepairAudio::kPcm, 20, Cut::kPayload, true, "pcm"},
        RepairCase{"LateAudioMovedBehindTheAudioHeaders", RepairAudio::kLateAlaw, 40, Cut::kPayload,
                   false, "alaw"},
        RepairCase{"LateAudioZeroHead", RepairAudio::kLateAlaw, 45, Cut::kHeader, true, "alaw"},
        RepairCase{"AacBehindTheFirstPacket", RepairAudio::kAac, 1, Cut::kBehind, false, nullptr},
        // The head of packet 1 kept room for audio, but the encoder had no
        // frame yet: it describes no audio stream.
        RepairCase{"AacInTheFirstSecond", RepairAudio::kAac, 20, Cut::kBehind, false, "aac"},
        RepairCase{"AacRightAfterAHeadInAPayload", RepairAudio::kAac, 26, Cut::kPayload, false,
                   nullptr},
        RepairCase{"AacInAHeader", RepairAudio::kAac, 60, Cut::kHeader, false, nullptr},
        RepairCase{"AacZeroHead", RepairAudio::kAac, 40, Cut::kPayload, true, "aac"}),
    [](const ::testing::TestParamInfo<RepairCase> &param) {
      return std::string(param.param.szName);
    });

// Without a head the picture size comes from the first SPS, which may lie
// past the bytes that decide a key frame: here behind 100 bytes of filler
// data in front of the first picture, and no other SPS among the packets kept.
TEST(RepairZeroHead, ThePictureSizeComesFromAnSpsDeepInTheFirstPicture) {
  constexpr std::size_t kKept = 10;
  std::vector<PacketSpec> packets = testing::RepairPackets(RepairAudio::kAlaw);
  Bytes filler = {0, 0, 0, 1, 0x0C}; // NAL unit type 12, filler data
  filler.resize(filler.size() + 100, 0xFF);
  Bytes &first = packets[0].m_Video;
  first.insert(first.begin(), filler.begin(), filler.end());
  packets.resize(kKept + 1);
  testing::TempDir dir;
  const OpenRecording open = RecordOpen(packets, RZ_AUDIO_MODE_KEEP, dir.File("open.avi"));
  const std::string path = dir.File("cut.avi");
  ASSERT_TRUE(testing::WriteFileBytes(path, CutFile(open, kKept, Cut::kPayload, true)));
  const std::vector<std::string> args = {"--audio", "alaw", path};
  const ToolResult run = testing::RunAvirepair(args);
  ASSERT_EQ(run.m_nExitStatus, testing::kRepairOk) << Describe(args, run);
  const testing::AviFile avi = testing::ReadAviFile(path);
  EXPECT_EQ(avi.m_MainHeader.dwWidth, 352u);
  EXPECT_EQ(avi.m_MainHeader.dwHeight, 288u);
  const Bytes reference = testing::RecordStopped(testing::FirstPackets(packets, kKept),
                                                 RZ_AUDIO_MODE_KEEP, dir.File("reference.avi"));
  const Bytes repaired = testing::ReadFileBytes(path);
  EXPECT_TRUE(repaired == reference) << FirstDifference(repaired, reference);
}

// A repair cut short, at each point where it stops between its writes, or a
// complete file whose index was damaged: the next run gives the file that
// one uninterrupted run gives.
TEST(RepairAgain, AnInterruptedRepairGivesTheSameFileWhenRunAgain) {
  const RepairCase sources[] = {
      {"A-law", RepairAudio::kAlaw, 40, Cut::kPayload, false, nullptr},
      {"voice codec, zero head", RepairAudio::kPcm, 20, Cut::kBehind, true, "pcm"},
      // No AAC frame yet: room for audio headers, and a JUNK chunk in it.
      {"AAC after one packet", RepairAudio::kAac, 1, Cut::kBehind, false, nullptr},
  };
  for (const RepairCase &source : sources) {
    SCOPED_TRACE(source.szName);
    testing::TempDir dir;
    const std::string path = dir.File("cut.avi");
    ASSERT_TRUE(MakeCutFile(source, dir, path));
    const std::vector<std::string> args = ArgsOf(source, path);
    const ToolResult first = testing::RunAvirepair(args);
    ASSERT_EQ(first.m_nExitStatus, testing::kRepairOk) << Describe(args, first);
    const Bytes repaired = testing::ReadFileBytes(path);
    const testing::AviFile avi = testing::ReadAviFile(path);
    ASSERT_TRUE(avi.m_bHasIndex);
    const auto index = static_cast<std::size_t>(avi.m_nIndexOffset);

    Bytes damaged = repaired;
    WriteLe32(&damaged[index + kChunkHeader + 8], 6); // the first entry's offset
    struct State {
      const char *szName;
      Bytes file;
    } states[] = {
        {"head written, no index",
         Bytes(repaired.begin(), repaired.begin() + static_cast<std::ptrdiff_t>(index))},
        {"inside the index header",
         Bytes(repaired.begin(), repaired.begin() + static_cast<std::ptrdiff_t>(index + 5))},
        {"half the index written",
         Bytes(repaired.begin(),
               repaired.end() - static_cast<std::ptrdiff_t>((repaired.size() - index) / 2))},
        {"an index entry damaged", damaged},
    };
    for (const State &state : states) {
      SCOPED_TRACE(state.szName);
      ASSERT_TRUE(testing::WriteFileBytes(path, state.file));
      const ToolResult run = testing::RunAvirepair(args);
      EXPECT_EQ(run.m_nExitStatus, testing::kRepairOk) << Describe(args, run);
      const Bytes again = testing::ReadFileBytes(path);
      EXPECT_TRUE(again == repaired) << FirstDifference(again, repaired);
    }
  }
}

// The file may not grow past a size (RLIMIT_FSIZE, as a full disk): the
// tool's children inherit the limit, and ignore SIGXFSZ as this process does.
class FileSizeLimit {
public:
  explicit FileSizeLimit(std::size_t nBytes) {
    m_OldHandler = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_Old);
    rlimit limited = m_Old;
    limited.rlim_cur = static_cast<rlim_t>(nBytes);
    m_bSet = setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_Old);
    std::signal(SIGXFSZ, m_OldHandler);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;
  bool Set() const { return m_bSet; }

private:
  rlimit m_Old{};
  void (*m_OldHandler)(int) = nullptr;
  bool m_bSet = false;
};

// A disk too full for the index, or for the room that the chunks of a
// video-only head with audio need to move up: exit status 6, no chunk lost,
// and a run with room completes the file.
TEST(RepairWriteFailure, AFileThatCannotGrowFailsWith6AndARunWithRoomCompletesIt) {
  const RepairCase cases[] = {
      {"the index", RepairAudio::kAlaw, 30, Cut::kHeader, false, nullptr},
      {"the move", RepairAudio::kLateAlaw, 40, Cut::kHeader, false, "alaw"},
  };
  for (const RepairCase &c : cases) {
    SCOPED_TRACE(c.szName);
    testing::TempDir dir;
    const std::string path = dir.File("cut.avi");
    ASSERT_TRUE(MakeCutFile(c, dir, path));
    const Bytes cut = testing::ReadFileBytes(path);
    const std::vector<std::string> args = ArgsOf(c, path);
    {
      const FileSizeLimit limit(cut.size());
      ASSERT_TRUE(limit.Set());
      const ToolResult run = testing::RunAvirepair(args);
      EXPECT_EQ(run.m_nExitStatus, testing::kRepairWriteFailed) << Describe(args, run);
      EXPECT_TRUE(Contains(run.m_szStderr, "run it again")) << run.m_szStderr;
    }
    const ToolResult run = testing::RunAvirepair(args);
    ASSERT_EQ(run.m_nExitStatus, testing::kRepairOk) << Describe(args, run);
    const Bytes reference =
        testing::RecordStopped(testing::FirstPackets(testing::RepairPackets(c.audio), c.nPackets),
                               testing::AudioModeOf(c.audio), dir.File("reference.avi"));
    const Bytes repaired = testing::ReadFileBytes(path);
    EXPECT_TRUE(repaired == reference) << FirstDifference(repaired, reference);
  }
}

// Files that the stop completed, with the audio headers reserved, absent, or
// moved in at the stop: left as they are, not even written.
TEST(RepairComplete, ACompleteFileIsLeftUnchanged) {
  for (RepairAudio audio : {RepairAudio::kAlaw, RepairAudio::kAac, RepairAudio::kLateAlaw}) {
    SCOPED_TRACE(static_cast<int>(audio));
    testing::TempDir dir;
    const std::string path = dir.File("complete.avi");
    const Bytes complete =
        testing::RecordStopped(testing::RepairPackets(audio), testing::AudioModeOf(audio), path);
    ASSERT_FALSE(complete.empty());
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const ToolResult run = testing::RunAvirepair({path});
    EXPECT_EQ(run.m_nExitStatus, testing::kRepairOk) << Describe({path}, run);
    EXPECT_TRUE(Contains(run.m_szStdout, "already complete (75 packets")) << run.m_szStdout;
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(testing::ReadFileBytes(path) == complete);
  }
}

// What the tool cannot repair, and why: the file is left as it is.
TEST(RepairRefused, FilesItCannotRepairAreLeftUnchanged) {
  testing::TempDir dir;
  const OpenRecording alaw = RecordOpen(testing::RepairPackets(RepairAudio::kAlaw),
                                        RZ_AUDIO_MODE_KEEP, dir.File("alaw.avi"));
  const OpenRecording late = RecordOpen(testing::RepairPackets(RepairAudio::kLateAlaw),
                                        RZ_AUDIO_MODE_KEEP, dir.File("late.avi"));
  const OpenRecording aac =
      RecordOpen(testing::RepairPackets(RepairAudio::kAac), RZ_AUDIO_MODE_AAC, dir.File("aac.avi"));
  ASSERT_FALSE(HasFailure());
  Bytes headOnly = alaw.m_Heads[0];
  headOnly.insert(headOnly.end(), alaw.m_File.begin() + kVideoAudioFirstChunk,
                  alaw.m_File.begin() + kVideoAudioFirstChunk + 4);
  // An AVI file of another writer: ffmpeg's, of the same clip.
  const std::string foreign = dir.File("foreign.avi");
  const std::vector<std::string> remux = {"ffmpeg",
                                          "-nostdin",
                                          "-v",
                                          "error",
                                          "-y",
                                          "-i",
                                          testing::SharedRepairMedia().m_Clip.m_szPath,
                                          "-c",
                                          "copy",
                                          foreign};
  const ToolResult remuxed = testing::RunTool(remux);
  ASSERT_TRUE(remuxed.Ok()) << testing::DescribeRun(remux, remuxed);
  const std::string text = "RIFF? no, a text file\n";

  struct Case {
    const char *szName;
    Bytes file;
    std::vector<std::string> options;
    const char *szMessage;
  } cases[] = {
      {"zero head without --audio", CutFile(alaw, 20, Cut::kBehind, true), {}, "--audio"},
      {"audio after a video-only head, without --audio",
       CutFile(late, 40, Cut::kBehind, false),
       {},
       "the head describes no audio stream"},
      {"audio after a video-only head, with --audio none",
       CutFile(late, 40, Cut::kBehind, false),
       {"--audio", "none"},
       "--audio none"},
      {"--audio against the head",
       CutFile(alaw, 20, Cut::kBehind, false),
       {"--audio=mulaw"},
       "describes alaw audio, not mulaw"},
      {"a head and no whole chunk", headOnly, {}, "no whole chunk"},
      {"an AVI file of another writer", testing::ReadFileBytes(foreign), {}, "not a recording"},
      {"a text file", Bytes(text.begin(), text.end()), {}, "not a recording"},
      {"an empty file", {}, {}, "not a recording"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.szName);
    const std::string path = dir.File("refused.avi");
    ASSERT_TRUE(testing::WriteFileBytes(path, c.file));
    std::vector<std::string> args = c.options;
    args.push_back(path);
    const ToolResult run = testing::RunAvirepair(args);
    EXPECT_EQ(run.m_nExitStatus, testing::kRepairRefused) << Describe(args, run);
    EXPECT_TRUE(Contains(run.m_szStderr, c.szMessage)) << run.m_szStderr;
    EXPECT_TRUE(testing::ReadFileBytes(path) == c.file);
  }

  const std::string missing = dir.File("missing.avi");
  const ToolResult absent = testing::RunAvirepair({missing});
  EXPECT_EQ(absent.m_nExitStatus, testing::kRepairNoInput) << Describe({missing}, absent);
  EXPECT_TRUE(Contains(absent.m_szStderr, "cannot open")) << absent.m_szStderr;
}

// A directory, a device and a FIFO without a writer (which an open that
// waits would wait on for ever): refused at once, exit status 2.
TEST(RepairRefused, WhatIsNoRegularFileIsRefusedAtOnce) {
  testing::TempDir dir;
  const std::string fifo = dir.File("fifo.avi");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &path : {dir.Path(), std::string("/dev/null"), fifo}) {
    SCOPED_TRACE(path);
    const ToolResult run = testing::RunAvirepair({path});
    EXPECT_EQ(run.m_nExitStatus, testing::kRepairNoInput) << Describe({path}, run);
    EXPECT_TRUE(Contains(run.m_szStderr, "not a regular file")) << run.m_szStderr;
  }
}

TEST(RepairUsage, WrongArgumentsExitWith1AndHelpListsTheExitCodes) {
  const std::vector<std::vector<std::string>> wrong = {
      {}, {"a.avi", "b.avi"}, {"--audio"}, {"--audio", "opus", "a.avi"}, {"--fast", "a.avi"}};
  for (const std::vector<std::string> &args : wrong) {
    const ToolResult run = testing::RunAvirepair(args);
    EXPECT_EQ(run.m_nExitStatus, testing::kRepairUsage) << Describe(args, run);
    EXPECT_TRUE(Contains(run.m_szStderr, "Usage:")) << run.m_szStderr;
  }
  const ToolResult help = testing::RunAvirepair({"--help"});
  EXPECT_EQ(help.m_nExitStatus, testing::kRepairOk) << Describe({"--help"}, help);
  for (const char *line :
       {"--audio none|alaw|mulaw|pcm|aac", "  0  ", "  1  ", "  2  ", "  3  ", "  6  "})
    EXPECT_TRUE(Contains(help.m_szStdout, line)) << line << "\n" << help.m_szStdout;
}

} // namespace
} // namespace velmora
