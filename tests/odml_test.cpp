// OpenDML (AVI 2.0) files through the core, with segments of a few hundred
// kilobytes so that a clip of seconds spans several: the structural reader
// checks every indx, ix## and idx1 entry; ffprobe, GStreamer, mediainfo and
// mpv open the files, play every frame and every audio sample, and ffmpeg
// and mpv seek to the middle of the last segment. Then a super index that is
// full, and write failures in the packet that opens a segment and at the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio/aac_encoder.h"
#include "audio/standin/voice_standin.h"
#include "audio/voice_codec.h"
#include "avi/avi_writer.h"
#include "avi/byte_sink.h"
#include "avi/put_frame.h"
#include "support/frame_hashes.h"
#include "support/media_fixture.h"
#include "support/odml_reader.h"
#include "support/tool_run.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::Bytes;

// At kFps this makes 8 * 25 = 200 pictures, and the recording gets one packet for each access unit
// of the clip.
constexpr double kClipSeconds = 8;
constexpr int kFps = 25;
constexpr int kWidth = 160;
constexpr int kHeight = 120;
// A-law stores one byte per sample, so the byte count of a packet's audio is also its sample
// count. SharedMedia uses it both to step through the PCM and to step through the A-law bytes.
constexpr std::size_t kSamplesPerPacket = testing::kAudioBytesPerPacket;
constexpr std::int64_t kAacFrameSamples = 1024;

// The audio the finished file is to hold, which differs from what the packets carry: kPcm is fed
// voice packets and kAac is fed A-law packets, as PacketsOf chooses.
enum class Audio { kNone, kAlaw, kPcm, kAac };
// The two boundary values differ by one byte of segment size: with kBoundaryAfter the middle
// packet is the last of the first segment, with kBoundaryBefore it opens the second.
enum class Segments { kOne, kSeveral, kBoundaryAfter, kBoundaryBefore };

struct OdmlCase {
  // Serves as the scratch directory and as the name of the test instance, so it must be unique and
  // hold only letters, digits or underscores, as GoogleTest asks.
  const char *szName;
  Audio audio;
  Segments segments;
};

std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines)
    text += line + "\n";
  return text;
}

// The three packet lists carry the same pictures in the same order, so index i means one picture
// in each list and in m_Hashes, whatever the audio is.
struct Media {
  testing::H264Clip m_Clip;
  std::vector<std::string> m_Hashes; // of the clip's pictures
  std::vector<Bytes> m_VideoOnly;
  std::vector<Bytes> m_Alaw;
  std::vector<Bytes> m_Voice;
};

using testing::FrameHashes;

// Packets of the clip with one 40 ms sub-frame each, or none.
std::vector<Bytes> Packets(const testing::H264Clip &clip, std::uint8_t audioType,
                           const std::vector<Bytes> &subFrames) {
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < clip.m_Units.size(); ++i) {
    testing::PacketSpec spec;
    spec.m_Video = clip.m_Units[i];
    // The entry flag is 0 for an IDR picture and 1 for another. The test later compares the key
    // frames read from the file with the same m_IdrFlags.
    spec.byEntryFlag = clip.m_IdrFlags[i] ? 0 : 1;
    // Without audio the sub-frames are not touched, so an empty list is allowed there. With audio
    // the list must not be empty, because its size is the divisor of the index.
    if (audioType != testing::kAudioTypeNone) {
      spec.byAudioType = audioType;
      spec.m_Before = {subFrames[i % subFrames.size()]};
      spec.wSubFrameLen = static_cast<std::uint16_t>(spec.m_Before[0].size());
    }
    packets.push_back(testing::BuildFramePacket(spec));
  }
  return packets;
}

// Built by the first call and kept for the whole run, because encoding and hashing the clip is
// slow. The tests share it as const and may hold references to it.
const Media &SharedMedia() {
  static const Media media = [] {
    const std::string dir = testing::TestMediaDir() + "/odml";
    Media made;
    testing::H264ClipOptions options;
    options.nFps = kFps;
    options.nWidth = kWidth;
    options.nHeight = kHeight;
    made.m_Clip = testing::MakeH264Clip(dir, kClipSeconds, options);
    // The reference hashes come from the raw H.264 stream and not from an AVI file, so a fault of
    // the writer cannot slip into both sides of a comparison.
    made.m_Hashes = FrameHashes({"-f", "h264", "-i", made.m_Clip.m_szPath});
    // One second more than the clip, so that the last sub-frame, cut at k * kSamplesPerPacket,
    // still lies inside the PCM and the A-law data.
    const std::vector<std::int16_t> pcm = testing::MakeSinePcm(kClipSeconds + 1);
    const Bytes alaw = testing::EncodeG711(pcm, testing::kAudioTypeAlaw, dir);
    std::vector<Bytes> alawFrames;
    std::vector<Bytes> voiceFrames;
    // One encoder state runs through all the sub-frames. ADPCM codes each sample against those
    // before it, so the frames must be encoded, and later put, in this order.
    std::array<std::uint8_t, standin::kStateBytes> state{};
    standin::EncReset(state.data(), standin::kModeAdpcm);
    const int samples = static_cast<int>(kSamplesPerPacket);
    const auto voiceBytes =
        static_cast<std::size_t>(standin::SubFrameBytes(standin::kModeAdpcm, samples));
    for (std::size_t k = 0; k < made.m_Clip.m_Units.size(); ++k) {
      alawFrames.push_back(
          testing::MakeSubFrame(alaw.data() + k * kSamplesPerPacket, kSamplesPerPacket));
      Bytes voice(voiceBytes);
      standin::EncodeFrame(state.data(), pcm.data() + k * kSamplesPerPacket, voice.data(), samples);
      voiceFrames.push_back(std::move(voice));
    }
    made.m_VideoOnly = Packets(made.m_Clip, testing::kAudioTypeNone, {});
    made.m_Alaw = Packets(made.m_Clip, testing::kAudioTypeAlaw, alawFrames);
    made.m_Voice = Packets(made.m_Clip, testing::kAudioTypeVoice, voiceFrames);
    return made;
  }();
  return media;
}

const std::vector<Bytes> &PacketsOf(Audio audio) {
  const Media &media = SharedMedia();
  switch (audio) {
  case Audio::kNone:
    return media.m_VideoOnly;
  case Audio::kPcm:
    return media.m_Voice;
  // Both take the same A-law packets. The mode of the Recorder decides whether the audio is kept
  // or encoded to AAC.
  case Audio::kAlaw:
  case Audio::kAac:
    break;
  }
  return media.m_Alaw;
}

// The creator's audio stages, and a writer of OpenDML files.
class Recorder {
public:
  Recorder(Audio audio, std::int64_t segmentBytes, std::unique_ptr<ByteSink> sink)
      : m_nMode(audio == Audio::kAac ? RZ_AUDIO_MODE_AAC : RZ_AUDIO_MODE_KEEP) {
    LoadVoiceCodec();
    ResetVoiceDecoder(m_Voice, 1);
    if (m_nMode == RZ_AUDIO_MODE_AAC)
      m_Aac.AacOpen();
    m_Writer.SetSegmentBytes(segmentBytes);
    const AviStreamInfo info{kFps, kWidth, kHeight, m_nMode == RZ_AUDIO_MODE_AAC, {}};
    // A live file: the head goes out with the first packet and once a second.
    m_Writer.Open(std::move(sink), info, kFps);
  }
  ~Recorder() { m_Aac.AacClose(); }
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  std::int32_t Put(const Bytes &packet) {
    return PutFrame(m_Writer, AudioStages{m_nMode, m_Voice, m_Aac, m_Staging}, packet.data(),
                    PacketFlush::kEachPacket);
  }
  AviWriter::Finished Stop() {
    // The encoder may still hold samples when the last packet is in. They have to reach the writer
    // before Finish, which completes the file; with nothing laid out yet there is no stream to
    // drain into.
    if (m_nMode == RZ_AUDIO_MODE_AAC && m_Writer.State().bLaidOut) {
      EXPECT_TRUE(DrainAac(m_Writer, AudioStages{m_nMode, m_Voice, m_Aac, m_Staging}));
    }
    return m_Writer.Finish();
  }
  AviWriter &Writer() { return m_Writer; }

private:
  std::int32_t m_nMode;
  VoiceDecoder m_Voice;
  AacEncoder m_Aac;
  AacStaging m_Staging;
  AviWriter m_Writer;
};

std::unique_ptr<ByteSink> FileOutput(const std::string &path) {
  platform::File file = platform::OpenOutputFile(path.c_str());
  // EXPECT and not ASSERT, since an ASSERT can only return from a void function. A failed open is
  // reported here and the sink is still made.
  EXPECT_TRUE(file.IsOpen()) << path;
  return MakeOutputSink(std::move(file), kLiveSinkBuffer);
}

// The packet that opens the second segment, for segments of this size.
std::size_t FirstOfSecondSegment(const std::vector<Bytes> &packets, std::int64_t segmentBytes) {
  // Replays the recording in memory. It uses A-law whatever the caller tests, so the sizes found
  // through it hold for A-law recordings only, which is why both boundary cases use that audio.
  Recorder recorder(Audio::kAlaw, segmentBytes, std::make_unique<MemorySink>());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(recorder.Put(packets[i]), RZ_OK);
    // The count of closed segments leaves zero while the packet that opens the second one is put,
    // so i is that packet and i - 1 is the last of the first segment.
    if (recorder.Writer().Segments().nClosed > 0)
      return i;
  }
  // All packets fitted into one segment. The size is greater than any packet index, so the search
  // below takes this segment size as large enough.
  return packets.size();
}

// The smallest segment size that keeps packet k in the first segment.
std::int64_t SizeEndingFirstSegmentAfter(const std::vector<Bytes> &packets, std::size_t k) {
  // Bisection over 1 byte to 16 MiB, which takes 24 replays; the first tries 8388608. It relies on
  // a larger segment never ending earlier, and on 16 MiB being enough, since that upper end is
  // returned without being tried.
  std::int64_t lo = 1, hi = std::int64_t{1} << 24;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    // A result above k means that packet k still went into the first segment. Such a size stays a
    // candidate as hi, while one that is too small is dropped by mid + 1, so the loop ends on the
    // smallest that fits.
    if (FirstOfSecondSegment(packets, mid) > k)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

std::int64_t TotalBytes(const std::vector<Bytes> &packets) {
  std::int64_t total = 0;
  for (const Bytes &packet : packets)
    total += static_cast<std::int64_t>(packet.size());
  return total;
}

std::string ToolOutput(const std::vector<std::string> &argv) {
  const testing::ToolResult run = testing::RunTool(argv);
  EXPECT_TRUE(run.Ok()) << testing::DescribeRun(argv, run);
  std::string out = run.m_szStdout;
  // The tools end their output with a line break, which would spoil a comparison with a plain
  // string.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

std::int64_t FileLength(const std::string &path) {
  return static_cast<std::int64_t>(testing::ReadFileBytes(path).size());
}

// Audio samples that every client must play: all of those pushed, or each
// AAC frame of the file whole.
std::int64_t ExpectedSamples(Audio audio, const testing::OdmlFile &file) {
  // A file that should have audio but lacks the second stream also gives 0, which the caller's
  // check for a positive count turns into a failure.
  if (audio == Audio::kNone || file.m_Streams.size() < 2)
    return 0;
  // The encoder works in whole frames, so its output rarely matches the number of samples pushed.
  // The count follows the chunks in the file: 60 chunks make 61440 samples.
  if (audio == Audio::kAac)
    return static_cast<std::int64_t>(file.m_Streams[1].nChunks) * kAacFrameSamples;
  return static_cast<std::int64_t>(SharedMedia().m_Clip.m_Units.size() * kSamplesPerPacket);
}

class OdmlFiles : public ::testing::TestWithParam<OdmlCase> {
protected:
  void SetUp() override {
    if (!testing::ToolOnPath("ffmpeg") || !testing::ToolOnPath("ffprobe"))
      GTEST_SKIP() << "ffmpeg is not installed (Debian: ffmpeg)";
  }
};

TEST_P(OdmlFiles, EveryClientPlaysAndSeeks) {
  const OdmlCase &c = GetParam();
  LoadVoiceCodec();
  if (c.audio == Audio::kPcm && VoiceCodec().pDecodeFrame == nullptr)
    GTEST_SKIP() << "the stand-in voice codec is not beside the test";
  const Media &media = SharedMedia();
  const std::vector<Bytes> &packets = PacketsOf(c.audio);
  const std::size_t n = packets.size();
  const std::size_t k = n / 2;

  std::int64_t segmentBytes = kOdmlSegmentBytes;
  // Room for one packet besides: the size guard counts an AAC packet with
  // the stop's frames, each at the stage's limit of kAacOutputRoom.
  if (c.segments == Segments::kSeveral)
    segmentBytes =
        TotalBytes(packets) / 10 + (std::int64_t{c.audio == Audio::kAac ? 24 : 12} << 10);
  else if (c.segments != Segments::kOne)
    segmentBytes =
        SizeEndingFirstSegmentAfter(packets, k) - (c.segments == Segments::kBoundaryBefore ? 1 : 0);

  const std::string dir = testing::MakeScratchDir(std::string("odml/") + c.szName);
  const std::string avi = dir + "/odml.avi";
  {
    Recorder recorder(c.audio, segmentBytes, FileOutput(avi));
    for (const Bytes &packet : packets)
      ASSERT_EQ(recorder.Put(packet), RZ_OK);
    ASSERT_EQ(recorder.Stop(), AviWriter::Finished::kComplete);
  }

  // Structure: every index entry names its chunk; the key frames are the IDRs.
  const testing::OdmlFile file =
      testing::ReadOdmlFile(avi, static_cast<std::uint64_t>(segmentBytes));
  ASSERT_TRUE(file.m_Problems.empty()) << Joined(file.m_Problems);
  EXPECT_EQ(file.m_VideoKeys, media.m_Clip.m_IdrFlags);
  EXPECT_EQ(file.m_Streams.size(), c.audio == Audio::kNone ? 1u : 2u);
  EXPECT_EQ(file.dwDmlhTotalFrames, n);
  switch (c.segments) {
  case Segments::kOne:
    EXPECT_EQ(file.m_Segments.size(), 1u);
    break;
  case Segments::kSeveral:
    EXPECT_GE(file.m_Segments.size(), 3u);
    break;
  case Segments::kBoundaryAfter:
  case Segments::kBoundaryBefore:
    ASSERT_GE(file.m_Segments.size(), 2u);
    EXPECT_EQ(file.m_Segments[0].nVideoChunks, c.segments == Segments::kBoundaryAfter ? k + 1 : k);
    break;
  }
  const std::int64_t samples = ExpectedSamples(c.audio, file);
  if (c.audio != Audio::kNone) {
    EXPECT_GT(samples, 0);
  }

  // ffmpeg: every picture and sample, no warning.
  const testing::DecodeCount frames = testing::DecodedVideoFrames(avi);
  ASSERT_TRUE(frames.m_bOk) << frames.m_szStderr;
  EXPECT_EQ(frames.m_nCount, static_cast<std::int64_t>(n));
  if (c.audio != Audio::kNone) {
    const testing::DecodeCount decoded = testing::DecodedAudioSamples(avi);
    ASSERT_TRUE(decoded.m_bOk) << decoded.m_szStderr;
    EXPECT_EQ(decoded.m_nCount, samples);
  }
  const std::vector<std::string> warnings = testing::FfmpegDecodeWarnings(avi);
  EXPECT_TRUE(warnings.empty()) << Joined(warnings);

  // The middle of the last segment, as a picture number and a time.
  const std::size_t lastVideo = static_cast<std::size_t>(file.m_Segments.back().nVideoChunks);
  const std::size_t middle = n - lastVideo + lastVideo / 2;
  const std::string seconds = std::to_string(static_cast<double>(middle) / kFps);
  const std::vector<std::string> shown = FrameHashes({"-ss", seconds, "-i", avi, "-frames:v", "1"});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], media.m_Hashes[middle]) << "ffmpeg seek to " << seconds << " s";

  if (testing::ToolOnPath("mediainfo")) {
    // mediainfo names the profile once it meets an AVIX segment.
    if (file.m_Segments.size() > 1) {
      EXPECT_EQ(ToolOutput({"mediainfo", "--Inform=General;%Format_Profile%", avi}), "OpenDML");
    }
    EXPECT_EQ(ToolOutput({"mediainfo", "--Inform=Video;%FrameCount%", avi}), std::to_string(n));
  }

  if (testing::ToolOnPath("gst-launch-1.0")) {
    const testing::DecodeCount pictures =
        testing::GStreamerVideoBytes(avi, dir + "/gst.yuv", c.audio != Audio::kNone);
    EXPECT_TRUE(pictures.m_bOk) << pictures.m_szStderr;
    EXPECT_EQ(pictures.m_nCount, static_cast<std::int64_t>(n) * kWidth * kHeight * 3 / 2)
        << "GStreamer decodes every picture";
    if (c.audio != Audio::kNone) {
      const std::string pcm = dir + "/gst.s16";
      ToolOutput({"gst-launch-1.0",
                  "-q",
                  "filesrc",
                  "location=" + avi,
                  "!",
                  "avidemux",
                  "name=d",
                  "d.audio_0",
                  "!",
                  "queue",
                  "!",
                  "decodebin",
                  "!",
                  "audioconvert",
                  "!",
                  "audio/x-raw,format=S16LE,channels=1,rate=8000",
                  "!",
                  "filesink",
                  "location=" + pcm,
                  "d.video_0",
                  "!",
                  "queue",
                  "!",
                  "fakesink"});
      EXPECT_EQ(FileLength(pcm), samples * 2) << "GStreamer decodes every sample";
    }
  }

  if (testing::ToolOnPath("mpv")) {
    const std::string all = dir + "/mpv.nut";
    ToolOutput({"mpv", "--no-config", "--really-quiet", "--o=" + all, "--ovc=rawvideo",
                "--oac=pcm_s16le", avi});
    EXPECT_EQ(testing::DecodedVideoFrames(all).m_nCount, static_cast<std::int64_t>(n))
        << "mpv plays every picture";
    if (c.audio != Audio::kNone) {
      // mpv's encoder fills its last block up with silence: it plays as
      // many samples as from the same streams in Matroska.
      const std::string mkv = dir + "/remux.mkv";
      const std::string fromMkv = dir + "/mpv-mkv.nut";
      ToolOutput({"ffmpeg", "-nostdin", "-v", "error", "-i", avi, "-c", "copy", mkv});
      ToolOutput({"mpv", "--no-config", "--really-quiet", "--o=" + fromMkv, "--no-video",
                  "--oac=pcm_s16le", mkv});
      const std::int64_t played = testing::DecodedAudioSamples(all).m_nCount;
      EXPECT_EQ(played, testing::DecodedAudioSamples(fromMkv).m_nCount) << "mpv plays every sample";
      EXPECT_GE(played, samples);
    }
    const std::string shot = dir + "/mpv-seek.nut";
    ToolOutput({"mpv", "--no-config", "--really-quiet", "--no-audio", "--start=" + seconds,
                "--frames=1", "--o=" + shot, "--ovc=rawvideo", avi});
    const std::vector<std::string> seen = FrameHashes({"-i", shot});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], media.m_Hashes[middle]) << "mpv seek to " << seconds << " s";
  }
}

// A live OpenDML file cut short (no stop) holds the head of its last update:
// its super indexes list the closed segments, and the open one's lists reach
// the chunks of that update. ffmpeg decodes at least every picture of the
// closed segments, in order.
TEST(OdmlLiveFile, CutShortItPlaysUpToItsLastHead) {
  if (!testing::ToolOnPath("ffprobe"))
    GTEST_SKIP() << "ffmpeg is not installed (Debian: ffmpeg)";
  const std::vector<Bytes> &packets = PacketsOf(Audio::kAlaw);
  const std::int64_t segmentBytes = TotalBytes(packets) / 10 + (std::int64_t{12} << 10);
  const std::string dir = testing::MakeScratchDir("odml/cut short");
  const std::string avi = dir + "/cut.avi";
  std::uint32_t closed = 0;
  {
    Recorder recorder(Audio::kAlaw, segmentBytes, FileOutput(avi));
    // Three quarters of the packets, 150 of 200, so the recording breaks off with a segment still
    // open.
    for (std::size_t i = 0; i < packets.size() * 3 / 4; ++i)
      ASSERT_EQ(recorder.Put(packets[i]), RZ_OK);
    // Read while the recorder still lives; the variable is declared outside the block because the
    // checks need it after the recorder is gone.
    closed = recorder.Writer().Segments().nClosed;
  } // closed without the stop, as a crash leaves it
  ASSERT_GE(closed, 2u);
  const testing::OdmlFile file =
      testing::ReadOdmlFile(avi, static_cast<std::uint64_t>(segmentBytes));
  // The closed segments and the one that was open when the recording broke off.
  ASSERT_EQ(file.m_Segments.size(), closed + 1);
  std::uint64_t indexed = 0;
  for (std::uint32_t s = 0; s < closed; ++s)
    indexed += file.m_Segments[s].nVideoChunks;
  EXPECT_EQ(file.m_VideoKeys.size(), indexed) << "the closed segments are indexed";
  const testing::DecodeCount frames = testing::DecodedVideoFrames(avi);
  ASSERT_TRUE(frames.m_bOk) << frames.m_szStderr;
  // Not an equality, since a player may also find pictures of the open segment, which the sum
  // leaves out.
  EXPECT_GE(frames.m_nCount, static_cast<std::int64_t>(indexed));
  const std::vector<std::string> hashes = FrameHashes({"-i", avi});
  // Stops the test here if hashes are missing, because the loop below reads the first indexed
  // entries.
  ASSERT_GE(hashes.size(), indexed);
  for (std::size_t i = 0; i < indexed; ++i)
    ASSERT_EQ(hashes[i], SharedMedia().m_Hashes[i]) << "picture " << i;
}

// The generator at the end turns szName into the instance name, so a failure shows its case by
// name instead of by number.
INSTANTIATE_TEST_SUITE_P(
    Core, OdmlFiles,
    ::testing::Values(OdmlCase{"VideoOnlyOneSegment", Audio::kNone, Segments::kOne},
                      OdmlCase{"VideoOnlySegments", Audio::kNone, Segments::kSeveral},
                      OdmlCase{"AlawOneSegment", Audio::kAlaw, Segments::kOne},
                      OdmlCase{"AlawSegments", Audio::kAlaw, Segments::kSeveral},
                      OdmlCase{"PcmSegments", Audio::kPcm, Segments::kSeveral},
                      OdmlCase{"AacSegments", Audio::kAac, Segments::kSeveral},
                      OdmlCase{"AlawBoundaryAfterPacket", Audio::kAlaw, Segments::kBoundaryAfter},
                      OdmlCase{"AlawBoundaryBeforePacket", Audio::kAlaw,
                               Segments::kBoundaryBefore}),
    [](const ::testing::TestParamInfo<OdmlCase> &test) { return std::string(test.param.szName); });

} // namespace
} // namespace velmora
