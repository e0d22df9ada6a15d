// kvf2avi's time ranges and joins, run as a user runs them: the forms of a
// time, the options that do not go together, times past the end of any size,
// a join and its refusals, a range applied to every recording of a batch, and
// recordings that shrink or grow while they are scanned.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kvf2avi_exit_codes.h"
#include "kvf2avi_tool.h"
#include "support/avi_reader.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

#ifndef VELMORA_RESIZE_ON_MAP
#  error "VELMORA_RESIZE_ON_MAP must name the seam that resizes a file once it is mapped"
#endif

namespace velmora {
namespace {

using namespace kvf2avi_test;
using testing::Bytes;
using testing::TempDir;

// Builds one synthetic recording, runs kvf2avi on copies of it, and judges each run by its exit
// status, its printed text and the AVI files it leaves. Each test works in a temporary directory
// of its own. The expected times and picture counts follow from these constants: 4 s at 25 fps is
// 100 pictures of 40 ms each, and changing one of them means working out those numbers again.
constexpr double kSeconds = 4.0;
constexpr int kFps = 25;
constexpr int kWidth = 160;
constexpr int kHeight = 120;

// Four seconds of a camera of wFrameRate whose header says so, an IDR every
// second, A-law audio.
Bytes MakeRecording(std::uint16_t wFrameRate = kFps) {
  static std::map<std::uint16_t, testing::RecorderStream> s_Streams;
  auto found = s_Streams.find(wFrameRate);
  if (found == s_Streams.end()) {
    const std::string dir = testing::TestMediaDir() + "/kvf2avi_clip";
    const testing::H264Clip clip =
        testing::MakeH264Clip(dir, kSeconds, wFrameRate, kWidth, kHeight);
    const Bytes alaw =
        testing::EncodeG711(testing::MakeSinePcm(kSeconds), testing::kAudioTypeAlaw, dir);
    found = s_Streams.emplace(wFrameRate, testing::BuildRecorderStream(clip, alaw, {})).first;
  }
  const testing::RecorderStream &stream = found->second;
  testing::KvfSpec layout;
  layout.wFrameRate = wFrameRate;
  layout.wWidth = kWidth;
  layout.wHeight = kHeight;
  for (const Bytes &packet : stream.m_Packets)
    layout.m_Items.push_back(testing::KvfItem::Packet(packet));
  return testing::BuildKvfFile(layout);
}

// Six seconds of a camera of nFps (H.264, or H.265 for bHevc), whose
// recording's header claims wHeaderRate and no picture size, with A-law audio
// on the camera's clock.
Bytes MakeCameraRecording(int nFps, std::uint16_t wHeaderRate, bool bHevc = false) {
  constexpr int kCameraSeconds = 6;
  const std::string dir = testing::TestMediaDir() + "/kvf2avi_clip";
  testing::H264ClipOptions options;
  options.nFps = nFps;
  options.nWidth = kWidth;
  options.nHeight = kHeight;
  options.bHevc = bHevc;
  const testing::H264Clip clip = testing::MakeH264Clip(dir, kCameraSeconds, options);
  const Bytes alaw =
      testing::EncodeG711(testing::MakeSinePcm(kCameraSeconds), testing::kAudioTypeAlaw, dir);
  testing::KvfSpec layout;
  layout.wFrameRate = wHeaderRate;
  layout.wWidth = 0;
  layout.wHeight = 0;
  for (const Bytes &packet : testing::BuildCameraPackets(clip, alaw))
    layout.m_Items.push_back(testing::KvfItem::Packet(packet));
  return testing::BuildKvfFile(layout);
}

// A failed write is recorded but does not stop the test; the path is returned either way.
std::string Write(const TempDir &dir, const std::string &name, const Bytes &bytes) {
  const std::string path = dir.File(name);
  EXPECT_TRUE(testing::WriteFileBytes(path, bytes));
  return path;
}

// Counts by decoding the AVI, not by trusting the number the tool prints.
std::int64_t Pictures(const std::string &avi) {
  const testing::DecodeCount count = testing::DecodedVideoFrames(avi);
  EXPECT_TRUE(count.m_bOk) << count.m_szStderr;
  return count.m_nCount;
}

TEST(Kvf2aviClip, EveryFormOfATimeGivesTheSameClip) {
  TempDir dir;
  const std::string kvf = Write(dir, "in.kvf", MakeRecording());
  // All three mean 1.5 s to 3.2 s. A duration counts from the requested start, not from the IDR
  // the clip goes back to: 1.5 + 1.7 = 3.2.
  const std::vector<std::vector<std::string>> ranges = {
      {"--from", "1.5", "--to", "3.2"},
      {"--from", "0:01.5", "--duration", "1.7"},
      {"--from", "00:00:01.500", "--to", "00:03.2"},
  };
  Bytes first;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::vector<std::string> args = ranges[i];
    const std::string avi = dir.File("clip" + std::to_string(i) + ".avi");
    args.insert(args.end(), {kvf, avi});
    const ToolRun run = RunKvf2aviWith(args);
    ASSERT_EQ(run.m_Result.m_nExitStatus, kExitOk) << run.Describe();
    // Back to the IDR at 1 s; frame 79 begins at 3.16 s.
    EXPECT_TRUE(Contains(run.m_Result.m_szStdout, "1.000 s to 3.200 s (55 frames)"))
        << run.Describe();
    if (i == 0) {
      first = testing::ReadFileBytes(avi);
      // Frames 25 (1.00 s) to 79 (3.16 s), so 79 - 25 + 1 = 55. The other clips need no decoding,
      // as they must equal this one byte for byte.
      EXPECT_EQ(Pictures(avi), 55);
    } else {
      EXPECT_EQ(testing::ReadFileBytes(avi), first) << run.Describe();
    }
  }
}

TEST(Kvf2aviClip, WrongRangesAreRefusedWithoutOutput) {
  TempDir dir;
  const std::string kvf = Write(dir, "in.kvf", MakeRecording());
  const std::string avi = dir.File("out.avi");
  // Besides malformed times, these cover two ends given at once, an end before the start, an empty
  // length, a path where --from expects its time, and --join without -o.
  const std::vector<std::vector<std::string>> cases = {
      {"--from", "x", kvf, avi},
      {"--from", "-1", kvf, avi},
      {"--from", "1:75", kvf, avi},
      {"--from", "1:2:3:4", kvf, avi},
      {"--to", "2", "--duration", "1", kvf, avi},
      {"--from", "3", "--to", "2", kvf, avi},
      {"--duration", "0", kvf, avi},
      {"--from", kvf, avi},
      {"--join", kvf, avi},
  };
  for (const std::vector<std::string> &args : cases) {
    const ToolRun run = RunKvf2aviWith(args);
    EXPECT_EQ(run.m_Result.m_nExitStatus, kExitUsage) << run.Describe();
    // The cases share one output path, so a file left by any of them fails this check.
    EXPECT_FALSE(std::filesystem::exists(avi)) << run.Describe();
  }
}

TEST(Kvf2aviClip, AStartPastTheEndIsItsOwnExit) {
  TempDir dir;
  const std::string kvf = Write(dir, "in.kvf", MakeRecording());
  const std::string avi = dir.File("out.avi");
  // The last frame, 99, covers 3.96 s to 4.00 s, so a start at exactly 4 s already has nothing to
  // convert.
  const ToolRun run = RunKvf2aviWith({"--from", "4", kvf, avi});
  EXPECT_EQ(run.m_Result.m_nExitStatus, kExitRangePastEnd) << run.Describe();
  EXPECT_TRUE(Contains(run.m_Result.m_szStderr, "ends at 4.000 s")) << run.Describe();
  EXPECT_FALSE(std::filesystem::exists(avi));
}

// Far beyond 2^63 frames at any rate: a time that no 64-bit count of frames
// holds. And one with so many digits that it is infinite as a double.
const std::string kHugeTime = "99999999999999999999";
const std::string kInfiniteTime = "1" + std::string(400, '0');

// Each form, single, join and batch, checks a huge time against the
// recordings before it converts anything: a start past the end is refused
// without a byte written or a percentage shown, an end past the end ends there.
TEST(Kvf2aviClip, HugeTimesAreCheckedAgainstTheRecordingsFirst) {
  TempDir dir;
  const std::string kvf = Write(dir, "in.kvf", MakeRecording());
  const std::string avi = dir.File("out.avi");
  const std::string out = dir.File("out");
  const std::vector<std::vector<std::string>> forms = {
      {kvf, avi}, {"--join", "-o", avi, kvf, kvf}, {"-o", out, kvf}};
  const std::string batchAvi = out + "/in.avi";

  for (const std::string &from : {kHugeTime, kInfiniteTime}) {
    for (const std::vector<std::string> &form : forms) {
      std::vector<std::string> args = {"--from", from};
      args.insert(args.end(), form.begin(), form.end());
      const ToolRun run = RunKvf2aviWith(args);
      EXPECT_EQ(run.m_Result.m_nExitStatus, kExitRangePastEnd) << run.Describe();
      EXPECT_TRUE(Contains(run.m_Result.m_szStderr, "the range begins at or after the end"))
          << run.Describe();
      EXPECT_FALSE(std::filesystem::exists(avi)) << run.Describe();
      EXPECT_FALSE(std::filesystem::exists(batchAvi)) << run.Describe();
      if (form.front() != "-o") { // a batch's line counts the failure
        EXPECT_FALSE(Contains(run.m_Result.m_szStderr, "%")) << run.Describe();
      }
    }
  }

  struct EndCase {
    std::vector<std::string> m_Range;
    std::string m_szSpan; // of a single recording
    std::int64_t nFrames;
  };
  const EndCase ends[] = {
      {{"--to", kHugeTime}, "0.000 s to 4.000 s (100 frames)", 100},
      {{"--to", kInfiniteTime}, "0.000 s to 4.000 s (100 frames)", 100},
      {{"--from", "1.5", "--to", kHugeTime}, "1.000 s to 4.000 s (75 frames)", 75},
      {{"--duration", kHugeTime}, "0.000 s to 4.000 s (100 frames)", 100},
      {{"--from", "2", "--duration", kInfiniteTime}, "2.000 s to 4.000 s (50 frames)", 50},
  };
  for (const EndCase &end : ends) {
    std::vector<std::string> single = end.m_Range;
    single.insert(single.end(), {"-y", kvf, avi});
    const ToolRun one = RunKvf2aviWith(single);
    ASSERT_EQ(one.m_Result.m_nExitStatus, kExitOk) << one.Describe();
    EXPECT_TRUE(Contains(one.m_Result.m_szStdout, end.m_szSpan)) << one.Describe();
    EXPECT_EQ(Pictures(avi), end.nFrames);

    std::vector<std::string> join = end.m_Range;
    join.insert(join.end(), {"-y", "--join", "-o", avi, kvf, kvf});
    const ToolRun joined = RunKvf2aviWith(join);
    ASSERT_EQ(joined.m_Result.m_nExitStatus, kExitOk) << joined.Describe();
    EXPECT_TRUE(Contains(joined.m_Result.m_szStdout, "to 8.000 s")) << joined.Describe();
    EXPECT_EQ(Pictures(avi), end.nFrames + 100);

    std::vector<std::string> batch = end.m_Range;
    batch.insert(batch.end(), {"-y", "-o", out, kvf});
    const ToolRun each = RunKvf2aviWith(batch);
    ASSERT_EQ(each.m_Result.m_nExitStatus, kExitOk) << each.Describe();
    EXPECT_EQ(Pictures(batchAvi), end.nFrames);
  }
}

TEST(Kvf2aviClip, JoinsRecordingsAndRefusesAMismatchByName) {
  TempDir dir;
  const std::string a = Write(dir, "a.kvf", MakeRecording());
  const std::string b = Write(dir, "b.kvf", MakeRecording());
  const std::string avi = dir.File("joined.avi");
  const ToolRun join = RunKvf2aviWith({"--join", "-o", avi, a, b});
  ASSERT_EQ(join.m_Result.m_nExitStatus, kExitOk) << join.Describe();
  EXPECT_TRUE(Contains(join.m_Result.m_szStdout, "from 2 recordings, 0.000 s to 8.000 s"))
      << join.Describe();
  EXPECT_EQ(Pictures(avi), 200);

  // A range of the joined timeline: from 3.5 s (back to 3 s in a.kvf) to 5 s.
  const ToolRun range = RunKvf2aviWith({"--from", "3.5", "--to", "5", "--join", "-o", avi, a, b});
  ASSERT_EQ(range.m_Result.m_nExitStatus, kExitOk) << range.Describe();
  // Frames 75 to 99 of a.kvf and the first 25 of b.kvf make 50. This run also replaces the first
  // run's joined.avi without needing -y.
  EXPECT_EQ(Pictures(avi), 50);

  const std::string c = Write(dir, "c.kvf", MakeRecording(30));
  // Without this, the earlier output would still be there and the last check could not show that
  // the refused join wrote nothing.
  std::filesystem::remove(avi);
  const ToolRun refused = RunKvf2aviWith({"--join", "-o", avi, a, b, c});
  EXPECT_EQ(refused.m_Result.m_nExitStatus, kExitMismatch) << refused.Describe();
  EXPECT_TRUE(Contains(refused.m_Result.m_szStderr, c + ": frame rate 30, not 25 as in " + a))
      << refused.Describe();
  EXPECT_FALSE(std::filesystem::exists(avi));
}

// A 30 fps camera whose recording claims 25: a range is cut by the camera's
// clock, which the audio shows, and the file states 30.
TEST(Kvf2aviClip, ARangeFollowsTheRateTheFileGets) {
  TempDir dir;
  const std::string kvf = Write(dir, "in.kvf", MakeCameraRecording(30, 25));
  const std::string avi = dir.File("out.avi");
  const ToolRun run = RunKvf2aviWith({"--from", "2", "--to", "4", kvf, avi});
  ASSERT_EQ(run.m_Result.m_nExitStatus, kExitOk) << run.Describe();
  EXPECT_TRUE(Contains(run.m_Result.m_szStdout, "2.000 s to 4.000 s")) << run.Describe();
  EXPECT_EQ(Pictures(avi), 60);
  const testing::AviFile file = testing::ReadAviFile(avi);
  ASSERT_FALSE(file.m_Streams.empty());
  EXPECT_EQ(file.m_Streams[0].dwRate, 30u);
  EXPECT_EQ(file.m_Streams[0].dwScale, 1u);
  // The whole recording, ranged or not, gets the same rate.
  const ToolRun whole = RunKvf2aviWith({"-y", kvf, avi});
  ASSERT_EQ(whole.m_Result.m_nExitStatus, kExitOk) << whole.Describe();
  EXPECT_EQ(testing::ReadAviFile(avi).m_Streams[0].dwRate, 30u);
}

// Recordings join when their files would get the same codec, rate and
// picture size: an H.265 recording does not join H.264 ones, and a header
// that says 0x0 joins the stream's size.
TEST(Kvf2aviClip, AJoinComparesWhatTheFilesGet) {
  TempDir dir;
  const std::string h264 = Write(dir, "h264.kvf", MakeCameraRecording(25, 25));
  const std::string hevc = Write(dir, "hevc.kvf", MakeCameraRecording(25, 25, true));
  const std::string sized = Write(dir, "sized.kvf", MakeRecording());
  const std::string avi = dir.File("joined.avi");
  const ToolRun refused = RunKvf2aviWith({"--join", "-o", avi, h264, hevc});
  EXPECT_EQ(refused.m_Result.m_nExitStatus, kExitMismatch) << refused.Describe();
  EXPECT_TRUE(
      Contains(refused.m_Result.m_szStderr, hevc + ": video H.265, not H.264 as in " + h264))
      << refused.Describe();
  EXPECT_FALSE(std::filesystem::exists(avi));

  const ToolRun joined = RunKvf2aviWith({"--join", "-o", avi, h264, sized});
  ASSERT_EQ(joined.m_Result.m_nExitStatus, kExitOk) << joined.Describe();
  EXPECT_EQ(Pictures(avi), 250);
}

TEST(Kvf2aviClip, ABatchCutsEveryRecordingAndKeepsItsRulesForOutputs) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("in/cam1"));
  const std::string a = Write(dir, "in/cam1/0800.kvf", MakeRecording());
  Write(dir, "in/cam1/0900.kvf", MakeRecording());
  const std::string out = dir.File("out");
  const ToolRun run = RunKvf2aviWith({"--from", "1", "--to", "2", "-o", out, dir.File("in")});
  ASSERT_EQ(run.m_Result.m_nExitStatus, kExitOk) << run.Describe();
  EXPECT_TRUE(Contains(run.m_Result.m_szStdout, "2 converted, 0 skipped, 0 failed of 2"))
      << run.Describe();
  // The end is exclusive: frames 25 to 49 are kept, and frame 50, which begins at exactly 2 s, is
  // not. The cam1 folder is repeated below the output directory.
  for (const char *name : {"/cam1/0800.avi", "/cam1/0900.avi"})
    EXPECT_EQ(Pictures(out + name), 25) << name;

  // Both outputs now exist, and neither -y nor -n says what to do with them.
  const ToolRun again = RunKvf2aviWith({"--from", "1", "-o", out, dir.File("in")});
  EXPECT_EQ(again.m_Result.m_nExitStatus, kExitOutputExists) << again.Describe();
  const ToolRun keep = RunKvf2aviWith({"-n", "--from", "1", "-o", out, dir.File("in")});
  EXPECT_EQ(keep.m_Result.m_nExitStatus, kExitOk) << keep.Describe();
  EXPECT_TRUE(Contains(keep.m_Result.m_szStdout, "0 converted, 2 skipped")) << keep.Describe();
  const ToolRun replace = RunKvf2aviWith({"-y", "--from", "3", "-o", out, a});
  ASSERT_EQ(replace.m_Result.m_nExitStatus, kExitOk) << replace.Describe();
  // An input named as a file lands directly in the output directory, without cam1. From 3 s to the
  // end is 25 pictures.
  EXPECT_EQ(Pictures(out + "/0800.avi"), 25);
}

// kvf2avi with the seam that cuts (or grows) every recording named *suffix to
// nBytes as soon as it is mapped, before the scan reads a byte of it: the
// scan then meets the change at the same place on every run.
ToolRun RunResizingOnMap(const std::vector<std::string> &args, const std::string &suffix,
                         std::int64_t nBytes) {
  testing::ToolOptions options;
  options.m_Env = {"LD_PRELOAD=" + std::string(VELMORA_RESIZE_ON_MAP),
                   "VELMORA_RESIZE_SUFFIX=" + suffix,
                   "VELMORA_RESIZE_TO=" + std::to_string(nBytes)};
  // The seam loads ahead of AddressSanitizer's runtime in a sanitized build.
  const char *asan = std::getenv("ASAN_OPTIONS");
  options.m_Env.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                          (asan != nullptr && *asan != '\0' ? ":" : "") +
                          "verify_asan_link_order=0");
  return RunKvf2aviWith(args, options);
}

// A recording that shrinks while it is scanned ends the range, the join or
// the batch's recording with exit 13 and what happened, not with SIGBUS; a
// file at the output stays as it was.
TEST(Kvf2aviClip, ARecordingThatShrinksUnderTheScanFailsWithoutASignal) {
  TempDir dir;
  const Bytes recording = MakeRecording();
  // Whole pages of it go: those are what a read of a mapping cannot find.
  const auto keep = static_cast<std::int64_t>(recording.size() / 3);
  ASSERT_GT(static_cast<std::int64_t>(recording.size()) - keep, 3 * 4096);
  const std::string shrunk = "shrank from " + std::to_string(recording.size()) + " to " +
                             std::to_string(keep) + " bytes while it was scanned";
  const std::string avi = dir.File("out.avi");
  const Bytes before = {1, 2, 3};
  ASSERT_TRUE(testing::WriteFileBytes(avi, before));

  const std::string a = Write(dir, "a.kvf", recording);
  const ToolRun single = RunResizingOnMap({"-y", "--from", "1", a, avi}, "/a.kvf", keep);
  EXPECT_EQ(single.m_Result.m_nExitStatus, kExitInputLost) << single.Describe();
  EXPECT_TRUE(Contains(single.m_Result.m_szStderr, a + ": " + shrunk + "; no output written"))
      << single.Describe();
  EXPECT_EQ(testing::ReadFileBytes(avi), before);

  // The second recording of a join shrinks.
  Write(dir, "a.kvf", recording);
  const std::string b = Write(dir, "b.kvf", recording);
  const ToolRun join = RunResizingOnMap({"-y", "--join", "-o", avi, a, b}, "/b.kvf", keep);
  EXPECT_EQ(join.m_Result.m_nExitStatus, kExitInputLost) << join.Describe();
  EXPECT_TRUE(Contains(join.m_Result.m_szStderr, b + ": " + shrunk)) << join.Describe();
  EXPECT_EQ(testing::ReadFileBytes(avi), before);

  // In a batch it fails alone: the other recording is cut as asked.
  Write(dir, "b.kvf", recording);
  const std::string out = dir.File("out");
  const ToolRun batch = RunResizingOnMap({"--to", "2", "-o", out, a, b}, "/a.kvf", keep);
  EXPECT_EQ(batch.m_Result.m_nExitStatus, kExitInputLost) << batch.Describe();
  EXPECT_TRUE(Contains(batch.m_Result.m_szStderr, "failed: " + a + ": " + shrunk))
      << batch.Describe();
  EXPECT_TRUE(Contains(batch.m_Result.m_szStdout, "1 converted, 0 skipped, 1 failed of 2"))
      << batch.Describe();
  EXPECT_FALSE(std::filesystem::exists(out + "/a.avi"));
  EXPECT_EQ(Pictures(out + "/b.avi"), 50);
}

// One that grows while it is scanned is cut as it was when the scan began.
TEST(Kvf2aviClip, ARecordingThatGrowsUnderTheScanIsCutAsItWas) {
  TempDir dir;
  const Bytes recording = MakeRecording();
  const std::string kvf = Write(dir, "in.kvf", recording);
  const std::string steady = dir.File("steady.avi");
  ASSERT_EQ(RunKvf2aviWith({"--from", "1", kvf, steady}).m_Result.m_nExitStatus, kExitOk);
  const std::string avi = dir.File("out.avi");
  const ToolRun run = RunResizingOnMap({"--from", "1", kvf, avi}, "/in.kvf",
                                       static_cast<std::int64_t>(recording.size()) * 2);
  ASSERT_EQ(run.m_Result.m_nExitStatus, kExitOk) << run.Describe();
  EXPECT_EQ(std::filesystem::file_size(kvf), recording.size() * 2) << "the seam grew it";
  EXPECT_EQ(testing::ReadFileBytes(avi), testing::ReadFileBytes(steady));
}

} // namespace
} // namespace velmora
