// kvf2avi.exe run as a user runs it: its exit codes, its messages and the file
// it writes, with velmora.dll beside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "avi/bytestream.h"
#include "support/avi_reader.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace velmora {
namespace {

using testing::RunTool;
using testing::ToolResult;

// Starts kvf2avi.exe as a child process and judges it by its exit code, its two output streams and
// the file it leaves. Each test builds an argument list with the program first and passes it to
// RunTool; outputs go to a temporary directory. The children inherit this process's environment,
// which the debug text test uses to switch the texts on. The last test turns to the runner itself,
// because the others rely on arguments arriving unchanged.
const std::string kTool = std::string(VELMORA_BIN_DIR) + "/kvf2avi.exe";
const std::string kSample = std::string(VELMORA_SOURCE_DIR) + "/samples/sample.kvf";

// Written out as numbers and not taken from the tool, so a renumbered exit code fails here.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitNoInput = 4;
constexpr int kExitRefused = 5;
constexpr int kExitBadPath = 7;
constexpr int kExitNoOutput = 8;

TEST(WindowsKvf2avi, ConvertsTheSampleWithPlainProgressLines) {
  testing::TempDir dir;
  const std::string avi = dir.File("sample.avi");
  const std::vector<std::string> argv = {kTool, kSample, avi};
  const ToolResult run = RunTool(argv);
  ASSERT_EQ(run.m_nExitStatus, kExitOk) << testing::DescribeRun(argv, run);
  // Standard error is a pipe, not a console: one line per value, ending at 100.
  EXPECT_NE(run.m_szStderr.find("0%"), std::string::npos) << run.m_szStderr;
  EXPECT_NE(run.m_szStderr.find("100%"), std::string::npos) << run.m_szStderr;
  // The bracketed form must not reach a pipe, where redrawing a line has no meaning.
  EXPECT_EQ(run.m_szStderr.find("converting ["), std::string::npos) << run.m_szStderr;
  EXPECT_NE(run.m_szStdout.find(avi), std::string::npos) << run.m_szStdout;
  EXPECT_TRUE(testing::CheckAviStructure(avi).empty());
  const testing::AviFile file = testing::ReadAviFile(avi);
  EXPECT_EQ(file.CountChunks(FourCC("00dc")), 100u);
  EXPECT_EQ(file.CountChunks(FourCC("01wb")), 100u);
}

TEST(WindowsKvf2avi, FailuresGiveTheirExitCodes) {
  testing::TempDir dir;
  const std::string refused = dir.File("refused.kvf");
  // The file exists and can be read, so the run gets past the missing input case and fails on the
  // header.
  ASSERT_TRUE(testing::WriteFileBytes(refused, testing::Bytes(100, 0xFF)));
  struct Case {
    const char *szWhat;
    std::vector<std::string> m_Args;
    int nExit;
  };
  // The arguments leave out the program path, which the loop puts in front. Each case has one
  // thing wrong, so its exit code points to a single cause.
  const std::vector<Case> cases = {
      {"no files", {}, kExitUsage},
      {"unknown option", {"--fast", kSample, dir.File("a.avi")}, kExitUsage},
      {"missing input", {dir.File("missing.kvf"), dir.File("b.avi")}, kExitNoInput},
      {"refused header", {refused, dir.File("c.avi")}, kExitRefused},
      {"output is the input", {kSample, kSample}, kExitBadPath},
      {"output directory missing", {kSample, dir.File("none/d.avi")}, kExitNoOutput},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.szWhat);
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.m_Args.begin(), c.m_Args.end());
    const ToolResult run = RunTool(argv);
    EXPECT_EQ(run.m_nExitStatus, c.nExit) << testing::DescribeRun(argv, run);
    EXPECT_FALSE(run.m_szStderr.empty());
  }
  EXPECT_FALSE(dir.Exists("c.avi")) << "a refused recording makes no output";
}

// NUL takes the file as /dev/null does: written in place, never replaced.
TEST(WindowsKvf2avi, TheNullDeviceTakesTheFile) {
  const std::vector<std::string> argv = {kTool, kSample, "NUL"};
  const ToolResult run = RunTool(argv);
  EXPECT_EQ(run.m_nExitStatus, kExitOk) << testing::DescribeRun(argv, run);
}

// The library's debug texts go to the debugger's channel, and with
// VELMORA_DEBUG set to stderr as well; the sample holds index frames.
TEST(WindowsKvf2avi, DebugTextsReachStderrWithVelmoraDebugOnly) {
  testing::TempDir dir;
  const std::string kIndexFrameText = "Index Frame!!";
  // Needs VELMORA_DEBUG to be unset in the test's own environment, since the child would inherit
  // it.
  const ToolResult quiet = RunTool({kTool, kSample, dir.File("quiet.avi")});
  ASSERT_TRUE(quiet.Ok()) << quiet.m_szStderr;
  EXPECT_EQ(quiet.m_szStderr.find(kIndexFrameText), std::string::npos) << quiet.m_szStderr;

  ASSERT_EQ(_putenv_s("VELMORA_DEBUG", "1"), 0); // the child inherits it
  const ToolResult told = RunTool({kTool, kSample, dir.File("told.avi")});
  // An empty value removes the variable in the Microsoft runtime. This comes before the checks, so
  // a failing one cannot leave it set for later tests.
  _putenv_s("VELMORA_DEBUG", "");
  ASSERT_TRUE(told.Ok()) << told.m_szStderr;
  EXPECT_NE(told.m_szStderr.find(kIndexFrameText), std::string::npos) << told.m_szStderr;
}

TEST(WindowsKvf2avi, HelpListsTheExitCodes) {
  const ToolResult run = RunTool({kTool, "--help"});
  EXPECT_EQ(run.m_nExitStatus, kExitOk);
  EXPECT_NE(run.m_szStdout.find("Exit status"), std::string::npos) << run.m_szStdout;
}

// A folder deeper than MAX_PATH is walked through its long form, and the
// recording in it is a failure by its name, as on Linux: the library takes
// no path that long. Before, the walk could not tell what the entry was and
// passed over it in silence.
TEST(WindowsKvf2avi, FolderWalkNamesARecordingPastMaxPath) {
  testing::TempDir dir;
  const std::string in = dir.File("in");
  const std::string deep = in + "/" + std::string(120, 'a') + "/" + std::string(150, 'b');
  std::filesystem::create_directories(deep);
  for (const std::string &path : {in + "/one.kvf", in + "/two.kvf", deep + "/deep.kvf"})
    std::filesystem::copy_file(kSample, path);
  const std::vector<std::string> argv = {kTool, "-o", dir.File("out"), in};
  const ToolResult run = RunTool(argv);
  SCOPED_TRACE(testing::DescribeRun(argv, run));
  EXPECT_EQ(run.m_nExitStatus, kExitBadPath);
  EXPECT_NE(run.m_szStderr.find("deep.kvf: path too long ("), std::string::npos);
  EXPECT_NE(run.m_szStdout.find("2 converted, 0 skipped, 1 failed of 3 recordings"),
            std::string::npos);
  const std::string below = std::string(120, 'a') + "/" + std::string(150, 'b');
  dir.RemoveDeepFolder("in/" + below);
  dir.RemoveDeepFolder("out/" + below);
}

// The limit counts UTF-16 units, as Windows does: with the tools' UTF-8
// code page a Japanese name takes three bytes a character, and 122 of them
// (304 bytes and more) were refused before. The names are spread over a
// folder and a file, each short enough for the Unix file system below Wine.
TEST(WindowsKvf2avi, PathLimitCountsUtf16Units) {
  testing::TempDir dir;
  const std::string kJapanese = "\u3042";
  constexpr std::size_t kFolderChars = 61;
  std::string folder = dir.File("");
  for (std::size_t i = 0; i < kFolderChars; ++i)
    folder += kJapanese;
  std::filesystem::create_directory(std::filesystem::u8path(folder));
  folder += "/";
  const std::size_t nFolderChars = dir.File("").size() + kFolderChars + 1;
  const std::string kExtension = ".avi";
  constexpr std::size_t kMaxChars = 259;
  struct Case {
    std::size_t nChars; // of the whole output path
    int nExit;
  };
  for (const Case &c : {Case{nFolderChars + kFolderChars + kExtension.size(), kExitOk},
                        Case{kMaxChars + 1, kExitBadPath}}) {
    SCOPED_TRACE(c.nChars);
    std::string avi = folder;
    for (std::size_t i = nFolderChars; i + kExtension.size() < c.nChars; ++i)
      avi += kJapanese;
    avi += kExtension;
    const std::vector<std::string> argv = {kTool, kSample, avi};
    const ToolResult run = RunTool(argv);
    EXPECT_EQ(run.m_nExitStatus, c.nExit) << testing::DescribeRun(argv, run);
    if (c.nExit == kExitOk)
      EXPECT_TRUE(testing::CheckAviStructure(avi).empty());
    else
      EXPECT_NE(run.m_szStderr.find("path too long (" + std::to_string(c.nChars) + " characters"),
                std::string::npos)
          << run.m_szStderr;
  }
}

TEST(WindowsToolRun, ArgumentsArriveAsGiven) {
  // kvf2avi names its unknown option in its message: the argument made the
  // trip through the command line intact.
  for (const std::string &arg : {std::string("-x y"), std::string("-\"q\" \\\\"),
                                 std::string("-tail\\"), std::string("-a\\\"b")}) {
    SCOPED_TRACE(arg);
    // The leading dash makes the tool take the text as an option, so it stops with the usage code
    // and "in" and "out" need not exist. Windows passes one command line string, in which
    // backslashes are special only before a quote: two at the end of a quoted argument must be
    // sent as four.
    const ToolResult run = RunTool({kTool, arg, "in", "out"});
    EXPECT_EQ(run.m_nExitStatus, kExitUsage);
    EXPECT_NE(run.m_szStderr.find("'" + arg + "'"), std::string::npos) << run.m_szStderr;
  }
  // A program that cannot be started has to come back as a failed result, not as an exception or a
  // crash.
  EXPECT_FALSE(RunTool({std::string(VELMORA_BIN_DIR) + "/velmora-no-such-program.exe"}).Ok());
  EXPECT_FALSE(testing::ToolOnPath("velmora-no-such-program"));
  EXPECT_TRUE(testing::ToolOnPath(kTool));
}

} // namespace
} // namespace velmora
