// Streams as cameras make them, recorded live through the exports and
// converted from recording files whose header gives no frame rate nor size:
// libx264 with an SEI in front of every picture (nal-hrd), with access unit
// delimiters at 12, 15 and 30 fps (also under a header that claims 25), with
// intra refresh (recovery points, no IDR after the first), and libx265 with
// and without delimiters. The index
// must flag the pictures that FFmpeg's own parser takes for key frames, the
// head must state the camera's rate, ffmpeg must show the picture asked for
// after a seek, and the audio must last as long as the video and keep its
// beeps on the seconds, also when it starts late or pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "avi/bytestream.h"
#include "support/av_sync.h"
#include "support/avi_reader.h"
#include "support/conversion_control.h"
#include "support/frame_hashes.h"
#include "support/media_fixture.h"
#include "support/scoped_creator.h"
#include "support/tool_run.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::Bytes;

constexpr int kSeconds = 6;
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr std::size_t kSubFrameBytes = 160; // 20 ms of G.711
constexpr int kSubFramesPerSecond = testing::kBeepRate / static_cast<int>(kSubFrameBytes);
constexpr double kMaxBeepOffset = 0.020;  // seconds
constexpr double kMaxDurationGap = 0.040; // seconds, audio against video
constexpr std::uint32_t kVideoChunkId = FourCC("00dc");
// A camera's user data in front of every picture, longer than the head of
// each video that the range scan reads first.
constexpr std::size_t kLargeUserDataBytes = 5000;

enum class Kind {
  kSeiEveryFrame,
  kAud,
  kIntraRefresh,
  kHevcAud,
  kHevc,
  kLargeUserData,
  kOpenGop,
  kAllIntra
};
enum class Route { kLive, kConverted };
// Which audio the camera sends: all of it, none for the first 2 s, or none
// from 2 s to 4 s.
enum class Audio { kWhole, kLateStart, kPause };

struct StreamCase {
  Kind kind;
  int nFps;
  Route route;
  Audio audio = Audio::kWhole;
  // The rate that the recording's header claims (0: none); a live recording
  // gets it from a conversion of such a recording on the same creator.
  std::uint16_t wHeaderRate = 0;
};

std::string CaseName(const StreamCase &c) {
  static const char *const kKinds[] = {"SeiEveryFrame", "Aud",     "IntraRefresh",
                                       "HevcAud",       "Hevc",    "LargeUserData",
                                       "OpenGop",       "AllIntra"};
  static const char *const kAudio[] = {"", "_LateAudio", "_PausedAudio"};
  return std::string(kKinds[static_cast<int>(c.kind)]) + std::to_string(c.nFps) + "_" +
         (c.route == Route::kLive ? "Live" : "Converted") + kAudio[static_cast<int>(c.audio)] +
         (c.wHeaderRate != 0 ? "_UnderHeader" + std::to_string(c.wHeaderRate) : "");
}

void PrintTo(const StreamCase &c, std::ostream *os) { *os << CaseName(c); }

struct Media {
  testing::H264Clip m_Clip;
  // As FFmpeg's parser marks the pictures, and in H.264 the I pictures that
  // its decoder reports as well.
  std::vector<bool> m_KeyFlags;
  std::vector<std::string> m_Hashes; // of the pictures, decoded from the raw stream
  int nReorderDelay = 0;             // pictures that the decoder holds back (B-frames)
  Bytes m_Alaw;                      // the beep
};

const Media &MediaOf(Kind kind, int fps) {
  static std::map<std::pair<int, int>, Media> s_Made;
  const auto key = std::make_pair(static_cast<int>(kind), fps);
  const auto found = s_Made.find(key);
  if (found != s_Made.end())
    return found->second;
  const std::string dir = testing::TestMediaDir() + "/streams";
  testing::H264ClipOptions options;
  options.nFps = fps;
  options.nWidth = kWidth;
  options.nHeight = kHeight;
  options.bAud = kind == Kind::kAud || kind == Kind::kHevcAud;
  options.bNalHrd = kind == Kind::kSeiEveryFrame;
  options.bIntraRefresh = kind == Kind::kIntraRefresh;
  options.bHevc = kind == Kind::kHevcAud || kind == Kind::kHevc;
  options.nUserDataBytes = kind == Kind::kLargeUserData ? kLargeUserDataBytes : 0;
  options.bOpenGop = kind == Kind::kOpenGop;
  options.bAllIntra = kind == Kind::kAllIntra;
  Media media;
  media.m_Clip = testing::MakeH264Clip(dir, kSeconds, options);
  media.m_KeyFlags = testing::ProbeKeyFlags(media.m_Clip);
  if (!options.bHevc) {
    const std::vector<bool> intra = testing::ProbeIntraFlags(media.m_Clip);
    for (std::size_t i = 0; i < media.m_KeyFlags.size() && i < intra.size(); ++i)
      media.m_KeyFlags[i] = media.m_KeyFlags[i] || intra[i];
  }
  media.m_Hashes =
      testing::FrameHashes({"-f", options.bHevc ? "hevc" : "h264", "-i", media.m_Clip.m_szPath});
  media.nReorderDelay = testing::ProbeReorderDelay(media.m_Clip);
  media.m_Alaw =
      testing::EncodeG711(testing::MakeBeepPcm(dir, kSeconds), testing::kAudioTypeAlaw, dir);
  return s_Made.emplace(key, std::move(media)).first->second;
}

// One packet per picture with the 20 ms sub-frames that fall into its time
// (4 or 5 at 12 fps, 1 or 2 at 30 fps), ahead of the video; the camera's
// gaps drop theirs.
std::vector<Bytes> BuildPackets(const StreamCase &c, const Media &media) {
  std::vector<Bytes> packets;
  const std::size_t frames = media.m_Clip.m_Units.size();
  for (std::size_t i = 0; i < frames; ++i) {
    testing::PacketSpec fields;
    fields.m_Video = media.m_Clip.m_Units[i];
    fields.byEntryFlag = media.m_KeyFlags[i] ? 0 : 1;
    const std::size_t first = i * kSubFramesPerSecond / static_cast<std::size_t>(c.nFps);
    const std::size_t last = (i + 1) * kSubFramesPerSecond / static_cast<std::size_t>(c.nFps);
    for (std::size_t k = first; k < last; ++k) {
      const double at = static_cast<double>(k) / kSubFramesPerSecond;
      const bool bGap = (c.audio == Audio::kLateStart && at < 2.0) ||
                        (c.audio == Audio::kPause && at >= 2.0 && at < 4.0);
      if (bGap || (k + 1) * kSubFrameBytes > media.m_Alaw.size())
        continue;
      fields.m_Before.push_back(
          testing::MakeSubFrame(media.m_Alaw.data() + k * kSubFrameBytes, kSubFrameBytes));
    }
    if (!fields.m_Before.empty()) {
      fields.byAudioType = testing::kAudioTypeAlaw;
      fields.wSubFrameLen = static_cast<std::uint16_t>(fields.m_Before[0].size());
    }
    packets.push_back(testing::BuildFramePacket(fields));
  }
  return packets;
}

// Converts a recording of the packets whose header gives wHeaderRate and no
// picture size.
void Convert(int handle, const std::vector<Bytes> &packets, std::uint16_t wHeaderRate,
             const std::string &kvf, const std::string &avi) {
  testing::KvfSpec layout;
  layout.wFrameRate = wHeaderRate;
  layout.wWidth = 0;
  layout.wHeight = 0;
  for (const Bytes &packet : packets)
    layout.m_Items.push_back(testing::KvfItem::Packet(packet));
  ASSERT_TRUE(testing::WriteFileBytes(kvf, testing::BuildKvfFile(layout)));
  ASSERT_EQ(RZ_KVFtoAVI(handle, kvf.c_str(), avi.c_str()), RZ_OK);
  ASSERT_EQ(testing::WaitForRun(handle), RZ_STATUS_DONE);
}

// Live on a fresh creator (or one whose conversion left it the header rate
// of the case), or converted from a recording whose header says 0 for the
// picture size and the case's rate: the stream gives the picture size, and
// the rate where the header gives none or the audio clock says so.
void WriteAvi(const StreamCase &c, const std::vector<Bytes> &packets, const std::string &dir,
              const std::string &avi) {
  testing::ScopedCreator creator(RZ_AUDIO_MODE_KEEP);
  ASSERT_GE(creator.Handle(), 0);
  if (c.route == Route::kLive) {
    if (c.wHeaderRate != 0) {
      ASSERT_NO_FATAL_FAILURE(Convert(creator.Handle(), packets, c.wHeaderRate, dir + "/header.kvf",
                                      dir + "/header.avi"));
    }
    ASSERT_EQ(RZ_AVIStartRecord(creator.Handle(), avi.c_str()), RZ_OK);
    for (const Bytes &packet : packets)
      ASSERT_EQ(RZ_AVIPutData(creator.Handle(), packet.data(), static_cast<int>(packet.size())),
                RZ_OK);
    ASSERT_EQ(RZ_AVIStopRecord(creator.Handle()), RZ_OK);
    return;
  }
  Convert(creator.Handle(), packets, c.wHeaderRate, dir + "/recording.kvf", avi);
}

// The tone onsets that the decoded audio must have: one on each second
// whose start the camera sent, the first second's left out.
std::vector<double> ExpectedOnsets(Audio audio) {
  std::vector<double> onsets;
  for (int k = 1; k < kSeconds; ++k)
    if (!(audio == Audio::kLateStart && k < 2) && !(audio == Audio::kPause && k >= 2 && k < 4))
      onsets.push_back(k);
  return onsets;
}

void ExpectBeeps(const testing::DecodedAudio &decoded, Audio audio, double videoSeconds) {
  ASSERT_TRUE(decoded.m_bOk) << decoded.m_szError;
  const double seconds = static_cast<double>(decoded.m_Pcm.size()) / testing::kBeepRate;
  EXPECT_NEAR(seconds, videoSeconds, kMaxDurationGap) << "audio decoded against the video";
  std::vector<double> onsets = testing::FindToneOnsets(decoded.m_Pcm, testing::kBeepRate);
  onsets.erase(std::remove_if(onsets.begin(), onsets.end(), [](double t) { return t < 0.5; }),
               onsets.end());
  const std::vector<double> expected = ExpectedOnsets(audio);
  std::ostringstream list;
  for (const double t : onsets)
    list << " " << t;
  ASSERT_EQ(onsets.size(), expected.size()) << "onsets (s):" << list.str();
  for (std::size_t k = 0; k < onsets.size(); ++k)
    EXPECT_NEAR(onsets[k], expected[k], kMaxBeepOffset) << "the beep of second " << expected[k];
}

// recovery_frame_cnt of the stream's first recovery point SEI (an SEI unit
// that opens with payload type 6, as x264 writes it), 0 without one.
int RecoveryFrameCount(const Bytes &stream) {
  for (std::size_t i = 0; i + 6 < stream.size(); ++i) {
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1 ||
        (stream[i + 3] & 0x1F) != testing::kNalTypeSei || stream[i + 4] != 6)
      continue;
    // ue(v) from the payload's first bit on.
    std::size_t bit = (i + 6) * 8;
    const auto next = [&] { return (stream[bit / 8] >> (7 - bit % 8)) & 1; };
    int zeros = 0;
    while (next() == 0 && zeros < 16) {
      ++zeros;
      ++bit;
    }
    ++bit;
    int value = 0;
    for (int k = 0; k < zeros; ++k, ++bit)
      value = value << 1 | next();
    return (1 << zeros) - 1 + value;
  }
  return 0;
}

// The picture that ffmpeg shows for a seek to wanted: that one, unless it
// lies within the refresh after a recovery point (not an IDR), which ffmpeg's
// decoder does not show; then the first after the refresh. An AVI file gives
// its pictures no presentation times: ffmpeg takes them from the decode
// order, so in a stream with B-frames it shows the picture as many before as
// its decoder holds back (as in an AVI file that ffmpeg itself writes).
std::ptrdiff_t ShownForSeek(const Media &media, std::ptrdiff_t wanted) {
  const int refresh = RecoveryFrameCount(media.m_Clip.m_Stream);
  std::ptrdiff_t point = wanted;
  while (point > 0 && !media.m_KeyFlags[static_cast<std::size_t>(point)])
    --point;
  if (media.m_Clip.m_IdrFlags[static_cast<std::size_t>(point)] || wanted >= point + refresh)
    return wanted - media.nReorderDelay;
  return point + refresh - media.nReorderDelay;
}

// ffmpeg's decoder shows nothing after a seek to a non-IDR I picture of a
// stream with B-frames that marks no recovery point (open GOP): it waits for
// an IDR or a recovery point, which such a stream never sends again. Told to
// show all pictures it decodes them from the I picture on, as they are.
std::vector<std::string> SeekArguments(Kind kind) {
  if (kind == Kind::kOpenGop)
    return {"-flags2", "showall"};
  return {};
}

class CameraStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CameraStream, KeyFramesRateSeeksAndAudio) {
  const StreamCase &c = GetParam();
  if (!testing::ToolOnPath("ffmpeg") || !testing::ToolOnPath("ffprobe"))
    GTEST_SKIP() << "ffmpeg is not installed (Debian: ffmpeg)";
  const Media &media = MediaOf(c.kind, c.nFps);
  const std::size_t frames = media.m_Clip.m_Units.size();
  ASSERT_EQ(media.m_KeyFlags.size(), frames);
  ASSERT_EQ(media.m_Hashes.size(), frames);
  const std::string dir = testing::MakeScratchDir("streams/" + CaseName(c));
  const std::string avi = dir + "/out.avi";
  const std::vector<Bytes> packets = BuildPackets(c, media);
  ASSERT_NO_FATAL_FAILURE(WriteAvi(c, packets, dir, avi));
  EXPECT_EQ(testing::CheckAviStructure(avi), std::vector<std::string>{});

  // The key frames are those of FFmpeg's parser (IDR, recovery point, IRAP)
  // and the H.264 I pictures.
  const testing::AviFile file = testing::ReadAviFile(avi);
  std::vector<bool> keys;
  for (const testing::AviIndexEntry &entry : file.m_Index)
    if (entry.dwCkid == kVideoChunkId)
      keys.push_back((entry.dwFlags & testing::kAviIndexKeyFrame) != 0);
  EXPECT_EQ(keys, media.m_KeyFlags);

  // The camera's rate, its codec and its picture size, from the SPS.
  ASSERT_EQ(file.m_Streams.size(), 2u);
  const testing::AviStream &video = file.m_Streams[0];
  EXPECT_EQ(video.dwRate, static_cast<std::uint32_t>(c.nFps));
  EXPECT_EQ(video.dwScale, 1u);
  EXPECT_EQ(file.m_MainHeader.dwMicroSecPerFrame,
            static_cast<std::uint32_t>(std::lround(1e6 / c.nFps)));
  EXPECT_EQ(video.fccHandler, FourCC(media.m_Clip.m_bHevc ? "H265" : "H264"));
  EXPECT_EQ(file.m_MainHeader.dwWidth, static_cast<std::uint32_t>(kWidth));
  EXPECT_EQ(file.m_MainHeader.dwHeight, static_cast<std::uint32_t>(kHeight));
  // The audio in samples of one byte.
  EXPECT_EQ(file.m_Streams[1].dwSampleSize, 1u);
  // One chunk per sub-frame: silence only where the camera's audio is
  // missing, once at its late start or behind its pause.
  std::size_t subFrames = 0;
  for (const Bytes &packet : packets)
    subFrames += packet[testing::kOffAudioBefore];
  std::size_t audioChunks = 0;
  for (const testing::AviIndexEntry &entry : file.m_Index)
    audioChunks += entry.dwCkid != kVideoChunkId ? 1 : 0;
  EXPECT_EQ(audioChunks, subFrames + (c.audio == Audio::kWhole ? 0 : 1));

  const std::vector<std::string> warnings = testing::FfmpegDecodeWarnings(avi);
  EXPECT_TRUE(warnings.empty()) << warnings.size() << " warnings, the first: "
                                << (warnings.empty() ? "" : warnings[0]);

  // ffmpeg shows the picture asked for (with intra refresh, the first clean
  // one: the frames of a refresh that a seek lands in are not shown).
  const double videoSeconds = static_cast<double>(frames) / c.nFps;
  for (const int percent : {25, 50, 90}) {
    const auto wanted = static_cast<std::ptrdiff_t>(frames) * percent / 100;
    const double seconds = static_cast<double>(wanted) / c.nFps;
    std::vector<std::string> input = SeekArguments(c.kind);
    for (const std::string &arg : {std::string("-ss"), std::to_string(seconds), std::string("-i"),
                                   avi, std::string("-frames:v"), std::string("1")})
      input.push_back(arg);
    const std::vector<std::string> shown = testing::FrameHashes(input);
    ASSERT_EQ(shown.size(), 1u);
    const auto at = std::find(media.m_Hashes.begin(), media.m_Hashes.end(), shown[0]);
    ASSERT_NE(at, media.m_Hashes.end()) << "seek to " << percent << " %: a picture of no decode";
    EXPECT_EQ(at - media.m_Hashes.begin(), ShownForSeek(media, wanted))
        << "seek to " << percent << " %, picture " << wanted;
  }

  // The audio as ffmpeg and GStreamer place it: as long as the video, the
  // beeps on the seconds.
  {
    SCOPED_TRACE("ffmpeg");
    ExpectBeeps(testing::DecodeAudioWithFfmpeg(avi), c.audio, videoSeconds);
  }
  if (testing::ToolOnPath("gst-launch-1.0")) {
    SCOPED_TRACE("GStreamer");
    ExpectBeeps(testing::DecodeAudioWithGStreamer(avi), c.audio, videoSeconds);
  }
}

std::vector<StreamCase> AllCases() {
  std::vector<StreamCase> cases;
  for (const Route route : {Route::kLive, Route::kConverted}) {
    cases.push_back({Kind::kSeiEveryFrame, 25, route});
    for (const int fps : {12, 15, 30})
      cases.push_back({Kind::kAud, fps, route});
    cases.push_back({Kind::kIntraRefresh, 25, route});
    cases.push_back({Kind::kHevcAud, 25, route});
    cases.push_back({Kind::kHevc, 30, route});
    for (const Kind kind : {Kind::kLargeUserData, Kind::kOpenGop, Kind::kAllIntra})
      cases.push_back({kind, 25, route});
    cases.push_back({Kind::kSeiEveryFrame, 25, route, Audio::kLateStart});
    cases.push_back({Kind::kAud, 15, route, Audio::kPause});
    // Cameras whose recordings claim 25 fps: the audio clock shows the truth.
    cases.push_back({Kind::kAud, 30, route, Audio::kWhole, 25});
    cases.push_back({Kind::kAud, 12, route, Audio::kWhole, 25});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cameras, CameraStream, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<StreamCase> &test) {
                           return CaseName(test.param);
                         });

} // namespace
} // namespace velmora
