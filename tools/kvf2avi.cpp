// kvf2avi: converts KVF recording files to AVI through the library's
// exports, one file or a batch of them on a few creators at once, and shows
// the progress. Time ranges and joins run on the core (kvf2avi_clip.cpp).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kvf2avi_clip.h"
#include "kvf2avi_outcome.h"
#include "kvf2avi_plan.h"
#include "kvf2avi_progress.h"
#include "kvf2avi_run.h"
#include "tool_output.h"
#include "tool_path.h"
#include "tool_version.h"
#include "velmora.h"

namespace velmora::kvf2avi {
namespace {

// The upper limit of -j. ParseCount refuses a larger number, and the usage text and the error
// message print this same constant, so a change here reaches all three.
constexpr std::size_t kMaxParallel = 256;
// Limits only the number taken from the cores. An explicit -j may go beyond it, up to
// kMaxParallel.
constexpr std::size_t kMaxDefaultParallel = 16;
// Decimal megabytes, so 2500000 bytes are shown as 2.5 MB.
constexpr double kBytesPerMegabyte = 1e6;

const char *g_szProgram = "kvf2avi";

// The arguments behind the format follow its placeholders in order: the program name three times,
// then the limit of -j and the limit of its default. The list of exit codes comes from
// ExitCodeTable, so a code added there shows up here by itself. Main sends the text to standard
// output for --help and to standard error after wrong arguments.
void PrintUsage(std::FILE *out) {
  tools::Print(out,
               "Usage: %s [--aac] [-j N] [-y|-n] INPUT.kvf OUTPUT.avi\n"
               "       %s [--aac] [-j N] [-y|-n] -o OUTDIR INPUT...\n"
               "       %s [RANGE] --join -o OUTPUT.avi INPUT.kvf...   (RANGE: --from T\n"
               "              [--to T | --duration D], in the forms above as well)\n"
               "Converts KVF recording files of the video recorder to AVI files.\n"
               "\n"
               "The first form converts one recording to OUTPUT.avi, replacing a file\n"
               "there unless -n is given. The second converts each INPUT to OUTDIR under\n"
               "its own name with .avi; an INPUT that is a folder stands for the .kvf files\n"
               "below it, and its folders are made again below OUTDIR.\n"
               "\n"
               "  --aac       re-encode the audio to AAC-LC (8000 Hz mono); without it\n"
               "              G.711 audio is copied and voice-codec audio written as PCM\n"
               "  -o OUTDIR   convert every INPUT into OUTDIR (made when missing)\n"
               "  -j N        at most N conversions at once, 1 to %zu (default: the number\n"
               "              of cores, at most %zu)\n"
               "  -y          replace output files that exist\n"
               "  -n          leave output files that exist alone and skip their recordings;\n"
               "              with neither, a batch converts no recording whose output exists\n"
               "  --from T    begin at the key frame at or before T (seconds as 125.5, or\n"
               "              [HH:]MM:SS[.mmm], from the first packet at the frame rate)\n"
               "  --to T      end with the last packet before T\n"
               "  --duration D  end with the last packet before --from + D\n"
               "  --join      write the INPUTs one after another into the one file that\n"
               "              -o names; recordings that cannot share it are refused\n"
               "  -h, --help  show this text and exit\n"
               "  --version   show the version and exit\n"
               "\n"
               "Progress goes to standard error: a bar on a terminal, otherwise a line each\n"
               "time it changes. A batch ends with a line for each recording that failed\n"
               "and the totals. Each output is written under a temporary name beside it and\n"
               "takes its place only once complete: a file already there is replaced only\n"
               "by a converted one. Ctrl-C (or SIGTERM, SIGHUP, SIGQUIT) starts no further\n"
               "conversion, waits for the running ones to end and removes what they wrote.\n"
               "\n"
               "Exit status (of a batch: that of the first recording that failed, in the\n"
               "order of the inputs):\n",
               g_szProgram, g_szProgram, g_szProgram, kMaxParallel, kMaxDefaultParallel);
  std::size_t nCodes = 0;
  const ExitCodeText *codes = ExitCodeTable(nCodes);
  for (std::size_t i = 0; i < nCodes; ++i)
    tools::Print(out, "  %3d  %s\n", codes[i].m_nCode, codes[i].m_szMeaning);
}

// What ParseArguments gathers and Main turns into either a ClipCommand or a RunOptions with a
// Plan.
struct Options {
  bool m_bAac = false;
  bool m_bHelp = false;
  // ParseArguments refuses this together with m_bKeep. With both false, Main decides by the form:
  // one file is replaced, a batch refuses.
  bool m_bReplace = false; // -y
  bool m_bKeep = false;    // -n
  // 0 stands for "no -j given". ParseCount never stores 0, so Main can tell the two apart and ask
  // DefaultParallel.
  std::size_t m_nParallel = 0;
  // Points into the argument strings and owns nothing. Null selects the form with two file names;
  // with --join it names the output file instead of a folder.
  const char *m_szOutDir = nullptr;
  // The arguments that are not options, in their order. Without -o, the first is the input and the
  // second the output.
  std::vector<std::string> m_Files;
  ClipOptions m_Clip;
};

// Takes the text only as a whole: "8x" stops before its end, an empty text yields no digits, and 0
// and 257 are out of range. nCount is written only on success.
bool ParseCount(const char *text, std::size_t &nCount) {
  char *end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a new one.
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  // strtoul accepts a minus sign and negates in unsigned arithmetic. With a 64-bit unsigned long,
  // "-18446744073709551615" would come out as 1 and pass the range test, hence the look at the
  // first character.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < 1 ||
      value > kMaxParallel)
    return false;
  nCount = static_cast<std::size_t>(value);
  return true;
}

// The value of an option given as "-x VALUE" or "-xVALUE"; null, with a
// message, when it is missing.
const char *OptionValue(int argc, char **argv, int &i) {
  // Reading arg[2] needs an argument of at least two characters, which the callers ensure by
  // matching "-j" or "-o" first. "-j4" yields "4" and leaves i alone; "-j 4" moves i onto the
  // value, so that the caller's loop does not take "4" for a file name.
  const char *arg = argv[i];
  if (arg[2] != '\0')
    return arg + 2;
  if (i + 1 < argc)
    return argv[++i];
  tools::Print(stderr, "%s: %s needs a value\n", g_szProgram, arg);
  return nullptr;
}

// False, with a message, for arguments that do not fit the usage.
bool ParseArguments(int argc, char **argv, Options &options) {
  // Set by "--". From then on even a name that begins with a dash is a file.
  bool bOptionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    // A lone "-" has nothing behind the dash and counts as a file name, not as an option.
    if (bOptionsEnd || arg[0] != '-' || arg[1] == '\0') {
      options.m_Files.emplace_back(arg);
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      bOptionsEnd = true;
    } else if (std::strcmp(arg, "--aac") == 0) {
      options.m_bAac = true;
    } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      options.m_bHelp = true;
    } else if (std::strcmp(arg, "-y") == 0) {
      options.m_bReplace = true;
    } else if (std::strcmp(arg, "-n") == 0) {
      options.m_bKeep = true;
    } else if (std::strncmp(arg, "-j", 2) == 0) {
      const char *value = OptionValue(argc, argv, i);
      if (value == nullptr)
        return false;
      if (!ParseCount(value, options.m_nParallel)) {
        tools::Print(stderr, "%s: -j takes a number from 1 to %zu, not '%s'\n", g_szProgram,
                     kMaxParallel, value);
        return false;
      }
    } else if (std::strncmp(arg, "-o", 2) == 0) {
      // When -o is repeated, the last one wins.
      options.m_szOutDir = OptionValue(argc, argv, i);
      if (options.m_szOutDir == nullptr)
        return false;
    } else if (bool bError = false; ParseClipOption(argc, argv, i, options.m_Clip, bError)) {
      // A true return says only that the argument belonged to the clip options; bError says
      // whether its value was bad, and the message for that is already out.
      if (bError)
        return false;
    } else {
      tools::Print(stderr, "%s: unknown option '%s'\n", g_szProgram, arg);
      return false;
    }
  }
  // Help is settled before the file counts are checked, as "kvf2avi -h" has no files and would
  // fail them. An unknown option has still been refused in the loop above.
  if (options.m_bHelp)
    return true;
  if (options.m_bReplace && options.m_bKeep) {
    tools::Print(stderr, "%s: -y and -n exclude each other\n", g_szProgram);
    return false;
  }
  const std::size_t nFiles = options.m_Files.size();
  // Comes before the general checks of -o, so that a join is told about OUTPUT.avi and not about
  // OUTDIR or a pair of names.
  if (options.m_Clip.m_bJoin && (options.m_szOutDir == nullptr || nFiles == 0)) {
    tools::Print(stderr, "%s: --join needs -o OUTPUT.avi and at least one INPUT\n", g_szProgram);
    return false;
  }
  if (!CheckClipOptions(options.m_Clip))
    return false;
  if (options.m_szOutDir != nullptr) {
    if (nFiles == 0) {
      tools::Print(stderr, "%s: -o OUTDIR needs at least one INPUT\n", g_szProgram);
      return false;
    }
  } else if (nFiles != 2) {
    tools::Print(stderr, "%s: expected INPUT.kvf and OUTPUT.avi, got %zu file argument%s\n",
                 g_szProgram, nFiles, nFiles == 1 ? "" : "s");
    return false;
  }
  return true;
}

// hardware_concurrency may return 0 when the number is not known, which becomes one conversion at
// a time. 4 cores give 4, and 64 cores give 16.
std::size_t DefaultParallel() {
  const unsigned nCores = std::thread::hardware_concurrency();
  return std::min<std::size_t>(nCores == 0 ? 1 : nCores, kMaxDefaultParallel);
}

// The same sum under which the exit code table lists the signals.
int StopExit(int nSignal) { return kExitSignalBase + nSignal; }

// Reports a run of exactly one job: job and the first entry of run.m_Jobs must belong together.
// Returns the exit status of the program.
int ReportSingle(const Job &job, const RunResult &run, const Options &options) {
  const JobResult &result = run.m_Jobs.front();
  switch (result.m_State) {
  case JobState::kConverted: {
    // The form with an error code does not throw. If the size cannot be read, 0 bytes are printed
    // and the conversion still counts as done.
    std::error_code error;
    const std::uintmax_t nBytes = std::filesystem::file_size(job.m_szOutput, error);
    tools::Print(stdout, "%s: wrote %s (%llu bytes%s) from %s in %.2f s\n", g_szProgram,
                 job.m_szOutput.c_str(), error ? 0ULL : static_cast<unsigned long long>(nBytes),
                 options.m_bAac ? ", audio re-encoded to AAC" : "", job.m_szInput.c_str(),
                 result.m_dSeconds);
    return kExitOk;
  }
  case JobState::kSkipped:
    tools::Print(stdout, "%s: skipped %s: %s exists (-n leaves it alone)\n", g_szProgram,
                 job.m_szInput.c_str(), job.m_szOutput.c_str());
    return kExitOk;
  case JobState::kFailed:
    tools::Print(stderr, "%s: %s: %s\n", g_szProgram, result.m_Outcome.m_szPath.c_str(),
                 result.m_Outcome.m_szReason.c_str());
    // The failure is printed either way, but once a signal was seen the signal decides the exit
    // status.
    return run.m_nSignal != 0 ? StopExit(run.m_nSignal) : result.m_Outcome.m_nExit;
  case JobState::kCutShort:
    tools::Print(stderr, "%s: interrupted; %s\n", g_szProgram, result.m_szLeft.c_str());
    return StopExit(run.m_nSignal);
  // A stop before the job began has nothing to say about an output, so it leaves the switch for
  // the plain message below.
  case JobState::kNotStarted:
    break;
  }
  tools::Print(stderr, "%s: interrupted\n", g_szProgram);
  return StopExit(run.m_nSignal);
}

int ReportBatch(const Plan &plan, const RunResult &run) {
  int nExit = kExitOk;
  for (const JobResult &result : run.m_Jobs) {
    if (result.m_State != JobState::kFailed)
      continue;
    tools::Print(stderr, "%s: failed: %s: %s\n", g_szProgram, result.m_Outcome.m_szPath.c_str(),
                 result.m_Outcome.m_szReason.c_str());
    // Only the first failure sets the status: if two recordings fail with different codes, the
    // second is printed but its code is not returned.
    if (nExit == kExitOk)
      nExit = result.m_Outcome.m_nExit;
  }
  // Pushes the failure lines out before the totals go to the other stream, so that they keep this
  // order when both end up in one place.
  std::fflush(stderr);
  const auto count = [&run](JobState state) {
    return std::count_if(run.m_Jobs.begin(), run.m_Jobs.end(),
                         [state](const JobResult &result) { return result.m_State == state; });
  };
  std::string totals = std::to_string(count(JobState::kConverted)) + " converted, " +
                       std::to_string(count(JobState::kSkipped)) + " skipped, " +
                       std::to_string(count(JobState::kFailed)) + " failed";
  // These two counts are added only after a signal; without one the line shows the three totals
  // above.
  if (run.m_nSignal != 0)
    totals += ", " + std::to_string(count(JobState::kCutShort)) + " cut short (outputs removed), " +
              std::to_string(count(JobState::kNotStarted)) + " not started";
  const double dMegabytes = static_cast<double>(run.m_nBytesConverted) / kBytesPerMegabyte;
  // 30 MB in 2 s are shown as 15.0 MB/s. A run that took no measurable time shows 0.0 instead of
  // dividing by zero.
  tools::Print(stdout, "%s: %s%s of %zu recordings; %.1f MB in %.2f s (%.1f MB/s)\n", g_szProgram,
               run.m_nSignal != 0 ? "interrupted: " : "", totals.c_str(), plan.m_Jobs.size(),
               dMegabytes, run.m_dSeconds, run.m_dSeconds > 0 ? dMegabytes / run.m_dSeconds : 0.0);
  return run.m_nSignal != 0 ? StopExit(run.m_nSignal) : nExit;
}

int Main(int argc, char **argv) {
  // Has to come before ParseArguments, which does not know --version and would refuse it as an
  // unknown option.
  if (tools::AskedForVersion(argc, argv))
    return tools::PrintVersion(g_szProgram);
  Options options;
  if (!ParseArguments(argc, argv, options)) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (options.m_bHelp) {
    PrintUsage(stdout);
    return kExitOk;
  }
#ifdef SIGXFSZ
  // A file size limit then fails the write, which the library reports and
  // cleans up after, instead of ending the program with the output half written.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
#ifdef SIGPIPE
  // A reader of the progress or the totals that goes away fails those writes
  // only; the conversions go on to their end.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  // Ranges and joins leave here and never reach the plan and RunJobs below. RunClipCommand reports
  // its own results and returns the exit status.
  if (options.m_Clip.Active()) {
    ClipCommand clip;
    clip.m_Clip = options.m_Clip;
    clip.m_nAudioMode = options.m_bAac ? RZ_AUDIO_MODE_AAC : RZ_AUDIO_MODE_KEEP;
    clip.m_bReplace = options.m_bReplace;
    clip.m_bKeep = options.m_bKeep;
    // Stays null in the form with two file names, by which RunClipCommand recognises that form.
    clip.m_szOut = options.m_szOutDir;
    clip.m_Files = options.m_Files;
    return RunClipCommand(clip);
  }

  const bool bBatch = options.m_szOutDir != nullptr;
  RunOptions run;
  run.m_nAudioMode = options.m_bAac ? RZ_AUDIO_MODE_AAC : RZ_AUDIO_MODE_KEEP;
  run.m_nParallel = options.m_nParallel != 0 ? options.m_nParallel : DefaultParallel();
  // Tested in this order: -n, then -y, then the default of the form. "a.kvf b.avi" alone replaces
  // b.avi, while "-o out a.kvf" alone refuses when the output exists.
  run.m_Overwrite = options.m_bKeep      ? Overwrite::kKeep
                    : options.m_bReplace ? Overwrite::kReplace
                    : bBatch             ? Overwrite::kRefuse
                                         : Overwrite::kReplace;

  Plan plan;
  if (!bBatch) {
    // Both elements exist: without -o, ParseArguments lets exactly two files through.
    plan = PlanSingle(options.m_Files[0], options.m_Files[1]);
  } else {
    std::string error;
    // A batch that cannot be planned ends before any conversion. Warnings are only printed, and
    // the planned jobs still run.
    if (!PlanBatch(options.m_Files, options.m_szOutDir, plan, error)) {
      tools::Print(stderr, "%s: %s\n", g_szProgram, error.c_str());
      return kExitUsage;
    }
    for (const std::string &warning : plan.m_Warnings)
      tools::Print(stderr, "%s: %s\n", g_szProgram, warning.c_str());
  }

  // RunJobs gets the view by reference, so it is held here until the run has ended.
  const auto view = bBatch ? MakeBatchView() : MakeSingleView();
  const RunResult result = RunJobs(plan.m_Jobs, run, *view);
  return bBatch ? ReportBatch(plan, result) : ReportSingle(plan.m_Jobs.front(), result, options);
}

} // namespace
} // namespace velmora::kvf2avi

int main(int argc, char **argv) {
  // Options keeps pointers to the argument strings, so this object stays alive until Main has
  // returned.
  velmora::tools::Arguments arguments(argc, argv);
  std::string unnamed;
  if (!arguments.Ok(unnamed)) {
    velmora::tools::Print(stderr, "kvf2avi: %s %s; no file is converted\n", unnamed.c_str(),
                          velmora::tools::UnnamedReason().c_str());
    return velmora::kvf2avi::kExitUsage;
  }
  return velmora::kvf2avi::Main(arguments.Count(), arguments.Values());
}
