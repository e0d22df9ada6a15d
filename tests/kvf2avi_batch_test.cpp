// kvf2avi converting many recordings at once with the real library: folders,
// outputs that exist, conversions side by side, the batch's progress and
// Ctrl-C.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "avi/bytestream.h"
#include "kvf2avi_exit_codes.h"
#include "kvf2avi_tool.h"
#include "support/avi_reader.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace kvf2avi_test;
using testing::Bytes;
using testing::KvfItem;
using testing::KvfSpec;
using testing::TempDir;

constexpr double kClipSeconds = 1.0;

ToolRun RunKvf2avi(const std::vector<std::string> &args, const testing::ToolOptions &options = {}) {
  return RunKvf2aviWith(args, options);
}

// The recorder's packets of a short clip with A-law audio; made once, as it
// costs ffmpeg runs.
const std::vector<Bytes> &ClipPackets() {
  static const std::vector<Bytes> packets = [] {
    const std::string dir = testing::TestMediaDir() + "/kvf2avi";
    const testing::H264Clip clip = testing::MakeH264Clip(dir, kClipSeconds);
    const Bytes alaw =
        testing::EncodeG711(testing::MakeSinePcm(kClipSeconds), testing::kAudioTypeAlaw, dir);
    return testing::BuildRecorderStream(clip, alaw, {}).m_Packets;
  }();
  return packets;
}

// A recording of the clip nPasses times over, with stray bytes in front and
// an index frame between the passes: one video chunk per packet.
Bytes MakeRecording(std::size_t nPasses) {
  KvfSpec layout;
  layout.m_Items.push_back(KvfItem::Stray(45));
  for (std::size_t pass = 0; pass < nPasses; ++pass) {
    if (pass != 0)
      layout.m_Items.push_back(KvfItem::IndexFrame());
    for (const Bytes &packet : ClipPackets())
      layout.m_Items.push_back(KvfItem::Packet(packet));
  }
  return testing::BuildKvfFile(layout);
}

std::size_t VideoChunks(std::size_t nPasses) { return nPasses * ClipPackets().size(); }

void WriteRecording(const std::string &path, std::size_t nPasses) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(testing::WriteFileBytes(path, MakeRecording(nPasses)));
}

// Every file below dir, as paths relative to it.
std::set<std::string> FilesBelow(const std::string &dir) {
  std::set<std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; it != end; it.increment(error))
    if (it->is_regular_file())
      files.insert(fs::relative(it->path(), dir).generic_string());
  return files;
}

// --- A folder of good, refused and damaged recordings -------------------------------

// in/ holds four recordings that convert (one cut off in the middle of a
// packet, one with its extension in capitals, two in a subfolder), one whose
// header is refused, one that holds no packet, and a file that is no
// recording. In the order of their paths the recording without a packet is
// the first that fails.
struct Folder {
  TempDir m_Dir;
  std::string m_szIn = m_Dir.File("in");
  std::string m_szOut = m_Dir.File("out");
  // The outputs that convert, and the passes of the clip in each.
  std::vector<std::pair<std::string, std::size_t>> m_Converted = {
      {"cam/UPPER.avi", 3}, {"cam/good2.avi", 2}, {"good1.avi", 1}, {"truncated.avi", 1}};

  Folder() {
    WriteRecording(m_szIn + "/good1.kvf", 1);
    WriteRecording(m_szIn + "/cam/good2.kvf", 2);
    WriteRecording(m_szIn + "/cam/UPPER.KVF", 3);
    // Two passes cut in the middle of the second pass's first packet, which
    // follows the index frame (a header and 64 bytes).
    Bytes truncated = MakeRecording(2);
    constexpr std::size_t kIndexFrameBytes = testing::kPacketHeaderSize + 64;
    truncated.resize(MakeRecording(1).size() + kIndexFrameBytes + testing::kPacketHeaderSize + 10);
    EXPECT_TRUE(testing::WriteFileBytes(m_szIn + "/truncated.kvf", truncated));
    KvfSpec refused;
    refused.wFrameRate = 31;
    refused.m_Items.push_back(KvfItem::Packet(ClipPackets()[0]));
    EXPECT_TRUE(testing::WriteFileBytes(m_szIn + "/refused.kvf", testing::BuildKvfFile(refused)));
    KvfSpec damaged;
    damaged.m_Items.push_back(KvfItem::Stray(5000));
    EXPECT_TRUE(testing::WriteFileBytes(m_szIn + "/damaged.kvf", testing::BuildKvfFile(damaged)));
    EXPECT_TRUE(testing::WriteFileBytes(m_szIn + "/notes.txt", Bytes{'h', 'i'}));
  }

  std::set<std::string> ConvertedNames() const {
    std::set<std::string> names;
    for (const auto &[name, nPasses] : m_Converted)
      names.insert(name);
    return names;
  }
};

TEST(Kvf2aviBatch, FolderOfGoodRefusedAndDamagedRecordings) {
  Folder folder;
  const ToolRun run = RunKvf2avi({"-o", folder.m_szOut, folder.m_szIn});
  SCOPED_TRACE(run.Describe());
  EXPECT_EQ(run.m_Result.m_nExitStatus, kExitNoPacket);
  const std::string &err = run.m_Result.m_szStderr;
  const std::size_t nDamaged = err.find("kvf2avi: failed: " + folder.m_szIn +
                                        "/damaged.kvf: the file holds no frame packet");
  const std::size_t nRefused = err.find("kvf2avi: failed: " + folder.m_szIn +
                                        "/refused.kvf: not a recording file that can be converted: "
                                        "its header gives frame rate 31");
  ASSERT_NE(nDamaged, std::string::npos);
  ASSERT_NE(nRefused, std::string::npos);
  EXPECT_LT(nDamaged, nRefused) << "failures are listed in the order of the inputs";
  EXPECT_TRUE(Contains(run.m_Result.m_szStdout,
                       "kvf2avi: 4 converted, 0 skipped, 2 failed of 6 recordings;"));

  // The folders are made again below out/, and nothing else is written.
  EXPECT_EQ(FilesBelow(folder.m_szOut), folder.ConvertedNames());
  for (const auto &[name, nPasses] : folder.m_Converted) {
    SCOPED_TRACE(name);
    const std::string avi = folder.m_szOut + "/" + name;
    EXPECT_TRUE(testing::CheckAviStructure(avi).empty());
    EXPECT_EQ(testing::ReadAviFile(avi).CountChunks(FourCC("00dc")), VideoChunks(nPasses));
  }
}

// An entry whose kind the system cannot tell may be a recording: each is a
// failure by its name and the system's reason, never passed over. Here a
// link to nothing and a link to itself; a link to a folder is passed over
// as before, so that no walk goes in a circle.
TEST(Kvf2aviBatch, EntriesThatCannotBeExaminedAreFailures) {
  TempDir dir;
  const std::string in = dir.File("in");
  WriteRecording(in + "/good.kvf", 1);
  fs::create_symlink(in + "/absent.kvf", in + "/gone.kvf");
  fs::create_symlink(in + "/cycle", in + "/cycle");
  fs::create_directory_symlink(in, in + "/back");
  const ToolRun run = RunKvf2avi({"-o", dir.File("out"), in});
  SCOPED_TRACE(run.Describe());
  EXPECT_EQ(run.m_Result.m_nExitStatus, kExitNoInput);
  const std::string &err = run.m_Result.m_szStderr;
  EXPECT_TRUE(Contains(err, "kvf2avi: failed: " + in +
                                "/gone.kvf: cannot examine it: No such file or directory"));
  EXPECT_TRUE(
      Contains(err, "kvf2avi: failed: " + in + "/cycle: cannot examine it: Too many levels"));
  EXPECT_TRUE(Contains(run.m_Result.m_szStdout,
                       "kvf2avi: 1 converted, 0 skipped, 2 failed of 3 recordings;"));
  EXPECT_EQ(FilesBelow(dir.File("out")), std::set<std::string>{"good.avi"});
}

// Without -y or -n a batch converts no recording whose output exists; -n
// skips them, -y replaces them. The recording without a packet fails every
// time, and it is the first failure unless an existing output comes first.
TEST(Kvf2aviBatch, ExistingOutputsRefusedSkippedOrReplaced) {
  Folder folder;
  ASSERT_EQ(RunKvf2avi({"-o", folder.m_szOut, folder.m_szIn}).m_Result.m_nExitStatus,
            kExitNoPacket);
  const std::string marked = folder.m_szOut + "/good1.avi";
  const Bytes mark = {'o', 'l', 'd'};

  struct Case {
    const char *m_szFlag;
    int m_nExit;
    const char *m_szTotals;
    bool m_bMarkStays;
  } cases[] = {
      {nullptr, kExitOutputExists, "0 converted, 0 skipped, 6 failed", true},
      {"-n", kExitNoPacket, "0 converted, 4 skipped, 2 failed", true},
      {"-y", kExitNoPacket, "4 converted, 0 skipped, 2 failed", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.m_szFlag == nullptr ? "neither" : c.m_szFlag);
    ASSERT_TRUE(testing::WriteFileBytes(marked, mark));
    std::vector<std::string> args = {"-o", folder.m_szOut, folder.m_szIn};
    if (c.m_szFlag != nullptr)
      args.insert(args.begin(), c.m_szFlag);
    const ToolRun run = RunKvf2avi(args);
    SCOPED_TRACE(run.Describe());
    EXPECT_EQ(run.m_Result.m_nExitStatus, c.m_nExit);
    EXPECT_TRUE(Contains(run.m_Result.m_szStdout,
                         std::string("kvf2avi: ") + c.m_szTotals + " of 6 recordings;"));
    EXPECT_EQ(testing::ReadFileBytes(marked) == mark, c.m_bMarkStays);
    if (c.m_szFlag == nullptr) {
      EXPECT_TRUE(Contains(run.m_Result.m_szStderr,
                           "kvf2avi: failed: " + marked + ": the output file exists"));
    }
    EXPECT_EQ(FilesBelow(folder.m_szOut), folder.ConvertedNames());
  }
}

// Two recordings of one name in different folders cannot share an output;
// one recording named twice is converted once.
TEST(Kvf2aviBatch, InputsMeetingInOneOutput) {
  TempDir dir;
  WriteRecording(dir.File("a/rec.kvf"), 1);
  WriteRecording(dir.File("b/rec.kvf"), 1);

  const ToolRun clash = RunKvf2avi({"-o", dir.File("out"), dir.File("a/rec.kvf"), dir.File("b")});
  SCOPED_TRACE(clash.Describe());
  EXPECT_EQ(clash.m_Result.m_nExitStatus, kExitUsage);
  EXPECT_TRUE(Contains(clash.m_Result.m_szStderr, dir.File("a/rec.kvf") + " and " +
                                                      dir.File("b/rec.kvf") +
                                                      " would both be converted to"));
  EXPECT_FALSE(fs::exists(dir.File("out"))) << "nothing is converted";

  const ToolRun twice = RunKvf2avi({"-o", dir.File("out"), dir.File("a"), dir.File("a/./rec.kvf")});
  SCOPED_TRACE(twice.Describe());
  EXPECT_EQ(twice.m_Result.m_nExitStatus, kExitOk);
  EXPECT_TRUE(Contains(twice.m_Result.m_szStdout, "1 converted, 0 skipped, 0 failed of 1 "));
}

// --- Side by side ------------------------------------------------------------------

// Each creator writes its own file: whatever the number at once and the audio
// mode, every output equals what the single form writes from its recording.
TEST(Kvf2aviBatch, ParallelOutputsEqualSingleConversions) {
  constexpr std::size_t kRecordings = 8;
  TempDir dir;
  for (std::size_t i = 0; i < kRecordings; ++i)
    WriteRecording(dir.File("in/r" + std::to_string(i) + ".kvf"), i + 1);

  struct Case {
    std::vector<std::string> m_Options;
  } cases[] = {{{"-j", "1"}}, {{"-j", "4"}}, {{}}, {{"--aac", "-j", "4"}}};
  for (const Case &c : cases) {
    const bool bAac = !c.m_Options.empty() && c.m_Options[0] == "--aac";
    std::string name;
    for (const std::string &option : c.m_Options)
      name += option;
    SCOPED_TRACE(name.empty() ? "default" : name);
    const std::string out = dir.File("out" + name);
    std::vector<std::string> args = c.m_Options;
    args.insert(args.end(), {"-o", out, dir.File("in")});
    const ToolRun run = RunKvf2avi(args);
    SCOPED_TRACE(run.Describe());
    ASSERT_EQ(run.m_Result.m_nExitStatus, kExitOk);
    for (std::size_t i = 0; i < kRecordings; ++i) {
      const std::string stem = "r" + std::to_string(i);
      const std::string single = dir.File(stem + (bAac ? "-aac" : "") + ".avi");
      if (!fs::exists(single)) {
        std::vector<std::string> one;
        if (bAac)
          one.push_back("--aac");
        one.insert(one.end(), {dir.File("in/" + stem + ".kvf"), single});
        ASSERT_EQ(RunKvf2avi(one).m_Result.m_nExitStatus, kExitOk);
      }
      EXPECT_EQ(testing::ReadFileBytes(out + "/" + stem + ".avi"), testing::ReadFileBytes(single))
          << stem;
    }
  }
}

// --- Progress --------------------------------------------------------------------------

TEST(Kvf2aviBatch, ProgressIsPlainLinesWhenNotOnATerminal) {
  TempDir dir;
  for (std::size_t i = 0; i < 3; ++i)
    WriteRecording(dir.File("in/r" + std::to_string(i) + ".kvf"), 4);
  const ToolRun run = RunKvf2avi({"-j", "2", "-o", dir.File("out"), dir.File("in")});
  SCOPED_TRACE(run.Describe());
  ASSERT_EQ(run.m_Result.m_nExitStatus, kExitOk);
  const std::string &err = run.m_Result.m_szStderr;
  EXPECT_EQ(err.find('\r'), std::string::npos);
  const std::regex line("([0-9]{1,3})% ([0-9])/3 converted, 0 failed, [0-9]+\\.[0-9] MB/s");
  int nLastPercent = -1;
  int nLastConverted = -1;
  std::string last;
  for (const std::string &text : Lines(err)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << "'" << text << "'";
    const int nPercent = std::stoi(match[1]);
    const int nConverted = std::stoi(match[2]);
    EXPECT_GE(nPercent, nLastPercent);
    EXPECT_GE(nConverted, nLastConverted);
    EXPECT_TRUE(nPercent != nLastPercent || nConverted != nLastConverted)
        << "each line shows a change";
    nLastPercent = nPercent;
    nLastConverted = nConverted;
    last = text;
  }
  EXPECT_EQ(last.rfind("100% 3/3 converted, 0 failed, ", 0), 0u) << last;
}

TEST(Kvf2aviBatch, ProgressIsOneBarRedrawnInPlaceOnATerminal) {
  TempDir dir;
  for (std::size_t i = 0; i < 3; ++i)
    WriteRecording(dir.File("in/r" + std::to_string(i) + ".kvf"), 4);
  const testing::TerminalRun run =
      testing::RunOnTerminal({kTool, "-o", dir.File("out"), dir.File("in")});
  if (!run.m_bStarted)
    GTEST_SKIP() << "no pseudo-terminal";
  SCOPED_TRACE(run.m_szOutput);
  ASSERT_EQ(run.m_nExitStatus, kExitOk);
  // The bar ends full, on the line that the totals do not share.
  const std::size_t nFull =
      run.m_szOutput.find("\r[" + std::string(24, '#') + "] 100% 3/3 converted, 0 failed, ");
  ASSERT_NE(nFull, std::string::npos);
  const std::size_t nTotals = run.m_szOutput.find("kvf2avi: 3 converted, 0 skipped, 0 failed");
  ASSERT_NE(nTotals, std::string::npos);
  EXPECT_GT(nTotals, nFull);
  EXPECT_NE(run.m_szOutput.substr(nFull, nTotals - nFull).find('\n'), std::string::npos);
  EXPECT_EQ(run.m_szOutput.find("\n100% "), std::string::npos) << "no plain progress lines";
}

// --- Ctrl-C ----------------------------------------------------------------------------

// Large recordings of small packets, two at a time, each taking the library
// a good part of a second: Ctrl-C comes once the first have converted, long
// before the rest could. What is left in out/ is exactly what the totals
// call converted, each file complete; the conversion that was running has
// left nothing.
TEST(Kvf2aviBatch, CtrlCLeavesNoPartialOutput) {
  constexpr std::size_t kInputs = 10;
  constexpr std::uint64_t kRecordingBytes = 32ull << 20;
  TempDir dir;
  const std::string big = dir.File("big.kvf");
  {
    const Bytes pass = MakeRecording(1);
    const std::size_t nHeader = testing::BuildKvfFile(KvfSpec{}).size();
    std::ofstream file(big, std::ios::binary);
    file.write(reinterpret_cast<const char *>(pass.data()),
               static_cast<std::streamsize>(pass.size()));
    for (std::uint64_t nBytes = pass.size(); nBytes < kRecordingBytes;
         nBytes += pass.size() - nHeader)
      file.write(reinterpret_cast<const char *>(pass.data() + nHeader),
                 static_cast<std::streamsize>(pass.size() - nHeader));
    ASSERT_TRUE(file.good());
  }
  fs::create_directory(dir.File("in"));
  for (std::size_t i = 0; i < kInputs; ++i)
    fs::create_hard_link(big, dir.File("in/r" + std::to_string(i) + ".kvf"));

  testing::ToolOptions options;
  options.m_nSignal = SIGINT;
  // The two running side by side may end at the same poll.
  options.m_SignalWhen = [](const std::string &err) {
    return Contains(err, " 1/10 converted") || Contains(err, " 2/10 converted");
  };
  const std::string out = dir.File("out");
  const ToolRun run = RunKvf2avi({"-j", "2", "-o", out, dir.File("in")}, options);
  SCOPED_TRACE(run.Describe());
  EXPECT_EQ(run.m_Result.m_nExitStatus, kExitInterrupted);

  const std::regex totals("kvf2avi: interrupted: ([0-9]+) converted, 0 skipped, 0 failed, "
                          "([0-9]+) cut short \\(outputs removed\\), ([0-9]+) not started of 10 "
                          "recordings;.*\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(run.m_Result.m_szStdout, match, totals));
  const std::size_t nConverted = std::stoul(match[1]);
  const std::size_t nCutShort = std::stoul(match[2]);
  const std::size_t nNotStarted = std::stoul(match[3]);
  EXPECT_EQ(nConverted + nCutShort + nNotStarted, kInputs);
  EXPECT_GE(nConverted, 1u);
  EXPECT_GE(nCutShort, 1u);
  EXPECT_GE(nNotStarted, 1u);
  const std::set<std::string> left = FilesBelow(out);
  EXPECT_EQ(left.size(), nConverted);
  for (const std::string &name : left)
    EXPECT_TRUE(testing::CheckAviStructure(out + "/" + name).empty()) << name;
}

// A batch whose progress goes into a pipe that is closed early (2>&1 | head
// -c 40), one and four at a time: every recording converts, over an older
// output too, and no partial file is left.
TEST(Kvf2aviBatch, ClosedPipeLeavesEveryOutputWhole) {
  if (!testing::ToolOnPath("bash") || !testing::ToolOnPath("head"))
    GTEST_SKIP() << "bash and head are needed";
  constexpr std::size_t kInputs = 6;
  for (const char *szParallel : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + szParallel);
    TempDir dir;
    const std::string out = dir.File("out");
    for (std::size_t i = 0; i < kInputs; ++i)
      WriteRecording(dir.File("in/r" + std::to_string(i) + ".kvf"), 4);
    fs::create_directories(out);
    ASSERT_TRUE(testing::WriteFileBytes(out + "/r0.avi", Bytes(1000, 0x5A)));
    const std::vector<std::string> argv = {
        "bash", "-c",          "\"$@\" 2>&1 | head -c 40 >/dev/null; exit ${PIPESTATUS[0]}",
        "bash", kTool,         "-y",
        "-j",   szParallel,    "-o",
        out,    dir.File("in")};
    const testing::ToolResult result = testing::RunTool(argv);
    SCOPED_TRACE(testing::DescribeRun(argv, result));
    EXPECT_EQ(result.m_nExitStatus, kExitOk);
    const std::set<std::string> left = FilesBelow(out);
    EXPECT_EQ(left.size(), kInputs);
    for (const std::string &name : left) {
      EXPECT_TRUE(testing::CheckAviStructure(out + "/" + name).empty()) << name;
      EXPECT_EQ(testing::ReadAviFile(out + "/" + name).m_MainHeader.dwTotalFrames, VideoChunks(4))
          << name;
    }
  }
}

} // namespace
} // namespace velmora
