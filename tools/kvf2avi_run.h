// kvf2avi: runs the conversions of a plan on a few creators at once and
// polls them until each has ended, or until a signal stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvf2avi_outcome.h"
#include "kvf2avi_plan.h"
#include "kvf2avi_progress.h"

namespace velmora::kvf2avi {

// What to do with an output file that exists before its conversion starts.
enum class Overwrite { kRefuse, kReplace, kKeep };

struct RunOptions {
  int m_nAudioMode = 0; // RZ_AUDIO_MODE_...
  std::size_t m_nParallel = 1;
  Overwrite m_Overwrite = Overwrite::kReplace;
};

enum class JobState {
  kNotStarted, // the run was stopped before it
  kConverted,
  kSkipped,  // its output existed and was left alone
  kFailed,   // m_Outcome says why
  kCutShort, // running when the run was stopped; its output is not written
};

struct JobResult {
  JobState m_State = JobState::kNotStarted;
  Outcome m_Outcome;
  double m_dSeconds = 0; // from the creation of its creator to its end
  std::string m_szLeft;  // kCutShort: what stands at the output's path
};

struct RunResult {
  std::vector<JobResult> m_Jobs; // one per job, in the plan's order
  int m_nSignal = 0;             // the signal that stopped the run; 0 when none did
  std::uint64_t m_nBytesConverted = 0;
  double m_dSeconds = 0;
};

// While it lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT stop a run instead of
// ending the program: Seen() then gives the signal.
class StopSignals {
public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;
  // The signal that came, 0 for none.
  static int Seen();

private:
  static constexpr std::size_t kMaxSignals = 4;
  void (*m_Previous[kMaxSignals])(int) = {};
};

// Converts every job of the plan, at most options.m_nParallel at once, each
// on a creator of its own that is deleted when it ends, into a temporary file
// that replaces the output only when the conversion has written it. SIGINT,
// SIGTERM, SIGHUP and SIGQUIT stop the start of further jobs; the running
// ones are polled to their end and their temporary files then removed.
RunResult RunJobs(const std::vector<Job> &jobs, const RunOptions &options, ProgressView &view);

} // namespace velmora::kvf2avi
