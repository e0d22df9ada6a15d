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
  bool m_bOutputStays;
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
     true},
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

// The single form prints "kvf2avi: PATH: REASON"; a batch of one lists the
// same after "failed: " and exits alike.
TEST(Kvf2aviScripted, EachResultHasItsExitCodeAndMessage) {
  for (const bool bBatch : {false, true}) {
    for (const ResultCase &c : kResultCases) {
      SCOPED_TRACE(std::string(c.m_szName) + (bBatch ? ", batch" : ", single"));
      TempDir dir;
      const std::string kvf = dir.File("rec.kvf");
      if (c.m_szScript != nullptr)
        WriteScript(kvf, c.m_szScript);
      const std::string avi = bBatch ? dir.File("out/rec.avi") : dir.File("rec.avi");
      std::vector<std::string> env;
      if (c.m_szCreate != nullptr)
        env.push_back(std::string("VELMORA_SCRIPTED_CREATE=") + c.m_szCreate);
      const ToolRun run = RunScripted(bBatch ? std::vector<std::string>{"-o", dir.File("out"), kvf}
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
      EXPECT_EQ(std::filesystem::exists(avi), c.m_bOutputStays);
    }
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

// --- Signals --------------------------------------------------------------------

// Two quick recordings convert; the next two hold long enough at 10 % for
// the signal to come while they run, and the last two must never start.
// Those cut short lose their outputs; those converted keep theirs.
TEST(Kvf2aviScripted, SignalStartsNoMoreAndRemovesTheOutputsCutShort) {
  struct Case {
    int m_nSignal;
    int m_nExit;
  } cases[] = {{SIGINT, kExitInterrupted}, {SIGTERM, kExitTerminated}};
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

TEST(Kvf2aviScripted, SignalDuringASingleConversionRemovesItsOutput) {
  TempDir dir;
  const std::string kvf = dir.File("rec.kvf");
  const std::string avi = dir.File("rec.avi");
  WriteScript(kvf, "progress 10 hold 500");
  testing::ToolOptions options;
  options.m_nSignal = SIGINT;
  options.m_SignalWhen = [](const std::string &err) { return Contains(err, "10%"); };
  const ToolRun run = RunScripted({kvf, avi}, {}, options);
  SCOPED_TRACE(run.Describe());
  EXPECT_EQ(run.m_Result.m_nExitStatus, kExitInterrupted);
  EXPECT_TRUE(Contains(run.m_Result.m_szStderr, "kvf2avi: interrupted; " + avi + " removed"));
  EXPECT_FALSE(std::filesystem::exists(avi));
}

} // namespace
} // namespace velmora
