// A/V sync as players see it: a minute of 25 fps video with a 100 ms tone at
// the start of every second, recorded live through the exports and converted
// from a recording file, with G.711, voice-codec PCM and AAC audio. ffmpeg
// and GStreamer decode the audio on its timestamps; every tone from the
// second on must start within 20 ms of its second boundary of the video
// (frame 25 k at k s), in the file as written and in its "ffmpeg -c copy"
// remuxes. A live recording whose disk refused five packets on the way keeps
// each tone on the frame that came with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/standin/voice_standin.h"
#include "support/av_sync.h"
#include "support/conversion_control.h"
#include "support/media_fixture.h"
#include "support/output_faults.h"
#include "support/scoped_creator.h"
#include "support/tool_run.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::Bytes;

constexpr int kSeconds = 60;
constexpr int kFps = 25;
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr std::size_t kSamplesPerPacket = testing::kBeepRate / kFps; // 40 ms
constexpr double kMaxOffset = 0.020;                                 // seconds
constexpr double kFirstBeepEnd = 0.5;                                // the first beep is not judged

enum class Codec { kG711, kPcm, kAac };
// kLiveFailing: live, with five packets that the disk refuses and the
// recording goes on without.
enum class Route { kLive, kConverted, kLiveFailing };
enum class Client { kFfmpeg, kGStreamer };

struct SyncCase {
  Codec codec;
  Route route;
  Client client;
};

const char *Name(Codec c) {
  return c == Codec::kG711 ? "G711" : c == Codec::kPcm ? "VoicePcm" : "Aac";
}
const char *Name(Route r) {
  return r == Route::kLive ? "Live" : r == Route::kConverted ? "Converted" : "LiveFailing";
}

// The packets that fail in Route::kLiveFailing: each the last of a tone,
// whose audio differs from that of the silent packet after it.
constexpr std::size_t kFailingPackets[] = {102, 302, 502, 702, 902};

// Where the tone of second k lies once the failed packets are left out: on
// the frame of its packet, 40 ms earlier for each packet that failed before.
double ExpectedOnset(Route route, std::size_t k) {
  if (route != Route::kLiveFailing)
    return static_cast<double>(k);
  std::size_t before = 0;
  for (const std::size_t failing : kFailingPackets)
    before += failing < k * kFps ? 1 : 0;
  return static_cast<double>(k * kFps - before) / kFps;
}
const char *Name(Client c) { return c == Client::kFfmpeg ? "Ffmpeg" : "GStreamer"; }

std::string CaseName(const SyncCase &c) {
  return std::string(Name(c.codec)) + "_" + Name(c.route) + "_" + Name(c.client);
}

void PrintTo(const SyncCase &c, std::ostream *os) { *os << CaseName(c); }

// The clip, the beep and its A-law codes, made once per test program and
// kept on disk for the next.
using testing::BeepMedia;

const BeepMedia &Media() {
  static const BeepMedia media =
      testing::MakeBeepMedia(testing::TestMediaDir() + "/beep", kSeconds, kFps, kWidth, kHeight);
  return media;
}

// One packet per picture, each with the 40 ms of audio that play with it in
// one sub-frame ahead of the video: A-law (also for AAC, which the creator
// re-encodes), or the stand-in's ADPCM for the voice codec.
std::vector<Bytes> BuildPackets(Codec codec) {
  const BeepMedia &media = Media();
  std::array<std::uint8_t, standin::kStateBytes> state{};
  EXPECT_EQ(standin::EncReset(state.data(), standin::kModeAdpcm), standin::kOk);
  const int samples = static_cast<int>(kSamplesPerPacket);
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < media.m_Clip.m_Units.size(); ++i) {
    const std::size_t first = i * kSamplesPerPacket;
    Bytes subFrame;
    if (codec == Codec::kPcm) {
      if (first + kSamplesPerPacket <= media.m_Pcm.size()) {
        subFrame.resize(
            static_cast<std::size_t>(standin::SubFrameBytes(standin::kModeAdpcm, samples)));
        EXPECT_EQ(standin::EncodeFrame(state.data(), media.m_Pcm.data() + first, subFrame.data(),
                                       samples),
                  standin::kOk);
      }
    } else if (first + kSamplesPerPacket <= media.m_Alaw.size()) {
      subFrame = testing::MakeSubFrame(media.m_Alaw.data() + first, kSamplesPerPacket);
    }
    testing::PacketSpec fields;
    fields.m_Video = media.m_Clip.m_Units[i];
    fields.byEntryFlag = media.m_Clip.m_IdrFlags[i] ? 0 : 1;
    if (!subFrame.empty()) {
      fields.byAudioType =
          codec == Codec::kPcm ? testing::kAudioTypeVoice : testing::kAudioTypeAlaw;
      fields.wSubFrameLen = static_cast<std::uint16_t>(subFrame.size());
      fields.m_Before = {subFrame};
    }
    packets.push_back(testing::BuildFramePacket(fields));
  }
  return packets;
}

using Creator = testing::ScopedCreator;

void WriteAvi(const SyncCase &c, const std::string &dir, const std::string &avi) {
  const std::vector<Bytes> packets = BuildPackets(c.codec);
  Creator creator(c.codec == Codec::kAac ? RZ_AUDIO_MODE_AAC : RZ_AUDIO_MODE_KEEP);
  ASSERT_GE(creator.Handle(), 0);
  if (c.route != Route::kConverted) {
    ASSERT_EQ(RZ_AVIStartRecord(creator.Handle(), avi.c_str()), RZ_OK);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (c.route == Route::kLiveFailing &&
          std::find(std::begin(kFailingPackets), std::end(kFailingPackets), i) !=
              std::end(kFailingPackets)) {
        testing::FailOutput(platform::FileOp::kWrite, 1);
        EXPECT_EQ(
            RZ_AVIPutData(creator.Handle(), packets[i].data(), static_cast<int>(packets[i].size())),
            RZ_ERR_WRITE_FAILED);
        testing::ClearOutputFaults();
        continue;
      }
      ASSERT_EQ(
          RZ_AVIPutData(creator.Handle(), packets[i].data(), static_cast<int>(packets[i].size())),
          RZ_OK)
          << "packet " << i;
    }
    ASSERT_EQ(RZ_AVIStopRecord(creator.Handle()), RZ_OK);
    return;
  }
  testing::KvfSpec layout;
  layout.wFrameRate = kFps;
  layout.wWidth = kWidth;
  layout.wHeight = kHeight;
  for (const Bytes &packet : packets)
    layout.m_Items.push_back(testing::KvfItem::Packet(packet));
  const std::string kvf = dir + "/recording.kvf";
  ASSERT_TRUE(testing::WriteFileBytes(kvf, testing::BuildKvfFile(layout)));
  ASSERT_EQ(RZ_KVFtoAVI(creator.Handle(), kvf.c_str(), avi.c_str()), RZ_OK);
  ASSERT_EQ(testing::WaitForRun(creator.Handle()), RZ_STATUS_DONE);
}

// "ffmpeg -c copy" of the file into another container.
std::string Remux(const std::string &avi, const std::string &out) {
  const std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y",
                                         "-i",     avi,        "-c", "copy",  out};
  const testing::ToolResult run = testing::RunTool(argv);
  EXPECT_TRUE(run.Ok()) << testing::DescribeRun(argv, run);
  return out;
}

// The video's second boundaries: 25 frames a second from time 0.
void ExpectVideoFromZeroAt25Fps(const std::string &path) {
  const std::vector<std::string> argv = {"ffprobe",
                                         "-v",
                                         "error",
                                         "-select_streams",
                                         "v:0",
                                         "-show_entries",
                                         "stream=r_frame_rate,start_time",
                                         "-of",
                                         "csv=p=0",
                                         path};
  const testing::ToolResult run = testing::RunTool(argv);
  ASSERT_TRUE(run.Ok()) << testing::DescribeRun(argv, run);
  std::istringstream fields(run.m_szStdout);
  std::string rate, start;
  std::getline(fields, rate, ',');
  std::getline(fields, start);
  EXPECT_EQ(rate, "25/1") << run.m_szStdout;
  EXPECT_NEAR(std::atof(start.c_str()), 0.0, 0.001) << run.m_szStdout;
}

void ExpectBeepsOnTheSeconds(const testing::DecodedAudio &audio, Route route,
                             const std::string &what) {
  ASSERT_TRUE(audio.m_bOk) << audio.m_szError;
  std::vector<double> onsets = testing::FindToneOnsets(audio.m_Pcm, testing::kBeepRate);
  onsets.erase(
      std::remove_if(onsets.begin(), onsets.end(), [](double t) { return t < kFirstBeepEnd; }),
      onsets.end());
  std::ostringstream list;
  for (const double t : onsets)
    list << " " << t;
  ASSERT_EQ(onsets.size(), static_cast<std::size_t>(kSeconds - 1))
      << "onsets after the first beep (s):" << list.str() << "; decoded "
      << static_cast<double>(audio.m_Pcm.size()) / testing::kBeepRate << " s";
  for (std::size_t k = 1; k < static_cast<std::size_t>(kSeconds); ++k)
    EXPECT_NEAR(onsets[k - 1], ExpectedOnset(route, k), kMaxOffset) << "the beep of second " << k;
  // The offset at the start, in the middle and at the end, for the record.
  const auto ms = [&onsets, route](std::size_t k) {
    return std::to_string(std::lround((onsets[k - 1] - ExpectedOnset(route, k)) * 1000));
  };
  ::testing::Test::RecordProperty("offset_ms_" + what, ms(1) + "," + ms(30) + "," + ms(59));
}

class AvSync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(AvSync, BeepsStartOnTheSecondsOfTheVideo) {
  const SyncCase &c = GetParam();
  if (!testing::ToolOnPath("ffmpeg") || !testing::ToolOnPath("ffprobe"))
    GTEST_SKIP() << "ffmpeg is not installed (Debian: ffmpeg)";
  if (c.client == Client::kGStreamer && !testing::ToolOnPath("gst-launch-1.0"))
    GTEST_SKIP() << "gst-launch-1.0 is not installed (Debian: gstreamer1.0-tools)";

  const std::string dir = testing::MakeScratchDir("av sync/" + CaseName(c));
  const std::string avi = dir + "/beep.avi";
  ASSERT_NO_FATAL_FAILURE(WriteAvi(c, dir, avi));
  std::vector<std::string> files = {avi, Remux(avi, dir + "/remux.mkv")};
  // AAC in AVI is this library's own arrangement; ffmpeg remuxes the others.
  if (c.codec != Codec::kAac)
    files.push_back(Remux(avi, dir + "/remux.avi"));

  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    ExpectVideoFromZeroAt25Fps(file);
    ExpectBeepsOnTheSeconds(c.client == Client::kFfmpeg ? testing::DecodeAudioWithFfmpeg(file)
                                                        : testing::DecodeAudioWithGStreamer(file),
                            c.route, file.substr(dir.size() + 1));
  }
}

std::vector<SyncCase> AllCases() {
  std::vector<SyncCase> cases;
  for (const Codec codec : {Codec::kG711, Codec::kPcm, Codec::kAac})
    for (const Route route : {Route::kLive, Route::kConverted})
      for (const Client client : {Client::kFfmpeg, Client::kGStreamer})
        cases.push_back({codec, route, client});
  // The encoder is given only the audio of packets that are in the file.
  for (const Client client : {Client::kFfmpeg, Client::kGStreamer})
    cases.push_back({Codec::kAac, Route::kLiveFailing, client});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Beep, AvSync, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<SyncCase> &test) {
                           return CaseName(test.param);
                         });

// The detector itself, on the beep as made: one onset a second, on the second.
TEST(BeepMedia, OnsetsOfTheSignalAsMade) {
  if (!testing::ToolOnPath("ffmpeg"))
    GTEST_SKIP() << "ffmpeg is not installed (Debian: ffmpeg)";
  const std::vector<std::int16_t> &pcm = Media().m_Pcm;
  ASSERT_EQ(pcm.size(), static_cast<std::size_t>(kSeconds * testing::kBeepRate));
  const std::vector<double> onsets = testing::FindToneOnsets(pcm, testing::kBeepRate);
  ASSERT_EQ(onsets.size(), static_cast<std::size_t>(kSeconds));
  for (std::size_t k = 0; k < onsets.size(); ++k)
    EXPECT_NEAR(onsets[k], static_cast<double>(k), 0.001) << k;
  // 100 ms of tone, then silence.
  const std::size_t second = testing::kBeepRate;
  EXPECT_GT(std::abs(int{pcm[second + 795]}) + std::abs(int{pcm[second + 797]}), 0);
  EXPECT_EQ(pcm[second + 802], 0);
  EXPECT_EQ(pcm[second + 7999], 0);
}

} // namespace
} // namespace velmora
