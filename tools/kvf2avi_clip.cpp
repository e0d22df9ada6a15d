/*
 * Cuts time ranges out of recordings and joins recordings, one output after another.
 * ParseClipOption and CheckClipOptions come first, while the arguments are read; RunClipCommand
 * then uses RunOne for a single output and RunBatch for a folder. Both build a ClipJob with
 * MakeJob and hand it to RunStaged, which converts into a temporary file and commits it. The
 * ClipResult that comes back is turned into an exit status by ExitOf and into words by ReasonOf. A
 * stop signal acts through the progress callback, which returns false once StopSignals has seen
 * one.
 */
#include "kvf2avi_clip.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "convert/clip_job.h"
#include "kvf2avi_outcome.h"
#include "kvf2avi_plan.h"
#include "kvf2avi_progress.h"
#include "kvf2avi_run.h"
#include "staged_output.h"
#include "tool_output.h"

namespace velmora::kvf2avi {
namespace {

constexpr const char *kProgram = "kvf2avi";
constexpr double kSecondsPerMinute = 60;

// Digits, and for the last field of a time a fraction behind them.
bool ParseField(const std::string &text, bool bFraction, double &value) {
  // A digit must come first, so strtod never meets a sign, a blank, "inf" or "nan". ".5" is
  // refused, while "5." passes.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
    return false;
  std::size_t nDots = 0;
  for (const char c : text) {
    if (c == '.')
      ++nDots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  // Only the last field may have a dot: "1:30.5" is a time, "1.5:30" is not.
  if (nDots > (bFraction ? 1u : 0u))
    return false;
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

// Seconds ("125.5") or [HH:]MM:SS[.mmm]. Any number of digits is a time: one
// too large for a double is infinite, past the end of every recording.
bool ParseTime(const char *text, double &seconds) {
  // Starts with one empty field, so a text without a colon is one field. "1::2" and an empty text
  // leave an empty field, which ParseField refuses.
  std::vector<std::string> fields(1);
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == ':')
      fields.emplace_back();
    else
      fields.back() += *p;
  }
  if (fields.size() > 3)
    return false;
  double total = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The last field holds the seconds, the only one that may carry a fraction.
    const bool bLast = i + 1 == fields.size();
    double value = 0;
    if (!ParseField(fields[i], bLast, value))
      return false;
    // Minutes and seconds behind a colon stay below 60.
    if (i > 0 && value >= kSecondsPerMinute)
      return false;
    // Each step moves what was read so far up by a factor of 60. "1:02:03.5" goes from 1 to 62 to
    // 3723.5. The first field has no upper limit, so "90:00" is 5400 s.
    total = total * kSecondsPerMinute + value;
  }
  // Written only when every field was good, so a refused text leaves the caller's value alone.
  seconds = total;
  return true;
}

// 125.5 becomes "125.500 s". snprintf keeps to the buffer, so a very large number is cut short and
// does not overrun it.
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", seconds);
  return text;
}

// Gives each way a clip can end its exit status. The switch has no default; kStopped leaves it and
// gets a status made from the signal.
int ExitOf(velmora::ClipStatus status) {
  switch (status) {
  case ClipStatus::kDone:
    return kExitOk;
  case ClipStatus::kNoInput:
    return kExitNoInput;
  case ClipStatus::kRefused:
    return kExitRefused;
  case ClipStatus::kSameFile:
    return kExitBadPath;
  case ClipStatus::kMismatch:
    return kExitMismatch;
  case ClipStatus::kPastEnd:
    return kExitRangePastEnd;
  case ClipStatus::kNoPacket:
    return kExitNoPacket;
  case ClipStatus::kNoOutput:
    return kExitNoOutput;
  case ClipStatus::kNoMemory:
    return kExitNoMemory;
  case ClipStatus::kSizeLimit:
    return kExitSizeLimit;
  case ClipStatus::kWriteFailed:
    return kExitWriteFailed;
  case ClipStatus::kInputChanged:
    return kExitInputLost;
  case ClipStatus::kStopped:
    break;
  }
  // If the job reports a stop although no signal was recorded, the status is that of SIGINT, so
  // that a stopped clip does not end with the bare base value.
  return kExitSignalBase + (StopSignals::Seen() != 0 ? StopSignals::Seen() : SIGINT);
}

// Why a clip failed, about result.m_szPath.
std::string ReasonOf(const ClipResult &result, const std::string &output) {
  // The callers print these words behind result.m_szPath and a colon, so each text continues a
  // sentence about that path. The output is named only where the path may be that of a recording.
  switch (result.status) {
  case ClipStatus::kDone:
    return "converted";
  case ClipStatus::kNoInput:
    return "the recording file cannot be opened: " + result.m_szReason;
  case ClipStatus::kRefused:
    return "the recording file's header is refused (frame rate above 30 or a type code it "
           "does not know)";
  case ClipStatus::kSameFile:
    return "the output " + output + " names the recording itself";
  case ClipStatus::kMismatch:
    return "cannot be joined: " + result.m_szReason + "; no output written";
  case ClipStatus::kPastEnd:
    return "the range begins at or after the end (" + result.m_szReason + "); no output written";
  case ClipStatus::kNoPacket:
    return "the file holds no packet a conversion can begin with; no output written";
  case ClipStatus::kNoOutput:
    return "cannot be made: " + result.m_szReason;
  case ClipStatus::kNoMemory:
    return "out of memory; no output written";
  case ClipStatus::kSizeLimit:
    return "reached the AVI size limit; it is kept, complete up to there";
  case ClipStatus::kWriteFailed:
    return "could not be written (disk full); no output written";
  case ClipStatus::kInputChanged:
    // A specific reason from the job is preferred; the general sentence below serves only when
    // there is none.
    if (!result.m_szReason.empty())
      return result.m_szReason + "; no output written to " + output;
    return "changed or went away during the conversion; no output written to " + output;
  case ClipStatus::kStopped:
    break;
  }
  return "interrupted; nothing written to " + output;
}

ClipJob MakeJob(const ClipCommand &command, std::vector<std::string> inputs,
                const std::string &output) {
  ClipJob job;
  job.m_Inputs = std::move(inputs);
  job.m_szOutput = output;
  job.nAudioMode = command.m_nAudioMode;
  job.range.dFrom = command.m_Clip.m_dFrom;
  job.range.dTo = command.m_Clip.m_dTo;
  // Turns a duration into an end: --from 60 with --duration 30 ends at 90, and without --from it
  // counts from 0. CheckClipOptions has refused --to beside --duration, so no end given by the
  // user is overwritten here.
  if (command.m_Clip.m_dDuration)
    job.range.dTo = command.m_Clip.m_dFrom.value_or(0.0) + *command.m_Clip.m_dDuration;
  return job;
}

// The steady clock does not jump when the system time is set, so the elapsed time cannot run
// backwards.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A path that cannot be examined counts as not existing, and no exception is thrown.
bool Exists(const std::string &path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Runs the job into a temporary file beside its output, put in place once the
// clip is written (also when cut at the size limit, which keeps it), so that
// a file that stood there survives every failure and interruption.
ClipResult RunStaged(ClipJob job, const std::function<bool(std::int32_t)> &progress) {
  // Compares every input with the output before a temporary file is set up. In a join, a single
  // match refuses the whole job.
  for (const std::string &input : job.m_Inputs) {
    if (tools::NamesSameFile(input, job.m_szOutput)) {
      ClipResult refused;
      refused.status = ClipStatus::kSameFile;
      refused.m_szPath = input;
      return refused;
    }
  }
  tools::StagedOutput output = tools::StagedOutput::For(job.m_szOutput);
  // Kept because the job's output is redirected to the temporary path on the next line.
  const std::string finalPath = job.m_szOutput;
  job.m_szOutput = output.WritePath();
  ClipResult result = RunClipJob(job, progress);
  // The job knows only the temporary path. A result about it is renamed to the path the user gave,
  // so that messages do not show the temporary name.
  result.m_szPath = result.m_szPath == job.m_szOutput ? finalPath : result.m_szPath;
  if (result.status == ClipStatus::kDone || result.status == ClipStatus::kSizeLimit) {
    std::string error;
    // A clip that was written but could not be put in place becomes a failure, with the reason
    // given by Commit.
    if (!output.Commit(error)) {
      result.status = ClipStatus::kNoOutput;
      result.m_szReason = error;
    }
  }
  return result;
}

// One output: a range of one recording, or a join.
int RunOne(const ClipCommand &command, const ClipJob &job) {
  // Comes before OutputRefusal, so with -n an existing output is skipped whatever kind of file it
  // is.
  if (command.m_bKeep && Exists(job.m_szOutput)) {
    tools::Print(stdout, "%s: skipped: %s exists (-n leaves it alone)\n", kProgram,
                 job.m_szOutput.c_str());
    return kExitOk;
  }
  if (const std::optional<Outcome> refused = OutputRefusal(job.m_szOutput)) {
    tools::Print(stderr, "%s: %s: %s\n", kProgram, refused->m_szPath.c_str(),
                 refused->m_szReason.c_str());
    return refused->m_nExit;
  }
  const auto view = MakeSingleView();
  const auto start = std::chrono::steady_clock::now();
  ProgressState state;
  // Called while the job runs. Showing the progress and asking for a stop share this one place, so
  // a signal takes effect at the next call.
  const ClipResult result = RunStaged(job, [&](std::int32_t percent) {
    state.m_nPercent = percent;
    state.m_dSeconds = SecondsSince(start);
    view->Show(state);
    return StopSignals::Seen() == 0;
  });
  // Ends the progress display before anything else is printed, on success and on failure.
  view->Finish();
  // A clip cut at the size limit also goes this way: its file is in place, but it is reported on
  // standard error with a status of its own.
  if (result.status != ClipStatus::kDone) {
    tools::Print(stderr, "%s: %s: %s\n", kProgram, result.m_szPath.c_str(),
                 ReasonOf(result, job.m_szOutput).c_str());
    return ExitOf(result.status);
  }
  std::error_code error;
  const std::uintmax_t nBytes = std::filesystem::file_size(job.m_szOutput, error);
  // Times follow from packet numbers and the frame period. With a first packet of 50, 100 packets
  // and a period of 0.04 s, the line says 2.000 s to 6.000 s.
  const double first = static_cast<double>(result.nFirstPacket) * result.dFramePeriod;
  const double end =
      static_cast<double>(result.nFirstPacket + result.nPackets) * result.dFramePeriod;
  const std::string from = job.m_Inputs.size() == 1
                               ? job.m_Inputs.front()
                               : std::to_string(job.m_Inputs.size()) + " recordings";
  tools::Print(stdout, "%s: wrote %s (%llu bytes) from %s, %s to %s (%lld frames), in %.2f s\n",
               kProgram, job.m_szOutput.c_str(),
               error ? 0ULL : static_cast<unsigned long long>(nBytes), from.c_str(),
               Seconds(first).c_str(), Seconds(end).c_str(),
               static_cast<long long>(result.nPackets), SecondsSince(start));
  return kExitOk;
}

// The same range of each recording of a batch, one after another.
int RunBatch(const ClipCommand &command) {
  Plan plan;
  std::string error;
  if (!PlanBatch(command.m_Files, command.m_szOut, plan, error)) {
    tools::Print(stderr, "%s: %s\n", kProgram, error.c_str());
    return kExitUsage;
  }
  for (const std::string &warning : plan.m_Warnings)
    tools::Print(stderr, "%s: %s\n", kProgram, warning.c_str());

  const auto view = MakeBatchView();
  const auto start = std::chrono::steady_clock::now();
  ProgressState state;
  state.m_nTotal = plan.m_Jobs.size();
  // The sum of all recording sizes, against which the percentage of the batch is measured, so a
  // large recording moves the bar more than a small one.
  std::uint64_t nAllBytes = 0;
  for (const Job &job : plan.m_Jobs)
    nAllBytes += job.m_nBytes;
  std::vector<Outcome> failures;
  std::uint64_t nBytesDone = 0;
  for (const Job &job : plan.m_Jobs) {
    // After a signal no further recording is begun. The rest are not counted as converted, skipped
    // or failed.
    if (StopSignals::Seen() != 0)
      break;
    // Must begin with kExitOk: the test behind the branches takes any other code for a failure.
    Outcome failure;
    // The plan has already found this recording impossible. It is recorded as failed without being
    // run.
    if (job.m_Failure) {
      failure = *job.m_Failure;
    } else if (Exists(job.m_szOutput) && !command.m_bReplace) {
      if (command.m_bKeep) {
        ++state.m_nSkipped;
      } else {
        failure = {kExitOutputExists, job.m_szOutput, "exists; -y replaces it, -n leaves it alone"};
      }
    } else {
      std::error_code ignored;
      // The folder is made only when its recording is about to be converted. The form with an
      // error code keeps one folder that cannot be made from ending the batch with an exception.
      if (job.m_bMakeFolder)
        std::filesystem::create_directories(std::filesystem::path(job.m_szOutput).parent_path(),
                                            ignored);
      const ClipResult result =
          RunStaged(MakeJob(command, {job.m_szInput}, job.m_szOutput), [&](std::int32_t percent) {
            const double share = static_cast<double>(job.m_nBytes) * percent / RZ_STATUS_DONE;
            // With 100 of 400 bytes done and a recording of 300 bytes half converted, this is (100
            // + 150) * 100 / 400, cut to 62. If all recordings are empty, it stays 0 and nothing
            // is divided by zero.
            state.m_nPercent = nAllBytes > 0
                                   ? static_cast<int>((static_cast<double>(nBytesDone) + share) *
                                                      100 / static_cast<double>(nAllBytes))
                                   : 0;
            state.m_nBytesConverted = nBytesDone + static_cast<std::uint64_t>(share);
            state.m_dSeconds = SecondsSince(start);
            view->Show(state);
            return StopSignals::Seen() == 0;
          });
      if (result.status == ClipStatus::kDone)
        ++state.m_nConverted;
      else
        failure = {ExitOf(result.status), result.m_szPath, ReasonOf(result, job.m_szOutput)};
    }
    if (failure.m_nExit != kExitOk) {
      ++state.m_nFailed;
      failures.push_back(failure);
    }
    // Skipped and failed recordings count here too, so that the share of the next one starts at
    // the right place.
    nBytesDone += job.m_nBytes;
    state.m_nBytesConverted = nBytesDone;
    state.m_dSeconds = SecondsSince(start);
    view->Show(state);
  }
  view->Finish();
  for (const Outcome &failure : failures)
    tools::Print(stderr, "%s: failed: %s: %s\n", kProgram, failure.m_szPath.c_str(),
                 failure.m_szReason.c_str());
  std::fflush(stderr);
  tools::Print(stdout, "%s: %s%zu converted, %zu skipped, %zu failed of %zu recordings in %.2f s\n",
               kProgram, StopSignals::Seen() != 0 ? "interrupted: " : "", state.m_nConverted,
               state.m_nSkipped, state.m_nFailed, plan.m_Jobs.size(), SecondsSince(start));
  // A signal outweighs failures. Otherwise the first failure in the order of the plan gives the
  // exit status.
  if (StopSignals::Seen() != 0)
    return kExitSignalBase + StopSignals::Seen();
  return failures.empty() ? kExitOk : failures.front().m_nExit;
}

} // namespace

bool ParseClipOption(int argc, char **argv, int &i, ClipOptions &options, bool &bError) {
  const char *arg = argv[i];
  bError = false;
  if (std::strcmp(arg, "--join") == 0) {
    options.m_bJoin = true;
    return true;
  }
  // The three time options differ only in the field they fill, so one piece of code reads the
  // value for all. The names must match as a whole: "--from=5" is not taken here.
  std::optional<double> *target = nullptr;
  if (std::strcmp(arg, "--from") == 0)
    target = &options.m_dFrom;
  else if (std::strcmp(arg, "--to") == 0)
    target = &options.m_dTo;
  else if (std::strcmp(arg, "--duration") == 0)
    target = &options.m_dDuration;
  else
    return false;
  double seconds = 0;
  // The next argument is always taken as the value. If it is another option, as in "--from
  // --join", ParseTime refuses it.
  if (i + 1 >= argc) {
    tools::Print(stderr, "%s: %s needs a time\n", kProgram, arg);
    bError = true;
  } else if (!ParseTime(argv[++i], seconds)) {
    tools::Print(stderr, "%s: %s takes seconds (125.5) or [HH:]MM:SS[.mmm], not '%s'\n", kProgram,
                 arg, argv[i]);
    bError = true;
  } else {
    *target = seconds;
  }
  return true;
}

bool CheckClipOptions(const ClipOptions &options) {
  if (options.m_dTo && options.m_dDuration) {
    tools::Print(stderr, "%s: --to and --duration exclude each other\n", kProgram);
    return false;
  }
  // Without --from the range begins at 0, so "--to 0" is refused. An end equal to the start is
  // refused as well, as no packet could lie between them.
  if (options.m_dTo && *options.m_dTo <= options.m_dFrom.value_or(0.0)) {
    tools::Print(stderr, "%s: --to must be after --from\n", kProgram);
    return false;
  }
  if (options.m_dDuration && *options.m_dDuration <= 0) {
    tools::Print(stderr, "%s: --duration must be more than 0\n", kProgram);
    return false;
  }
  return true;
}

int RunClipCommand(const ClipCommand &command) {
  // Lives until the command returns, as the progress callback and the loop in RunBatch ask it for
  // signals during the whole run.
  const StopSignals signals;
  // Must come first: a join has an -o too, and would otherwise be run as a batch into a folder of
  // that name.
  if (command.m_Clip.m_bJoin)
    return RunOne(command, MakeJob(command, command.m_Files, command.m_szOut));
  // Without -o there are exactly two names, input and output; ParseArguments has checked that.
  if (command.m_szOut == nullptr)
    return RunOne(command, MakeJob(command, {command.m_Files[0]}, command.m_Files[1]));
  return RunBatch(command);
}

} // namespace velmora::kvf2avi
