// The kvf2avi command, run end to end as a user runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kvf2avi_exit_codes.h"
#include "kvf2avi_tool.h"
#include "support/avi_reader.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace velmora {
namespace {

using testing::Bytes;
using testing::KvfItem;
using testing::KvfSpec;
using testing::TempDir;
using testing::ToolResult;

// The tests start the built or the installed tool as a child process and judge it by its exit
// status, its captured output and the files it leaves behind. Inputs are written into a temporary
// directory, mostly from one recording that SharedRecording makes on first use and that the tests
// only read. The conversion tests go further and probe, decode or check the AVI file. RunKvf2avi
// and Describe build the same command line from the same arguments, so both must be given one list
// for a failure trace to show what really ran.
const std::string kSample = std::string(VELMORA_SOURCE_DIR) + "/samples/sample.kvf";

using namespace kvf2avi_test;

// Used for both the pictures and the sound, so that the two cover the same time. The clip must
// give more than 17 packets, or MakeRecording never reaches the place of its second stray run.
constexpr double kClipSeconds = 1.0;
constexpr std::size_t kPathLimit = 259; // longest path the library takes

// Takes the arguments alone and puts the program in front. A caller that starts another program,
// such as prlimit or bash, has to call RunTool with a whole command line instead.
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

// A recording as the recorder writes one: stray bytes before the first
// packet, an index frame and more stray bytes among the packets.
struct Recording {
  Bytes m_File;
  // Counts the frame packets, not the stray runs or the index frame. The conversion test expects
  // this many decoded pictures, which holds as long as a packet carries one picture.
  std::size_t m_nPictures = 0;
};

// Encodes the clip and its A-law sound, has them cut into packets, then lays these out with the
// disturbances between them. The packets themselves stay whole, so a conversion has no excuse for
// losing a picture.
Recording MakeRecording() {
  const std::string dir = testing::TestMediaDir() + "/kvf2avi";
  const testing::H264Clip clip = testing::MakeH264Clip(dir, kClipSeconds);
  const Bytes alaw =
      testing::EncodeG711(testing::MakeSinePcm(kClipSeconds), testing::kAudioTypeAlaw, dir);
  const testing::RecorderStream stream = testing::BuildRecorderStream(clip, alaw, {});
  // Both constants are packet indexes counted from 0. The file therefore holds 45 stray bytes,
  // packets 0 to 10, the index frame, packets 11 to 16, 13 stray bytes, then packet 17 and the
  // rest.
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
  // The count comes from the stream and not from the layout, whose items include the two stray
  // runs and the index frame.
  return {testing::BuildKvfFile(layout), stream.m_Packets.size()};
}

// Made once: it costs an ffmpeg run.
const Recording &SharedRecording() {
  // A local static is built at the first call and not at program start, so a run filtered to the
  // argument tests encodes nothing. The reference stays valid until the program ends.
  static const Recording recording = MakeRecording();
  return recording;
}

// --- Arguments ----------------------------------------------------------------

TEST(Kvf2aviArguments, HelpAndWrongArguments) {
  struct Case {
    // The files named here are never created. Getting the usage code for them shows that the
    // arguments are judged before a missing input is. The values of -j probe its limits: 0 and 257
    // are out of range, and 4x has a trailing letter that a lenient number parser would let pass.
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
      {{"-y", "-n", "a.kvf", "b.avi"}, kExitUsage, false},
      {{"-j", "0", "a.kvf", "b.avi"}, kExitUsage, false},
      {{"-j", "4x", "a.kvf", "b.avi"}, kExitUsage, false},
      {{"-j", "257", "-o", "out", "a.kvf"}, kExitUsage, false},
      {{"a.kvf", "b.avi", "-j"}, kExitUsage, false},
      {{"-o", "out"}, kExitUsage, false},
      {{"a.kvf", "-o"}, kExitUsage, false},
  };
  for (const Case &c : cases) {
    const ToolResult result = RunKvf2avi(c.m_Args);
    SCOPED_TRACE(Describe(c.m_Args, result));
    ASSERT_TRUE(result.m_bStarted);
    EXPECT_EQ(result.m_nExitStatus, c.m_nExit);
    const std::string &usage = c.m_bUsageOnStdout ? result.m_szStdout : result.m_szStderr;
    // The two literals join into one string, so both usage lines must follow each other exactly,
    // the indentation of the second included.
    EXPECT_NE(usage.find("Usage: kvf2avi [--aac] [-j N] [-y|-n] INPUT.kvf OUTPUT.avi\n"
                         "       kvf2avi [--aac] [-j N] [-y|-n] -o OUTDIR INPUT...\n"),
              std::string::npos);
    if (c.m_bUsageOnStdout) {
      EXPECT_NE(usage.find("Exit status"), std::string::npos);
      EXPECT_TRUE(result.m_szStderr.empty());
    }
  }
}

// Each code the tool exits with stands in the help with what it means, and
// no other code does.
TEST(Kvf2aviArguments, HelpListsEveryExitCode) {
  const ToolResult result = RunKvf2avi({"--help"});
  ASSERT_TRUE(result.Ok()) << Describe({"--help"}, result);
  const std::string &help = result.m_szStdout;
  const std::string heading = "Exit status";
  // This has to stop the test: without the heading, find gives npos and the substr below would
  // throw.
  ASSERT_NE(help.find(heading), std::string::npos);
  // A row is indented, has its number, exactly two spaces and a text that begins in lower case. "
  // 4  no input" would give 4, while the heading and wrapped lines without a number are passed
  // over.
  const std::regex row("^ +([0-9]+)  [a-z].*$");
  std::vector<int> listed;
  for (const std::string &line : Lines(help.substr(help.find(heading)))) {
    std::smatch match;
    if (std::regex_match(line, match, row))
      listed.push_back(std::atoi(match[1].str().c_str()));
  }
  // Comparing whole vectors also checks order and repeats, so kAllExitCodes must list the codes in
  // the order in which the help prints them.
  EXPECT_EQ(listed, std::vector<int>(std::begin(kAllExitCodes), std::end(kAllExitCodes)));
}

// --- Failures -----------------------------------------------------------------

TEST(Kvf2aviFailures, EachCauseNamesTheFileAndHasItsExitCode) {
  struct Paths {
    std::string m_szInput;
    std::string m_szOutput;
  };
  struct Case {
    const char *m_szName;
    // Called inside the loop with that case's own directory. It writes whatever input the case
    // needs and returns both paths, whether or not the files exist.
    std::function<Paths(const TempDir &)> m_Setup;
    int m_nExit;
    bool m_bNamesOutput; // the message names the output path, else the input
    const char *m_szCause;
    // Run under this file size limit: the output's writes fail past it.
    const char *m_szFileSizeLimit = nullptr;
  };
  // The check is an EXPECT because gtest's ASSERT macros return without a value and cannot stand
  // in a lambda that returns a path. The cases hold this helper by reference, so it must be
  // declared in a scope that outlives them.
  const auto writeKvf = [](const TempDir &dir, const KvfSpec &layout) {
    const std::string path = dir.File("in.kvf");
    EXPECT_TRUE(testing::WriteFileBytes(path, testing::BuildKvfFile(layout)));
    return path;
  };
  // Gives a recording that converts, so that a failure in these cases can only come from the
  // output side.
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
         // The layout has no packets, yet the refusal code is expected and not the one for a
         // missing packet: the header is judged before any packet is looked for.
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
         // The default header is accepted, so this file gets past the header checks and fails only
         // in the search for a packet.
         return Paths{writeKvf(dir, KvfSpec{}), dir.File("out.avi")};
       },
       kExitNoPacket, false, "no frame packet"},
      {"output path too long",
       [&goodKvf](const TempDir &dir) {
         const std::string prefix = dir.File("");
         // Fills the path up to one character over the limit. A prefix of 20 characters gets 240
         // letters, 260 in all. The prefix must not be longer than 260, or the unsigned
         // subtraction would wrap.
         return Paths{goodKvf(dir), prefix + std::string(kPathLimit + 1 - prefix.size(), 'o')};
       },
       kExitBadPath, true, "path too long"},
      {"output cannot be written",
       [&goodKvf](const TempDir &dir) {
         // The limit of 8192 bytes works because the output is larger: one second of A-law at 8000
         // Hz is already 8000 bytes, and the video and the AVI headers come on top. A much shorter
         // clip could fit under it.
         return Paths{goodKvf(dir), dir.File("out.avi")};
       },
       kExitWriteFailed, true, "could not be written", "8192"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.m_szName);
    // A new directory for each case, so that the last check cannot meet an out.avi from the case
    // before.
    TempDir dir;
    const Paths paths = c.m_Setup(dir);
    std::vector<std::string> args = {paths.m_szInput, paths.m_szOutput};
    ToolResult result;
    if (c.m_szFileSizeLimit == nullptr) {
      result = RunKvf2avi(args);
    } else {
      // A missing prlimit fails the test instead of skipping it, and the loop still goes on to any
      // other cases.
      if (!testing::ToolOnPath("prlimit")) {
        ADD_FAILURE() << "prlimit (util-linux) is missing";
        continue;
      }
      // The limit set by prlimit is inherited by the tool it starts. Past it the kernel sends
      // SIGXFSZ, which ends a process by default, so the expected exit code also shows that the
      // tool outlives that signal.
      args.insert(args.begin(), {"prlimit", std::string("--fsize=") + c.m_szFileSizeLimit, kTool});
      result = testing::RunTool(args);
    }
    SCOPED_TRACE(testing::DescribeRun(args, result));
    ASSERT_TRUE(result.m_bStarted);
    EXPECT_EQ(result.m_nExitStatus, c.m_nExit);
    const std::string &named = c.m_bNamesOutput ? paths.m_szOutput : paths.m_szInput;
    EXPECT_NE(result.m_szStderr.find(named), std::string::npos);
    EXPECT_NE(result.m_szStderr.find(c.m_szCause), std::string::npos);
    EXPECT_TRUE(result.m_szStdout.empty());
    // Holds for every case, but matters most under the size limit, where the output is begun
    // before a write fails and has to be removed again.
    EXPECT_FALSE(std::filesystem::exists(paths.m_szOutput)) << "an output file was left behind";
  }
}

// A pipe named as the output cannot take the file; it is not removed, and
// the message says so.
TEST(Kvf2aviFailures, OutputThatIsNoRegularFileIsLeftAsItIs) {
  TempDir dir;
  const std::string kvf = dir.File("in.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, SharedRecording().m_File));
  const std::string fifo = dir.File("out.fifo");
  // Nothing reads from this FIFO, so an ordinary open for writing would block. The tool has to
  // look at the file's type first, or the run would hang here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A pipe is refused before anything is written; a device takes the file.
  const ToolResult result = RunKvf2avi({kvf, fifo});
  SCOPED_TRACE(Describe({kvf, fifo}, result));
  EXPECT_EQ(result.m_nExitStatus, kExitPipeOutput);
  EXPECT_NE(result.m_szStderr.find(fifo + ": a pipe or a FIFO cannot take an AVI file"),
            std::string::npos);
  // Asks for the type and not just for existence, so that a regular file put in the pipe's place
  // would be noticed.
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  const ToolResult device = RunKvf2avi({kvf, "/dev/null"});
  EXPECT_EQ(device.m_nExitStatus, kExitOk) << Describe({kvf, "/dev/null"}, device);
}

// A recording read from a pipe (cat rec.kvf | kvf2avi /dev/stdin out.avi) is
// refused as no regular file, with the code of a recording that cannot be
// opened, instead of being searched in vain for a packet.
TEST(Kvf2aviFailures, RecordingFromAPipeIsRefused) {
  if (!testing::ToolOnPath("bash"))
    GTEST_SKIP() << "bash is needed";
  TempDir dir;
  const std::string kvf = dir.File("in.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, SharedRecording().m_File));
  // The word after the script becomes $0, so the recording is $1, the tool $2 and the output $3.
  // Passed this way and quoted in the script, paths with spaces stay whole.
  const std::vector<std::string> argv = {"bash",
                                         "-c",
                                         "cat \"$1\" | \"$2\" /dev/stdin \"$3\"",
                                         "bash",
                                         kvf,
                                         kTool,
                                         dir.File("out.avi")};
  const ToolResult result = testing::RunTool(argv);
  SCOPED_TRACE(testing::DescribeRun(argv, result));
  // Without pipefail a pipeline ends with the status of its last command, so this is the tool's
  // code even if cat dies of a broken pipe.
  EXPECT_EQ(result.m_nExitStatus, kExitNoInput);
  EXPECT_NE(
      result.m_szStderr.find("/dev/stdin: cannot open the recording file: not a regular file"),
      std::string::npos);
  EXPECT_FALSE(dir.Exists("out.avi"));
}

// The recording is read back after each run and must match byte for byte, since opening it as the
// output could already have emptied it.
TEST(Kvf2aviFailures, OutputNamingTheRecordingLeavesItUntouched) {
  TempDir dir;
  const std::string kvf = dir.File("in.kvf");
  const Recording &recording = SharedRecording();
  ASSERT_TRUE(testing::WriteFileBytes(kvf, recording.m_File));
  // The second spelling names the same file with an extra "/./", which a plain comparison of the
  // two strings would miss.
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
    // Must stop the test when it fails, because streams 0 and 1 are indexed below. The video is
    // expected first and the audio second.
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

// The child's stderr is captured here and is no terminal. All of it must be progress: any other
// message on stderr fails the match with the pattern.
TEST(Kvf2aviConversion, ProgressIsPlainLinesWhenNotOnATerminal) {
  TempDir dir;
  const std::string kvf = dir.File("in.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, SharedRecording().m_File));
  const std::vector<std::string> args = {kvf, dir.File("out.avi")};
  const ToolResult result = RunKvf2avi(args);
  SCOPED_TRACE(Describe(args, result));
  ASSERT_EQ(result.m_nExitStatus, 0);
  EXPECT_EQ(result.m_szStderr.find('\r'), std::string::npos);
  // Stops the test before back(), which is undefined on an empty string.
  ASSERT_FALSE(result.m_szStderr.empty());
  EXPECT_EQ(result.m_szStderr.back(), '\n');
  const std::regex line("[0-9]{1,3}%");
  // Starts below zero so that a first line of 0% passes. Each later value must be greater: 0, 40,
  // 40 would fail at the third line. With no lines at all the final check for 100 fails.
  int nLast = -1;
  for (const std::string &text : Lines(result.m_szStderr)) {
    ASSERT_TRUE(std::regex_match(text, line)) << "'" << text << "'";
    const int nPercent = std::atoi(text.c_str());
    EXPECT_GT(nPercent, nLast) << "each line shows a new value";
    nLast = nPercent;
  }
  EXPECT_EQ(nLast, 100);
}

TEST(Kvf2aviConversion, ProgressIsABarRedrawnInPlaceOnATerminal) {
  TempDir dir;
  const std::string kvf = dir.File("in.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, SharedRecording().m_File));
  // The terminal's output comes back as one text with both the bar and the summary in it, which is
  // what lets their order be compared.
  const testing::TerminalRun run = testing::RunOnTerminal({kTool, kvf, dir.File("out.avi")});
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
  // The text from the full bar up to the summary, which must hold a line end. If the summary came
  // first, the check above reports it, and substr clamps the wrapped length.
  const std::string between = run.m_szOutput.substr(nFull, nSummary - nFull);
  EXPECT_NE(between.find('\n'), std::string::npos);
  EXPECT_EQ(run.m_szOutput.find("\n100%"), std::string::npos) << "no plain progress lines";
}

// The single form replaces an output that exists; -n leaves it alone.
TEST(Kvf2aviConversion, ExistingOutputReplacedUnlessKept) {
  TempDir dir;
  const std::string kvf = dir.File("in.kvf");
  const std::string avi = dir.File("out.avi");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, SharedRecording().m_File));
  // Three bytes that are no AVI file, so a clean structure check later proves that the content was
  // replaced.
  const Bytes old = {'o', 'l', 'd'};
  ASSERT_TRUE(testing::WriteFileBytes(avi, old));

  // Keeping the old file counts as success: the exit code is kExitOk, and stdout names the
  // recording that was skipped.
  const ToolResult kept = RunKvf2avi({"-n", kvf, avi});
  SCOPED_TRACE(Describe({"-n", kvf, avi}, kept));
  EXPECT_EQ(kept.m_nExitStatus, kExitOk);
  EXPECT_NE(kept.m_szStdout.find("skipped " + kvf), std::string::npos);
  EXPECT_EQ(testing::ReadFileBytes(avi), old);

  for (const std::vector<std::string> &args :
       {std::vector<std::string>{kvf, avi}, std::vector<std::string>{"-y", kvf, avi}}) {
    // Puts the old bytes back before each form, or the run with -y would start from the AVI file
    // that the run before it wrote.
    ASSERT_TRUE(testing::WriteFileBytes(avi, old));
    const ToolResult replaced = RunKvf2avi(args);
    SCOPED_TRACE(Describe(args, replaced));
    EXPECT_EQ(replaced.m_nExitStatus, kExitOk);
    EXPECT_TRUE(testing::CheckAviStructure(avi).empty());
  }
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
  // The count is exact, so a lost sub-frame or an added stretch of silence would show. 32000
  // samples over 100 pictures are 320 for each, the 40 ms that a picture lasts.
  const testing::DecodeCount samples = testing::DecodedAudioSamples(avi);
  ASSERT_TRUE(samples.m_bOk) << samples.m_szStderr;
  EXPECT_EQ(samples.m_nCount, kSampleAudio);
  EXPECT_TRUE(testing::FfmpegDecodeWarnings(avi).empty());
}

#if defined(VELMORA_CMAKE_COMMAND) && defined(VELMORA_BUILD_DIR)
// Installed, the tool finds the installed library through its RPATH alone.
TEST(Kvf2aviInstalled, RunsFromItsInstallPrefix) {
  TempDir prefix;
  // Installs from the build tree into the temporary prefix, so the tool must have been built
  // before this test runs.
  const std::vector<std::string> install = {VELMORA_CMAKE_COMMAND, "--install", VELMORA_BUILD_DIR,
                                            "--prefix", prefix.Path()};
  const ToolResult installed = testing::RunTool(install);
  ASSERT_TRUE(installed.Ok()) << testing::DescribeRun(install, installed);
  const std::string tool = prefix.File("bin/kvf2avi");
  const std::string avi = prefix.File("sample.avi");
  // Written out in full because RunKvf2avi would start the tool of the build tree and leave the
  // installed one untested.
  const std::vector<std::string> argv = {tool, kSample, avi};
  const ToolResult result = testing::RunTool(argv);
  ASSERT_EQ(result.m_nExitStatus, 0) << testing::DescribeRun(argv, result);
  EXPECT_TRUE(std::filesystem::exists(avi));
}
#endif

} // namespace
} // namespace velmora
