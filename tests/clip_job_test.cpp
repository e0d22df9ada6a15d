// Clips and joins on real media: six seconds of 25 fps H.264 (an IDR every
// second) with a 100 ms tone at the start of every second in A-law, as one
// recording and cut at IDRs into several. Whole conversions by the exports are
// the reference: a range must hold exactly the pictures of its packets by
// their hashes, a join those of the recordings one after another; ffmpeg and
// GStreamer decode every picture, the tones stay on the second boundaries,
// ffmpeg's seek through the index lands on the right picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "convert/clip_job.h"
#include "convert/recording_set.h"
#include "support/av_sync.h"
#include "support/avi_reader.h"
#include "support/conversion_control.h"
#include "support/frame_hashes.h"
#include "support/media_fixture.h"
#include "support/odml_reader.h"
#include "support/scoped_creator.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::Bytes;
using testing::FrameHashes;
using testing::KvfItem;
using testing::KvfSpec;
using testing::TempDir;

constexpr int kSeconds = 6;
constexpr int kFps = 25;
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr std::size_t kPackets = kSeconds * kFps;
constexpr std::size_t kSamplesPerPacket = testing::kBeepRate / kFps;
constexpr double kMaxOffset = 0.020; // seconds between a tone and its second
constexpr double kFirstBeepEnd = 0.5;

const testing::BeepMedia &SharedMedia() {
  static const testing::BeepMedia media = testing::MakeBeepMedia(
      testing::TestMediaDir() + "/clip_job", kSeconds, kFps, kWidth, kHeight);
  return media;
}

// Packet i: picture i and the 40 ms of audio that play with it, ahead of it.
Bytes Packet(std::size_t i, std::uint8_t byAudioType = testing::kAudioTypeAlaw) {
  const testing::BeepMedia &media = SharedMedia();
  testing::PacketSpec fields;
  fields.m_Video = media.m_Clip.m_Units[i];
  fields.byEntryFlag = media.m_Clip.m_IdrFlags[i] ? 0 : 1;
  const Bytes sub =
      testing::MakeSubFrame(media.m_Alaw.data() + i * kSamplesPerPacket, kSamplesPerPacket);
  fields.byAudioType = byAudioType;
  fields.wSubFrameLen = static_cast<std::uint16_t>(sub.size());
  fields.m_Before = {sub};
  return testing::BuildFramePacket(fields);
}

struct RecordingShape {
  std::uint16_t wFrameRate = kFps;
  std::uint16_t wWidth = kWidth;
  std::uint16_t wHeight = kHeight;
  std::uint8_t byAudioType = testing::kAudioTypeAlaw;
};

// Packets [first, end) as a recorder writes them: stray bytes ahead, an index
// frame and stray bytes among the packets.
std::string WriteRecording(const std::string &path, std::size_t first, std::size_t end,
                           const RecordingShape &shape = {}) {
  KvfSpec layout;
  layout.wFrameRate = shape.wFrameRate;
  layout.wWidth = shape.wWidth;
  layout.wHeight = shape.wHeight;
  layout.m_Items.push_back(KvfItem::Stray(21));
  for (std::size_t i = first; i < end; ++i) {
    layout.m_Items.push_back(KvfItem::Packet(Packet(i, shape.byAudioType)));
    if (i == first + 7)
      layout.m_Items.push_back(KvfItem::IndexFrame());
    if (i == first + 12)
      layout.m_Items.push_back(KvfItem::Stray(9));
  }
  EXPECT_TRUE(testing::WriteFileBytes(path, testing::BuildKvfFile(layout)));
  return path;
}

// Converts through the exports, as a whole conversion does.
void ConvertWhole(const std::string &kvf, const std::string &avi, int nAudioMode) {
  testing::ScopedCreator creator(nAudioMode);
  ASSERT_GE(creator.Handle(), 0);
  ASSERT_EQ(RZ_KVFtoAVI(creator.Handle(), kvf.c_str(), avi.c_str()), RZ_OK);
  ASSERT_EQ(testing::WaitForRun(creator.Handle()), RZ_STATUS_DONE);
}

// The hashes of the whole recording's conversion, made once.
const std::vector<std::string> &WholeHashes() {
  static const std::vector<std::string> hashes = [] {
    TempDir dir;
    const std::string kvf = WriteRecording(dir.File("whole.kvf"), 0, kPackets);
    ConvertWhole(kvf, dir.File("whole.avi"), RZ_AUDIO_MODE_KEEP);
    return FrameHashes({"-i", dir.File("whole.avi")});
  }();
  return hashes;
}

std::vector<std::string> Slice(const std::vector<std::string> &all, std::size_t first,
                               std::size_t end) {
  return {all.begin() + static_cast<std::ptrdiff_t>(first),
          all.begin() + static_cast<std::ptrdiff_t>(std::min(end, all.size()))};
}

ClipResult RunClip(const std::vector<std::string> &inputs, const std::string &output,
                   TimeRange range = {}, std::int32_t nAudioMode = RZ_AUDIO_MODE_KEEP) {
  ClipJob job;
  job.m_Inputs = inputs;
  job.m_szOutput = output;
  job.range = range;
  job.nAudioMode = nAudioMode;
  return RunClipJob(job, {});
}

void ExpectBeepsOnTheSeconds(const testing::DecodedAudio &audio, int nSeconds) {
  ASSERT_TRUE(audio.m_bOk) << audio.m_szError;
  std::vector<double> onsets = testing::FindToneOnsets(audio.m_Pcm, testing::kBeepRate);
  onsets.erase(
      std::remove_if(onsets.begin(), onsets.end(), [](double t) { return t < kFirstBeepEnd; }),
      onsets.end());
  std::ostringstream list;
  for (const double t : onsets)
    list << " " << t;
  ASSERT_EQ(onsets.size(), static_cast<std::size_t>(nSeconds - 1)) << "onsets:" << list.str();
  for (std::size_t k = 1; k < static_cast<std::size_t>(nSeconds); ++k)
    EXPECT_NEAR(onsets[k - 1], static_cast<double>(k), kMaxOffset) << "the tone of second " << k;
}

// GStreamer decodes every picture of the file.
void ExpectGStreamerPictures(const std::string &avi, std::size_t nPictures,
                             const std::string &dir) {
  if (!testing::ToolOnPath("gst-launch-1.0"))
    GTEST_SKIP() << "no gst-launch-1.0";
  const testing::DecodeCount pictures = testing::GStreamerVideoBytes(avi, dir + "/gst.yuv", true);
  ASSERT_TRUE(pictures.m_bOk) << pictures.m_szStderr;
  EXPECT_EQ(pictures.m_nCount, static_cast<std::int64_t>(nPictures * kWidth * kHeight * 3 / 2))
      << "GStreamer decodes every picture";
}

// --- The timeline -------------------------------------------------------------

TEST(ClipTimeline, ScanFindsThePacketsOfTheWalkAndTheirKeyFrames) {
  TempDir dir;
  const std::string kvf = WriteRecording(dir.File("in.kvf"), 0, kPackets);
  RecordingScan scan;
  ASSERT_EQ(ScanRecording(kvf, scan), ScanStatus::kOk);
  ASSERT_EQ(scan.m_Packets.size(), kPackets);
  EXPECT_EQ(scan.nAudioType, testing::kAudioTypeAlaw);
  for (std::size_t i = 0; i < kPackets; ++i)
    EXPECT_EQ(scan.m_Packets[i].bKey, static_cast<bool>(SharedMedia().m_Clip.m_IdrFlags[i])) << i;
  EXPECT_EQ(scan.rate.source, FrameRateSource::kHeader);
  EXPECT_DOUBLE_EQ(scan.dFramePeriod, 1.0 / kFps);
}

// A camera that puts 5,000 bytes of user data in front of every slice and
// sends non-IDR I pictures (open GOP): the scan reads a head of each video,
// which holds no slice here, and must judge the key frames as the conversion
// does, walked in one stretch or in several at once; a range from 1.5 s
// begins at the I picture of second 1.
TEST(ClipTimeline, ScanJudgesKeyFramesAsTheConversionPastTheVideoHead) {
  TempDir dir;
  testing::H264ClipOptions options;
  options.nWidth = kWidth;
  options.nHeight = kHeight;
  options.bOpenGop = true;
  options.nUserDataBytes = 5000;
  const testing::H264Clip clip =
      testing::MakeH264Clip(testing::TestMediaDir() + "/clip_job", 3.0, options);
  const std::string kvf = dir.File("in.kvf");
  const Bytes file = testing::BuildVideoRecording(clip);
  ASSERT_TRUE(testing::WriteFileBytes(kvf, file));
  ConvertWhole(kvf, dir.File("whole.avi"), RZ_AUDIO_MODE_KEEP);
  std::vector<bool> written;
  for (const testing::AviIndexEntry &entry : testing::ReadAviFile(dir.File("whole.avi")).m_Index)
    written.push_back((entry.dwFlags & testing::kAviIndexKeyFrame) != 0);
  std::vector<bool> expected(clip.m_Units.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    expected[i] = i % kFps == 0;
  EXPECT_EQ(written, expected) << "the IDR and the I pictures";

  for (const std::int64_t stretch :
       {std::int64_t{1} << 30, static_cast<std::int64_t>(file.size() / 4)}) {
    SCOPED_TRACE("stretches of " + std::to_string(stretch) + " bytes");
    RecordingScan scan;
    ASSERT_EQ(ScanRecording(kvf, scan, stretch), ScanStatus::kOk);
    std::vector<bool> keys;
    for (const PacketMark &mark : scan.m_Packets)
      keys.push_back(mark.bKey);
    EXPECT_EQ(keys, written);
    const std::optional<PacketSpan> span = SelectPackets({scan}, {1.5, std::nullopt});
    ASSERT_TRUE(span.has_value());
    EXPECT_EQ(span->nFirst, kFps);
  }
}

// A header without a rate: the timeline goes by the SPS timing, as the file's
// head does.
TEST(ClipTimeline, WithoutAHeaderRateTheStreamsTimingSetsThePeriod) {
  TempDir dir;
  RecordingShape shape;
  shape.wFrameRate = 0;
  const std::string kvf = WriteRecording(dir.File("in.kvf"), 0, kPackets, shape);
  RecordingScan scan;
  ASSERT_EQ(ScanRecording(kvf, scan), ScanStatus::kOk);
  EXPECT_EQ(scan.rate.source, FrameRateSource::kSpsTiming);
  EXPECT_DOUBLE_EQ(scan.dFramePeriod, 1.0 / kFps);
}

TEST(ClipTimeline, AWholeClipIsTheConversionByteForByte) {
  TempDir dir;
  const std::string kvf = WriteRecording(dir.File("in.kvf"), 0, kPackets);
  ConvertWhole(kvf, dir.File("exports.avi"), RZ_AUDIO_MODE_KEEP);
  const ClipResult result = RunClip({kvf}, dir.File("clip.avi"));
  ASSERT_EQ(result.status, ClipStatus::kDone) << result.m_szReason;
  EXPECT_EQ(result.nPackets, static_cast<std::int64_t>(kPackets));
  EXPECT_EQ(testing::ReadFileBytes(dir.File("clip.avi")),
            testing::ReadFileBytes(dir.File("exports.avi")));
}

// --- Ranges -------------------------------------------------------------------

struct RangeCase {
  std::optional<double> dFrom;
  std::optional<double> dTo;
  std::size_t nFirst; // the picture the clip begins with
  std::size_t nEnd;   // behind its last
};

TEST(ClipRange, BeginsAtTheKeyFrameAtOrBeforeFromAndEndsBeforeTo) {
  const RangeCase cases[] = {
      {1.5, 3.2, 25, 80},             // back to the IDR of second 1; frame 79 begins at 3.16 s
      {2.0, std::nullopt, 50, 150},   // on an IDR, to the end
      {std::nullopt, 1.0, 0, 25},     // frame 25 begins at 1.0 s: not before it
      {0.96, 2.04, 0, 51},            // frame 24, back to 0; frame 50 begins at 2.0 s
      {5.99, std::nullopt, 125, 150}, // the last frame, from the last IDR
      {4.0, 99.0, 100, 150},          // a --to past the end ends with the recording
  };
  TempDir dir;
  const std::string kvf = WriteRecording(dir.File("in.kvf"), 0, kPackets);
  for (const RangeCase &c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.dFrom.value_or(-1)) + " to " +
                 std::to_string(c.dTo.value_or(-1)));
    const std::string avi = dir.File("clip.avi");
    const ClipResult result = RunClip({kvf}, avi, {c.dFrom, c.dTo});
    ASSERT_EQ(result.status, ClipStatus::kDone) << result.m_szReason;
    EXPECT_EQ(result.nFirstPacket, static_cast<std::int64_t>(c.nFirst));
    EXPECT_EQ(result.nPackets, static_cast<std::int64_t>(c.nEnd - c.nFirst));
    EXPECT_EQ(FrameHashes({"-i", avi}), Slice(WholeHashes(), c.nFirst, c.nEnd));
    // Its duration: the audio of its packets, 40 ms each.
    const testing::DecodeCount samples = testing::DecodedAudioSamples(avi);
    ASSERT_TRUE(samples.m_bOk) << samples.m_szStderr;
    EXPECT_EQ(samples.m_nCount, static_cast<std::int64_t>((c.nEnd - c.nFirst) * kSamplesPerPacket));
  }
}

TEST(ClipRange, AudioStaysInSyncForFfmpegAndGStreamer) {
  TempDir dir;
  const std::string kvf = WriteRecording(dir.File("in.kvf"), 0, kPackets);
  for (const std::int32_t mode : {RZ_AUDIO_MODE_KEEP, RZ_AUDIO_MODE_AAC}) {
    SCOPED_TRACE(mode == RZ_AUDIO_MODE_AAC ? "AAC" : "A-law");
    const std::string avi = dir.File("clip.avi");
    // From the IDR at 2 s to 5 s: tones at 0, 1 and 2 s of the clip.
    const ClipResult result = RunClip({kvf}, avi, {2.3, 5.0}, mode);
    ASSERT_EQ(result.status, ClipStatus::kDone) << result.m_szReason;
    ExpectBeepsOnTheSeconds(testing::DecodeAudioWithFfmpeg(avi), 3);
    ExpectBeepsOnTheSeconds(testing::DecodeAudioWithGStreamer(avi), 3);
  }
}

TEST(ClipRange, AStartAtOrPastTheEndWritesNothing) {
  TempDir dir;
  const std::string kvf = WriteRecording(dir.File("in.kvf"), 0, kPackets);
  const std::string avi = dir.File("clip.avi");
  const ClipResult result = RunClip({kvf}, avi, {6.0, std::nullopt});
  EXPECT_EQ(result.status, ClipStatus::kPastEnd);
  EXPECT_NE(result.m_szReason.find("6.000 s"), std::string::npos) << result.m_szReason;
  EXPECT_FALSE(std::filesystem::exists(avi));
}

// A time is compared with the timeline before it becomes a count of frames:
// no size of it overflows one (the sanitizer build checks float-cast-overflow),
// a start past the end is none, an end past the end is the end.
TEST(ClipRange, TimesOfAnySizeAreTakenWithoutOverflow) {
  RecordingScan scan;
  scan.rate.dwRate = kFps;
  scan.m_Packets.resize(kPackets);
  for (std::size_t i = 0; i < kPackets; i += kFps)
    scan.m_Packets[i].bKey = true;
  const std::vector<RecordingScan> scans = {scan, scan};
  const auto total = static_cast<std::int64_t>(2 * kPackets);
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kMax = std::numeric_limits<double>::max();

  for (const double from : {1e20, 9.3e17, 1e300, kMax, kInf, kNaN, 12.0})
    EXPECT_FALSE(SelectPackets(scans, {from, std::nullopt})) << from;
  for (const double to : {1e20, 9.3e17, 1e300, kMax, kInf, kNaN, 12.0}) {
    const std::optional<PacketSpan> span = SelectPackets(scans, {2.5, to});
    ASSERT_TRUE(span) << to;
    EXPECT_EQ(span->nFirst, 50) << to;
    EXPECT_EQ(span->nEnd, total) << to;
  }
  // Below the start: the first packet, and an empty end.
  const std::optional<PacketSpan> early = SelectPackets(scans, {-1e300, -kInf});
  ASSERT_TRUE(early);
  EXPECT_EQ(early->nFirst, 0);
  EXPECT_EQ(early->nEnd, 0);
  // The last packet of the timeline is still within it.
  const std::optional<PacketSpan> last = SelectPackets(scans, {11.99, kInf});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->nFirst, total - kFps);
  EXPECT_EQ(last->nEnd, total);
}

TEST(ClipRange, AHugeStartWritesNothingAndAHugeEndEndsWithTheRecording) {
  TempDir dir;
  const std::string kvf = WriteRecording(dir.File("in.kvf"), 0, kPackets);
  const std::string avi = dir.File("clip.avi");
  const ClipResult past = RunClip({kvf}, avi, {1e20, std::nullopt});
  EXPECT_EQ(past.status, ClipStatus::kPastEnd);
  EXPECT_FALSE(std::filesystem::exists(avi));
  const ClipResult whole = RunClip({kvf}, avi, {4.0, 1e20});
  ASSERT_EQ(whole.status, ClipStatus::kDone) << whole.m_szReason;
  EXPECT_EQ(whole.nFirstPacket, 100);
  EXPECT_EQ(whole.nPackets, static_cast<std::int64_t>(kPackets) - 100);
}

TEST(ClipRange, TheOutputMayNotNameTheRecording) {
  TempDir dir;
  const std::string kvf = WriteRecording(dir.File("in.kvf"), 0, kPackets);
  const Bytes before = testing::ReadFileBytes(kvf);
  EXPECT_EQ(RunClip({kvf}, dir.File("./in.kvf"), {1.0, 2.0}).status, ClipStatus::kSameFile);
  EXPECT_EQ(testing::ReadFileBytes(kvf), before);
}

// --- Joins --------------------------------------------------------------------

struct JoinCase {
  const char *m_szName;
  std::vector<std::size_t> m_Cuts; // the recordings' first packets, then kPackets
  std::int32_t nAudioMode;
};

class ClipJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(ClipJoin, PlaysAsOneRecordingInFfmpegAndGStreamer) {
  const JoinCase &c = GetParam();
  TempDir dir;
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i + 1 < c.m_Cuts.size(); ++i)
    inputs.push_back(WriteRecording(dir.File("part" + std::to_string(i) + ".kvf"), c.m_Cuts[i],
                                    c.m_Cuts[i + 1]));
  const std::string avi = dir.File("joined.avi");
  const ClipResult result = RunClip(inputs, avi, {}, c.nAudioMode);
  ASSERT_EQ(result.status, ClipStatus::kDone) << result.m_szReason;
  EXPECT_EQ(result.nPackets, static_cast<std::int64_t>(kPackets));
  // Every picture in order, and no gap at the seams: the tones stay on the seconds.
  EXPECT_EQ(FrameHashes({"-i", avi}), WholeHashes());
  ExpectBeepsOnTheSeconds(testing::DecodeAudioWithFfmpeg(avi), kSeconds);
  ExpectBeepsOnTheSeconds(testing::DecodeAudioWithGStreamer(avi), kSeconds);
  // ffmpeg seeks by the one index: to 3.4 s shows picture 85.
  EXPECT_EQ(FrameHashes({"-ss", "3.4", "-i", avi, "-frames:v", "1"}), Slice(WholeHashes(), 85, 86));
  ExpectGStreamerPictures(avi, kPackets, dir.Path());
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, ClipJoin,
    ::testing::Values(JoinCase{"Two_Alaw", {0, 75, kPackets}, RZ_AUDIO_MODE_KEEP},
                      JoinCase{"Five_Alaw", {0, 25, 50, 75, 100, kPackets}, RZ_AUDIO_MODE_KEEP},
                      JoinCase{"Two_Aac", {0, 100, kPackets}, RZ_AUDIO_MODE_AAC},
                      JoinCase{"Five_Aac", {0, 25, 50, 75, 100, kPackets}, RZ_AUDIO_MODE_AAC}),
    [](const ::testing::TestParamInfo<JoinCase> &param) {
      return std::string(param.param.m_szName);
    });

TEST(ClipJoinRange, ARangeAppliesToTheJoinedTimeline) {
  TempDir dir;
  const std::vector<std::string> inputs = {WriteRecording(dir.File("a.kvf"), 0, 50),
                                           WriteRecording(dir.File("b.kvf"), 50, 100),
                                           WriteRecording(dir.File("c.kvf"), 100, kPackets)};
  const std::string avi = dir.File("joined.avi");
  // From 1.7 s (back to the IDR at 1 s, in a.kvf) to 4.5 s (in c.kvf).
  const ClipResult result = RunClip(inputs, avi, {1.7, 4.5});
  ASSERT_EQ(result.status, ClipStatus::kDone) << result.m_szReason;
  EXPECT_EQ(FrameHashes({"-i", avi}), Slice(WholeHashes(), 25, 113));
  // A start in the last recording: the first two are not read at all.
  const ClipResult late = RunClip(inputs, avi, {5.5, std::nullopt});
  ASSERT_EQ(late.status, ClipStatus::kDone) << late.m_szReason;
  EXPECT_EQ(FrameHashes({"-i", avi}), Slice(WholeHashes(), 125, kPackets));
}

// A join past the 4 GiB of AVI 1.0, made small: the size from which the output
// is an OpenDML file, and its segments, a few packets each.
TEST(ClipJoinRange, ALargeJoinIsOneOpenDmlFile) {
  constexpr std::int64_t kSegment = 20 * 1024;
  TempDir dir;
  ClipJob job;
  job.m_Inputs = {WriteRecording(dir.File("a.kvf"), 0, 75),
                  WriteRecording(dir.File("b.kvf"), 75, kPackets)};
  job.m_szOutput = dir.File("joined.avi");
  job.nLargeBytes = 0;
  job.nSegmentBytes = kSegment;
  const ClipResult result = RunClipJob(job, {});
  ASSERT_EQ(result.status, ClipStatus::kDone) << result.m_szReason;
  const testing::OdmlFile file = testing::ReadOdmlFile(job.m_szOutput, kSegment);
  for (const std::string &problem : file.m_Problems)
    ADD_FAILURE() << problem;
  EXPECT_GT(file.m_Segments.size(), 3u);
  EXPECT_EQ(file.dwDmlhTotalFrames, kPackets);
  EXPECT_EQ(FrameHashes({"-i", job.m_szOutput}), WholeHashes());
  EXPECT_EQ(FrameHashes({"-ss", "3.4", "-i", job.m_szOutput, "-frames:v", "1"}),
            Slice(WholeHashes(), 85, 86));
  ExpectBeepsOnTheSeconds(testing::DecodeAudioWithGStreamer(job.m_szOutput), kSeconds);
}

// --- Recordings that cannot share a file ----------------------------------------

TEST(ClipJoinRange, MismatchedRecordingsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    RecordingShape shape;
    std::int32_t nAudioMode;
    const char *m_szNamed; // in the reason, after the second recording's name
  };
  const Case cases[] = {
      {{30, kWidth, kHeight, testing::kAudioTypeAlaw}, RZ_AUDIO_MODE_KEEP, "frame rate 30, not 25"},
      {{0, kWidth, kHeight, testing::kAudioTypeAlaw}, RZ_AUDIO_MODE_KEEP, nullptr}, // 0 is 25
      {{kFps, 176, 144, testing::kAudioTypeAlaw},
       RZ_AUDIO_MODE_KEEP,
       "picture size 176x144, not 160x120"},
      {{kFps, kWidth, kHeight, testing::kAudioTypeMulaw},
       RZ_AUDIO_MODE_KEEP,
       "audio G.711 mu-law, not G.711 A-law"},
      // All audio becomes AAC.
      {{kFps, kWidth, kHeight, testing::kAudioTypeMulaw}, RZ_AUDIO_MODE_AAC, nullptr},
      // No audio joins any.
      {{kFps, kWidth, kHeight, testing::kAudioTypeNone}, RZ_AUDIO_MODE_KEEP, nullptr},
  };
  TempDir dir;
  const std::string a = WriteRecording(dir.File("a.kvf"), 0, 50);
  const std::string c = WriteRecording(dir.File("c.kvf"), 100, kPackets);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.m_szNamed != nullptr ? k.m_szNamed : "joins");
    const std::string b = WriteRecording(dir.File("b.kvf"), 50, 100, k.shape);
    const std::string avi = dir.File("joined.avi");
    std::filesystem::remove(avi);
    const ClipResult result = RunClip({a, b, c}, avi, {}, k.nAudioMode);
    if (k.m_szNamed == nullptr) {
      EXPECT_EQ(result.status, ClipStatus::kDone) << result.m_szReason;
      continue;
    }
    EXPECT_EQ(result.status, ClipStatus::kMismatch);
    EXPECT_EQ(result.m_szReason, b + ": " + k.m_szNamed + " as in " + a);
    EXPECT_FALSE(std::filesystem::exists(avi));
  }
}

TEST(ClipJoinRange, ARecordingThatCannotBeReadStopsTheJoinBeforeTheOutput) {
  TempDir dir;
  const std::string a = WriteRecording(dir.File("a.kvf"), 0, 50);
  const std::string avi = dir.File("joined.avi");
  ASSERT_TRUE(testing::WriteFileBytes(avi, {1, 2, 3}));
  const ClipResult result = RunClip({a, dir.File("missing.kvf")}, avi);
  EXPECT_EQ(result.status, ClipStatus::kNoInput);
  EXPECT_EQ(result.m_szPath, dir.File("missing.kvf"));
  EXPECT_EQ(testing::ReadFileBytes(avi), (Bytes{1, 2, 3})) << "a file at the output is left alone";
}

TEST(ClipJob, ProgressRunsOverTheWholeJobAndStopsIt) {
  TempDir dir;
  const std::vector<std::string> inputs = {WriteRecording(dir.File("a.kvf"), 0, 75),
                                           WriteRecording(dir.File("b.kvf"), 75, kPackets)};
  ClipJob job;
  job.m_Inputs = inputs;
  job.m_szOutput = dir.File("joined.avi");
  std::vector<std::int32_t> seen;
  ASSERT_EQ(RunClipJob(job,
                       [&seen](std::int32_t p) {
                         seen.push_back(p);
                         return true;
                       })
                .status,
            ClipStatus::kDone);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100);
  // One count from the first recording's first packet to the second's last.
  EXPECT_LT(seen.front(), 5);
  EXPECT_GT(seen.end()[-2], 95);

  // false from the callback stops the job and removes the output.
  const ClipResult stopped = RunClipJob(job, [](std::int32_t p) { return p < 30; });
  EXPECT_EQ(stopped.status, ClipStatus::kStopped);
  EXPECT_FALSE(std::filesystem::exists(job.m_szOutput));
}

} // namespace
} // namespace velmora
