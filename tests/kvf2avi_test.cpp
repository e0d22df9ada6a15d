// The kvf2avi command, run end to end as a user runs it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

#ifndef VELMORA_BIN_DIR
#  error "VELMORA_BIN_DIR must name the build tree's bin directory"
#endif

namespace velmora {
namespace {

using testing::Bytes;
using testing::KvfItem;
using testing::KvfSpec;
using testing::TempDir;
using testing::ToolResult;

const std::string kTool = std::string(VELMORA_BIN_DIR) + "/kvf2avi";
const std::string kSample = std::string(VELMORA_SOURCE_DIR) + "/samples/sample.kvf";

// Exit codes that kvf2avi documents in its --help.
constexpr int kExitUsage = 2;
constexpr int kExitNoInput = 4;
constexpr int kExitRefused = 5;
constexpr int kExitTooLarge = 6;
constexpr int kExitBadPath = 7;
constexpr int kExitNoOutput = 8;
constexpr int kExitNoPacket = 10;

constexpr double kClipSeconds = 1.0;
constexpr std::size_t kPathLimit = 259; // longest path the library takes

ToolResult RunKvf2avi(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunTool(argv);
}

std::string Describe(const std::vector<std::string> &args, const ToolResult &result) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::DescribeRun(argv, result);
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A recording as the recorder writes one: stray bytes before the first
// packet, an index frame and more stray bytes among the packets.
struct Recording {
  Bytes m_File;
  std::size_t m_nPictures = 0;
};

Recording MakeRecording() {
  const std::string dir = testing::TestMediaDir() + "/kvf2avi";
  const testing::H264Clip clip = testing::MakeH264Clip(dir, kClipSeconds);
  const Bytes alaw =
      testing::EncodeG711(testing::MakeSinePcm(kClipSeconds), testing::kAudioTypeAlaw, dir);
  const testing::RecorderStream stream = testing::BuildRecorderStream(clip, alaw, {});
  constexpr std::size_t kIndexAfter = 10;
  constexpr std::size_t kStrayBefore = 17;
  KvfSpec layout;
  layout.wWidth = static_cast<std::uint16_t>(clip.m_nWidth);
  layout.wHeight = static_cast<std::uint16_t>(clip.m_nHeight);
  layout.m_Items.push_back(KvfItem::Stray(45));
  for (std::size_t i = 0; i < stream.m_Packets.size(); ++i) {
    if (i == kStrayBefore)
      layout.m_Items.push_back(KvfItem::Stray(13));
    layout.m_Items.push_back(KvfItem::Packet(stream.m_Packets[i]));
    if (i == kIndexAfter)
      layout.m_Items.push_back(KvfItem::IndexFrame());
  }
  return {testing::BuildKvfFile(layout), stream.m_Packets.size()};
}

// Made once: it costs an ffmpeg run.
const Recording &SharedRecording() {
  static const Recording recording = MakeRecording();
  return recording;
}

// --- Arguments ----------------------------------------------------------------

TEST(Kvf2aviArguments, HelpAndWrongArguments) {
  struct Case {
    std::vector<std::string> m_Args;
    int m_nExit;
    bool m_bUsageOnStdout; // else on stderr
  } cases[] = {
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{}, kExitUsage, false},
      {{"only.kvf"}, kExitUsage, false},
      {{"a.kvf", "b.avi", "c.avi"}, kExitUsage, false},
      {{"--bogus", "a.kvf", "b.avi"}, kExitUsage, false},
  };
  for (const Case &c : cases) {
    const ToolResult result = RunKvf2avi(c.m_Args);
    SCOPED_TRACE(Describe(c.m_Args, result));
    ASSERT_TRUE(result.m_bStarted);
    EXPECT_EQ(result.m_nExitStatus, c.m_nExit);
    const std::string &usage = c.m_bUsageOnStdout ? result.m_szStdout : result.m_szStderr;
    EXPECT_NE(usage.find("Usage: kvf2avi [--aac] INPUT.kvf OUTPUT.avi"), std::string::npos);
    if (c.m_bUsageOnStdout) {
      EXPECT_NE(usage.find("Exit status"), std::string::npos);
      EXPECT_TRUE(result.m_szStderr.empty());
    }
  }
}

// --- Failures -----------------------------------------------------------------

TEST(Kvf2aviFailures, EachCauseNamesTheFileAndHasItsExitCode) {
  struct Paths {
    std::string m_szInput;
    std::string m_szOutput;
  };
  struct Case {
    const char *m_szName;
    std::function<Paths(const TempDir &)> m_Setup;
    int m_nExit;
    bool m_bNamesOutput; // the message names the output path, else the input
    const char *m_szCause;
  };
  const auto writeKvf = [](const TempDir &dir, const KvfSpec &layout) {
    const std::string path = dir.File("in.kvf");
    EXPECT_TRUE(testing::WriteFileBytes(path, testing::BuildKvfFile(layout)));
    return path;
  };
  const auto goodKvf = [](const TempDir &dir) {
    const std::string path = dir.File("in.kvf");
    EXPECT_TRUE(testing::WriteFileBytes(path, SharedRecording().m_File));
    return path;
  };
  const Case cases[] = {
      {"missing input",
       [](const TempDir &dir) {
         return Paths{dir.File("absent.kvf"), dir.File("out.avi")};
       },
       kExitNoInput, false, "No such file or directory"},
      {"frame rate 31 refused",
       [&writeKvf](const TempDir &dir) {
         KvfSpec layout;
         layout.wFrameRate = 31;
         return Paths{writeKvf(dir, layout), dir.File("out.avi")};
       },
       kExitRefused, false, "frame rate 31"},
      {"type code 12 refused",
       [&writeKvf](const TempDir &dir) {
         KvfSpec layout;
         layout.wTypeCode = 12;
         return Paths{writeKvf(dir, layout), dir.File("out.avi")};
       },
       kExitRefused, false, "type code 12"},
      {"output directory missing",
       [&goodKvf](const TempDir &dir) {
         return Paths{goodKvf(dir), dir.File("no-such-dir/out.avi")};
       },
       kExitNoOutput, true, "cannot open the output file"},
      {"no packet to begin with",
       [&writeKvf](const TempDir &dir) {
         return Paths{writeKvf(dir, KvfSpec{}), dir.File("out.avi")};
       },
       kExitNoPacket, false, "no frame packet"},
      {"output path too long",
       [&goodKvf](const TempDir &dir) {
         const std::string prefix = dir.File("");
         return Paths{goodKvf(dir), prefix + std::string(kPathLimit + 1 - prefix.size(), 'o')};
       },
       kExitBadPath, true, "path too long"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.m_szName);
    TempDir dir;
    const Paths paths = c.m_Setup(dir);
    const std::vector<std::string> args = {paths.m_szInput, paths.m_szOutput};
    const ToolResult result = RunKvf2avi(args);
    SCOPED_TRACE(Describe(args, result));
    ASSERT_TRUE(result.m_bStarted);
    EXPECT_EQ(result.m_nExitStatus, c.m_nExit);
    const std::string &named = c.m_bNamesOutput ? paths.m_szOutput : paths.m_szInput;
    EXPECT_NE(result.m_szStderr.find(named), std::string::npos);
    EXPECT_NE(result.m_szStderr.find(c.m_szCause), std::string::npos);
    EXPECT_TRUE(result.m_szStdout.empty());
    EXPECT_FALSE(std::filesystem::exists(paths.m_szOutput)) << "an output file was left behind";
  }
}

TEST(Kvf2aviFailures, OutputNamingTheRecordingLeavesItUntouched) {
  TempDir dir;
  const std::string kvf = dir.File("in.kvf");
  const Recording &recording = SharedRecording();
  ASSERT_TRUE(testing::WriteFileBytes(kvf, recording.m_File));
  for (const std::string &output : {kvf, dir.Path() + "/./in.kvf"}) {
    const ToolResult result = RunKvf2avi({kvf, output});
    SCOPED_TRACE(Describe({kvf, output}, result));
    EXPECT_EQ(result.m_nExitStatus, kExitBadPath);
    EXPECT_NE(result.m_szStderr.find(output), std::string::npos);
    EXPECT_EQ(testing::ReadFileBytes(kvf), recording.m_File);
  }
}

// --- Conversions --------------------------------------------------------------

TEST(Kvf2aviConversion, WritesTheVideoAndTheAudioOfEachMode) {
  struct Case {
    std::vector<std::string> m_Options;
    const char *m_szAudioCodec;
  } cases[] = {{{}, "pcm_alaw"}, {{"--aac"}, "aac"}};
  const Recording &recording = SharedRecording();
  for (const Case &c : cases) {
    TempDir dir;
    const std::string kvf = dir.File("in.kvf");
    const std::string avi = dir.File("out.avi");
    ASSERT_TRUE(testing::WriteFileBytes(kvf, recording.m_File));
    std::vector<std::string> args = c.m_Options;
    args.push_back(kvf);
    args.push_back(avi);
    const ToolResult result = RunKvf2avi(args);
    SCOPED_TRACE(Describe(args, result));
    ASSERT_EQ(result.m_nExitStatus, 0);
    EXPECT_NE(result.m_szStdout.find("wrote " + avi), std::string::npos);

    const testing::ProbeResult probe = testing::ProbeStreams(avi);
    ASSERT_TRUE(probe.m_bOk) << probe.m_szStderr;
    ASSERT_EQ(probe.m_Streams.size(), 2u);
    EXPECT_EQ(probe.m_Streams[0].m_szCodecName, "h264");
    EXPECT_EQ(probe.m_Streams[0].m_nWidth, 352);
    EXPECT_EQ(probe.m_Streams[0].m_nHeight, 288);
    EXPECT_EQ(probe.m_Streams[1].m_szCodecName, c.m_szAudioCodec);
    EXPECT_EQ(probe.m_Streams[1].m_nSampleRate, testing::kG711Rate);
    // Every picture arrives: the stray bytes and the index frame cost none.
    const testing::DecodeCount frames = testing::DecodedVideoFrames(avi);
    ASSERT_TRUE(frames.m_bOk) << frames.m_szStderr;
    EXPECT_EQ(frames.m_nCount, static_cast<std::int64_t>(recording.m_nPictures));
  }
}

TEST(Kvf2aviConversion, ProgressIsPlainLinesWhenNotOnATerminal) {
  TempDir dir;
  const std::string kvf = dir.File("in.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, SharedRecording().m_File));
  const std::vector<std::string> args = {kvf, dir.File("out.avi")};
  const ToolResult result = RunKvf2avi(args);
  SCOPED_TRACE(Describe(args, result));
  ASSERT_EQ(result.m_nExitStatus, 0);
  EXPECT_EQ(result.m_szStderr.find('\r'), std::string::npos);
  ASSERT_FALSE(result.m_szStderr.empty());
  EXPECT_EQ(result.m_szStderr.back(), '\n');
  const std::regex line("[0-9]{1,3}%");
  int nLast = -1;
  for (const std::string &text : Lines(result.m_szStderr)) {
    ASSERT_TRUE(std::regex_match(text, line)) << "'" << text << "'";
    const int nPercent = std::atoi(text.c_str());
    EXPECT_GT(nPercent, nLast) << "each line shows a new value";
    nLast = nPercent;
  }
  EXPECT_EQ(nLast, 100);
}

// Runs kvf2avi with its standard output and error on a pseudo-terminal; what
// the terminal received, or nothing when no terminal could be made.
struct TerminalRun {
  bool m_bStarted = false;
  int m_nExitStatus = -1;
  std::string m_szOutput;
};

TerminalRun RunOnTerminal(const std::vector<std::string> &args) {
  TerminalRun run;
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> cargv;
  for (std::string &arg : argv)
    cargv.push_back(arg.data());
  cargv.push_back(nullptr);

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0)
    return run;
  if (pid == 0) {
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  run.m_bStarted = true;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0)
      run.m_szOutput.append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR)
      break; // EIO once the child has closed the terminal
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.m_nExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Kvf2aviConversion, ProgressIsABarRedrawnInPlaceOnATerminal) {
  TempDir dir;
  const std::string kvf = dir.File("in.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, SharedRecording().m_File));
  const TerminalRun run = RunOnTerminal({kvf, dir.File("out.avi")});
  if (!run.m_bStarted)
    GTEST_SKIP() << "no pseudo-terminal";
  SCOPED_TRACE(run.m_szOutput);
  ASSERT_EQ(run.m_nExitStatus, 0);
  // The bar is redrawn with a carriage return and ends full; its line is
  // closed before the summary, which stands on a line of its own.
  const std::size_t nFull = run.m_szOutput.find("\rconverting [" + std::string(40, '#') + "] 100%");
  ASSERT_NE(nFull, std::string::npos);
  const std::size_t nSummary = run.m_szOutput.find("kvf2avi: wrote ");
  ASSERT_NE(nSummary, std::string::npos);
  EXPECT_GT(nSummary, nFull);
  const std::string between = run.m_szOutput.substr(nFull, nSummary - nFull);
  EXPECT_NE(between.find('\n'), std::string::npos);
  EXPECT_EQ(run.m_szOutput.find("\n100%"), std::string::npos) << "no plain progress lines";
}

// The committed sample recording converts to what it is said to hold.
TEST(Kvf2aviConversion, SampleRecording) {
  TempDir dir;
  const std::string avi = dir.File("sample.avi");
  const ToolResult result = RunKvf2avi({kSample, avi});
  SCOPED_TRACE(Describe({kSample, avi}, result));
  ASSERT_EQ(result.m_nExitStatus, 0);
  const testing::ProbeResult probe = testing::ProbeStreams(avi);
  ASSERT_TRUE(probe.m_bOk) << probe.m_szStderr;
  ASSERT_EQ(probe.m_Streams.size(), 2u);
  EXPECT_EQ(probe.m_Streams[0].m_szCodecName, "h264");
  EXPECT_EQ(probe.m_Streams[0].m_nWidth, 352);
  EXPECT_EQ(probe.m_Streams[0].m_nHeight, 288);
  EXPECT_EQ(probe.m_Streams[1].m_szCodecName, "pcm_alaw");
  constexpr std::int64_t kSamplePictures = 100; // 4 s at 25 fps
  constexpr std::int64_t kSampleAudio = 32000;  // 4 s at 8000 Hz
  const testing::DecodeCount frames = testing::DecodedVideoFrames(avi);
  ASSERT_TRUE(frames.m_bOk) << frames.m_szStderr;
  EXPECT_EQ(frames.m_nCount, kSamplePictures);
  const testing::DecodeCount samples = testing::DecodedAudioSamples(avi);
  ASSERT_TRUE(samples.m_bOk) << samples.m_szStderr;
  EXPECT_EQ(samples.m_nCount, kSampleAudio);
  EXPECT_TRUE(testing::FfmpegDecodeWarnings(avi).empty());
}

#if defined(VELMORA_CMAKE_COMMAND) && defined(VELMORA_BUILD_DIR)
// Installed, the tool finds the installed library through its RPATH alone.
TEST(Kvf2aviInstalled, RunsFromItsInstallPrefix) {
  TempDir prefix;
  const std::vector<std::string> install = {VELMORA_CMAKE_COMMAND, "--install", VELMORA_BUILD_DIR,
                                            "--prefix", prefix.Path()};
  const ToolResult installed = testing::RunTool(install);
  ASSERT_TRUE(installed.Ok()) << testing::DescribeRun(install, installed);
  const std::string tool = prefix.File("bin/kvf2avi");
  const std::string avi = prefix.File("sample.avi");
  const std::vector<std::string> argv = {tool, kSample, avi};
  const ToolResult result = testing::RunTool(argv);
  ASSERT_EQ(result.m_nExitStatus, 0) << testing::DescribeRun(argv, result);
  EXPECT_TRUE(std::filesystem::exists(avi));
}
#endif

} // namespace
} // namespace velmora
