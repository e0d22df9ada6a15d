// avirepair run as a user runs it, on live recordings of real media cut at
// chosen bytes: behind a packet, inside a chunk header or payload, around the
// head refreshes, with zeros behind the chunks or in place of the head. A
// repaired G.711 or PCM file is byte for byte the file that the stop would
// have written after the last whole packet; an AAC file, whose encoder's last
// frames the cut lost, is judged by its structure and by ffmpeg.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "audio/aac_encoder.h"
#include "audio/voice_codec.h"
#include "avi/avi_writer.h"
#include "avi/byte_sink.h"
#include "avi/bytestream.h"
#include "avi/put_frame.h"
#include "platform/file.h"
#include "repair_media.h"
#include "support/avi_reader.h"
#include "support/conversion_control.h"
#include "support/temp_dir.h"
#include "support/test_sink.h"
#include "tools/avirepair_repair.h"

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

// A camera that puts 5,000 bytes of user data in front of every slice and
// sends non-IDR I pictures (open GOP): the repair reads the first bytes of a
// chunk with its header, here no slice, and must judge the key frames as the
// stop did, from the whole payload.
TEST(RepairKeyFrames, FirstSlicesBehindLongSeisAreJudgedAsTheStopJudgedThem) {
  testing::TempDir dir;
  testing::H264ClipOptions options;
  options.nWidth = 160;
  options.nHeight = 120;
  options.bOpenGop = true;
  options.nUserDataBytes = 5000;
  const testing::H264Clip clip =
      testing::MakeH264Clip(testing::TestMediaDir() + "/repair", 2.4, options);
  std::vector<PacketSpec> packets;
  for (std::size_t i = 0; i < clip.m_Units.size(); ++i) {
    PacketSpec spec;
    spec.m_Video = clip.m_Units[i];
    spec.byEntryFlag = i % 25 == 0 ? 0 : 1;
    packets.push_back(spec);
  }
  constexpr std::size_t kKept = 55;
  const OpenRecording open = RecordOpen(packets, RZ_AUDIO_MODE_KEEP, dir.File("open.avi"));
  const std::string path = dir.File("cut.avi");
  ASSERT_TRUE(testing::WriteFileBytes(path, CutFile(open, kKept, Cut::kBehind, false)));
  const ToolResult run = testing::RunAvirepair({path});
  ASSERT_EQ(run.m_nExitStatus, testing::kRepairOk) << Describe({path}, run);

  const Bytes repaired = testing::ReadFileBytes(path);
  const Bytes reference = testing::RecordStopped(testing::FirstPackets(packets, kKept),
                                                 RZ_AUDIO_MODE_KEEP, dir.File("reference.avi"));
  ASSERT_FALSE(reference.empty());
  EXPECT_TRUE(repaired == reference) << FirstDifference(repaired, reference);
  std::vector<bool> keys;
  for (const testing::AviIndexEntry &entry : testing::ReadAviFile(path).m_Index)
    keys.push_back((entry.dwFlags & testing::kAviIndexKeyFrame) != 0);
  std::vector<bool> expected(kKept);
  for (std::size_t i = 0; i < kKept; ++i)
    expected[i] = i % 25 == 0;
  EXPECT_EQ(keys, expected) << "the IDR and the I pictures";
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

// OpenDML live recordings as the recorder writes them, in segments of 16 KiB
// (some 20 packets each) instead of 1 GiB: the file after each packet, and
// the file that the stop writes after a given packet.
constexpr std::int64_t kOdmlTestSegment = 16 << 10;

// Records the first n packets into path as the recorder does, and stops when
// bStop; returns the file as it stood after each packet.
std::vector<Bytes> RecordOdml(const std::vector<PacketSpec> &packets, std::size_t n,
                              const std::string &path, bool bStop) {
  std::vector<Bytes> after;
  platform::File file = platform::OpenOutputFile(path.c_str());
  EXPECT_TRUE(file.IsOpen());
  if (!file.IsOpen())
    return after;
  AviWriter writer;
  writer.SetSegmentBytes(kOdmlTestSegment);
  writer.Open(MakeOutputSink(std::move(file), kLiveSinkBuffer), AviStreamInfo{25, 0, 0, false, {}},
              testing::kHeadEvery);
  VoiceDecoder voice;
  AacEncoder aac;
  AacStaging staging;
  for (std::size_t i = 0; i < n && i < packets.size(); ++i) {
    const Bytes packet = testing::BuildFramePacket(packets[i]);
    EXPECT_EQ(PutFrame(writer, AudioStages{RZ_AUDIO_MODE_KEEP, voice, aac, staging}, packet.data(),
                       PacketFlush::kEachPacket),
              RZ_OK);
    after.push_back(testing::ReadFileBytes(path)); // each packet is flushed
  }
  if (bStop) {
    EXPECT_EQ(writer.Finish(), AviWriter::Finished::kComplete);
  }
  return after;
}

// Damaged files through the tool, each judged by the frames that ffprobe
// decodes before and after: a file is repaired (exit 0) into one from which
// at least as many frames decode, and which a second run leaves as it is,
// or it is refused (exit 3) and left byte for byte as it was.
enum class Source {
  kComplete,      // what the stop wrote
  kLive,          // a live file cut halfway into the payload after packet 60
  kFfmpeg,        // ffmpeg's AVI file of the same clip
  kFfmpegNoIndex, // the same without its idx1 index
  kMjpeg,         // ffmpeg's MJPEG AVI file
  kOdmlComplete,  // an OpenDML file of 16 KiB segments as the stop wrote it
  kOdmlLive,      // the same as a crash left it behind packet 60, its last segment open
};

bool IsOdml(Source source) {
  return source == Source::kOdmlComplete || source == Source::kOdmlLive;
}

enum class Damage {
  kNone,
  kIdBit,        // one bit of the id of chunk nAt
  kIdNoise,      // the id of chunk nAt overwritten
  kLengthBit,    // bit nBit of the length of chunk nAt
  kHeadBit,      // one bit of the head's byte nAt
  kZeroPage,     // 4096 zeros at the page of byte nAt
  kJunk,         // a JUNK chunk in front of chunk nAt, the lengths and the index made right
  kListRec,      // the packet from chunk nAt on in a LIST rec, the lengths made right
  kGarbage,      // nAt bytes of noise appended
  kSelfAppended, // the file appended to itself
  // nBit bytes of noise inserted, or nBit bytes deleted, halfway into the
  // payload of chunk nAt, or 2 bytes into its header (its code)
  kInsertInPayload,
  kDeleteInPayload,
  kInsertInHeader,
  kDeleteInHeader,
  kDuplicate,       // chunk nAt written twice
  kZeroPageOfChunk, // 4096 zeros at the page of chunk nAt's header
};

// Shifts and duplicates may cost the chunk they hit (one whose bytes moved
// cannot keep a length that reaches an odd number of bytes on, and a
// duplicate may have to make room for the indexes of its segment); nothing
// else may cost a frame.
std::int64_t FramesItMayCost(Damage damage) {
  switch (damage) {
  case Damage::kInsertInPayload:
  case Damage::kDeleteInPayload:
  case Damage::kInsertInHeader:
  case Damage::kDeleteInHeader:
  case Damage::kDuplicate:
    return 1;
  default:
    return 0;
  }
}

enum class Expect {
  kFrames,    // at least the frames of the damaged file, less what FramesItMayCost
  kOriginal,  // the original byte for byte (a complete file whose index tells what the damaged
              // bytes were)
  kUnchanged, // left as it is: bytes behind a complete file's end are not read by players
};

struct DamageCase {
  const char *szName;
  Source source;
  Damage damage;
  std::size_t nAt;
  int nBit;
  Expect expect;
};

std::ostream &operator<<(std::ostream &out, const DamageCase &c) { return out << c.szName; }

// The chunk headers of a file from the first one on, as they lie in a row.
std::vector<std::size_t> ChunkOffsets(const Bytes &file, std::size_t first) {
  std::vector<std::size_t> offsets;
  for (std::size_t at = first; at + kChunkHeader <= file.size();) {
    const std::uint32_t id = ReadLe32(&file[at]);
    if (id != FourCC("00dc") && id != FourCC("01wb"))
      break;
    offsets.push_back(at);
    at += ChunkBytes(ReadLe32(&file[at + 4]));
  }
  return offsets;
}

// Inserts bytes at position into a complete video-only file of ours and makes
// its RIFF and movi lengths and its index right again.
Bytes InsertIntoMovi(const Bytes &file, std::size_t at, const Bytes &inserted) {
  Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), inserted.begin(), inserted.end());
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
  const auto grow = static_cast<std::uint32_t>(inserted.size());
  const std::size_t movi = kVideoAudioFirstChunk - 12; // LIST, length, movi
  WriteLe32(&out[4], ReadLe32(&out[4]) + grow);
  WriteLe32(&out[movi + 4], ReadLe32(&out[movi + 4]) + grow);
  const std::size_t index = movi + 8 + ReadLe32(&out[movi + 4]);
  const std::size_t moviCode = movi + 8;
  for (std::size_t e = index + kChunkHeader; e + 16 <= out.size(); e += 16) {
    if (moviCode + ReadLe32(&out[e + 8]) >= at)
      WriteLe32(&out[e + 8], ReadLe32(&out[e + 8]) + grow);
  }
  return out;
}

// The chunk headers of an OpenDML file, segment by segment: those of each
// movi list up to its standard indexes.
std::vector<std::size_t> OdmlChunkOffsets(const Bytes &file) {
  constexpr std::size_t kOdmlFirstChunk = 8856;
  constexpr std::size_t kSegmentHeader = 24; // RIFF, length, AVIX, LIST, length, movi
  std::vector<std::size_t> offsets;
  for (std::size_t at = kOdmlFirstChunk; at + kChunkHeader <= file.size();) {
    const std::uint32_t id = ReadLe32(&file[at]);
    if (id == FourCC("RIFF")) {
      at += kSegmentHeader;
      continue;
    }
    if (id == FourCC("00dc") || id == FourCC("01wb"))
      offsets.push_back(at);
    else if (id != FourCC("ix00") && id != FourCC("ix01") && id != FourCC("idx1"))
      break;
    at += ChunkBytes(ReadLe32(&file[at + 4]));
  }
  return offsets;
}

Bytes MakeDamaged(const DamageCase &c, const Bytes &original) {
  Bytes file = original;
  const std::vector<std::size_t> chunks =
      IsOdml(c.source) ? OdmlChunkOffsets(original) : ChunkOffsets(original, kVideoAudioFirstChunk);
  const std::size_t chunk = c.nAt < chunks.size() ? chunks[c.nAt] : 0;
  const auto count = static_cast<std::size_t>(c.nBit);
  const std::size_t payloadMiddle = chunk + kChunkHeader + ReadLe32(&original[chunk + 4]) / 2;
  const auto erase = [&file](std::size_t at, std::size_t n) {
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(at),
               file.begin() + static_cast<std::ptrdiff_t>(at + n));
  };
  std::uint32_t noise = 0x2545F491u;
  const auto next = [&noise] {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    return static_cast<std::uint8_t>(noise);
  };
  switch (c.damage) {
  case Damage::kNone:
    break;
  case Damage::kIdBit:
    file[chunk + 1] ^= static_cast<std::uint8_t>(1u << c.nBit);
    break;
  case Damage::kIdNoise:
    WriteLe32(&file[chunk], 0xDEADBEEFu);
    break;
  case Damage::kLengthBit:
    file[chunk + 4 + static_cast<std::size_t>(c.nBit / 8)] ^=
        static_cast<std::uint8_t>(1u << (c.nBit % 8));
    break;
  case Damage::kHeadBit:
    file[c.nAt] ^= static_cast<std::uint8_t>(1u << c.nBit);
    break;
  case Damage::kZeroPage: {
    const std::size_t page = c.nAt / 4096 * 4096;
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(page),
              file.begin() + static_cast<std::ptrdiff_t>(std::min(page + 4096, file.size())), 0);
    break;
  }
  case Damage::kJunk: {
    Bytes junk(8 + 100, 0);
    WriteLe32(&junk[0], FourCC("JUNK"));
    WriteLe32(&junk[4], 100);
    file = InsertIntoMovi(original, chunk, junk);
    break;
  }
  case Damage::kListRec: {
    // A packet's video and audio chunks in a LIST rec.
    const std::size_t end = chunks[c.nAt + 2];
    Bytes list(12, 0);
    WriteLe32(&list[0], FourCC("LIST"));
    WriteLe32(&list[4], static_cast<std::uint32_t>(4 + end - chunk));
    WriteLe32(&list[8], FourCC("rec "));
    file = InsertIntoMovi(original, chunk, list);
    break;
  }
  case Damage::kGarbage:
    for (std::size_t i = 0; i < c.nAt; ++i)
      file.push_back(next());
    break;
  case Damage::kSelfAppended:
    file.insert(file.end(), original.begin(), original.end());
    break;
  case Damage::kInsertInPayload:
  case Damage::kInsertInHeader: {
    Bytes inserted(count);
    std::generate(inserted.begin(), inserted.end(), next);
    const std::size_t at = c.damage == Damage::kInsertInPayload ? payloadMiddle : chunk + 2;
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
    break;
  }
  case Damage::kDeleteInPayload:
    erase(payloadMiddle, count);
    break;
  case Damage::kDeleteInHeader:
    erase(chunk + 2, count);
    break;
  case Damage::kDuplicate: {
    const auto begin = original.begin() + static_cast<std::ptrdiff_t>(chunk);
    const auto end =
        begin + static_cast<std::ptrdiff_t>(ChunkBytes(ReadLe32(&original[chunk + 4])));
    file.insert(file.begin() + (end - original.begin()), begin, end);
    break;
  }
  case Damage::kZeroPageOfChunk: {
    const std::size_t page = chunk / 4096 * 4096;
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(page),
              file.begin() + static_cast<std::ptrdiff_t>(std::min(page + 4096, file.size())), 0);
    break;
  }
  }
  return file;
}

class RepairDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(RepairDamage, NeverLeavesFewerFramesAndRefusesWithoutAChange) {
  const DamageCase &c = GetParam();
  testing::TempDir dir;
  const std::vector<PacketSpec> packets = testing::RepairPackets(RepairAudio::kAlaw);
  Bytes original;
  switch (c.source) {
  case Source::kComplete:
    original = testing::RecordStopped(packets, RZ_AUDIO_MODE_KEEP, dir.File("stopped.avi"));
    break;
  case Source::kLive:
    original = CutFile(RecordOpen(packets, RZ_AUDIO_MODE_KEEP, dir.File("open.avi")), 60,
                       Cut::kPayload, false);
    break;
  case Source::kOdmlComplete:
    RecordOdml(packets, packets.size(), dir.File("stopped.avi"), true);
    original = testing::ReadFileBytes(dir.File("stopped.avi"));
    break;
  case Source::kOdmlLive:
    original = RecordOdml(packets, 60, dir.File("open.avi"), false).back();
    break;
  case Source::kFfmpeg:
  case Source::kFfmpegNoIndex:
  case Source::kMjpeg: {
    const std::string foreign = dir.File("foreign.avi");
    std::vector<std::string> make = {"ffmpeg",
                                     "-nostdin",
                                     "-v",
                                     "error",
                                     "-y",
                                     "-i",
                                     testing::SharedRepairMedia().m_Clip.m_szPath};
    if (c.source == Source::kMjpeg)
      make.insert(make.end(), {"-c:v", "mjpeg", "-q:v", "5"});
    else
      make.insert(make.end(), {"-c", "copy"});
    make.push_back(foreign);
    const ToolResult made = testing::RunTool(make);
    ASSERT_TRUE(made.Ok()) << testing::DescribeRun(make, made);
    original = testing::ReadFileBytes(foreign);
    if (c.source == Source::kFfmpegNoIndex) {
      const testing::AviFile avi = testing::ParseAvi(original.data(), original.size());
      ASSERT_TRUE(avi.m_bHasIndex);
      original.resize(avi.m_nIndexOffset);
      WriteLe32(&original[4], static_cast<std::uint32_t>(original.size() - 8));
    }
    break;
  }
  }
  ASSERT_FALSE(original.empty());
  const Bytes damaged = MakeDamaged(c, original);
  const std::string path = dir.File("damaged.avi");
  ASSERT_TRUE(testing::WriteFileBytes(path, damaged));
  const testing::DecodeCount before = testing::DecodedVideoFrames(path);

  const ToolResult run = testing::RunAvirepair({path});
  const Bytes repaired = testing::ReadFileBytes(path);
  const testing::DecodeCount after = testing::DecodedVideoFrames(path);
  const char *szOutcome = run.m_nExitStatus == testing::kRepairRefused ? "refused"
                          : run.m_nExitStatus != testing::kRepairOk    ? "failed"
                          : repaired == damaged                        ? "unchanged"
                          : repaired == original                       ? "repaired: the original"
                                                                       : "repaired";
  std::printf("| %s | %lld | %s | %lld |\n", c.szName,
              static_cast<long long>(before.m_bOk ? before.m_nCount : -1), szOutcome,
              static_cast<long long>(after.m_bOk ? after.m_nCount : -1));
  if (run.m_nExitStatus == testing::kRepairRefused) {
    EXPECT_TRUE(repaired == damaged) << "a refused file was changed";
    return;
  }
  ASSERT_EQ(run.m_nExitStatus, testing::kRepairOk) << Describe({path}, run);
  EXPECT_TRUE(after.m_bOk || !before.m_bOk) << after.m_szStderr;
  EXPECT_GE(after.m_nCount, before.m_bOk ? before.m_nCount - FramesItMayCost(c.damage) : 0)
      << run.m_szStdout;
  if (c.expect == Expect::kOriginal) {
    EXPECT_TRUE(repaired == original) << FirstDifference(repaired, original) << "\n"
                                      << run.m_szStdout;
  }
  if (c.expect == Expect::kUnchanged) {
    EXPECT_TRUE(repaired == damaged) << FirstDifference(repaired, damaged) << "\n"
                                     << run.m_szStdout;
  }

  const ToolResult again = testing::RunAvirepair({path});
  EXPECT_EQ(again.m_nExitStatus, testing::kRepairOk) << Describe({path}, again);
  EXPECT_TRUE(Contains(again.m_szStdout, "already complete")) << again.m_szStdout;
  EXPECT_TRUE(testing::ReadFileBytes(path) == repaired);
}

std::vector<DamageCase> DamageCases() {
  std::vector<DamageCase> cases;
  static std::vector<std::string> names;
  names.reserve(300);
  const auto add = [&](const std::string &name, Source source, Damage damage, std::size_t at,
                       int bit, Expect expect) {
    names.push_back(name);
    cases.push_back({names.back().c_str(), source, damage, at, bit, expect});
  };
  for (Source source : {Source::kComplete, Source::kLive}) {
    const std::string src = source == Source::kComplete ? "Complete" : "Live";
    const Expect original = source == Source::kComplete ? Expect::kOriginal : Expect::kFrames;
    // Video chunks are the even ones, audio the odd.
    for (std::size_t at : {0u, 1u, 10u, 51u, 80u, 118u}) {
      add(src + "IdBitOfChunk" + std::to_string(at), source, Damage::kIdBit, at, 3, original);
      add(src + "LengthBit2OfChunk" + std::to_string(at), source, Damage::kLengthBit, at, 2,
          original);
      add(src + "LengthBit19OfChunk" + std::to_string(at), source, Damage::kLengthBit, at, 19,
          original);
    }
    add(src + "IdOverwrittenOfChunk10", source, Damage::kIdNoise, 10, 0, original);
    add(src + "IdOverwrittenOfChunk51", source, Damage::kIdNoise, 51, 0, original);
    add(src + "LengthBit0OfChunk40", source, Damage::kLengthBit, 40, 0, original);
    add(src + "LengthBit31OfChunk41", source, Damage::kLengthBit, 41, 31, original);
    for (std::size_t at : {4u, 20u, 30u, 48u, 64u, 132u, 200u, 216u, 296u, 320u, 324u})
      add(src + "HeadBitAt" + std::to_string(at), source, Damage::kHeadBit, at, 1, Expect::kFrames);
    for (std::size_t at : {4096u, 20000u, 40000u})
      add(src + "ZeroPageAt" + std::to_string(at), source, Damage::kZeroPage, at, 0,
          Expect::kFrames);
    // Left as it is when complete: players read no further than its end.
    add(src + "GarbageAppended", source, Damage::kGarbage, 5000, 0,
        source == Source::kComplete ? Expect::kUnchanged : Expect::kFrames);
  }
  // Bytes inserted or deleted inside one chunk: in a video payload, an audio
  // payload and a chunk header; odd shifts leave every chunk behind at an
  // odd distance from where it was. In the OpenDML file chunks 4 and 5 lie
  // in its first segment, 20, 21 and 30 in its second, 61 and 62 in its
  // third, all closed.
  const struct {
    Damage damage;
    const char *szName;
  } shifts[] = {{Damage::kInsertInPayload, "Inserted"},
                {Damage::kDeleteInPayload, "Deleted"},
                {Damage::kInsertInHeader, "InsertedInHeader"},
                {Damage::kDeleteInHeader, "DeletedInHeader"}};
  for (Source source : {Source::kComplete, Source::kLive, Source::kOdmlLive}) {
    const std::string src = source == Source::kComplete ? "Complete"
                            : source == Source::kLive   ? "Live"
                                                        : "OdmlLive";
    const bool bOdml = IsOdml(source);
    for (const auto &shift : shifts) {
      for (int bytes : bOdml ? std::vector<int>{1, 2, 3} : std::vector<int>{1, 3}) {
        const bool bHeader =
            shift.damage == Damage::kInsertInHeader || shift.damage == Damage::kDeleteInHeader;
        std::vector<std::size_t> chunks =
            bHeader ? std::vector<std::size_t>{30} : std::vector<std::size_t>{20, 21};
        if (bOdml)
          chunks.insert(chunks.end(), bHeader ? std::initializer_list<std::size_t>{4, 62}
                                              : std::initializer_list<std::size_t>{5, 61});
        for (std::size_t at : chunks)
          add(src + shift.szName + std::to_string(bytes) + "AtChunk" + std::to_string(at), source,
              shift.damage, at, bytes, Expect::kFrames);
      }
    }
  }
  // Damage in the closed segments of an OpenDML file costs no later segment.
  for (Source source : {Source::kOdmlComplete, Source::kOdmlLive}) {
    const std::string src = source == Source::kOdmlComplete ? "OdmlComplete" : "OdmlLive";
    for (std::size_t at : {4u, 20u, 21u, 61u})
      add(src + "DuplicatedChunk" + std::to_string(at), source, Damage::kDuplicate, at, 0,
          Expect::kFrames);
    for (std::size_t at : {25u, 60u})
      add(src + "ZeroPageAtChunk" + std::to_string(at), source, Damage::kZeroPageOfChunk, at, 0,
          Expect::kFrames);
    add(src + "IdOverwrittenOfChunk20", source, Damage::kIdNoise, 20, 0, Expect::kFrames);
  }
  add("OdmlCompleteGarbageAppended", Source::kOdmlComplete, Damage::kGarbage, 5000, 0,
      Expect::kUnchanged);
  add("CompleteWithJunkInTheMovi", Source::kComplete, Damage::kJunk, 20, 0, Expect::kFrames);
  add("CompleteWithListRecInTheMovi", Source::kComplete, Damage::kListRec, 20, 0, Expect::kFrames);
  add("CompleteAppendedToItself", Source::kComplete, Damage::kSelfAppended, 0, 0, Expect::kFrames);
  // Files of another writer are refused as they are.
  add("FfmpegWithIndex", Source::kFfmpeg, Damage::kNone, 0, 0, Expect::kFrames);
  add("FfmpegWithoutIndex", Source::kFfmpegNoIndex, Damage::kNone, 0, 0, Expect::kFrames);
  add("FfmpegMjpeg", Source::kMjpeg, Damage::kNone, 0, 0, Expect::kFrames);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Files, RepairDamage, ::testing::ValuesIn(DamageCases()),
                         [](const ::testing::TestParamInfo<DamageCase> &param) {
                           return std::string(param.param.szName);
                         });

// Without a head the picture size comes from the first SPS, which may lie
// past the bytes that decide a key frame: here behind 100 bytes of filler
// data in front of the first picture, and no other SPS among the packets kept.
// A 30 fps camera recorded live by a creator whose last conversion left it a
// header rate of 25: the open file's heads say 25; the stop, and the repair
// of the file as a crash leaves it, declare the camera's 30, which its six
// seconds of audio show.
TEST(RepairRate, TheAudioClockDecidesAsAtTheStop) {
  testing::TempDir dir;
  constexpr int kCameraFps = 30;
  constexpr int kCameraSeconds = 6;
  const std::string media = testing::TestMediaDir() + "/repair media";
  testing::H264ClipOptions options;
  options.nFps = kCameraFps;
  const testing::H264Clip clip = testing::MakeH264Clip(media, kCameraSeconds, options);
  const Bytes alaw =
      testing::EncodeG711(testing::MakeSinePcm(kCameraSeconds), testing::kAudioTypeAlaw, media);
  const std::vector<Bytes> packets = testing::BuildCameraPackets(clip, alaw);
  testing::KvfSpec layout;
  layout.wFrameRate = 25;
  for (const Bytes &packet : packets)
    layout.m_Items.push_back(testing::KvfItem::Packet(packet));
  const std::string kvf = dir.File("header25.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, testing::BuildKvfFile(layout)));

  const int handle = RZ_AVICreatorCreate();
  ASSERT_GE(handle, 0);
  ASSERT_EQ(RZ_KVFtoAVI(handle, kvf.c_str(), dir.File("converted.avi").c_str()), RZ_OK);
  ASSERT_EQ(testing::WaitForRun(handle), RZ_STATUS_DONE);
  const std::string live = dir.File("live.avi");
  ASSERT_EQ(RZ_AVIStartRecord(handle, live.c_str()), RZ_OK);
  for (const Bytes &packet : packets)
    ASSERT_EQ(RZ_AVIPutData(handle, packet.data(), static_cast<int>(packet.size())), RZ_OK);
  const Bytes open = testing::ReadFileBytes(live);
  ASSERT_EQ(RZ_AVIStopRecord(handle), RZ_OK);
  RZ_AVICreatorDelete(handle);
  const Bytes stopped = testing::ReadFileBytes(live);

  const std::string crashed = dir.File("crashed.avi");
  ASSERT_TRUE(testing::WriteFileBytes(crashed, open));
  EXPECT_EQ(testing::ReadAviFile(crashed).m_Streams.at(0).dwRate, 25u) << "the open file's head";
  const ToolResult run = testing::RunAvirepair({crashed});
  ASSERT_EQ(run.m_nExitStatus, testing::kRepairOk) << Describe({crashed}, run);
  EXPECT_TRUE(Contains(run.m_szStdout, "at 30 fps")) << run.m_szStdout;
  const testing::AviFile repaired = testing::ReadAviFile(crashed);
  EXPECT_EQ(repaired.m_Streams.at(0).dwRate, 30u);
  EXPECT_EQ(repaired.m_MainHeader.dwMicroSecPerFrame, 33333u);
  EXPECT_EQ(testing::ReadAviFile(dir.File("converted.avi")).m_Streams.at(0).dwRate, 30u);
  EXPECT_EQ(testing::ReadAviFile(live).m_Streams.at(0).dwRate, 30u);
  const Bytes again = testing::ReadFileBytes(crashed);
  EXPECT_TRUE(again == stopped) << FirstDifference(again, stopped);
}

// The rate that a crashed file's head declares, as dwRate / dwScale: a whole
// number of frames per second within a camera's rates is the creator's
// header rate and stays; any other (a stream's timing such as 30000/1001, a
// damaged head's nonsense) gives way to the stream's timing, as the stop of a
// recording without a header rate decides. The report gives the rate that
// the repaired head declares, and a second repair changes nothing.
TEST(RepairHeadRate, AHeadDeclaresAWholeCameraRateOrTheStreamDecides) {
  constexpr std::size_t kRateOffset = 132; // the video strh's dwRate, behind dwScale
  constexpr std::size_t kScaleOffset = kRateOffset - 4;
  const std::vector<PacketSpec> packets = testing::RepairPackets(RepairAudio::kAlaw);
  testing::TempDir dir;
  const OpenRecording open = RecordOpen(packets, RZ_AUDIO_MODE_KEEP, dir.File("open.avi"));
  const Bytes cut = CutFile(open, 60, Cut::kPayload, false);
  // A live recording's creator has no header rate: its stop declares the
  // stream's rate.
  const std::string stoppedPath = dir.File("stopped.avi");
  ASSERT_FALSE(
      testing::RecordStopped(testing::FirstPackets(packets, 60), RZ_AUDIO_MODE_KEEP, stoppedPath)
          .empty());
  const testing::AviStream stream = testing::ReadAviFile(stoppedPath).m_Streams.at(0);
  const struct {
    const char *szName;
    std::uint32_t dwRate;
    std::uint32_t dwScale;
    bool bStays;
  } cases[] = {
      {"a whole camera rate", 30, 1, true},      {"a stream's timing", 30000, 1001, false},
      {"nonsense", 12289, 11912, false},         {"no scale", 25, 0, false},
      {"past a camera's rates", 1000, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.szName);
    Bytes file = cut;
    WriteLe32(&file[kScaleOffset], c.dwScale);
    WriteLe32(&file[kRateOffset], c.dwRate);
    const std::string path = dir.File("crashed.avi");
    ASSERT_TRUE(testing::WriteFileBytes(path, file));
    const ToolResult run = testing::RunAvirepair({path});
    ASSERT_EQ(run.m_nExitStatus, testing::kRepairOk) << Describe({path}, run);
    const testing::AviStream repaired = testing::ReadAviFile(path).m_Streams.at(0);
    EXPECT_EQ(repaired.dwRate, c.bStays ? c.dwRate : stream.dwRate);
    EXPECT_EQ(repaired.dwScale, c.bStays ? c.dwScale : stream.dwScale);
    char fps[64];
    std::snprintf(fps, sizeof fps, "at %g fps",
                  static_cast<double>(repaired.dwRate) / repaired.dwScale);
    EXPECT_TRUE(Contains(run.m_szStdout, fps)) << run.m_szStdout;
    const Bytes once = testing::ReadFileBytes(path);
    const ToolResult again = testing::RunAvirepair({path});
    EXPECT_TRUE(Contains(again.m_szStdout, "already complete")) << again.m_szStdout;
    EXPECT_TRUE(Contains(again.m_szStdout, fps)) << again.m_szStdout;
    EXPECT_TRUE(testing::ReadFileBytes(path) == once);
  }
}

// Damaged OpenDML heads that fuzz_avirepair found (a control byte, then the
// file): the first repair declared one rate and reported another, and a
// second repair wrote the head again with a third.
TEST(RepairHeadRate, DamagedOpenDmlHeadsRepairOnceAndForAll) {
  for (const char *szName :
       {"odml-damaged-head-rate-by-timing", "odml-damaged-head-rate-by-timing-2",
        "odml-damaged-head-rate-nonsense"}) {
    SCOPED_TRACE(szName);
    const Bytes input = testing::ReadFileBytes(std::string(VELMORA_SOURCE_DIR) +
                                               "/tests/fuzz/regressions/fuzz_avirepair/" + szName);
    ASSERT_GT(input.size(), 1u);
    testing::TempDir dir;
    const std::string path = dir.File("damaged.avi");
    ASSERT_TRUE(testing::WriteFileBytes(path, Bytes(input.begin() + 1, input.end())));
    const ToolResult run = testing::RunAvirepair({path});
    ASSERT_EQ(run.m_nExitStatus, testing::kRepairOk) << Describe({path}, run);
    const Bytes once = testing::ReadFileBytes(path);
    const std::uint32_t dwScale = ReadLe32(&once[128]);
    const std::uint32_t dwRate = ReadLe32(&once[132]);
    ASSERT_NE(dwScale, 0u);
    char fps[64];
    std::snprintf(fps, sizeof fps, "at %g fps", static_cast<double>(dwRate) / dwScale);
    EXPECT_TRUE(Contains(run.m_szStdout, fps)) << run.m_szStdout;
    const ToolResult again = testing::RunAvirepair({path});
    EXPECT_TRUE(Contains(again.m_szStdout, "already complete")) << again.m_szStdout;
    const Bytes twice = testing::ReadFileBytes(path);
    EXPECT_TRUE(twice == once) << FirstDifference(twice, once);
  }
}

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

// The chunks of a video-only head with audio behind it move up, here in
// blocks of 512 bytes (some 85 of them, three writes each). A repair stopped at
// points spread over the move by SIGINT, SIGTERM or SIGHUP finishes the file
// first (the tool holds them off) and then ends; one killed with SIGKILL
// leaves the move half done, and a rerun finishes it. Either way the file
// is then the one that the stop would have written.
TEST(RepairMove, AMoveStoppedBySignalsAtManyPointsEndsInTheFileOfTheStop) {
  constexpr std::size_t kKept = 70;
  constexpr std::size_t kBlockBytes = 512;
  constexpr int kPoints = 10;
  for (const bool bZeroHead : {false, true}) {
    SCOPED_TRACE(bZeroHead ? "zeros in place of the head" : "the head");
    const RepairCase c{"late audio", RepairAudio::kLateAlaw, kKept, Cut::kPayload, bZeroHead,
                       "alaw"};
    testing::TempDir dir;
    const std::string source = dir.File("source.avi");
    ASSERT_TRUE(MakeCutFile(c, dir, source));
    const Bytes cut = testing::ReadFileBytes(source);
    const Bytes reference =
        testing::RecordStopped(testing::FirstPackets(testing::RepairPackets(c.audio), kKept),
                               RZ_AUDIO_MODE_KEEP, dir.File("reference.avi"));
    ASSERT_FALSE(reference.empty());

    repair::RepairOptions options;
    options.audio = repair::Audio::kAlaw;
    options.bHoldSignals = true;
    options.nMoveBlockBytes = kBlockBytes;
    int nSteps = 0;
    options.onMoveStep = [&nSteps](repair::MoveStep) { ++nSteps; };
    repair::MemoryRepairFile memory(cut.data(), cut.size());
    ASSERT_EQ(repair::Repair(memory, options), repair::kExitOk);
    EXPECT_TRUE(memory.Bytes() == reference) << FirstDifference(memory.Bytes(), reference);
    ASSERT_GT(nSteps, 3 * 50);

    const std::string path = dir.File("moving.avi");
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
      for (int point = 0; point < kPoints; ++point) {
        const int stopAt = 1 + point * (nSteps - 2) / (kPoints - 1);
        SCOPED_TRACE(std::string(strsignal(signal)) + " at step " + std::to_string(stopAt) +
                     " of " + std::to_string(nSteps));
        ASSERT_TRUE(testing::WriteFileBytes(path, cut));
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          int step = 0;
          options.onMoveStep = [&step, stopAt, signal](repair::MoveStep) {
            if (++step == stopAt)
              raise(signal);
          };
          repair::DiskRepairFile file(path.c_str());
          bool bRegular = true;
          _exit(file.Open(bRegular) ? repair::Repair(file, options) : 100);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        const std::vector<std::string> args = ArgsOf(c, path);
        const ToolResult rerun = testing::RunAvirepair(args);
        EXPECT_EQ(rerun.m_nExitStatus, testing::kRepairOk) << Describe(args, rerun);
        if (signal != SIGKILL) {
          EXPECT_TRUE(Contains(rerun.m_szStdout, "already complete")) << rerun.m_szStdout;
        }
        const Bytes again = testing::ReadFileBytes(path);
        EXPECT_TRUE(again == reference) << FirstDifference(again, reference);
      }
    }
  }
}

struct OdmlCase {
  const char *szName;
  std::size_t nPackets; // the last whole packet
  Cut cut;
  std::uint32_t nSegments; // that the repaired file has
};

std::ostream &operator<<(std::ostream &out, const OdmlCase &c) { return out << c.szName; }

class RepairOdml : public ::testing::TestWithParam<OdmlCase> {};

// The repaired file is byte for byte the one of the stop after the last
// whole packet, and players read every packet of it.
TEST_P(RepairOdml, GivesTheFileOfTheStopAfterTheLastWholePacket) {
  const OdmlCase &c = GetParam();
  const std::vector<PacketSpec> packets = testing::RepairPackets(RepairAudio::kAlaw);
  testing::TempDir dir;
  const std::vector<Bytes> open = RecordOdml(packets, packets.size(), dir.File("open.avi"), false);
  ASSERT_GT(open.size(), c.nPackets);
  const Bytes &whole = open[c.nPackets - 1];
  const Bytes &next = open[c.nPackets];
  Bytes cut = whole;
  if (c.cut == Cut::kPayload || c.cut == Cut::kHeader) {
    // Into the next packet's first chunk: what its packet added behind the
    // data end of this one (a segment it opened is in front of the chunk).
    std::size_t at = whole.size();
    if (ReadLe32(&next[at]) == FourCC("ix00") || ReadLe32(&next[at]) == FourCC("ix01")) {
      while (ReadLe32(&next[at]) != FourCC("RIFF"))
        at += ChunkBytes(ReadLe32(&next[at + 4]));
      at += 24;
    }
    const std::size_t keep =
        c.cut == Cut::kHeader ? at + 3 : at + kChunkHeader + ReadLe32(&next[at + 4]) / 2;
    cut.assign(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  const std::string path = dir.File("odml.avi");
  ASSERT_TRUE(testing::WriteFileBytes(path, cut));
  const testing::DecodeCount before = testing::DecodedVideoFrames(path);

  const ToolResult run = testing::RunAvirepair({path});
  ASSERT_EQ(run.m_nExitStatus, testing::kRepairOk) << Describe({path}, run);
  const Bytes repaired = testing::ReadFileBytes(path);

  // The reference: the stop after the last whole packet.
  const std::string referencePath = dir.File("reference.avi");
  RecordOdml(packets, c.nPackets, referencePath, true);
  const Bytes reference = testing::ReadFileBytes(referencePath);
  EXPECT_TRUE(repaired == reference) << FirstDifference(repaired, reference) << "\n"
                                     << run.m_szStdout;
  EXPECT_TRUE(Contains(run.m_szStdout, "in " + std::to_string(c.nSegments) + " OpenDML segments"))
      << run.m_szStdout;
  const testing::DecodeCount after = testing::DecodedVideoFrames(path);
  std::printf("| OpenDML %s | %lld | repaired | %lld |\n", c.szName,
              static_cast<long long>(before.m_bOk ? before.m_nCount : -1),
              static_cast<long long>(after.m_bOk ? after.m_nCount : -1));
  EXPECT_TRUE(after.m_bOk) << after.m_szStderr;
  EXPECT_EQ(after.m_nCount, static_cast<std::int64_t>(c.nPackets));

  const ToolResult again = testing::RunAvirepair({path});
  EXPECT_EQ(again.m_nExitStatus, testing::kRepairOk) << Describe({path}, again);
  EXPECT_TRUE(Contains(again.m_szStdout, "already complete")) << again.m_szStdout;
  EXPECT_TRUE(testing::ReadFileBytes(path) == repaired);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, RepairOdml,
    ::testing::Values(OdmlCase{"InTheFirstSegment", 2, Cut::kPayload, 1},
                      OdmlCase{"BehindAPacketInTheFirstSegment", 3, Cut::kBehind, 1},
                      OdmlCase{"InTheSecondSegment", 12, Cut::kPayload, 2},
                      OdmlCase{"InALaterSegment", 50, Cut::kPayload, 4},
                      OdmlCase{"InAHeaderOfALaterSegment", 61, Cut::kHeader, 4},
                      OdmlCase{"BehindTheLastPacket", 75 - 1, Cut::kPayload, 5}),
    [](const ::testing::TestParamInfo<OdmlCase> &param) {
      return std::string(param.param.szName);
    });

// An OpenDML recording whose stop met a full disk: the last segment without
// its indexes, the head as of the last refresh. Once there is room, the
// repair gives the file that a stop with room would have written.
TEST(RepairOdmlStop, AStopThatFailedOnAFullDiskIsCompletedLater) {
  constexpr std::size_t kPackets = 40;
  const std::vector<PacketSpec> packets = testing::RepairPackets(RepairAudio::kAlaw);
  testing::TestSinkLog log;
  {
    AviWriter writer;
    writer.SetSegmentBytes(kOdmlTestSegment);
    writer.Open(std::make_unique<testing::TestSink>(log), AviStreamInfo{25, 0, 0, false, {}},
                testing::kHeadEvery);
    VoiceDecoder voice;
    AacEncoder aac;
    AacStaging staging;
    for (std::size_t i = 0; i < kPackets; ++i) {
      const Bytes packet = testing::BuildFramePacket(packets[i]);
      ASSERT_EQ(PutFrame(writer, AudioStages{RZ_AUDIO_MODE_KEEP, voice, aac, staging},
                         packet.data(), PacketFlush::kEachPacket),
                RZ_OK);
    }
    log.FillUp();
    ASSERT_EQ(writer.Finish(), AviWriter::Finished::kFailed);
  }
  testing::TempDir dir;
  const std::string path = dir.File("full.avi");
  ASSERT_TRUE(testing::WriteFileBytes(path, log.m_Bytes));
  const testing::DecodeCount before = testing::DecodedVideoFrames(path);
  const ToolResult run = testing::RunAvirepair({path});
  ASSERT_EQ(run.m_nExitStatus, testing::kRepairOk) << Describe({path}, run);
  const std::string referencePath = dir.File("reference.avi");
  RecordOdml(packets, kPackets, referencePath, true);
  const Bytes reference = testing::ReadFileBytes(referencePath);
  const Bytes repaired = testing::ReadFileBytes(path);
  EXPECT_TRUE(repaired == reference) << FirstDifference(repaired, reference) << "\n"
                                     << run.m_szStdout;
  const testing::DecodeCount after = testing::DecodedVideoFrames(path);
  std::printf("| OpenDML stop failed on a full disk | %lld | repaired | %lld |\n",
              static_cast<long long>(before.m_bOk ? before.m_nCount : -1),
              static_cast<long long>(after.m_bOk ? after.m_nCount : -1));
  EXPECT_EQ(after.m_nCount, static_cast<std::int64_t>(kPackets));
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
