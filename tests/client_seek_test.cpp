// Seeking in players: ffmpeg and mpv seek to 50 % and 75 % of a recorded
// file and must show the picture asked for, which they find through the key
// frames of the idx1 index. Recorded from a clip whose access units begin
// with SPS or slice, and from one whose units all begin with an access unit
// delimiter. Pictures are told apart by their hashes (framemd5).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "avi/bytestream.h"
#include "support/avi_reader.h"
#include "support/frame_hashes.h"
#include "support/media_fixture.h"
#include "support/tool_run.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::Bytes;

constexpr double kClipSeconds = 9.6; // 240 pictures, an IDR every 25
constexpr int kFps = 25;
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr std::size_t kAudioBytesPerPacket = testing::kAudioBytesPerPacket;
constexpr std::uint32_t kVideoChunkId = FourCC("00dc");

enum class Kind { kPlain, kDelimited };
enum class Player { kFfmpeg, kMpv };

struct SeekCase {
  Kind kind;
  Player player;
  int nPercent;
};

std::string CaseName(const SeekCase &c) {
  return std::string(c.kind == Kind::kPlain ? "Plain" : "AudFirst") + "_" +
         (c.player == Player::kFfmpeg ? "Ffmpeg" : "Mpv") + "_" + std::to_string(c.nPercent);
}

void PrintTo(const SeekCase &c, std::ostream *os) { *os << CaseName(c); }

using testing::FrameHashes;

// A live recording of the clip with A-law silence beside every picture.
std::string Record(const testing::H264Clip &clip, const std::string &path) {
  const int handle = RZ_AVICreatorCreate();
  EXPECT_GE(handle, 0);
  EXPECT_EQ(RZ_AVIStartRecord(handle, path.c_str()), RZ_OK);
  const Bytes silence(kAudioBytesPerPacket, 0xD5);
  for (std::size_t i = 0; i < clip.m_Units.size(); ++i) {
    testing::PacketSpec fields;
    fields.m_Video = clip.m_Units[i];
    fields.byEntryFlag = clip.m_IdrFlags[i] ? 0 : 1;
    fields.byAudioType = testing::kAudioTypeAlaw;
    fields.m_Before = {testing::MakeSubFrame(silence)};
    fields.wSubFrameLen = static_cast<std::uint16_t>(fields.m_Before[0].size());
    const Bytes packet = testing::BuildFramePacket(fields);
    EXPECT_EQ(RZ_AVIPutData(handle, packet.data(), static_cast<int>(packet.size())), RZ_OK);
  }
  EXPECT_EQ(RZ_AVIStopRecord(handle), RZ_OK);
  RZ_AVICreatorDelete(handle);
  return path;
}

// The hash of the one picture that the player shows after the seek.
std::string ShownAfterSeek(Player player, const std::string &avi, int percent,
                           const std::string &dir) {
  const double seconds = kClipSeconds * percent / 100.0;
  if (player == Player::kFfmpeg) {
    const std::vector<std::string> shown =
        FrameHashes({"-ss", std::to_string(seconds), "-i", avi, "-frames:v", "1"});
    return shown.size() == 1 ? shown[0] : "";
  }
  const std::string shot = dir + "/shot-" + std::to_string(percent) + ".nut";
  const std::vector<std::string> argv = {"mpv",
                                         "--no-config",
                                         "--really-quiet",
                                         "--no-audio",
                                         "--start=" + std::to_string(percent) + "%",
                                         "--frames=1",
                                         "--o=" + shot,
                                         "--ovc=rawvideo",
                                         avi};
  const testing::ToolResult run = testing::RunTool(argv);
  EXPECT_TRUE(run.Ok()) << testing::DescribeRun(argv, run);
  const std::vector<std::string> shown = FrameHashes({"-i", shot});
  return shown.size() == 1 ? shown[0] : "";
}

class ClientSeek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(ClientSeek, ShowsThePictureAskedFor) {
  const SeekCase &c = GetParam();
  if (!testing::ToolOnPath("ffmpeg"))
    GTEST_SKIP() << "ffmpeg is not installed (Debian: ffmpeg)";
  if (c.player == Player::kMpv && !testing::ToolOnPath("mpv"))
    GTEST_SKIP() << "mpv is not installed (Debian: mpv)";

  testing::H264ClipOptions options;
  options.nFps = kFps;
  options.nWidth = kWidth;
  options.nHeight = kHeight;
  options.bAud = c.kind == Kind::kDelimited;
  const testing::H264Clip clip =
      testing::MakeH264Clip(testing::TestMediaDir() + "/seek", kClipSeconds, options);
  const std::string dir = testing::MakeScratchDir("client seek/" + CaseName(c));
  const std::string avi = Record(clip, dir + "/seek.avi");
  ASSERT_FALSE(HasFailure());

  // The index marks exactly the IDR pictures as key frames.
  const testing::AviFile file = testing::ReadAviFile(avi);
  std::vector<bool> keys;
  for (const testing::AviIndexEntry &entry : file.m_Index)
    if (entry.dwCkid == kVideoChunkId)
      keys.push_back((entry.dwFlags & testing::kAviIndexKeyFrame) != 0);
  EXPECT_EQ(keys, clip.m_IdrFlags);

  // Every picture has a hash of its own, so the one shown names its number.
  const std::vector<std::string> hashes = FrameHashes({"-f", "h264", "-i", clip.m_szPath});
  ASSERT_EQ(hashes.size(), clip.m_Units.size());
  std::vector<std::string> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());

  const std::string shown = ShownAfterSeek(c.player, avi, c.nPercent, dir);
  const auto at = std::find(hashes.begin(), hashes.end(), shown);
  ASSERT_NE(at, hashes.end()) << "the picture shown is none of the clip's";
  const auto wanted = static_cast<std::ptrdiff_t>(clip.m_Units.size()) * c.nPercent / 100;
  EXPECT_EQ(at - hashes.begin(), wanted);
}

std::vector<SeekCase> AllCases() {
  std::vector<SeekCase> cases;
  for (const Kind kind : {Kind::kPlain, Kind::kDelimited})
    for (const Player player : {Player::kFfmpeg, Player::kMpv})
      for (const int percent : {50, 75})
        cases.push_back({kind, player, percent});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Players, ClientSeek, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<SeekCase> &test) {
                           return CaseName(test.param);
                         });

} // namespace
} // namespace velmora
