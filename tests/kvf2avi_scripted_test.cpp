// kvf2avi against a stand-in library that gives the results its recordings
// ask for (tests/kvf2avi_scripted_library.cpp): the exit code and message of
// every result, the order in which a batch reports, how many conversions run
// at once, and what a signal leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvf2avi_exit_codes.h"
#include "kvf2avi_tool.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace velmora {
namespace {

using namespace kvf2avi_test;
using testing::TempDir;

const std::string kScriptedLibraryDir = std::string(VELMORA_BIN_DIR) + "/scripted";

ToolRun RunScripted(const std::vector<std::string> &args, std::vector<std::string> env = {},
                    testing::ToolOptions options = {}) {
  env.push_back("LD_LIBRARY_PATH=" + kScriptedLibraryDir);
  options.m_Env = env;
  return RunKvf2aviWith(args, options);
}

void WriteScript(const std::string &path, const std::string &script) {
  std::ofstream(path) << script << '\n';
}

// Lines "start N INPUT" of the stand-in's log.
struct Start {
  int m_nRunning = 0;
  std::string m_szInput;
};

std::vector<Start> ReadStarts(const std::string &log) {
  std::vector<Start> starts;
  std::ifstream in(log);
  std::string word;
  Start start;
  while (in >> word >> start.m_nRunning >> start.m_szInput)
    starts.push_back(start);
  return starts;
}

// --- One result, one exit code ------------------------------------------------

struct ResultCase {
  const char *m_szName;
  const char *m_szScript; // null: the recording does not exist
  const char *m_szCreate; // what RZ_AVICreatorCreateEx gives, when not a handle
  int m_nExit;
  bool m_bNamesOutput;    // the message names the output, else the input
  const char *m_szReason; // in the message's line; for -5 the whole of what follows the path
  bool m_bOutputStays;    // the output is written: done, or at the size limit (kept, complete)
};

const ResultCase kResultCases[] = {
    {"done", "progress 10 50 99", nullptr, kExitOk, false, nullptr, true},
    {"status -1", "progress 5 end -1", nullptr, kExitInputLost, false,
     "the conversion could not open the recording file", false},
    {"status -2", "end -2", nullptr, kExitNoOutput, true, "cannot open the output file", false},
    {"status -3", "progress 5 end -3", nullptr, kExitNoMemory, false,
     "out of memory during the conversion", false},
    {"status -4", "end -4", nullptr, kExitNoPacket, false, "no frame packet", false},
    {"status -5", "progress 12 37 end -5", nullptr, kExitSizeLimit, true,
     "the output reached the AVI size limit after 37 % of the recording; the file is complete "
     "up to there",
     true},
    {"status -6", "progress 40 end -6", nullptr, kExitWriteFailed, true,
     "the output file could not be written", false},
    {"unknown status", "progress 3 end -7", nullptr, kExitUnknownResult, false, "(status -7)",
     false},
    {"start -1, the recording opens", "start -1", nullptr, kExitNoThread, false,
     "could not be started", false},
    {"start -1, no recording", nullptr, nullptr, kExitNoInput, false,
     "cannot open the recording file: No such file or directory", false},
    {"start -2", "start -2", nullptr, kExitRefused, false, "not a recording file", false},
    {"start -5", "start -5", nullptr, kExitTooLarge, false, "refuses recording files this large",
     false},
    {"start -99", "start -99", nullptr, kExitBadPath, true, "would overwrite the recording", false},
    {"unknown start result", "start -42", nullptr, kExitUnknownResult, false, "(result -42)",
     false},
    {"create -3", "", "-3", kExitCreateNoMemory, false, "cannot create a converter: out of memory",
     false},
    {"create -4", "", "-4", kExitTableFull, false, "table is full", false},
};

// What the stand-in writes into a conversion's file.
std::string ConvertedText(const std::string &kvf) { return "output of " + kvf; }

std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An output that stands before the run, with bytes of its own.
const std::string kBefore = std::string("an older file\n\0\x01\xff", 17);

void WriteBefore(const std::string &path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << kBefore;
}

// Whether a temporary file was left anywhere below dir.
bool PartialFileBelow(const std::string &dir) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(dir, error), end; it != end;
       it.increment(error))
    if (Contains(it->path().filename().string(), ".partial"))
      return true;
  return false;
}

// The single form prints "kvf2avi: PATH: REASON"; a batch of one lists the
// same after "failed: " and exits alike. An output that stood before the run
// is replaced only by a converted file, and is otherwise byte for byte as it
// was; no temporary file is left.
TEST(Kvf2aviScripted, EachResultHasItsExitCodeAndMessage) {
  for (const bool bBatch : {false, true}) {
    for (const bool bExisted : {false, true}) {
      for (const ResultCase &c : kResultCases) {
        SCOPED_TRACE(std::string(c.m_szName) + (bBatch ? ", batch" : ", single") +
                     (bExisted ? ", over an older output" : ""));
        TempDir dir;
        const std::string kvf = dir.File("rec.kvf");
        if (c.m_szScript != nullptr)
          WriteScript(kvf, c.m_szScript);
        const std::string avi = bBatch ? dir.File("out/rec.avi") : dir.File("rec.avi");
        if (bExisted)
          WriteBefore(avi);
        std::vector<std::string> env;
        if (c.m_szCreate != nullptr)
          env.push_back(std::string("VELMORA_SCRIPTED_CREATE=") + c.m_szCreate);
        const ToolRun run =
            RunScripted(bBatch ? std::vector<std::string>{"-y", "-o", dir.File("out"), kvf}
                               : std::vector<std::string>{kvf, avi},
                        env);
        SCOPED_TRACE(run.Describe());
        ASSERT_TRUE(run.m_Result.m_bStarted);
        EXPECT_EQ(run.m_Result.m_nExitStatus, c.m_nExit);
        if (c.m_szReason != nullptr) {
          const std::string head =
              (bBatch ? "kvf2avi: failed: " : "kvf2avi: ") + (c.m_bNamesOutput ? avi : kvf) + ": ";
          const std::string &err = run.m_Result.m_szStderr;
          const std::size_t nLine = err.find(head);
          ASSERT_NE(nLine, std::string::npos);
          const std::string line = err.substr(nLine, err.find('\n', nLine) - nLine);
          EXPECT_TRUE(Contains(line, c.m_szReason));
          if (c.m_nExit == kExitSizeLimit) {
            EXPECT_EQ(line, head + c.m_szReason);
          }
        }
        if (c.m_bOutputStays)
          EXPECT_EQ(ReadText(avi), ConvertedText(kvf));
        else if (bExisted)
          EXPECT_EQ(ReadText(avi), kBefore);
        else
          EXPECT_FALSE(std::filesystem::exists(avi));
        EXPECT_FALSE(PartialFileBelow(dir.Path()));
      }
    }
  }
}

// An output named through a symbolic link: the link stays, and the file it
// names is replaced, beside which the temporary file was written.
TEST(Kvf2aviScripted, OutputThroughALinkReplacesTheFileItNames) {
  TempDir dir;
  const std::string kvf = dir.File("rec.kvf");
  WriteScript(kvf, "progress 50");
  const std::string target = dir.File("real/rec.avi");
  WriteBefore(target);
  const std::string link = dir.File("rec.avi");
  std::filesystem::create_symlink(target, link);
  const ToolRun run = RunScripted({kvf, link});
  SCOPED_TRACE(run.Describe());
  EXPECT_EQ(run.m_Result.m_nExitStatus, kExitOk);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadText(target), ConvertedText(kvf));
  EXPECT_FALSE(PartialFileBelow(dir.Path()));
}

// A batch of one recording for each result, all over outputs that exist, one
// and four at a time: each output that did not convert is as it was.
TEST(Kvf2aviScripted, BatchKeepsEveryOutputThatDidNotConvert) {
  for (const char *szParallel : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + szParallel);
    TempDir dir;
    std::vector<std::string> args = {"-y", "-j", szParallel, "-o", dir.File("out")};
    std::vector<const ResultCase *> cases;
    for (const ResultCase &c : kResultCases) {
      if (c.m_szCreate != nullptr)
        continue; // a result of every creation, not of one recording
      const std::string name = "r" + std::to_string(cases.size());
      if (c.m_szScript != nullptr)
        WriteScript(dir.File(name + ".kvf"), c.m_szScript);
      WriteBefore(dir.File("out/" + name + ".avi"));
      args.push_back(dir.File(name + ".kvf"));
      cases.push_back(&c);
    }
    const ToolRun run = RunScripted(args);
    SCOPED_TRACE(run.Describe());
    EXPECT_EQ(run.m_Result.m_nExitStatus, kExitInputLost); // the first that failed
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i]->m_szName);
      const std::string name = "r" + std::to_string(i);
      EXPECT_EQ(ReadText(dir.File("out/" + name + ".avi")),
                cases[i]->m_bOutputStays ? ConvertedText(dir.File(name + ".kvf")) : kBefore);
    }
    EXPECT_FALSE(PartialFileBelow(dir.Path()));
  }
}

// --- Batches --------------------------------------------------------------------

// The exit code is that of the first recording that failed in the order of the
// inputs, not of the first failure in time; the summary keeps that order too.
TEST(Kvf2aviScripted, BatchExitsWithTheFirstFailureInInputOrder) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"a.kvf", "progress 50"},
      {"b.kvf", "progress 1 2 3 4 5 6 7 8 9 10 11 12 end -4"}, // fails late
      {"c.kvf", "end -2"},                                     // fails at once
      {"d.kvf", "progress 50"},
  };
  std::vector<std::string> args = {"-j", "4", "-o", dir.File("out")};
  for (const auto &[name, script] : inputs) {
    WriteScript(dir.File(name), script);
    args.push_back(dir.File(name));
  }
  const ToolRun run = RunScripted(args);
  SCOPED_TRACE(run.Describe());
  EXPECT_EQ(run.m_Result.m_nExitStatus, kExitNoPacket);
  const std::string &err = run.m_Result.m_szStderr;
  const std::size_t nB = err.find("kvf2avi: failed: " + dir.File("b.kvf") + ": ");
  const std::size_t nC = err.find("kvf2avi: failed: " + dir.File("out/c.avi") + ": ");
  ASSERT_NE(nB, std::string::npos);
  ASSERT_NE(nC, std::string::npos);
  EXPECT_LT(nB, nC);
  EXPECT_TRUE(Contains(run.m_Result.m_szStdout,
                       "kvf2avi: 2 converted, 0 skipped, 2 failed of 4 recordings;"));
}

// At most -j conversions run at once, and as many as that do; the default
// is the number of cores, at most 16.
TEST(Kvf2aviScripted, ParallelConversionsFollowJ) {
  const std::size_t nCores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t nDefault = std::min<std::size_t>(nCores, 16);
  struct Case {
    std::vector<std::string> m_Options;
    std::size_t m_nAtOnce;
  } cases[] = {{{"-j", "1"}, 1}, {{"-j", "3"}, 3}, {{"-j8"}, 8}, {{}, nDefault}};
  constexpr std::size_t kRecordings = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.m_Options.empty() ? "default" : c.m_Options.back());
    TempDir dir;
    std::vector<std::string> args = c.m_Options;
    args.insert(args.end(), {"-o", dir.File("out")});
    for (std::size_t i = 0; i < kRecordings; ++i) {
      const std::string kvf = dir.File("r" + std::to_string(i) + ".kvf");
      WriteScript(kvf, "progress 1 2 3 4 5 6 7 8 9 10 20 30 40 50");
      args.push_back(kvf);
    }
    const std::string log = dir.File("log");
    const ToolRun run = RunScripted(args, {"VELMORA_SCRIPTED_LOG=" + log});
    SCOPED_TRACE(run.Describe());
    EXPECT_EQ(run.m_Result.m_nExitStatus, kExitOk);
    const std::vector<Start> starts = ReadStarts(log);
    ASSERT_EQ(starts.size(), kRecordings);
    int nMost = 0;
    for (const Start &start : starts)
      nMost = std::max(nMost, start.m_nRunning);
    EXPECT_EQ(static_cast<std::size_t>(nMost), c.m_nAtOnce);
    // Started in the order of the inputs.
    for (std::size_t i = 0; i < kRecordings; ++i)
      EXPECT_EQ(starts[i].m_szInput, dir.File("r" + std::to_string(i) + ".kvf"));
  }
}

// Two outputs that are one file written in place (links to /dev/null): when
// the library refuses the output to one conversion (-2) while another of the
// batch writes that file, the message names that one.
TEST(Kvf2aviScripted, RefusedOutputNamesTheConversionThatWritesIt) {
  TempDir dir;
  WriteScript(dir.File("a.kvf"), "progress 10 hold 100");
  WriteScript(dir.File("b.kvf"), "end -2");
  std::filesystem::create_directories(dir.File("out"));
  for (const char *name : {"a", "b"})
    std::filesystem::create_symlink("/dev/null", dir.File("out/") + name + ".avi");
  const ToolRun run =
      RunScripted({"-y", "-j", "2", "-o", dir.File("out"), dir.File("a.kvf"), dir.File("b.kvf")});
  SCOPED_TRACE(run.Describe());
  EXPECT_EQ(run.m_Result.m_nExitStatus, kExitNoOutput);
  EXPECT_TRUE(Contains(run.m_Result.m_szStderr,
                       "kvf2avi: failed: " + dir.File("out/b.avi") +
                           ": cannot open the output file for writing: the conversion of " +
                           dir.File("a.kvf") + " writes that file"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("out/b.avi")));
}

// --- Signals --------------------------------------------------------------------

// Two quick recordings convert; the next two hold long enough at 10 % for
// the signal to come while they run, and the last two must never start.
// Those cut short lose their outputs; those converted keep theirs.
TEST(Kvf2aviScripted, SignalStartsNoMoreAndRemovesTheOutputsCutShort) {
  struct Case {
    int m_nSignal;
    int m_nExit;
  } cases[] = {{SIGINT, kExitInterrupted},
               {SIGTERM, kExitTerminated},
               {SIGHUP, kExitHangup},
               {SIGQUIT, kExitQuit}};
  const char *quick = "progress 50";
  const char *held = "progress 10 hold 500";
  const std::vector<std::pair<std::string, const char *>> inputs = {
      {"a", quick}, {"b", quick}, {"c", held}, {"d", held}, {"e", quick}, {"f", quick}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.m_nSignal);
    TempDir dir;
    std::vector<std::string> args = {"-j", "2", "-o", dir.File("out")};
    for (const auto &[name, script] : inputs) {
      WriteScript(dir.File(name + ".kvf"), script);
      args.push_back(dir.File(name + ".kvf"));
    }
    const std::string log = dir.File("log");
    testing::ToolOptions options;
    options.m_nSignal = c.m_nSignal;
    options.m_SignalWhen = [](const std::string &err) { return Contains(err, " 2/6 converted"); };
    const ToolRun run = RunScripted(args, {"VELMORA_SCRIPTED_LOG=" + log}, options);
    SCOPED_TRACE(run.Describe());
    EXPECT_EQ(run.m_Result.m_nExitStatus, c.m_nExit);
    for (const char *name : {"a", "b"})
      EXPECT_TRUE(std::filesystem::exists(dir.File("out/") + name + ".avi")) << name;
    for (const char *name : {"c", "d", "e", "f"})
      EXPECT_FALSE(std::filesystem::exists(dir.File("out/") + name + ".avi")) << name;
    EXPECT_EQ(ReadStarts(log).size(), 4u) << "e and f never start";
    EXPECT_TRUE(Contains(run.m_Result.m_szStderr, "waiting for 2 running conversions to end"));
    EXPECT_TRUE(Contains(run.m_Result.m_szStdout,
                         "kvf2avi: interrupted: 2 converted, 0 skipped, 0 failed, 2 cut short "
                         "(outputs removed), 2 not started of 6 recordings;"));
  }
}

// Each stop signal, one and four conversions at a time, over outputs that
// exist: an output is either the converted file or byte for byte as before,
// and those of the recordings held when the signal came are as before.
TEST(Kvf2aviScripted, SignalKeepsTheOutputsThatExisted) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  const std::vector<std::pair<std::string, const char *>> inputs = {
      {"a", "progress 50"},          {"b", "progress 50"}, {"c", "progress 10 hold 150"},
      {"d", "progress 10 hold 150"}, {"e", "progress 50"}, {"f", "progress 50"}};
  for (const char *szParallel : {"1", "4"}) {
    for (const int nSignal : signals) {
      SCOPED_TRACE(std::string("-j ") + szParallel + ", signal " + std::to_string(nSignal));
      TempDir dir;
      std::vector<std::string> args = {"-y", "-j", szParallel, "-o", dir.File("out")};
      for (const auto &[name, script] : inputs) {
        WriteScript(dir.File(name + ".kvf"), script);
        WriteBefore(dir.File("out/" + name + ".avi"));
        args.push_back(dir.File(name + ".kvf"));
      }
      testing::ToolOptions options;
      options.m_nSignal = nSignal;
      options.m_SignalWhen = [](const std::string &err) { return Contains(err, " 2/6 converted"); };
      const ToolRun run = RunScripted(args, {}, options);
      SCOPED_TRACE(run.Describe());
      EXPECT_EQ(run.m_Result.m_nExitStatus, testing::kSignalExitBase + nSignal);
      for (const auto &[name, script] : inputs) {
        const std::string text = ReadText(dir.File("out/" + name + ".avi"));
        const bool bHeld = Contains(script, "hold");
        if (bHeld || text != ConvertedText(dir.File(name + ".kvf"))) {
          EXPECT_EQ(text, kBefore) << name;
        }
      }
      EXPECT_FALSE(PartialFileBelow(dir.Path()));
    }
  }
}

TEST(Kvf2aviScripted, SignalDuringASingleConversionWritesNoOutput) {
  for (const bool bExisted : {false, true}) {
    for (const int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      SCOPED_TRACE(std::to_string(nSignal) + (bExisted ? ", over an older output" : ""));
      TempDir dir;
      const std::string kvf = dir.File("rec.kvf");
      const std::string avi = dir.File("rec.avi");
      WriteScript(kvf, "progress 10 hold 150");
      if (bExisted)
        WriteBefore(avi);
      testing::ToolOptions options;
      options.m_nSignal = nSignal;
      options.m_SignalWhen = [](const std::string &err) { return Contains(err, "10%"); };
      const ToolRun run = RunScripted({kvf, avi}, {}, options);
      SCOPED_TRACE(run.Describe());
      EXPECT_EQ(run.m_Result.m_nExitStatus, testing::kSignalExitBase + nSignal);
      EXPECT_TRUE(Contains(run.m_Result.m_szStderr,
                           bExisted ? "kvf2avi: interrupted; " + avi + " left as it was"
                                    : "kvf2avi: interrupted; nothing written to " + avi));
      if (bExisted)
        EXPECT_EQ(ReadText(avi), kBefore);
      else
        EXPECT_FALSE(std::filesystem::exists(avi));
      EXPECT_FALSE(PartialFileBelow(dir.Path()));
    }
  }
}

// A reader of the progress that goes away (2>&1 | head -c 40) fails the
// progress and the totals, and nothing else: every conversion ends and writes
// its output, one and four at a time.
TEST(Kvf2aviScripted, ClosedPipeEndsNoConversion) {
  if (!testing::ToolOnPath("bash") || !testing::ToolOnPath("head"))
    GTEST_SKIP() << "bash and head are needed";
  for (const char *szParallel : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + szParallel);
    TempDir dir;
    std::vector<std::string> argv = {
        "bash",         "-c",       "\"$@\" 2>&1 | head -c 40 >/dev/null; exit ${PIPESTATUS[0]}",
        "bash",         kTool,      "-y",
        "-j",           szParallel, "-o",
        dir.File("out")};
    constexpr int kRecordings = 6;
    for (int i = 0; i < kRecordings; ++i) {
      const std::string kvf = dir.File("r" + std::to_string(i) + ".kvf");
      WriteScript(kvf, "progress 10 20 30 40 50 60 70 80 90 hold 100");
      if (i % 2 == 0)
        WriteBefore(dir.File("out/r" + std::to_string(i) + ".avi"));
      argv.push_back(kvf);
    }
    testing::ToolOptions options;
    options.m_Env = {"LD_LIBRARY_PATH=" + kScriptedLibraryDir};
    const testing::ToolResult result = testing::RunTool(argv, options);
    SCOPED_TRACE(testing::DescribeRun(argv, result));
    EXPECT_EQ(result.m_nExitStatus, kExitOk);
    for (int i = 0; i < kRecordings; ++i)
      EXPECT_EQ(ReadText(dir.File("out/r" + std::to_string(i) + ".avi")),
                ConvertedText(dir.File("r" + std::to_string(i) + ".kvf")))
          << i;
    EXPECT_FALSE(PartialFileBelow(dir.Path()));
  }
}

} // namespace
} // namespace velmora
