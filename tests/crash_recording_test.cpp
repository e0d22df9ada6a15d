// Recorders killed with SIGKILL in the middle of a live recording of real
// media, made through the exports by a child program (crash_recorder): what
// they leave opens in ffprobe and GStreamer up to the last head at least,
// and avirepair makes it a complete file; for G.711 and PCM the very file
// that the stop after the last packet writes.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "crash_recorder_run.h"
#include "repair_media.h"
#include "support/avi_reader.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::Bytes;
using testing::PacketSpec;
using testing::RepairAudio;
using testing::ToolResult;

bool WritePacketFile(const std::string &path, const std::vector<PacketSpec> &packets) {
  std::vector<Bytes> built;
  for (const PacketSpec &spec : packets)
    built.push_back(testing::BuildFramePacket(spec));
  return testing::WritePacketFile(path, built);
}

// Runs the recorder until it has taken n packets and kills it with SIGKILL
// while it holds the recording open. An empty text when all went so.
std::string RecordAndKill(const std::string &packets, const std::string &out, bool bAac,
                          std::size_t n) {
  const std::string count = std::to_string(n);
  std::vector<std::string> args = {"--pause-after", count, packets, out};
  if (bAac)
    args.insert(args.begin(), "--aac");
  testing::PausedRecorder recorder(args);
  if (!recorder.Started())
    return "no recorder";
  // The recorder says how many packets it took, then waits to be killed.
  const std::string said = recorder.Said();
  const int status = recorder.Kill();
  if (said != count)
    return "the recorder said '" + said + "', not " + count;
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
    return "the recorder was not killed by SIGKILL (status " + std::to_string(status) + ")";
  return "";
}

// The video packets that ffprobe reads, -1 when it fails.
long FfprobeVideoPackets(const std::string &path, std::string &stderrText) {
  const ToolResult run = testing::RunTool(
      {"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
       "stream=nb_read_packets", "-of", "default=nw=1:nk=1", path});
  stderrText = run.m_szStderr;
  return run.Ok() ? std::strtol(run.m_szStdout.c_str(), nullptr, 10) : -1;
}

struct CrashCase {
  const char *szName;
  RepairAudio audio;
  std::size_t nPackets; // taken before the kill
};

std::ostream &operator<<(std::ostream &out, const CrashCase &c) { return out << c.szName; }

class CrashRecording : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashRecording, TheKilledRecordingOpensAndAvirepairCompletesIt) {
  const CrashCase &c = GetParam();
  testing::TempDir dir;
  const std::vector<PacketSpec> packets = testing::RepairPackets(c.audio);
  const std::string packetFile = dir.File("packets");
  ASSERT_TRUE(WritePacketFile(packetFile, packets));
  const std::string path = dir.File("crashed.avi");
  const std::string killed =
      RecordAndKill(packetFile, path, c.audio == RepairAudio::kAac, c.nPackets);
  ASSERT_EQ(killed, "");

  // As the crash left it: the players read the chunks at least as far as the
  // last head describes them.
  const std::size_t described = testing::LastHeadPacket(c.nPackets);
  std::string probeErrors;
  const long probed = FfprobeVideoPackets(path, probeErrors);
  EXPECT_GE(probed, static_cast<long>(described)) << probeErrors;
  if (testing::ToolOnPath("gst-launch-1.0")) {
    // GStreamer hands out the video chunks as they stand: their bytes in a
    // row are the clip's access units from the first on.
    const std::string video = dir.File("video.h264");
    const std::vector<std::string> argv = {
        "gst-launch-1.0", "-q", "filesrc",  "location=" + path, "!", "avidemux", "name=d",
        "d.video_0",      "!",  "filesink", "location=" + video};
    const ToolResult run = testing::RunTool(argv);
    EXPECT_TRUE(run.Ok()) << testing::DescribeRun(argv, run);
    const Bytes got = testing::ReadFileBytes(video);
    Bytes want;
    for (std::size_t i = 0; i < described; ++i)
      want.insert(want.end(), packets[i].m_Video.begin(), packets[i].m_Video.end());
    ASSERT_GE(got.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << "not the clip";
  } else {
    std::cout << "gst-launch-1.0 is not installed (Debian: gstreamer1.0-tools): GStreamer not "
                 "tried\n";
  }

  const ToolResult run = testing::RunAvirepair({path});
  ASSERT_EQ(run.m_nExitStatus, testing::kRepairOk)
      << testing::DescribeRun(testing::AvirepairCommand({path}), run);
  EXPECT_EQ(testing::CheckAviStructure(path), std::vector<std::string>{});
  const testing::AviFile avi = testing::ReadAviFile(path);
  EXPECT_EQ(avi.CountEntries(FourCC("00dc")), c.nPackets);
  if (c.audio == RepairAudio::kAac) {
    const testing::DecodeCount frames = testing::DecodedVideoFrames(path);
    EXPECT_EQ(frames.m_nCount, static_cast<std::int64_t>(c.nPackets)) << frames.m_szStderr;
    return;
  }
  const Bytes reference =
      testing::RecordStopped(testing::FirstPackets(packets, c.nPackets),
                             testing::AudioModeOf(c.audio), dir.File("reference.avi"));
  ASSERT_FALSE(reference.empty());
  EXPECT_TRUE(testing::ReadFileBytes(path) == reference);
}

// Killed after the first packet (the head describes it alone), right after
// the head of packet 26, and right before the head of packet 51.
INSTANTIATE_TEST_SUITE_P(
    Kills, CrashRecording,
    ::testing::Values(CrashCase{"AlawAfterTheFirstPacket", RepairAudio::kAlaw, 1},
                      CrashCase{"AlawRightAfterAHead", RepairAudio::kAlaw, 26},
                      CrashCase{"AlawRightBeforeAHead", RepairAudio::kAlaw, 50},
                      CrashCase{"PcmAfterTheFirstPacket", RepairAudio::kPcm, 1},
                      CrashCase{"PcmRightAfterAHead", RepairAudio::kPcm, 26},
                      CrashCase{"PcmRightBeforeAHead", RepairAudio::kPcm, 50},
                      CrashCase{"AacAfterTheFirstPacket", RepairAudio::kAac, 1},
                      CrashCase{"AacRightAfterAHead", RepairAudio::kAac, 26},
                      CrashCase{"AacRightBeforeAHead", RepairAudio::kAac, 50}),
    [](const ::testing::TestParamInfo<CrashCase> &param) {
      return std::string(param.param.szName);
    });

} // namespace
} // namespace velmora
