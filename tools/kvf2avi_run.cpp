#include "kvf2avi_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

#include "staged_output.h"
#include "tool_output.h"
#include "tool_path.h"
#include "velmora.h"

namespace velmora::kvf2avi {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNoJob = static_cast<std::size_t>(-1);
constexpr int kNoCreator = -1;
constexpr std::uint64_t kWholePercent = 100;
constexpr int kLastRunningPercent = RZ_STATUS_DONE - 1;

// Short, so that the end of a conversion is seen within a few milliseconds;
// a poll costs one load per creator, so a long run still takes next to no
// CPU. The views throttle what they draw.
constexpr std::chrono::milliseconds kPollInterval{2};

// The signals that stop a run as Ctrl-C does: SIGHUP comes when the terminal
// closes, SIGQUIT from Ctrl-\.
constexpr int kStopSignals[] = {
    SIGINT,
    SIGTERM,
#ifdef SIGHUP
    SIGHUP,
#endif
#ifdef SIGQUIT
    SIGQUIT,
#endif
};

// Set by the handler of the stop signals.
std::atomic<int> g_nStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");

void OnStopSignal(int nSignal) {
  g_nStopSignal.store(nSignal);
  // Windows puts the default action back before it calls a handler.
  std::signal(nSignal, OnStopSignal);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Slot {
  std::size_t m_nJob = kNoJob;
  int m_hCreator = kNoCreator;
  int m_nPercent = 0; // last progress polled
  Clock::time_point m_Start;
  tools::StagedOutput m_Output; // what the conversion writes into
};

class Runner {
public:
  Runner(const std::vector<Job> &jobs, const RunOptions &options, ProgressView &view)
      : m_Jobs(jobs), m_Options(options), m_View(view), m_Weights(jobs.size(), 1) {
    m_Result.m_Jobs.resize(jobs.size());
    std::uint64_t nBytes = 0;
    for (const Job &job : jobs)
      nBytes += job.m_nBytes;
    // Weighted by bytes, unless no recording has any.
    if (nBytes != 0)
      for (std::size_t i = 0; i < jobs.size(); ++i)
        m_Weights[i] = jobs[i].m_nBytes;
    for (const std::uint64_t nWeight : m_Weights)
      m_nTotalWeight += nWeight;
    m_Slots.resize(std::min(std::max<std::size_t>(options.m_nParallel, 1), jobs.size()));
  }

  RunResult Run() {
    m_Begin = Clock::now();
    for (;;) {
      const int nSignal = g_nStopSignal.load();
      if (nSignal != 0 && m_Result.m_nSignal == 0)
        BeginStop(nSignal);
      const bool bStopping = m_Result.m_nSignal != 0;
      if (!bStopping)
        for (Slot &slot : m_Slots)
          if (slot.m_nJob == kNoJob)
            Fill(slot);

      bool bEnded = false;
      for (Slot &slot : m_Slots) {
        if (slot.m_nJob == kNoJob)
          continue;
        const int nStatus = RZ_AVIGetSwitchPercent(slot.m_hCreator);
        if (nStatus >= 0 && nStatus < RZ_STATUS_DONE) {
          slot.m_nPercent = nStatus;
          continue;
        }
        End(slot, nStatus);
        bEnded = true;
        // The next job starts at once, before the progress shows the end.
        if (!bStopping)
          Fill(slot);
      }
      // Shown while stopping too: the running conversions may take a while.
      m_View.Show(State());
      if (std::none_of(m_Slots.begin(), m_Slots.end(),
                       [](const Slot &slot) { return slot.m_nJob != kNoJob; }))
        break;
      // A conversion that has just started is polled at once.
      if (!bEnded)
        std::this_thread::sleep_for(kPollInterval);
    }
    // A signal that came during the last poll left jobs unstarted all the same.
    if (m_Result.m_nSignal == 0 && m_nNext < m_Jobs.size())
      m_Result.m_nSignal = g_nStopSignal.load();
    m_View.Finish();
    m_Result.m_dSeconds = SecondsSince(m_Begin);
    m_Result.m_nBytesConverted = m_nBytesConverted;
    return m_Result;
  }

private:
  void BeginStop(int nSignal) {
    m_Result.m_nSignal = nSignal;
    m_View.Finish();
    const auto nRunning = static_cast<std::size_t>(std::count_if(
        m_Slots.begin(), m_Slots.end(), [](const Slot &slot) { return slot.m_nJob != kNoJob; }));
    if (nRunning != 0)
      tools::Print(stderr,
                   "kvf2avi: stopping: waiting for %zu running conversion%s to end, to remove "
                   "%s output%s\n",
                   nRunning, nRunning == 1 ? "" : "s", nRunning == 1 ? "its" : "their",
                   nRunning == 1 ? "" : "s");
  }

  // Starts jobs on a free slot until one of them runs or none is left; none
  // once a stop signal has come, even one not yet seen by the loop.
  void Fill(Slot &slot) {
    while (m_nNext < m_Jobs.size() && g_nStopSignal.load() == 0) {
      if (Start(m_nNext++, slot))
        return;
    }
  }

  // True when the job's conversion runs on the slot; otherwise the job has
  // already ended.
  bool Start(std::size_t nJob, Slot &slot) {
    const Job &job = m_Jobs[nJob];
    if (job.m_Failure) {
      Fail(nJob, *job.m_Failure, 0);
      return false;
    }
    std::error_code error;
    if (fs::exists(job.m_szOutput, error)) {
      if (m_Options.m_Overwrite == Overwrite::kKeep) {
        m_Result.m_Jobs[nJob].m_State = JobState::kSkipped;
        ++m_nSkipped;
        Ended(nJob, 0);
        return false;
      }
      if (m_Options.m_Overwrite == Overwrite::kRefuse) {
        Fail(nJob,
             {kExitOutputExists, job.m_szOutput,
              "the output file exists; -y overwrites it, -n leaves it and skips the recording"},
             0);
        return false;
      }
    }
    // Renamed over the recording, the output would destroy it.
    if (tools::NamesSameFile(job.m_szInput, job.m_szOutput)) {
      Fail(nJob, StartFailure(RZ_ERR_BAD_ARGUMENT, job.m_szInput, job.m_szOutput), 0);
      return false;
    }
    if (const std::optional<Outcome> refused = OutputRefusal(job.m_szOutput)) {
      Fail(nJob, *refused, 0);
      return false;
    }
    // A folder cannot be opened as a file on every system; it is named as
    // the library names what is no regular file.
    if (fs::is_directory(tools::PathOf(job.m_szInput), error)) {
      Fail(nJob,
           {kExitNoInput, job.m_szInput, "cannot open the recording file: not a regular file"}, 0);
      return false;
    }
    if (job.m_bMakeFolder) {
      const fs::path folder = tools::PathOf(job.m_szOutput).parent_path();
      if (!folder.empty() && !fs::is_directory(folder, error)) {
        fs::create_directories(folder, error);
        if (error) {
          Fail(nJob, {kExitNoOutput, folder.string(), "cannot make the folder: " + error.message()},
               0);
          return false;
        }
      }
    }

    const Clock::time_point start = Clock::now();
    const int hCreator = RZ_AVICreatorCreateEx(m_Options.m_nAudioMode);
    if (hCreator < 0) {
      Fail(nJob, CreateFailure(hCreator, job.m_szInput), 0);
      return false;
    }
    tools::StagedOutput output = tools::StagedOutput::For(job.m_szOutput);
    const int nStarted = RZ_KVFtoAVI(hCreator, job.m_szInput.c_str(), output.WritePath().c_str());
    if (nStarted != RZ_OK) {
      RZ_AVICreatorDelete(hCreator);
      Fail(nJob, StartFailure(nStarted, job.m_szInput, job.m_szOutput, output.WritePath()), 0);
      return false;
    }
    slot.m_Output = std::move(output);
    slot.m_nJob = nJob;
    slot.m_hCreator = hCreator;
    slot.m_nPercent = 0;
    slot.m_Start = start;
    return true;
  }

  void End(Slot &slot, int nStatus) {
    // After a failure the worker may still be removing the output: the
    // deletion waits for it to let go of the creator.
    RZ_AVICreatorDelete(slot.m_hCreator);
    const std::size_t nJob = slot.m_nJob;
    const Job &job = m_Jobs[nJob];
    JobResult &result = m_Result.m_Jobs[nJob];
    result.m_dSeconds = SecondsSince(slot.m_Start);
    // A file at the size limit is complete up to there and is kept, as the
    // library keeps it; every other failure leaves the final path as it was.
    const bool bWroteOutput = nStatus == RZ_STATUS_DONE || nStatus == RZ_STATUS_SIZE_LIMIT;
    std::string error;
    if (m_Result.m_nSignal != 0 && bWroteOutput) {
      slot.m_Output.Discard();
      result.m_State = JobState::kCutShort;
      result.m_szLeft = slot.m_Output.InPlace()   ? job.m_szOutput + ", not a regular file, holds "
                                                                     "what was written to it"
                        : slot.m_Output.Existed() ? job.m_szOutput + " left as it was"
                                                  : "nothing written to " + job.m_szOutput;
      Ended(nJob, slot.m_nPercent);
    } else if (!bWroteOutput) {
      slot.m_Output.Discard();
      Outcome outcome = StatusFailure(nStatus, slot.m_nPercent, job.m_szInput, job.m_szOutput);
      if (const Slot *writer = nStatus == RZ_STATUS_NO_OUTPUT ? WriterOf(slot) : nullptr)
        outcome.m_szReason +=
            ": the conversion of " + m_Jobs[writer->m_nJob].m_szInput + " writes that file";
      Fail(nJob, outcome, slot.m_nPercent);
    } else if (!slot.m_Output.Commit(error)) {
      Fail(nJob, {kExitNoOutput, job.m_szOutput, "cannot put the output file in place: " + error},
           slot.m_nPercent);
    } else if (nStatus == RZ_STATUS_DONE) {
      result.m_State = JobState::kConverted;
      ++m_nConverted;
      Ended(nJob, RZ_STATUS_DONE);
    } else {
      Fail(nJob, StatusFailure(nStatus, slot.m_nPercent, job.m_szInput, job.m_szOutput),
           slot.m_nPercent);
    }
    slot = Slot();
  }

  // The other running conversion that writes the file of slot's output: the
  // library refuses to open a file that another creator holds open.
  const Slot *WriterOf(const Slot &slot) const {
    for (const Slot &other : m_Slots) {
      if (&other != &slot && other.m_nJob != kNoJob &&
          tools::NamesSameFile(other.m_Output.WritePath(), slot.m_Output.WritePath()))
        return &other;
    }
    return nullptr;
  }

  void Fail(std::size_t nJob, const Outcome &outcome, int nPercentRead) {
    JobResult &result = m_Result.m_Jobs[nJob];
    result.m_State = JobState::kFailed;
    result.m_Outcome = outcome;
    ++m_nFailed;
    Ended(nJob, nPercentRead);
  }

  // Counts an ended job as whole in the progress, and nPercentRead of its
  // recording as read.
  void Ended(std::size_t nJob, int nPercentRead) {
    m_nEndedWeight += m_Weights[nJob] * kWholePercent;
    m_nBytesConverted +=
        m_Jobs[nJob].m_nBytes * static_cast<std::uint64_t>(nPercentRead) / kWholePercent;
  }

  ProgressState State() const {
    ProgressState state;
    state.m_nConverted = m_nConverted;
    state.m_nFailed = m_nFailed;
    state.m_nSkipped = m_nSkipped;
    state.m_nTotal = m_Jobs.size();
    state.m_dSeconds = SecondsSince(m_Begin);
    std::uint64_t nWeight = m_nEndedWeight;
    std::uint64_t nBytes = m_nBytesConverted;
    bool bRunning = false;
    for (const Slot &slot : m_Slots) {
      if (slot.m_nJob == kNoJob)
        continue;
      bRunning = true;
      const auto nPercent = static_cast<std::uint64_t>(slot.m_nPercent);
      nWeight += m_Weights[slot.m_nJob] * nPercent;
      nBytes += m_Jobs[slot.m_nJob].m_nBytes * nPercent / kWholePercent;
    }
    state.m_nBytesConverted = nBytes;
    const bool bAllEnded = !bRunning && m_nNext == m_Jobs.size();
    if (bAllEnded) {
      state.m_nPercent = RZ_STATUS_DONE;
    } else {
      const std::uint64_t nPercent = m_nTotalWeight != 0 ? nWeight / m_nTotalWeight : 0;
      state.m_nPercent = static_cast<int>(
          std::min<std::uint64_t>(nPercent, static_cast<std::uint64_t>(kLastRunningPercent)));
    }
    return state;
  }

  const std::vector<Job> &m_Jobs;
  const RunOptions &m_Options;
  ProgressView &m_View;
  std::vector<std::uint64_t> m_Weights;
  std::uint64_t m_nTotalWeight = 0;
  std::uint64_t m_nEndedWeight = 0; // in hundredths of a weight
  std::uint64_t m_nBytesConverted = 0;
  std::size_t m_nConverted = 0;
  std::size_t m_nFailed = 0;
  std::size_t m_nSkipped = 0;
  std::vector<Slot> m_Slots;
  std::size_t m_nNext = 0;
  Clock::time_point m_Begin;
  RunResult m_Result;
};

} // namespace

StopSignals::StopSignals() {
  static_assert(std::size(kStopSignals) <= kMaxSignals, "room for every previous handler");
  g_nStopSignal.store(0);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    m_Previous[i] = std::signal(kStopSignals[i], OnStopSignal);
}

StopSignals::~StopSignals() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    std::signal(kStopSignals[i], m_Previous[i]);
}

int StopSignals::Seen() { return g_nStopSignal.load(); }

RunResult RunJobs(const std::vector<Job> &jobs, const RunOptions &options, ProgressView &view) {
  const StopSignals signals;
  return Runner(jobs, options, view).Run();
}

} // namespace velmora::kvf2avi
