// Live recordings of real media: an H.264 clip from libx264 with G.711 or
// voice-codec audio, pushed packet by packet through the exports, and the
// files judged by what ffprobe, ffmpeg and GStreamer make of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "audio/standin/voice_standin.h"
#include "avi/bytestream.h"
#include "support/avi_reader.h"
#include "support/media_fixture.h"
#include "support/scoped_creator.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::Bytes;
using testing::H264Clip;

constexpr double kClipSeconds = 9.0;
constexpr int kClipFps = 25;
constexpr double kTolerance = 0.1; // seconds
constexpr double kSampleRate = testing::kG711Rate;
constexpr std::size_t kSamplesPerPacket = testing::kAudioBytesPerPacket; // 40 ms at 8 kHz
constexpr std::int64_t kAacFrameSamples = 1024;
constexpr std::uint32_t kVideoChunkId = FourCC("00dc");
constexpr int kRzSuccess = 0; // what the exports return when all went well

// The sine as A-law, as µ-law or through the voice codec; or A-law silence.
enum class Source { kAlaw, kMulaw, kVoice, kAlawSilence };

std::uint8_t AudioTypeOf(Source source) {
  switch (source) {
  case Source::kAlaw:
  case Source::kAlawSilence:
    return testing::kAudioTypeAlaw;
  case Source::kMulaw:
    return testing::kAudioTypeMulaw;
  case Source::kVoice:
    break;
  }
  return testing::kAudioTypeVoice;
}

// How a recording carries its audio.
struct AudioPlan {
  Source source = Source::kAlaw;
  int nSubFramesPerPacket = 1; // 40 ms of audio per packet in one or two sub-frames
  bool bAudioBefore = true;
  std::size_t nLeadingSilentPackets = 0;  // video-only packets at the start
  std::size_t nTrailingSilentPackets = 0; // and at the end
};

// The clip, and a sine as long as it, as PCM and as G.711: made once per
// test program.
struct SharedMedia {
  H264Clip m_Clip;
  std::vector<std::int16_t> m_Pcm;
  Bytes m_Alaw;
  Bytes m_Mulaw;
};

const SharedMedia &Media() {
  static const SharedMedia media = [] {
    const std::string dir = testing::TestMediaDir() + "/live media";
    SharedMedia made;
    made.m_Clip = testing::MakeH264Clip(dir, kClipSeconds, kClipFps);
    made.m_Pcm = testing::MakeSinePcm(kClipSeconds);
    made.m_Alaw = testing::EncodeG711(made.m_Pcm, testing::kAudioTypeAlaw, dir);
    made.m_Mulaw = testing::EncodeG711(made.m_Pcm, testing::kAudioTypeMulaw, dir);
    return made;
  }();
  return media;
}

// count sub-frames of samplesEach samples, consecutive pieces of the sine.
std::vector<Bytes> MakeSubFrames(Source source, std::size_t samplesEach, std::size_t count) {
  const SharedMedia &media = Media();
  std::vector<Bytes> subFrames;
  if (source == Source::kAlawSilence) {
    const Bytes silence(samplesEach, standin::LinearToAlaw(0));
    return std::vector<Bytes>(count, testing::MakeSubFrame(silence));
  }
  if (source != Source::kVoice) {
    const Bytes &codes = source == Source::kAlaw ? media.m_Alaw : media.m_Mulaw;
    for (std::size_t k = 0; k < count && (k + 1) * samplesEach <= codes.size(); ++k)
      subFrames.push_back(testing::MakeSubFrame(codes.data() + k * samplesEach, samplesEach));
    return subFrames;
  }
  // The stand-in's ADPCM, mode 3: the encoder carries its predictor across frames.
  std::array<std::uint8_t, standin::kStateBytes> state{};
  if (standin::EncReset(state.data(), standin::kModeAdpcm) != standin::kOk)
    return subFrames;
  const int samples = static_cast<int>(samplesEach);
  const int bytes = standin::SubFrameBytes(standin::kModeAdpcm, samples);
  if (bytes <= 0)
    return subFrames;
  for (std::size_t k = 0; k < count && (k + 1) * samplesEach <= media.m_Pcm.size(); ++k) {
    Bytes subFrame(static_cast<std::size_t>(bytes));
    if (standin::EncodeFrame(state.data(), media.m_Pcm.data() + k * samplesEach, subFrame.data(),
                             samples) != standin::kOk)
      break;
    subFrames.push_back(std::move(subFrame));
  }
  return subFrames;
}

struct Recording {
  std::vector<Bytes> m_Packets;
  std::vector<bool> m_IdrFlags; // per packet
  std::int64_t m_nAudioSamples = 0;
  // The silence that the writer puts in front of audio that starts late.
  std::int64_t m_nSilenceSamples = 0;
};

// One packet per access unit of the clip's first nPackets, audio as planned.
Recording BuildRecording(const AudioPlan &plan, std::size_t nPackets) {
  const H264Clip &clip = Media().m_Clip;
  nPackets = std::min(nPackets, clip.m_Units.size());
  const auto perPacket = static_cast<std::size_t>(plan.nSubFramesPerPacket);
  const std::size_t samplesEach = kSamplesPerPacket / perPacket;
  const std::size_t silent = plan.nLeadingSilentPackets + plan.nTrailingSilentPackets;
  const std::size_t audioPackets = nPackets > silent ? nPackets - silent : 0;
  const std::vector<Bytes> subFrames =
      MakeSubFrames(plan.source, samplesEach, audioPackets * perPacket);

  Recording recording;
  if (audioPackets > 0)
    recording.m_nSilenceSamples =
        static_cast<std::int64_t>(plan.nLeadingSilentPackets * kSamplesPerPacket);
  std::size_t next = 0;
  for (std::size_t i = 0; i < nPackets; ++i) {
    testing::PacketSpec fields;
    fields.m_Video = clip.m_Units[i];
    fields.byEntryFlag = clip.m_IdrFlags[i] ? 0 : 1;
    const bool bAudio =
        i >= plan.nLeadingSilentPackets && i < plan.nLeadingSilentPackets + audioPackets;
    if (bAudio && next < subFrames.size()) {
      fields.byAudioType = AudioTypeOf(plan.source);
      fields.wSubFrameLen = static_cast<std::uint16_t>(subFrames[next].size());
      std::vector<Bytes> &side = plan.bAudioBefore ? fields.m_Before : fields.m_After;
      for (std::size_t k = 0; k < perPacket && next < subFrames.size(); ++k)
        side.push_back(subFrames[next++]);
      recording.m_nAudioSamples += static_cast<std::int64_t>(side.size() * samplesEach);
    }
    recording.m_Packets.push_back(testing::BuildFramePacket(fields));
    recording.m_IdrFlags.push_back(clip.m_IdrFlags[i]);
  }
  return recording;
}

using Creator = testing::ScopedCreator;

void Record(int hCreator, const std::string &path, const Recording &recording) {
  ASSERT_EQ(RZ_AVIStartRecord(hCreator, path.c_str()), kRzSuccess);
  for (std::size_t i = 0; i < recording.m_Packets.size(); ++i) {
    const Bytes &packet = recording.m_Packets[i];
    ASSERT_EQ(RZ_AVIPutData(hCreator, packet.data(), static_cast<int>(packet.size())), kRzSuccess)
        << "packet " << i;
  }
  ASSERT_EQ(RZ_AVIStopRecord(hCreator), kRzSuccess);
}

// What the audio of a file must look like to ffprobe and ffmpeg.
struct AudioExpectation {
  const char *szCodecName;
  const char *szProfile; // nullptr: not looked at
};

std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines)
    text += "\n  " + line;
  return text;
}

std::vector<std::size_t> Positions(const std::vector<bool> &flags) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i])
      at.push_back(i);
  return at;
}

// An AAC stream holds whole frames of 1024 samples only: the stop fills the
// last one up with silence, so the audio plays for the pushed duration
// rounded up to a whole frame.
std::int64_t ExpectedAudioSamples(std::int32_t nAudioMode, std::int64_t pushed) {
  if (nAudioMode != RZ_AUDIO_MODE_AAC)
    return pushed;
  return (pushed + kAacFrameSamples - 1) / kAacFrameSamples * kAacFrameSamples;
}

double Seconds(std::int64_t samples) { return static_cast<double>(samples) / kSampleRate; }
double VideoSeconds(std::int64_t frames) { return static_cast<double>(frames) / kClipFps; }

// The largest magnitude among the samples that ffmpeg decodes from the first
// audio stream; -1 when ffmpeg fails.
int DecodedAudioPeak(const std::string &path) {
  const testing::ToolResult run =
      testing::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-f",
                        "s16le", "-ac", "1", "-"});
  if (!run.Ok())
    return -1;
  int peak = 0;
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(run.m_szStdout.data());
  for (std::size_t i = 0; i + 1 < run.m_szStdout.size(); i += 2)
    peak = std::max(peak, std::abs(int{static_cast<std::int16_t>(ReadLe16(bytes + i))}));
  return peak;
}

// Everything that a player needs of the file, judged by the tools.
void ExpectPlays(const std::string &path, const Recording &recording, std::int32_t nAudioMode,
                 const AudioExpectation &audio) {
  const std::vector<std::string> problems = testing::CheckAviStructure(path);
  EXPECT_TRUE(problems.empty()) << Joined(problems);

  const testing::ProbeResult probe = testing::ProbeStreams(path);
  ASSERT_TRUE(probe.m_bOk) << probe.m_szStderr;
  std::vector<testing::StreamProbe> videos;
  std::vector<testing::StreamProbe> audios;
  for (const testing::StreamProbe &stream : probe.m_Streams)
    (stream.m_szCodecType == "video" ? videos : audios).push_back(stream);
  ASSERT_EQ(videos.size(), 1u);
  ASSERT_EQ(audios.size(), 1u);
  EXPECT_EQ(probe.m_Streams.size(), 2u);
  EXPECT_EQ(videos[0].m_szCodecName, "h264");
  EXPECT_EQ(audios[0].m_szCodecType, "audio");
  EXPECT_EQ(audios[0].m_szCodecName, audio.szCodecName);
  if (audio.szProfile != nullptr) {
    EXPECT_EQ(audios[0].m_szProfile, audio.szProfile);
  }
  EXPECT_EQ(audios[0].m_nSampleRate, testing::kG711Rate);
  EXPECT_EQ(audios[0].m_nChannels, 1);

  // Besides its channel-layout guess (already left out), ffmpeg has nothing to
  // say; 16-bit PCM's sample size is its block size.
  const std::vector<std::string> warnings = testing::FfmpegDecodeWarnings(path);
  EXPECT_TRUE(warnings.empty()) << Joined(warnings);

  // The key frames of the index are exactly the IDR access units.
  const testing::AviFile avi = testing::ReadAviFile(path);
  std::vector<bool> keyFlags;
  for (const testing::AviIndexEntry &entry : avi.m_Index)
    if (entry.dwCkid == kVideoChunkId)
      keyFlags.push_back((entry.dwFlags & testing::kAviIndexKeyFrame) != 0);
  EXPECT_EQ(keyFlags.size(), recording.m_IdrFlags.size());
  EXPECT_EQ(Positions(keyFlags), Positions(recording.m_IdrFlags));

  const auto pushedFrames = static_cast<std::int64_t>(recording.m_Packets.size());
  const testing::DecodeCount frames = testing::DecodedVideoFrames(path);
  ASSERT_TRUE(frames.m_bOk) << frames.m_szStderr;
  // Every picture decodes, which keeps the video within a frame of its length.
  EXPECT_EQ(frames.m_nCount, pushedFrames)
      << VideoSeconds(frames.m_nCount) << " s of video decoded of " << VideoSeconds(pushedFrames);

  const std::int64_t expectedSamples =
      ExpectedAudioSamples(nAudioMode, recording.m_nAudioSamples + recording.m_nSilenceSamples);
  const testing::DecodeCount samples = testing::DecodedAudioSamples(path);
  ASSERT_TRUE(samples.m_bOk) << samples.m_szStderr;
  EXPECT_NEAR(Seconds(samples.m_nCount), Seconds(expectedSamples), kTolerance)
      << samples.m_nCount << " samples decoded, " << recording.m_nAudioSamples << " pushed";
}

// A scratch directory of the running test's own, kept for a look afterwards.
std::string TestDir() {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::replace(name.begin(), name.end(), '/', '_');
  return testing::MakeScratchDir("live media/" + name);
}

// --- One recording per case -------------------------------------------------------

constexpr AudioExpectation kAlawOut{"pcm_alaw", nullptr};
constexpr AudioExpectation kMulawOut{"pcm_mulaw", nullptr};
constexpr AudioExpectation kPcmOut{"pcm_s16le", nullptr};
constexpr AudioExpectation kAacOut{"aac", "LC"};

// Packets of the late start and the early end that carry no audio: one second.
constexpr std::size_t kSilentPackets = kClipFps;

struct LiveMediaCase {
  const char *szName;
  std::int32_t nAudioMode;
  AudioPlan plan;
  AudioExpectation audio;
};

void PrintTo(const LiveMediaCase &c, std::ostream *os) { *os << c.szName; }

class LiveMediaRecording : public ::testing::TestWithParam<LiveMediaCase> {};

TEST_P(LiveMediaRecording, PlaysWithItsAudio) {
  const LiveMediaCase &c = GetParam();
  const Recording recording = BuildRecording(c.plan, Media().m_Clip.m_Units.size());
  ASSERT_GT(recording.m_nAudioSamples, 0);
  Creator creator(c.nAudioMode);
  ASSERT_GE(creator.Handle(), 0);
  const std::string path = TestDir() + "/out.avi";
  ASSERT_NO_FATAL_FAILURE(Record(creator.Handle(), path, recording));
  ExpectPlays(path, recording, c.nAudioMode, c.audio);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveMediaRecording,
    ::testing::Values(
        LiveMediaCase{
            "AlawBeforeTheVideo", RZ_AUDIO_MODE_KEEP, {Source::kAlaw, 1, true, 0, 0}, kAlawOut},
        LiveMediaCase{"MulawTwoSubFramesAfterTheVideo",
                      RZ_AUDIO_MODE_KEEP,
                      {Source::kMulaw, 2, false, 0, 0},
                      kMulawOut},
        LiveMediaCase{
            "VoiceCodecToPcm", RZ_AUDIO_MODE_KEEP, {Source::kVoice, 1, true, 0, 0}, kPcmOut},
        LiveMediaCase{"AacFromAlaw", RZ_AUDIO_MODE_AAC, {Source::kAlaw, 1, true, 0, 0}, kAacOut},
        LiveMediaCase{
            "AacFromVoiceCodec", RZ_AUDIO_MODE_AAC, {Source::kVoice, 1, false, 0, 0}, kAacOut},
        // Audio that starts a second in: the chunks move up behind the audio
        // headers at the stop, and a second of silence goes in front of it.
        LiveMediaCase{"AlawStartsLate",
                      RZ_AUDIO_MODE_KEEP,
                      {Source::kAlaw, 1, true, kSilentPackets, 0},
                      kAlawOut},
        LiveMediaCase{"AacStartsLate",
                      RZ_AUDIO_MODE_AAC,
                      {Source::kVoice, 1, true, kSilentPackets, 0},
                      kAacOut},
        // Audio that ends a second early: the file keeps its audio layout.
        LiveMediaCase{"MulawEndsEarly",
                      RZ_AUDIO_MODE_KEEP,
                      {Source::kMulaw, 2, false, 0, kSilentPackets},
                      kMulawOut},
        LiveMediaCase{"AacEndsEarly",
                      RZ_AUDIO_MODE_AAC,
                      {Source::kAlaw, 1, true, 0, kSilentPackets},
                      kAacOut}),
    [](const ::testing::TestParamInfo<LiveMediaCase> &param) {
      return std::string(param.param.szName);
    });

// --- AAC files one after the other ---------------------------------------------------

// The second file's audio is what was pushed into it: neither PCM staged for
// the first file nor frames its encoder held back cross over. The first file
// is a loud sine that leaves 320 samples of a frame waiting; the second is
// silence whose 99 packets leave 960, so the waiting samples would add a
// whole frame, and anything of the sine would be heard.
TEST(LiveMediaAacFiles, SecondFileHoldsOnlyItsOwnAudio) {
  constexpr std::size_t kSecondFilePackets = 99;
  constexpr int kQuietPeak = 512; // the sine peaks at 16384
  const Recording first =
      BuildRecording({Source::kAlaw, 1, true, 0, 0}, Media().m_Clip.m_Units.size());
  const Recording second =
      BuildRecording({Source::kAlawSilence, 1, true, 0, 0}, kSecondFilePackets);
  ASSERT_NE(first.m_nAudioSamples % kAacFrameSamples, 0);
  Creator creator(RZ_AUDIO_MODE_AAC);
  ASSERT_GE(creator.Handle(), 0);
  const std::string dir = TestDir();
  ASSERT_NO_FATAL_FAILURE(Record(creator.Handle(), dir + "/first.avi", first));
  ASSERT_NO_FATAL_FAILURE(Record(creator.Handle(), dir + "/second.avi", second));
  {
    SCOPED_TRACE("first file");
    ExpectPlays(dir + "/first.avi", first, RZ_AUDIO_MODE_AAC, kAacOut);
  }
  {
    SCOPED_TRACE("second file");
    ExpectPlays(dir + "/second.avi", second, RZ_AUDIO_MODE_AAC, kAacOut);
    const int peak = DecodedAudioPeak(dir + "/second.avi");
    EXPECT_GE(peak, 0);
    EXPECT_LT(peak, kQuietPeak);
  }
}

// --- GStreamer ------------------------------------------------------------------------

class LiveMediaGStreamer : public ::testing::Test {
protected:
  // An AAC file made from A-law.
  std::string MakeAacFile() {
    const Recording recording =
        BuildRecording({Source::kAlaw, 1, true, 0, 0}, Media().m_Clip.m_Units.size());
    Creator creator(RZ_AUDIO_MODE_AAC);
    EXPECT_GE(creator.Handle(), 0);
    const std::string path = TestDir() + "/out.avi";
    Record(creator.Handle(), path, recording);
    return path;
  }
};

std::vector<std::string> LinesStartingWith(const std::string &text, const std::string &prefix) {
  std::vector<std::string> found;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(begin, end - begin);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line.compare(first, prefix.size(), prefix) == 0)
      found.push_back(line.substr(first));
    begin = end + 1;
  }
  return found;
}

TEST_F(LiveMediaGStreamer, DiscovererListsH264VideoAndAacAudio) {
  if (!testing::ToolOnPath("gst-discoverer-1.0"))
    GTEST_SKIP() << "gst-discoverer-1.0 is not installed (Debian: gstreamer1.0-plugins-base-apps)";
  const std::string path = MakeAacFile();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> argv = {"gst-discoverer-1.0", path};
  const testing::ToolResult run = testing::RunTool(argv);
  ASSERT_TRUE(run.Ok()) << testing::DescribeRun(argv, run);
  const std::vector<std::string> videos = LinesStartingWith(run.m_szStdout, "video #");
  const std::vector<std::string> audios = LinesStartingWith(run.m_szStdout, "audio #");
  ASSERT_EQ(videos.size(), 1u) << run.m_szStdout;
  ASSERT_EQ(audios.size(), 1u) << run.m_szStdout;
  EXPECT_NE(videos[0].find("H.264"), std::string::npos) << videos[0];
  EXPECT_NE(audios[0].find("AAC"), std::string::npos) << audios[0];
}

TEST_F(LiveMediaGStreamer, PipelineDecodesBothStreams) {
  if (!testing::ToolOnPath("gst-launch-1.0"))
    GTEST_SKIP() << "gst-launch-1.0 is not installed (Debian: gstreamer1.0-tools)";
  const std::string path = MakeAacFile();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> argv = {"gst-launch-1.0", "-q", "filesrc", "location=" + path};
  const std::string branches =
      "! decodebin name=d d. ! queue ! audioconvert ! fakesink d. ! queue ! fakesink";
  for (std::size_t begin = 0; begin < branches.size();) {
    const std::size_t end = std::min(branches.find(' ', begin), branches.size());
    argv.push_back(branches.substr(begin, end - begin));
    begin = end + 1;
  }
  const testing::ToolResult run = testing::RunTool(argv);
  EXPECT_TRUE(run.Ok()) << testing::DescribeRun(argv, run);
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// Streams whose every access unit opens with an access unit delimiter, and a
// 1920x1080 stream whose SPS crops 1088 lines to 1080, recorded on fresh
// creators (no picture size of their own): the index marks the IDR pictures,
// and the head gives the SPS's picture size.
TEST(LiveMediaH264, KeyFramesBehindDelimitersAndThePictureSizeOfTheSps) {
  struct Case {
    const char *name;
    testing::H264ClipOptions options;
  } cases[] = {{"delimiters", {25, 352, 288, true}}, {"cropped 1080", {25, 1920, 1080, false}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const testing::H264Clip clip =
        testing::MakeH264Clip(testing::TestMediaDir() + "/live h264 " + c.name, 2.0, c.options);
    testing::TempDir dir;
    const std::string path = dir.File("out.avi");
    const int h = RZ_AVICreatorCreate();
    ASSERT_EQ(RZ_AVIStartRecord(h, path.c_str()), 0);
    for (const Bytes &unit : clip.m_Units) {
      testing::PacketSpec spec;
      spec.m_Video = unit;
      const Bytes packet = testing::BuildFramePacket(spec);
      ASSERT_EQ(RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size())), 0);
    }
    ASSERT_EQ(RZ_AVIStopRecord(h), 0);
    RZ_AVICreatorDelete(h);

    const testing::AviFile avi = testing::ReadAviFile(path);
    ASSERT_EQ(avi.m_Index.size(), clip.m_Units.size());
    std::vector<bool> keys;
    for (const auto &entry : avi.m_Index)
      keys.push_back((entry.dwFlags & 0x10) != 0);
    EXPECT_EQ(keys, clip.m_IdrFlags);
    EXPECT_EQ(avi.m_MainHeader.dwWidth, static_cast<std::uint32_t>(c.options.nWidth));
    EXPECT_EQ(avi.m_MainHeader.dwHeight, static_cast<std::uint32_t>(c.options.nHeight));
    const testing::ProbeResult probe = testing::ProbeStreams(path);
    ASSERT_TRUE(probe.m_bOk) << probe.m_szStderr;
    ASSERT_EQ(probe.m_Streams.size(), 1u);
    EXPECT_EQ(probe.m_Streams[0].m_nWidth, c.options.nWidth);
    EXPECT_EQ(probe.m_Streams[0].m_nHeight, c.options.nHeight);
    if (testing::ToolOnPath("mediainfo")) {
      const std::vector<std::string> argv = {"mediainfo", "--Inform=Video;%Width%x%Height%", path};
      const testing::ToolResult run = testing::RunTool(argv);
      ASSERT_TRUE(run.Ok()) << testing::DescribeRun(argv, run);
      EXPECT_EQ(run.m_szStdout.substr(0, run.m_szStdout.find_first_of("\r\n")),
                std::to_string(c.options.nWidth) + "x" + std::to_string(c.options.nHeight));
    }
  }
}

// Voice audio that no codec decodes: room kept for an audio stream that got
// no chunk. Every client sees the video stream alone.
TEST(LiveMediaNoAudio, ClientsSeeOneStreamWhenNoAudioChunkWasWritten) {
  const testing::H264Clip &clip = Media().m_Clip;
  testing::TempDir dir;
  const std::string path = dir.File("no-audio.avi");
  const int h = RZ_AVICreatorCreate();
  ASSERT_EQ(RZ_AVIStartRecord(h, path.c_str()), 0);
  for (const Bytes &unit : clip.m_Units) {
    testing::PacketSpec spec;
    spec.m_Video = unit;
    spec.byAudioType = testing::kAudioTypeVoice;
    spec.wSubFrameLen = 4;
    spec.m_Before = {Bytes{0, 1, 0, 0}}; // a frame that decodes to nothing
    const Bytes packet = testing::BuildFramePacket(spec);
    ASSERT_EQ(RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size())), 0);
  }
  ASSERT_EQ(RZ_AVIStopRecord(h), 0);
  RZ_AVICreatorDelete(h);
  ASSERT_EQ(testing::ReadAviFile(path).CountChunks(FourCC("01wb")), 0u);

  const testing::ProbeResult probe = testing::ProbeStreams(path);
  ASSERT_TRUE(probe.m_bOk) << probe.m_szStderr;
  EXPECT_EQ(probe.m_Streams.size(), 1u);
  if (testing::ToolOnPath("gst-discoverer-1.0")) {
    const std::vector<std::string> argv = {"gst-discoverer-1.0", path};
    const testing::ToolResult run = testing::RunTool(argv);
    ASSERT_TRUE(run.Ok()) << testing::DescribeRun(argv, run);
    EXPECT_EQ(LinesStartingWith(run.m_szStdout, "video #").size(), 1u) << run.m_szStdout;
    EXPECT_TRUE(LinesStartingWith(run.m_szStdout, "audio #").empty()) << run.m_szStdout;
  }
  if (testing::ToolOnPath("mediainfo")) {
    const std::vector<std::string> argv = {"mediainfo",
                                           "--Inform=General;%VideoCount%/%AudioCount%", path};
    const testing::ToolResult run = testing::RunTool(argv);
    ASSERT_TRUE(run.Ok()) << testing::DescribeRun(argv, run);
    EXPECT_EQ(run.m_szStdout.substr(0, run.m_szStdout.find_first_of("\r\n")), "1/");
  }
}

} // namespace
} // namespace velmora
