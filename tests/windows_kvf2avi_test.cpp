// kvf2avi.exe run as a user runs it: its exit codes, its messages and the file
// it writes, with velmora.dll beside it.
#include <gtest/gtest.h>

#include <cstdlib>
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

const std::string kTool = std::string(VELMORA_BIN_DIR) + "/kvf2avi.exe";
const std::string kSample = std::string(VELMORA_SOURCE_DIR) + "/samples/sample.kvf";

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
  ASSERT_TRUE(testing::WriteFileBytes(refused, testing::Bytes(100, 0xFF)));
  struct Case {
    const char *szWhat;
    std::vector<std::string> m_Args;
    int nExit;
  };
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
  const ToolResult quiet = RunTool({kTool, kSample, dir.File("quiet.avi")});
  ASSERT_TRUE(quiet.Ok()) << quiet.m_szStderr;
  EXPECT_EQ(quiet.m_szStderr.find(kIndexFrameText), std::string::npos) << quiet.m_szStderr;

  ASSERT_EQ(_putenv_s("VELMORA_DEBUG", "1"), 0); // the child inherits it
  const ToolResult told = RunTool({kTool, kSample, dir.File("told.avi")});
  _putenv_s("VELMORA_DEBUG", "");
  ASSERT_TRUE(told.Ok()) << told.m_szStderr;
  EXPECT_NE(told.m_szStderr.find(kIndexFrameText), std::string::npos) << told.m_szStderr;
}

TEST(WindowsKvf2avi, HelpListsTheExitCodes) {
  const ToolResult run = RunTool({kTool, "--help"});
  EXPECT_EQ(run.m_nExitStatus, kExitOk);
  EXPECT_NE(run.m_szStdout.find("Exit status"), std::string::npos) << run.m_szStdout;
}

TEST(WindowsToolRun, ArgumentsArriveAsGiven) {
  // kvf2avi names its unknown option in its message: the argument made the
  // trip through the command line intact.
  for (const std::string &arg : {std::string("-x y"), std::string("-\"q\" \\\\"),
                                 std::string("-tail\\"), std::string("-a\\\"b")}) {
    SCOPED_TRACE(arg);
    const ToolResult run = RunTool({kTool, arg, "in", "out"});
    EXPECT_EQ(run.m_nExitStatus, kExitUsage);
    EXPECT_NE(run.m_szStderr.find("'" + arg + "'"), std::string::npos) << run.m_szStderr;
  }
  EXPECT_FALSE(RunTool({std::string(VELMORA_BIN_DIR) + "/velmora-no-such-program.exe"}).Ok());
  EXPECT_FALSE(testing::ToolOnPath("velmora-no-such-program"));
  EXPECT_TRUE(testing::ToolOnPath(kTool));
}

} // namespace
} // namespace velmora
