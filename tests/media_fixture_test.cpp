// The test media themselves: the external-program runner, the H.264 clips and
// their access units, G.711 through ffmpeg, frame packets and KVF files as the
// recorder lays them out, and the AVI reader on files that ffmpeg writes.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "avi/bytestream.h"
#include "avi/h264.h"
#include "support/avi_reader.h"
#include "support/media_fixture.h"
#include "support/tool_run.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Every line gets a newline and two spaces in front, so the list starts below the message it is
// streamed behind. An empty list gives an empty text.
std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines)
    text += "\n  " + line;
  return text;
}

// A directory of the running test's own, so that tests run side by side by
// ctest never share one.
std::string TestScratchDir() {
  // GoogleTest has a current test only while one runs, SetUp included, so this helper must not be
  // called from static initialisers or while parameters are being generated.
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Names of parameterised tests hold slashes, as in
  // Streams/MediaAviReader.FfmpegFileIsConsistent/VideoOnly. Left in, they would turn one
  // directory name into a nested path.
  std::replace(name.begin(), name.end(), '/', '_');
  return MakeScratchDir(name);
}

// Shared by all tests; the files in it are made under names of their own.
std::string SharedDir(const std::string &name) { return TestMediaDir() + "/" + name; }

// Matches a part of a line, so a test can name the telling words of a message without its offsets
// and numbers. An empty list contains nothing.
bool AnyContains(const std::vector<std::string> &lines, const std::string &part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string &line) { return line.find(part) != std::string::npos; });
}

// --- Running programs -----------------------------------------------------------

TEST(MediaToolRun, KeepsStdoutStderrAndExitStatusApart) {
  // The shell writes a different word to each stream and leaves with 3, so a mixed-up stream or a
  // lost status shows. A program that ran but failed is started and still not Ok().
  const ToolResult run = RunTool({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_TRUE(run.m_bStarted);
  EXPECT_EQ(run.m_nExitStatus, 3);
  EXPECT_EQ(run.m_szStdout, "out");
  EXPECT_EQ(run.m_szStderr, "err");
  EXPECT_FALSE(run.Ok());
}

TEST(MediaToolRun, PassesArgumentsAndProgramPathsWithSpacesUnchanged) {
  // The printf program repeats its format until the arguments are used up, so each argument comes
  // back in brackets of its own. The empty one must survive as [], and quotes and double spaces
  // must not be interpreted by a shell on the way.
  const ToolResult args = RunTool({"printf", "[%s]", "a b", "", "c  'd' \"e\""});
  ASSERT_TRUE(args.Ok()) << DescribeRun({"printf"}, args);
  EXPECT_EQ(args.m_szStdout, "[a b][][c  'd' \"e\"]");

  const std::string dir = TestScratchDir() + "/with space";
  fs::create_directories(dir);
  // The blank is in both the directory and the file name. The script prints its argument count and
  // its first argument: "x y" passed whole gives 1:x y, split at the blank it would give 2:x.
  const std::string script = dir + "/count args.sh";
  const std::string text = "#!/bin/sh\nprintf '%s:%s' \"$#\" \"$1\"\n";
  ASSERT_TRUE(WriteFileBytes(script, Bytes(text.begin(), text.end())));
  // The script is started by its own path, not through sh, so it needs the execute bit.
  ASSERT_EQ(chmod(script.c_str(), S_IRWXU), 0);
  // The lookup has to accept a path with slashes as well as a bare name.
  EXPECT_TRUE(ToolOnPath(script));
  const ToolResult byPath = RunTool({script, "x y"});
  ASSERT_TRUE(byPath.Ok()) << DescribeRun({script}, byPath);
  EXPECT_EQ(byPath.m_szStdout, "1:x y");
}

// Far more than a pipe holds, on stderr first: a runner that reads stdout to
// its end before it looks at stderr never returns.
TEST(MediaToolRun, DrainsLargeOutputOnBothStreams) {
  const ToolResult run =
      RunTool({"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; echo x >&2"});
  ASSERT_TRUE(run.Ok());
  // The output is all zero bytes, so the size comes out right only if the result is kept by length
  // and not as a zero-terminated string.
  EXPECT_EQ(run.m_szStdout.size(), 200000u);
  // 300000 zero bytes, then the "x" and newline that echo writes after stdout is done: the runner
  // has to return to stderr after the large stdout block.
  EXPECT_EQ(run.m_szStderr.size(), 300002u);
}

TEST(MediaToolRun, ReportsMissingProgramsAndSignals) {
  EXPECT_TRUE(ToolOnPath("sh"));
  EXPECT_FALSE(ToolOnPath("velmora-no-such-program"));
  // A missing program and an empty argument list both have to come back as a failed result, not as
  // an abort of the test process.
  EXPECT_FALSE(RunTool({"velmora-no-such-program"}).Ok());
  EXPECT_FALSE(RunTool({}).Ok());

  // $$ is the shell's own process id, so the shell ends itself by the signal. That counts as
  // started, and the signal number is reported on top of kSignalExitBase, apart from a start that
  // failed.
  const ToolResult killed = RunTool({"sh", "-c", "kill -TERM $$"});
  EXPECT_TRUE(killed.m_bStarted);
  EXPECT_EQ(killed.m_nExitStatus, kSignalExitBase + SIGTERM);
}

// --- H.264 clips -------------------------------------------------------------------

std::string ClipDir() { return SharedDir("clip cache"); }

// One clip to encode. Length times rate should come to a whole number of pictures, since the test
// computes the expected count from the two.
struct ClipCase {
  double dSeconds;
  int nFps;
  int nWidth;
  int nHeight;
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages;
// without it a case is shown as raw bytes.
void PrintTo(const ClipCase &c, std::ostream *os) {
  *os << c.nWidth << "x" << c.nHeight << " " << c.nFps << " fps " << c.dSeconds << " s";
}

class MediaH264Clip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(MediaH264Clip, SplitsIntoOneAccessUnitPerPictureWithAnIdrEverySecond) {
  const ClipCase c = GetParam();
  const H264Clip clip = MakeH264Clip(ClipDir(), c.dSeconds, c.nFps, c.nWidth, c.nHeight);
  // Adding 0.5 rounds to the nearest count, so a product that lands just below a whole number is
  // not cut down by one: 2.0 s at 25 fps is 50 pictures, 1.2 s at 10 fps is 12.
  const auto nFrames = static_cast<std::size_t>(c.dSeconds * c.nFps + 0.5);

  // Both sizes are asserted first because the loop below indexes the two lists by the same number.
  ASSERT_EQ(clip.m_Units.size(), nFrames);
  ASSERT_EQ(clip.m_IdrFlags.size(), nFrames);
  // A four-byte start code and 0x67, the header byte of a sequence parameter set. An IDR unit has
  // to open with it, so that decoding can begin at that unit.
  const Bytes sps = {0, 0, 0, 1, 0x67};
  for (std::size_t i = 0; i < nFrames; ++i) {
    const Bytes &unit = clip.m_Units[i];
    ASSERT_GE(unit.size(), sps.size()) << "unit " << i;
    // One second is nFps pictures: the 12-picture clip at 10 fps has its IDR pictures at units 0
    // and 10.
    const bool bIdr = i % static_cast<std::size_t>(c.nFps) == 0;
    EXPECT_EQ(clip.m_IdrFlags[i], bIdr) << "unit " << i;
    if (bIdr) {
      EXPECT_TRUE(std::equal(sps.begin(), sps.end(), unit.begin())) << "unit " << i;
    } else {
      // Only the four start code bytes are compared here; the type of the unit behind them is
      // checked on its own.
      EXPECT_TRUE(std::equal(sps.begin(), sps.begin() + 4, unit.begin())) << "unit " << i;
      EXPECT_EQ(FirstNalType(unit), kNalTypeSlice) << "unit " << i;
    }
  }

  // Putting the units back together must give the stream byte for byte, which shows that the split
  // drops, repeats and reorders nothing.
  Bytes joined;
  for (const Bytes &unit : clip.m_Units)
    joined.insert(joined.end(), unit.begin(), unit.end());
  EXPECT_EQ(joined, clip.m_Stream);

  // The settings reached the encoder: baseline, the size asked for, every picture decodable.
  const ProbeResult probe = ProbeStreams(clip.m_szPath);
  ASSERT_TRUE(probe.m_bOk) << probe.m_szStderr;
  ASSERT_EQ(probe.m_Streams.size(), 1u);
  EXPECT_EQ(probe.m_Streams[0].m_szCodecName, "h264");
  EXPECT_EQ(probe.m_Streams[0].m_szProfile, "Constrained Baseline");
  EXPECT_EQ(probe.m_Streams[0].m_nWidth, c.nWidth);
  EXPECT_EQ(probe.m_Streams[0].m_nHeight, c.nHeight);
  // Counting decoded pictures is independent of the splitter, so a wrong split and a wrong
  // expectation cannot cancel each other out.
  const DecodeCount frames = DecodedVideoFrames(clip.m_szPath);
  ASSERT_TRUE(frames.m_bOk) << frames.m_szStderr;
  EXPECT_EQ(frames.m_nCount, static_cast<std::int64_t>(nFrames));
  // A decoder can conceal errors and still deliver the full number of pictures, so its messages
  // are checked besides the count.
  EXPECT_THAT(FfmpegDecodeWarnings(clip.m_szPath), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Clips, MediaH264Clip,
                         ::testing::Values(ClipCase{2.0, 25, 352, 288},
                                           ClipCase{1.2, 10, 176, 144}),
                         [](const ::testing::TestParamInfo<ClipCase> &param) {
                           // Test names may hold only letters, digits and underscores, so the
                           // length goes in as whole milliseconds: 1.2 s becomes
                           // 176x144_10fps_1200ms.
                           const ClipCase &c = param.param;
                           return std::to_string(c.nWidth) + "x" + std::to_string(c.nHeight) + "_" +
                                  std::to_string(c.nFps) + "fps_" +
                                  std::to_string(static_cast<int>(c.dSeconds * 1000)) + "ms";
                         });

TEST(MediaH264ClipCache, ReusesTheClipOnDisk) {
  // Whether this call encodes the clip or finds it from another test does not matter; only the
  // second call is compared with the state that the first one left.
  const H264Clip first = MakeH264Clip(ClipDir(), 2.0);
  const auto written = fs::last_write_time(first.m_szPath);
  const H264Clip second = MakeH264Clip(ClipDir(), 2.0);
  EXPECT_EQ(second.m_szPath, first.m_szPath);
  // Equal bytes alone would not prove reuse, because encoding again could produce the same stream.
  // The unchanged write time shows that the file was left alone.
  EXPECT_EQ(fs::last_write_time(second.m_szPath), written);
  EXPECT_EQ(second.m_Stream, first.m_Stream);
}

// Every unit of the AUD clip opens with a delimiter, so the fifth byte of
// every video payload is the delimiter's header; the unit behind it tells
// the IDR pictures apart.
TEST(MediaH264ClipKinds, AudClipOpensEveryUnitWithADelimiter) {
  H264ClipOptions options;
  options.bAud = true;
  const H264Clip clip = MakeH264Clip(ClipDir(), 2.0, options);
  ASSERT_EQ(clip.m_Units.size(), 50u);
  // 0x09 is the header byte of an access unit delimiter, NAL type 9 with no reference bits.
  const Bytes aud = {0, 0, 0, 1, 0x09};
  for (std::size_t i = 0; i < clip.m_Units.size(); ++i) {
    const Bytes &unit = clip.m_Units[i];
    ASSERT_GE(unit.size(), 16u) << "unit " << i;
    EXPECT_TRUE(std::equal(aud.begin(), aud.end(), unit.begin())) << "unit " << i;
    EXPECT_EQ(clip.m_IdrFlags[i], i % 25 == 0) << "unit " << i;
    // The key frame bit has to come from the units behind the delimiter. Code that judged by the
    // fifth byte alone would see 0x09 in all 50 units and could not tell them apart.
    const bool key = (KeyFrameByte(unit.data(), unit.size()) & kKeyFrameBit) != 0;
    EXPECT_EQ(key, clip.m_IdrFlags[i]) << "unit " << i;
  }
  // The parameter set must be found behind the delimiter too. 66 is the baseline profile and 13 is
  // level 1.3; a time scale of 50 at one unit per tick means 25 pictures a second, as H.264 counts
  // two ticks to a frame.
  EXPECT_EQ(FindSpsInfo(clip.m_Units[0].data(), clip.m_Units[0].size()),
            (SpsInfo{352, 288, 66, 13, VuiTiming{1, 50}}));
  const DecodeCount frames = DecodedVideoFrames(clip.m_szPath);
  ASSERT_TRUE(frames.m_bOk) << frames.m_szStderr;
  EXPECT_EQ(frames.m_nCount, 50);
}

// 1080 lines are coded as 68 macroblock rows, 1088 lines, and cropped by the
// SPS: a writer that takes the size from the macroblocks gets it wrong.
TEST(MediaH264ClipKinds, FullHdClipIsCroppedFrom1088Lines) {
  // 0.4 s at 25 fps is 10 pictures, enough for a size check while the encode at this size stays
  // short.
  const H264Clip clip = MakeH264Clip(ClipDir(), 0.4, 25, 1920, 1080);
  ASSERT_EQ(clip.m_Units.size(), 10u);
  const std::optional<SpsInfo> sps = FindSpsInfo(clip.m_Units[0].data(), clip.m_Units[0].size());
  // The optional is dereferenced below, so the test has to stop here when no parameter set was
  // found.
  ASSERT_TRUE(sps.has_value());
  EXPECT_EQ(sps->nWidth, 1920u);
  EXPECT_EQ(sps->nHeight, 1080u);
  // FFmpeg's own reading of the fields: 68 rows, cropped by 4 units of 2 lines.
  const std::vector<std::string> argv = {"ffmpeg",      "-nostdin",      "-v", "info", "-i",
                                         clip.m_szPath, "-frames:v",     "1",  "-c",   "copy",
                                         "-bsf:v",      "trace_headers", "-f", "null", "-"};
  // The trace_headers filter logs the fields at info level on stderr, which is why -v info is
  // passed. Copying the stream lets it show the headers as they stand, with no new encode.
  const ToolResult run = RunTool(argv);
  ASSERT_TRUE(run.Ok()) << DescribeRun(argv, run);
  // The [01]+ skips the raw bits that are printed between name and value. In numbers, (67 + 1) *
  // 16 - 4 * 2 = 1080 lines.
  EXPECT_THAT(run.m_szStderr,
              ::testing::ContainsRegex("pic_height_in_map_units_minus1 +[01]+ = 67"));
  EXPECT_THAT(run.m_szStderr, ::testing::ContainsRegex("frame_crop_bottom_offset +[01]+ = 4"));
}

// Cameras that send one IDR and then non-IDR I pictures with no recovery
// point: libx264's open GOP every second, and an I picture at every frame.
TEST(MediaH264ClipKinds, OpenGopAndAllIntraClipsSendNonIdrIPictures) {
  for (const bool bAllIntra : {false, true}) {
    SCOPED_TRACE(bAllIntra ? "all intra" : "open GOP");
    H264ClipOptions options;
    options.bOpenGop = !bAllIntra;
    options.bAllIntra = bAllIntra;
    const H264Clip clip = MakeH264Clip(ClipDir(), 2.0, options);
    ASSERT_EQ(clip.m_Units.size(), 50u);
    // Two views of the same clip: which pictures are intra coded, and which ones the parser calls
    // key frames. The clip is useful only because the two disagree.
    const std::vector<bool> intra = ProbeIntraFlags(clip);
    const std::vector<bool> parserKeys = ProbeKeyFlags(clip);
    ASSERT_EQ(intra.size(), 50u);
    ASSERT_EQ(parserKeys.size(), 50u);
    for (std::size_t i = 0; i < clip.m_Units.size(); ++i) {
      EXPECT_EQ(clip.m_IdrFlags[i], i == 0) << "unit " << i;
      EXPECT_EQ(intra[i], bAllIntra || i % 25 == 0) << "unit " << i;
      // No recovery point marks them: FFmpeg's parser flags the IDR alone.
      EXPECT_EQ(parserKeys[i], i == 0) << "unit " << i;
      // A recovery point is an SEI message, so finding no SEI unit at all rules it out. The
      // three-byte start code also matches inside the four-byte form.
      const Bytes sei = {0, 0, 1, kNalTypeSei};
      EXPECT_EQ(std::search(clip.m_Units[i].begin(), clip.m_Units[i].end(), sei.begin(), sei.end()),
                clip.m_Units[i].end())
          << "unit " << i;
    }
    const DecodeCount frames = DecodedVideoFrames(clip.m_szPath);
    ASSERT_TRUE(frames.m_bOk) << frames.m_szStderr;
    EXPECT_EQ(frames.m_nCount, 50);
    EXPECT_THAT(FfmpegDecodeWarnings(clip.m_szPath), ::testing::IsEmpty());
  }
}

// A 5,000-byte user data SEI in front of every picture's first slice, as the
// support's NAL writer puts it there: escaped (its data holds 00 00 01), read
// by FFmpeg as a user data message of 5,000 bytes, every picture decodable.
TEST(MediaH264ClipKinds, UserDataSeiInFrontOfEverySlice) {
  H264ClipOptions options;
  options.nUserDataBytes = 5000;
  const H264Clip clip = MakeH264Clip(ClipDir(), 2.0, options);
  ASSERT_EQ(clip.m_Units.size(), 50u);
  // Behind the start code and the SEI type come payload type 5, user data, and the first size
  // byte. It is 255 because sizes above 254 are written as a run of 255s and a remainder.
  const Bytes sei = {0, 0, 0, 1, kNalTypeSei, 5, 0xFF};
  // The data's 00 00 01 as it must look after escaping, with a 3 put in between. Finding it proves
  // that the pattern was there and was escaped.
  const Bytes escaped = {0, 0, 3, 1};
  const Bytes startCode = {0, 0, 1};
  for (std::size_t i = 0; i < clip.m_Units.size(); ++i) {
    const Bytes &unit = clip.m_Units[i];
    // The SEI right in front of the first slice (x264's own stands in front
    // of it in the first unit), with the slice's start code behind it.
    const Bytes slice = {0, 0, 1, static_cast<std::uint8_t>(clip.m_IdrFlags[i] ? 0x65 : 0x41)};
    // Escaping keeps start codes out of the SEI's data, so the first match is a real slice header
    // and not payload bytes that look like one.
    const auto sliceAt = std::search(unit.begin(), unit.end(), slice.begin(), slice.end());
    ASSERT_NE(sliceAt, unit.end()) << "unit " << i;
    // The search takes the last match before the slice, which passes over x264's own SEI in the
    // first unit.
    const auto at = std::find_end(unit.begin(), sliceAt, sei.begin(), sei.end());
    // find_end and search return the end of their range when nothing matches. That end is sliceAt
    // here and in the next checks, not unit.end().
    ASSERT_NE(at, sliceAt) << "unit " << i;
    // The data alone is 5,000 bytes; the start code, type and size bytes and the escapes come on
    // top, so the distance has to be larger.
    EXPECT_GT(sliceAt - at, 5000) << "unit " << i;
    EXPECT_NE(std::search(at, sliceAt, escaped.begin(), escaped.end()), sliceAt) << "unit " << i;
    // Starting at + 4 steps over the SEI's own start code, so a match here would be another unit
    // in between.
    EXPECT_EQ(std::search(at + 4, sliceAt, startCode.begin(), startCode.end()), sliceAt)
        << "unit " << i << ": a unit between the SEI and the slice";
  }
  const std::vector<std::string> argv = {"ffmpeg",      "-nostdin",      "-v", "info", "-i",
                                         clip.m_szPath, "-frames:v",     "2",  "-c",   "copy",
                                         "-bsf:v",      "trace_headers", "-f", "null", "-"};
  // The first two pictures are enough to have FFmpeg read the message in front of both an IDR and
  // a non-IDR slice.
  const ToolResult run = RunTool(argv);
  ASSERT_TRUE(run.Ok()) << DescribeRun(argv, run);
  // 5,000 = 19 bytes of 255 and one of 155.
  EXPECT_THAT(run.m_szStderr, ::testing::ContainsRegex("last_payload_size_byte +[01]+ = 155"));
  const DecodeCount frames = DecodedVideoFrames(clip.m_szPath);
  ASSERT_TRUE(frames.m_bOk) << frames.m_szStderr;
  EXPECT_EQ(frames.m_nCount, 50);
  EXPECT_THAT(FfmpegDecodeWarnings(clip.m_szPath), ::testing::IsEmpty());
}

// Three-byte start codes inside a unit, a zero_byte that belongs to the next
// unit, an AUD and an SEI that open units.
TEST(MediaH264Split, FindsUnitBoundariesFromNalTypes) {
  // Parameter sets and an SEI ahead of a slice stay in that slice's unit. Once a unit has its
  // slice, the next slice, delimiter or SEI opens a new one. The last unit has a three-byte start
  // code, so nothing is added to make it look like the others.
  const std::vector<Bytes> expected = {
      {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88},
      {0, 0, 0, 1, 0x41, 0x9A, 0x10},
      {0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x41, 0x9B},
      {0, 0, 0, 1, 0x06, 0x01, 0, 0, 1, 0x41, 0x9C},
      {0, 0, 1, 0x41, 0x9D}};
  Bytes stream;
  for (const Bytes &unit : expected)
    stream.insert(stream.end(), unit.begin(), unit.end());

  // The stream is joined with no separators, so the splitter has only the start codes and NAL
  // types to go by when it rebuilds the list.
  const AccessUnits units = SplitAccessUnits(stream);
  EXPECT_EQ(units.m_Units, expected);
  // Only the first unit holds a 0x65 slice; an SEI or a delimiter at the front does not make a
  // unit an IDR.
  EXPECT_EQ(units.m_IdrFlags, (std::vector<bool>{true, false, false, false, false}));
  // An empty stream gives no units, not one empty unit.
  EXPECT_TRUE(SplitAccessUnits({}).m_Units.empty());
}

// --- Audio ------------------------------------------------------------------------

struct G711Case {
  // The type selects the law, and byCode is the single byte that the sample has to become under
  // it.
  std::uint8_t byAudioType;
  std::int16_t nSample;
  std::uint8_t byCode;
};

void PrintTo(const G711Case &c, std::ostream *os) {
  *os << "type " << int{c.byAudioType} << " sample " << c.nSample << " code " << int{c.byCode};
}

class MediaG711 : public ::testing::TestWithParam<G711Case> {};

// Reference codes of G.711: the law must not be swapped and the samples
// must reach ffmpeg in the right byte order.
TEST_P(MediaG711, EncodesKnownCodes) {
  const G711Case c = GetParam();
  // Two equal samples must give two equal codes. With its bytes swapped, 1000 (0x03E8) would be
  // read as 0xE803, which is -6141 and has another code; a sample of 0 cannot show that, but it
  // tells the laws apart, 0xD5 against 0xFF.
  const Bytes codes = EncodeG711({c.nSample, c.nSample}, c.byAudioType, SharedDir("g711"));
  EXPECT_EQ(codes, Bytes(2, c.byCode));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, MediaG711,
    ::testing::Values(G711Case{kAudioTypeAlaw, 0, 0xD5}, G711Case{kAudioTypeAlaw, 32767, 0xAA},
                      G711Case{kAudioTypeAlaw, -32768, 0x2A}, G711Case{kAudioTypeAlaw, 1000, 0xFA},
                      G711Case{kAudioTypeMulaw, 0, 0xFF}, G711Case{kAudioTypeMulaw, 32767, 0x80},
                      G711Case{kAudioTypeMulaw, -32768, 0x00},
                      G711Case{kAudioTypeMulaw, 1000, 0xCE}),
    [](const ::testing::TestParamInfo<G711Case> &param) {
      const G711Case &c = param.param;
      const std::string law = c.byAudioType == kAudioTypeAlaw ? "Alaw_" : "Mulaw_";
      // A minus sign is not allowed in a test name, so it is spelled out. std::abs works on int
      // here, so -32768 becomes 32768 without overflow and the name is Alaw_minus32768.
      return law + (c.nSample < 0 ? "minus" : "") + std::to_string(std::abs(c.nSample));
    });

TEST(MediaAudio, SineHasItsLengthLevelAndFrequency) {
  const std::vector<std::int16_t> pcm = MakeSinePcm(1.5, 440);
  // 1.5 s at 8000 samples a second.
  ASSERT_EQ(pcm.size(), 12000u);
  // The peak is half of full scale, which leaves the wave unclipped.
  EXPECT_EQ(*std::max_element(pcm.begin(), pcm.end()), 16384);
  int nRisingCrossings = 0;
  // Counts steps from below zero to zero or above, one in each period: 440 * 1.5 = 660. The
  // tolerance of one covers a crossing at either end of the buffer.
  for (std::size_t i = 1; i < pcm.size(); ++i)
    nRisingCrossings += pcm[i - 1] < 0 && pcm[i] >= 0 ? 1 : 0;
  EXPECT_NEAR(nRisingCrossings, 660, 1);
  // G.711 makes one byte of each sample, so the sizes are equal.
  EXPECT_EQ(EncodeG711(pcm, kAudioTypeMulaw, SharedDir("g711")).size(), pcm.size());
}

// --- Frame packets and KVF files ----------------------------------------------------

TEST(MediaPackets, SubFrameHeaderCountsWholeWords) {
  struct Case {
    std::size_t nPayload;
    std::uint8_t byWords;
  };
  // The count is the payload length halved, rounded down and cut to one byte: 161 bytes give 80
  // words, 511 give 255, and 512 give 256, which wraps to 0.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{160, 80}, Case{161, 80}, Case{320, 160},
                       Case{511, 255}, Case{512, 0}}) {
    const Bytes payload(c.nPayload, 0x5A);
    const Bytes sub = MakeSubFrame(payload);
    // The payload keeps its full length even where the word count cannot express it, so a reader
    // cannot rely on that byte for odd or long payloads.
    ASSERT_EQ(sub.size(), kSubFrameHeaderSize + c.nPayload) << c.nPayload;
    EXPECT_EQ(Bytes(sub.begin(), sub.begin() + 4), (Bytes{0x00, 0x01, c.byWords, 0x00}))
        << c.nPayload;
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), sub.begin() + 4)) << c.nPayload;
  }
}

TEST(MediaPackets, HeaderFieldsStandAtTheirOffsets) {
  PacketSpec fields;
  // Each field has bytes that are easy to tell apart, so a swapped, shifted or byte-reversed field
  // shows in the comparison at once.
  fields.m_Video = {0xA1, 0xA2, 0xA3};
  // Two sub-frames before the video and one after it: with unequal counts, the two count bytes in
  // the header cannot be exchanged unnoticed.
  fields.m_Before = {{0xB1, 0xB2, 0xB3, 0xB4, 0xB5}, {0xC1, 0xC2, 0xC3, 0xC4, 0xC5}};
  fields.m_After = {{0xD1, 0xD2, 0xD3, 0xD4, 0xD5}};
  fields.wSubFrameLen = 0x0105; // 5 in fact; the header claims more, the bytes are as given
  fields.byAudioType = 2;
  fields.byEntryFlag = 0x7E;
  fields.dwIndexMark = 0x44332211;
  fields.byReserved9 = {0x91, 0x92, 0x93};
  fields.byReserved16 = {0x61, 0x62, 0x63, 0x64};
  fields.byReserved29 = {0x29, 0x2A, 0x2B};

  const Bytes expected = {0x00, 0x00, 0x00, 0x02, // sync
                          0x32, 0x03, 0x00, 0x00, // 32 + 3 * 0x105 + 3 = 0x332
                          0x7E, 0x91, 0x92, 0x93, // entry flag, reserved
                          0x11, 0x22, 0x33, 0x44, // index mark
                          0x61, 0x62, 0x63, 0x64, // reserved
                          0x03, 0x00, 0x00, 0x00, // video length
                          0x01, 0x02,             // after, before
                          0x05, 0x01,             // sub-frame length
                          0x02, 0x29, 0x2A, 0x2B, // audio type, reserved
                          0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, // before
                          0xA1, 0xA2, 0xA3,                                           // video
                          0xD1, 0xD2, 0xD3, 0xD4, 0xD5};                              // after
  EXPECT_EQ(BuildFramePacket(fields), expected);

  // A length given by hand replaces the computed one in the header only. The body keeps its size,
  // which is how other tests can get packets whose header disagrees with their bytes.
  fields.dwPacketLen = 7;
  fields.dwVideoLen = 0x00100001;
  const Bytes damaged = BuildFramePacket(fields);
  EXPECT_EQ(ReadLe32(&damaged[kOffPacketLen]), 7u);
  EXPECT_EQ(ReadLe32(&damaged[kOffVideoLen]), 0x00100001u);
  EXPECT_EQ(damaged.size(), expected.size());
}

// One way to lay out the audio: its type, the sub-frames that each 320 code bytes are cut into,
// the side of the video they stand on, and how many code bytes should end up in packets.
struct RecorderCase {
  std::uint8_t byAudioType;
  int nSubFrames;
  bool bBefore;
  std::size_t nAudioBytes; // of 12000 code bytes, in whole sub-frames over 50 packets
};

void PrintTo(const RecorderCase &c, std::ostream *os) {
  *os << "type " << int{c.byAudioType} << ", " << c.nSubFrames << " sub-frames "
      << (c.bBefore ? "before" : "after") << ", " << c.nAudioBytes << " audio bytes";
}

class MediaRecorderStream : public ::testing::TestWithParam<RecorderCase> {};

// Reads every packet back by its header alone: the video is each access
// unit, the audio is the code bytes in order, the lengths add up.
TEST_P(MediaRecorderStream, PacketsCarryTheUnitsAndTheAudioInOrder) {
  const RecorderCase c = GetParam();
  const H264Clip clip = MakeH264Clip(ClipDir(), 2.0);
  // The step of 7 runs through all 256 values in each block of 256, and i / 256 shifts every block
  // by one, so a sub-frame that is lost, repeated or moved changes the comparison at the end.
  Bytes codes(12000);
  for (std::size_t i = 0; i < codes.size(); ++i)
    codes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);

  const RecorderStream stream =
      BuildRecorderStream(clip, codes, {c.byAudioType, c.nSubFrames, c.bBefore});
  ASSERT_EQ(stream.m_Packets.size(), clip.m_Units.size());
  EXPECT_EQ(stream.m_nAudioBytes, c.nAudioBytes);
  // One code byte is one sample at 8000 a second: 11840 bytes are 1.48 s and 12000 are 1.5 s.
  EXPECT_DOUBLE_EQ(stream.AudioSeconds(), static_cast<double>(c.nAudioBytes) / 8000);

  // A sub-frame is its 4-byte header and its share of 320 code bytes: 324 bytes when there is one,
  // 164 when there are two. The names of the cases carry these sizes.
  const std::size_t nSubLen = 4 + 320 / static_cast<std::size_t>(c.nSubFrames);
  Bytes audio;
  for (std::size_t i = 0; i < stream.m_Packets.size(); ++i) {
    const Bytes &p = stream.m_Packets[i];
    ASSERT_GE(p.size(), kPacketHeaderSize);
    EXPECT_EQ(ReadLe32(&p[kOffSync]), kPacketSync);
    EXPECT_EQ(ReadLe32(&p[kOffPacketLen]), p.size()) << i;
    // The entry flag runs against the usual sense: 0 marks an IDR picture and 1 all others.
    EXPECT_EQ(p[kOffEntryFlag], clip.m_IdrFlags[i] ? 0 : 1) << i;
    EXPECT_EQ(ReadLe32(&p[kOffIndexMark]), 1u);
    EXPECT_EQ(p[kOffAudioType], c.byAudioType);
    EXPECT_EQ(ReadLe16(&p[kOffSubFrameLen]), nSubLen);
    const std::size_t nVideo = ReadLe32(&p[kOffVideoLen]);
    const std::size_t nAfter = p[kOffAudioAfter];
    const std::size_t nBefore = p[kOffAudioBefore];
    // The side that the case does not use must have a count of zero, so the sum of both counts
    // below is the number on the side in use.
    EXPECT_EQ(c.bBefore ? nAfter : nBefore, 0u) << i;
    // Asserted, because the positions computed below from these counts and lengths stay inside the
    // packet only if they add up to its size.
    ASSERT_EQ(p.size(), kPacketHeaderSize + (nAfter + nBefore) * nSubLen + nVideo) << i;

    // Sub-frames before the video push it back; those after it start where it ends. Packets with
    // no audio have both counts at zero and skip the inner loop.
    const std::size_t nVideoAt = kPacketHeaderSize + nBefore * nSubLen;
    EXPECT_TRUE(std::equal(clip.m_Units[i].begin(), clip.m_Units[i].end(),
                           p.begin() + static_cast<std::ptrdiff_t>(nVideoAt)))
        << i;
    EXPECT_EQ(clip.m_Units[i].size(), nVideo) << i;
    const std::size_t nAudioAt = c.bBefore ? kPacketHeaderSize : nVideoAt + nVideo;
    for (std::size_t k = 0; k < nBefore + nAfter; ++k) {
      const auto sub = p.begin() + static_cast<std::ptrdiff_t>(nAudioAt + k * nSubLen);
      // The third header byte is the payload in words: 160 for a 324-byte sub-frame, 80 for a
      // 164-byte one.
      EXPECT_EQ(Bytes(sub, sub + 4),
                (Bytes{0, 1, static_cast<std::uint8_t>((nSubLen - 4) / 2), 0}));
      audio.insert(audio.end(), sub + 4, sub + static_cast<std::ptrdiff_t>(nSubLen));
    }
  }
  // Collected over all packets, the payloads are the start of the code bytes. With 320-byte
  // sub-frames the last 160 of the 12000 fill no whole one and are left out.
  EXPECT_EQ(audio,
            Bytes(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(c.nAudioBytes)));
}

// 12000 code bytes: 37 whole 320-byte sub-frames, or 75 of 160 bytes.
INSTANTIATE_TEST_SUITE_P(Layouts, MediaRecorderStream,
                         ::testing::Values(RecorderCase{kAudioTypeAlaw, 1, true, 11840},
                                           RecorderCase{kAudioTypeAlaw, 2, false, 12000},
                                           RecorderCase{kAudioTypeMulaw, 2, true, 12000},
                                           RecorderCase{kAudioTypeMulaw, 1, false, 11840}),
                         [](const ::testing::TestParamInfo<RecorderCase> &param) {
                           const RecorderCase &c = param.param;
                           return std::string(c.byAudioType == kAudioTypeAlaw ? "Alaw" : "Mulaw") +
                                  (c.nSubFrames == 1 ? "_One324" : "_Two164") +
                                  (c.bBefore ? "_Before" : "_After");
                         });

TEST(MediaKvf, HeaderThenItemsBackToBack) {
  PacketSpec first;
  first.m_Video = {0, 0, 0, 1, 0x65};
  const Bytes packet = BuildFramePacket(first);

  KvfSpec layout;
  layout.wFrameRate = 30;
  layout.wWidth = 704;
  layout.wHeight = 576;
  layout.wTypeCode = 41;
  // The first and the last byte of the 80 behind the four 16-bit fields, so both ends of that
  // block are pinned down: they land at file offsets 8 and 87.
  layout.byRest[0] = 0xAB;
  layout.byRest[79] = 0xCD;
  // The stray bytes and the index frame stand between the header and the packets so that each
  // item's offset depends on the sizes of the ones before it.
  layout.m_Items = {KvfItem::Stray(5), KvfItem::Packet(packet), KvfItem::IndexFrame(64),
                    KvfItem::Packet(packet)};
  std::vector<std::size_t> offsets;
  const Bytes file = BuildKvfFile(layout, &offsets);

  // The header is 4 * 2 + 80 = 88 bytes, and an index frame is a 32-byte packet header with its 64
  // bytes of data, 96 in all. The packet here is 32 + 5 = 37 bytes, which makes a file of 263.
  ASSERT_EQ(file.size(), 88u + 5 + packet.size() + 96 + packet.size());
  EXPECT_EQ(ReadLe16(&file[0]), 30);
  EXPECT_EQ(ReadLe16(&file[2]), 704);
  EXPECT_EQ(ReadLe16(&file[4]), 576);
  EXPECT_EQ(ReadLe16(&file[6]), 41);
  EXPECT_EQ(file[8], 0xAB);
  EXPECT_EQ(file[87], 0xCD);
  // With the 37-byte packet the items start at 88, 93, 130 and 226.
  EXPECT_EQ(offsets, (std::vector<std::size_t>{88, 93, 93 + packet.size(), 189 + packet.size()}));

  // The sync begins with zero bytes, so stray bytes that are all nonzero cannot be taken for the
  // start of a packet.
  EXPECT_TRUE(
      std::all_of(file.begin() + 88, file.begin() + 93, [](std::uint8_t b) { return b != 0; }));
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), file.begin() + 93));
  const std::uint8_t *index = &file[offsets[2]];
  EXPECT_EQ(ReadLe32(index + kOffSync), kPacketSync);
  EXPECT_EQ(ReadLe32(index + kOffPacketLen), 96u);
  // An index mark of 0 sets the index frame apart from the recorder's frame packets, which carry
  // 1. The sync and the length fields are laid out alike.
  EXPECT_EQ(ReadLe32(index + kOffIndexMark), 0u);
  EXPECT_EQ(ReadLe32(index + kOffVideoLen), 64u);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(),
                         file.begin() + static_cast<std::ptrdiff_t>(offsets[3])));
}

// --- AVI reader on files that ffmpeg writes ---------------------------------------

// One second of H.264 at 25 fps, with or without 8 kHz A-law, as ffmpeg's
// own AVI writer lays it out (idx1 with offsets from the "movi" code).
std::string MakeFfmpegAvi(const std::string &dir, bool bAudio) {
  // The blank in the name is deliberate cover for paths with spaces in the programs that read the
  // file later.
  const std::string path = dir + "/ffmpeg " + (bAudio ? "av" : "video") + ".avi";
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v",
                                   "error",  "-y",       "-f",
                                   "lavfi",  "-i",       "testsrc=size=320x240:rate=25"};
  // ffmpeg applies options to the next file on the command line, so the second input has to be
  // complete before -t and the codec options, which are meant for the output.
  if (bAudio)
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"});
  // Both generated sources run without an end, and -t 1 is what stops them. No B-frames keeps the
  // pictures in display order, and one thread keeps the encoding repeatable.
  argv.insert(argv.end(), {"-t", "1", "-c:v", "libx264", "-bf", "0", "-threads", "1"});
  if (bAudio)
    argv.insert(argv.end(), {"-c:a", "pcm_alaw", "-ac", "1"});
  argv.push_back(path);
  const ToolResult run = RunTool(argv);
  // An ASSERT would need a function that returns void. A failed run is recorded here and the path
  // is returned all the same, so the caller's own checks fail after it.
  EXPECT_TRUE(run.Ok()) << DescribeRun(argv, run);
  return path;
}

// The parameter says whether the file has an audio stream beside the video.
class MediaAviReader : public ::testing::TestWithParam<bool> {};

TEST_P(MediaAviReader, FfmpegFileIsConsistent) {
  const bool bAudio = GetParam();
  const std::string path = MakeFfmpegAvi(TestScratchDir(), bAudio);

  EXPECT_THAT(CheckAviStructure(path), ::testing::IsEmpty());
  const AviFile avi = ReadAviFile(path);
  // The RIFF length does not count its own field or the four-character code in front of it, 8
  // bytes together.
  EXPECT_EQ(avi.dwRiffLength, avi.m_nFileLength - 8);
  EXPECT_EQ(avi.m_Chunks.size(), avi.m_Index.size());
  EXPECT_EQ(avi.CountChunks(FourCC("00dc")), 25u);
  EXPECT_EQ(avi.CountEntries(FourCC("00dc")), 25u);
  EXPECT_EQ(avi.CountChunks(FourCC("01wb")), avi.CountEntries(FourCC("01wb")));
  // Chunk codes begin with the stream number, so 01wb is the audio of stream 1 and must be missing
  // from a file with video only.
  EXPECT_EQ(avi.CountChunks(FourCC("01wb")) > 0, bAudio);
  ASSERT_TRUE(avi.m_bHasIndex);
  // Offsets count from the "movi" code, which is 4 bytes long, so the first chunk behind it is at
  // 4.
  EXPECT_EQ(avi.m_Index[0].dwChunkOffset, 4u);
  EXPECT_EQ(avi.m_Index[0].dwFlags, kAviIndexKeyFrame);

  ASSERT_EQ(avi.m_Streams.size(), bAudio ? 2u : 1u);
  EXPECT_EQ(avi.m_MainHeader.dwStreams, avi.m_Streams.size());
  EXPECT_EQ(avi.m_MainHeader.dwWidth, 320u);
  EXPECT_EQ(avi.m_MainHeader.dwHeight, 240u);
  const AviStream &video = avi.m_Streams[0];
  EXPECT_EQ(video.fccType, FourCC("vids"));
  EXPECT_EQ(video.fccHandler, FourCC("H264"));
  EXPECT_EQ(video.dwScale, 1u);
  EXPECT_EQ(video.dwRate, 25u);
  EXPECT_EQ(video.dwLength, 25u);
  EXPECT_EQ(video.FormatLe32(16), FourCC("H264")); // biCompression

  const ProbeResult probe = ProbeStreams(path);
  ASSERT_TRUE(probe.m_bOk) << probe.m_szStderr;
  ASSERT_EQ(probe.m_Streams.size(), avi.m_Streams.size());
  EXPECT_EQ(probe.m_Streams[0].m_szCodecType, "video");
  EXPECT_EQ(probe.m_Streams[0].m_szCodecName, "h264");
  EXPECT_EQ(DecodedVideoFrames(path).m_nCount, 25);
  EXPECT_THAT(FfmpegDecodeWarnings(path), ::testing::IsEmpty());
  if (bAudio) {
    const AviStream &audio = avi.m_Streams[1];
    EXPECT_EQ(audio.fccType, FourCC("auds"));
    EXPECT_EQ(audio.FormatLe16(0), 6); // A-law
    EXPECT_EQ(audio.dwRate, 8000u);
    EXPECT_EQ(probe.m_Streams[1].m_szCodecType, "audio");
    EXPECT_EQ(probe.m_Streams[1].m_szCodecName, "pcm_alaw");
    EXPECT_EQ(probe.m_Streams[1].m_nSampleRate, 8000);
    EXPECT_EQ(probe.m_Streams[1].m_nChannels, 1);
    const DecodeCount samples = DecodedAudioSamples(path);
    EXPECT_TRUE(samples.m_bOk) << samples.m_szStderr;
    // One second at 8000 Hz on one channel.
    EXPECT_EQ(samples.m_nCount, 8000);
  } else {
    // With no audio stream the count has to report failure, so that a missing stream is not
    // mistaken for one with zero samples.
    EXPECT_FALSE(DecodedAudioSamples(path).m_bOk);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, MediaAviReader, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param) {
                           return param.param ? "VideoAndAudio" : "VideoOnly";
                         });

// Gives each test an intact AVI file with both streams, as raw bytes to damage and as a parsed
// structure that tells where the fields lie.
class MediaAviDamage : public ::testing::Test {
protected:
  void SetUp() override {
    m_szPath = MakeFfmpegAvi(TestScratchDir(), true);
    m_File = ReadFileBytes(m_szPath);
    m_Avi = ParseAvi(m_File.data(), m_File.size());
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can take the index
    // for granted. Four entries are needed because the damages reach entry 3 and chunk 3.
    ASSERT_TRUE(m_Avi.m_bHasIndex);
    ASSERT_GE(m_Avi.m_Index.size(), 4u);
  }

  // File offset of index entry i: the idx1 chunk's 8-byte header, then 16 bytes an entry, so entry
  // 3 is 56 bytes behind the start of the chunk. Within an entry the id is at 0, the flags at 4,
  // the offset at 8 and the length at 12.
  std::size_t EntryAt(std::size_t i) const {
    return static_cast<std::size_t>(m_Avi.m_nIndexOffset) + kAviChunkHeaderSize +
           i * kAviIndexEntrySize;
  }

  std::string m_szPath;
  // The undamaged bytes. Tests change copies, since the offsets in m_Avi describe this content.
  Bytes m_File;
  AviFile m_Avi;
};

TEST_F(MediaAviDamage, EachDamageIsReported) {
  // A name for the failure message, the change to make, and a part of the problem text that has to
  // come up. Further problems may be reported beside it.
  struct Case {
    const char *szName;
    std::function<void(Bytes &)> damage;
    const char *szProblem;
  };
  // The length field follows the four-character code of its list or chunk, hence the 4 in both of
  // these.
  const std::size_t moviLen = static_cast<std::size_t>(m_Avi.m_nMoviListOffset) + 4;
  const std::size_t idx1Len = static_cast<std::size_t>(m_Avi.m_nIndexOffset) + 4;
  const auto odd = std::find_if(m_Avi.m_Chunks.begin(), m_Avi.m_Chunks.end(),
                                [](const AviChunk &c) { return c.dwLength % 2 == 1; });
  ASSERT_NE(odd, m_Avi.m_Chunks.end()) << "the file needs a chunk of odd length";
  // RIFF chunks start at even offsets, so odd data is followed by one pad byte that the length
  // does not count: 8 bytes of header, then the data, then the pad.
  const std::size_t pad = static_cast<std::size_t>(odd->m_nOffset) + 8 + odd->dwLength;

  const std::vector<Case> cases = {
      {"entry length", [&](Bytes &f) { f[EntryAt(3) + 12] ^= 0x01; }, "idx1 entry 3"},
      {"entry id", [&](Bytes &f) { f[EntryAt(2)] = '1'; }, "idx1 entry 2"},
      {"entry offset", [&](Bytes &f) { WriteLe32(&f[EntryAt(1) + 8], 4); }, "not behind"},
      {"entries swapped",
       [&](Bytes &f) {
         // Entries 1 and 2 are neighbours of equal size, so the range between their starts is
         // exchanged with the one behind it. Each entry stays valid in itself; only the rising
         // order of offsets is broken.
         std::swap_ranges(f.begin() + static_cast<std::ptrdiff_t>(EntryAt(1)),
                          f.begin() + static_cast<std::ptrdiff_t>(EntryAt(2)),
                          f.begin() + static_cast<std::ptrdiff_t>(EntryAt(2)));
       },
       "not behind"},
      {"idx1 length", [&](Bytes &f) { WriteLe32(&f[idx1Len], ReadLe32(&f[idx1Len]) + 16); },
       "runs past the end of the file"},
      {"idx1 partial entry", [&](Bytes &f) { WriteLe32(&f[idx1Len], ReadLe32(&f[idx1Len]) - 8); },
       "multiple of 16"},
      {"last entry gone",
       [&](Bytes &f) {
         // The index is at the end of the file, so the last 16 bytes are its last entry. Both
         // lengths shrink with the file; otherwise a length error would be reported and the
         // missing entry would not be what is tested.
         WriteLe32(&f[idx1Len], ReadLe32(&f[idx1Len]) - 16);
         WriteLe32(&f[4], ReadLe32(&f[4]) - 16);
         f.resize(f.size() - 16);
       },
       "entries for"},
      {"riff length", [&](Bytes &f) { WriteLe32(&f[4], ReadLe32(&f[4]) + 2); }, "RIFF length"},
      {"movi length", [&](Bytes &f) { WriteLe32(&f[moviLen], ReadLe32(&f[moviLen]) - 2); },
       "movi list length"},
      {"pad byte", [&](Bytes &f) { f[pad] = 0x5A; }, "pad byte"},
      {"cut in movi",
       [&](Bytes &f) { f.resize(static_cast<std::size_t>(m_Avi.m_Chunks[3].m_nOffset) + 20); },
       "runs past"},
      {"cut in idx1", [&](Bytes &f) { f.resize(EntryAt(2) + 5); }, "runs past the end of the file"},
      {"cut in hdrl", [&](Bytes &f) { f.resize(100); }, "runs past"},
      {"cut to 11 bytes", [&](Bytes &f) { f.resize(11); }, "not a RIFF"},
      {"empty", [&](Bytes &f) { f.clear(); }, "not a RIFF"},
  };
  for (const Case &c : cases) {
    // A fresh copy for each case, so that damages do not add up.
    Bytes damaged = m_File;
    c.damage(damaged);
    const std::vector<std::string> problems = CheckAviStructure(damaged.data(), damaged.size());
    EXPECT_TRUE(AnyContains(problems, c.szProblem))
        << c.szName << ": expected \"" << c.szProblem << "\" among:" << Joined(problems);
  }

  // The same through a file on disk.
  Bytes truncated(m_File.begin(), m_File.end() - 3);
  // Written beside the intact file in this test's own directory, under a name that ffmpeg did not
  // use.
  const std::string cut = m_szPath + ".cut";
  ASSERT_TRUE(WriteFileBytes(cut, truncated));
  EXPECT_THAT(CheckAviStructure(cut), ::testing::Not(::testing::IsEmpty()));
  // An empty list means a consistent file, so a file that cannot be read has to give a problem as
  // well.
  EXPECT_THAT(CheckAviStructure(cut + ".missing"), ::testing::Not(::testing::IsEmpty()));
}

TEST_F(MediaAviDamage, EveryTruncationIsReported) {
  // From no bytes at all up to one byte short; the full length is left out because only that one
  // has to pass. ASSERT stops at the first bad length instead of reporting thousands.
  for (std::size_t n = 0; n < m_File.size(); ++n)
    ASSERT_FALSE(CheckAviStructure(m_File.data(), n).empty()) << "cut to " << n << " bytes";
}

// Every byte of the file is changed once; the reader must survive them all,
// and a change to any byte that carries structure must be reported.
TEST_F(MediaAviDamage, EveryStructuralByteChangeIsReported) {
  // Offsets of the bytes whose change has to be noticed. Content such as pictures, samples and
  // index flags is not listed, since a change there leaves the layout intact.
  std::set<std::size_t> structural;
  const auto addRange = [&](std::uint64_t begin, std::uint64_t length) {
    for (std::uint64_t i = 0; i < length; ++i)
      structural.insert(static_cast<std::size_t>(begin + i));
  };
  // The code RIFF, the file length and the form type. The movi list starts with 12 bytes of the
  // same shape.
  addRange(0, 12);
  addRange(m_Avi.m_nMoviListOffset, 12);
  for (const AviChunk &chunk : m_Avi.m_Chunks)
    addRange(chunk.m_nOffset, kAviChunkHeaderSize);
  addRange(m_Avi.m_nIndexOffset, kAviChunkHeaderSize);
  for (std::size_t i = 0; i < m_Avi.m_Index.size(); ++i) {
    addRange(EntryAt(i), 4);     // ckid
    addRange(EntryAt(i) + 8, 8); // offset, length; the flags carry no structure
  }

  Bytes damaged = m_File;
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    // Flipping all bits is certain to change the byte, whatever it held, and flipping them again
    // below restores it. So one byte at a time is wrong and the file need not be copied on each
    // round.
    damaged[i] ^= 0xFF;
    // Runs for every byte, structural or not: for the others the result is not judged, but the
    // call still has to return.
    const std::vector<std::string> problems = CheckAviStructure(damaged.data(), damaged.size());
    if (structural.count(i) != 0) {
      EXPECT_FALSE(problems.empty()) << "byte " << i;
    }
    damaged[i] ^= 0xFF;
  }
}

} // namespace
} // namespace velmora::testing
