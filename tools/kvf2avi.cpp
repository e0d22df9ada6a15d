// kvf2avi: converts a KVF recording file to AVI through the library's exports
// and shows the conversion's progress.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "velmora.h"

namespace velmora {
namespace {

// Exit codes, one per cause; --help lists them.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // any other failure of the library
constexpr int kExitUsage = 2;
constexpr int kExitNoCreator = 3;
constexpr int kExitNoInput = 4;
constexpr int kExitRefused = 5;
constexpr int kExitTooLarge = 6;
constexpr int kExitBadPath = 7;
constexpr int kExitNoOutput = 8;
constexpr int kExitNoMemory = 9;
constexpr int kExitNoPacket = 10;

// Results of RZ_KVFtoAVI.
constexpr int kStartOk = 0;
constexpr int kStartNoInput = -1;
constexpr int kStartRefused = -2;
constexpr int kStartTooLarge = -5;
constexpr int kStartBadPath = -99;

// Values of RZ_AVIGetSwitchPercent besides the progress 0..99.
constexpr int kStatusDone = 100;
constexpr int kStatusNoInput = -1;
constexpr int kStatusNoOutput = -2;
constexpr int kStatusNoMemory = -3;
constexpr int kStatusNoPacket = -4;

// Results of RZ_AVICreatorCreateEx besides a handle.
constexpr int kCreateNoMemory = -3;
constexpr int kCreateTableFull = -4;

// Paths the library takes: at most this many characters.
constexpr std::size_t kMaxPathChars = 259;

// What the library accepts in a recording file's header, for the message
// that explains a refusal.
constexpr std::size_t kHeaderFieldsSize = 8;
constexpr std::size_t kOffFrameRate = 0;
constexpr std::size_t kOffTypeCode = 6;
constexpr unsigned kMaxFrameRate = 30;

constexpr std::chrono::milliseconds kPollInterval{25};
constexpr int kBarWidth = 40;

const char *g_szProgram = "kvf2avi";

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "Usage: %s [--aac] INPUT.kvf OUTPUT.avi\n"
               "Converts a KVF recording file of the video recorder to an AVI file.\n"
               "\n"
               "  --aac       re-encode the audio to AAC-LC (8000 Hz mono); without it\n"
               "              G.711 audio is copied and voice-codec audio written as PCM\n"
               "  -h, --help  show this text and exit\n"
               "\n"
               "Progress goes to standard error: a bar on a terminal, otherwise one\n"
               "line \"NN%%\" each time the percentage changes.\n"
               "\n"
               "Exit status:\n"
               "   0  the AVI file is complete\n"
               "   1  the conversion failed for another reason\n"
               "   2  wrong arguments\n"
               "   3  no converter could be created\n"
               "   4  the recording file cannot be opened\n"
               "   5  the recording file's header is refused\n"
               "   6  the recording file is 2 GiB or larger\n"
               "   7  a path is too long, or the output names the recording itself\n"
               "   8  the output file cannot be opened\n"
               "   9  out of memory during the conversion\n"
               "  10  the recording file holds no packet a conversion can begin with\n",
               g_szProgram);
}

struct Options {
  bool m_bAac = false;
  bool m_bHelp = false;
  const char *m_szInput = nullptr;
  const char *m_szOutput = nullptr;
};

// False, with a message, for arguments that do not fit the usage.
bool ParseArguments(int argc, char **argv, Options &options) {
  bool bOptionsEnd = false;
  int nPositional = 0;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!bOptionsEnd && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        bOptionsEnd = true;
      } else if (std::strcmp(arg, "--aac") == 0) {
        options.m_bAac = true;
      } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
        options.m_bHelp = true;
      } else {
        std::fprintf(stderr, "%s: unknown option '%s'\n", g_szProgram, arg);
        return false;
      }
      continue;
    }
    if (nPositional == 0)
      options.m_szInput = arg;
    else if (nPositional == 1)
      options.m_szOutput = arg;
    ++nPositional;
  }
  if (options.m_bHelp)
    return true;
  if (nPositional != 2) {
    std::fprintf(stderr, "%s: expected INPUT.kvf and OUTPUT.avi, got %d file argument%s\n",
                 g_szProgram, nPositional, nPositional == 1 ? "" : "s");
    return false;
  }
  return true;
}

// Draws the progress on standard error: a bar redrawn in place on a
// terminal, one line per new value for a log or a pipe.
class Progress {
public:
  Progress() : m_bTerminal(isatty(STDERR_FILENO) == 1) {}

  void Show(int nPercent) {
    if (nPercent == m_nShown)
      return;
    m_nShown = nPercent;
    if (!m_bTerminal) {
      std::fprintf(stderr, "%d%%\n", nPercent);
      return;
    }
    const int nFilled = nPercent * kBarWidth / kDonePercent;
    std::string bar(static_cast<std::size_t>(nFilled), '#');
    bar.append(static_cast<std::size_t>(kBarWidth - nFilled), '.');
    std::fprintf(stderr, "\rconverting [%s] %3d%%", bar.c_str(), nPercent);
    std::fflush(stderr);
    m_bLineOpen = true;
  }

  // Ends the bar's line, so that what follows starts on a line of its own.
  void Finish() {
    if (m_bLineOpen)
      std::fputc('\n', stderr);
    m_bLineOpen = false;
  }

private:
  static constexpr int kDonePercent = 100;
  bool m_bTerminal;
  bool m_bLineOpen = false;
  int m_nShown = -1;
};

unsigned ReadLe16(const unsigned char *p) { return static_cast<unsigned>(p[0] | p[1] << 8); }

// Why the library could not open the recording file, as the system says it.
std::string OpenFailure(const char *szPath) {
  std::FILE *file = std::fopen(szPath, "rb");
  if (file == nullptr)
    return std::strerror(errno);
  std::fclose(file);
  return "";
}

int ReportStartFailure(int nResult, const Options &options) {
  switch (nResult) {
  case kStartNoInput: {
    const std::string cause = OpenFailure(options.m_szInput);
    if (cause.empty()) {
      std::fprintf(stderr, "%s: %s: the conversion could not be started\n", g_szProgram,
                   options.m_szInput);
      return kExitFailed;
    }
    std::fprintf(stderr, "%s: %s: cannot open the recording file: %s\n", g_szProgram,
                 options.m_szInput, cause.c_str());
    return kExitNoInput;
  }
  case kStartRefused: {
    unsigned char fields[kHeaderFieldsSize] = {};
    if (std::FILE *file = std::fopen(options.m_szInput, "rb")) {
      const std::size_t nRead = std::fread(fields, 1, sizeof fields, file);
      std::fclose(file);
      (void)nRead; // a short file leaves zeros, as the library reads it
    }
    std::fprintf(stderr,
                 "%s: %s: not a recording file that can be converted: its header gives frame "
                 "rate %u and type code %u (accepted: a frame rate of at most %u, type code "
                 "11, 21, 31, 32 or 41)\n",
                 g_szProgram, options.m_szInput, ReadLe16(fields + kOffFrameRate),
                 ReadLe16(fields + kOffTypeCode), kMaxFrameRate);
    return kExitRefused;
  }
  case kStartTooLarge:
    std::fprintf(stderr, "%s: %s: recording files of 2 GiB or more cannot be converted\n",
                 g_szProgram, options.m_szInput);
    return kExitTooLarge;
  case kStartBadPath:
    for (const char *szPath : {options.m_szInput, options.m_szOutput}) {
      if (std::strlen(szPath) > kMaxPathChars) {
        std::fprintf(stderr, "%s: %s: path too long (%zu characters, at most %zu)\n", g_szProgram,
                     szPath, std::strlen(szPath), kMaxPathChars);
        return kExitBadPath;
      }
    }
    std::fprintf(stderr, "%s: %s: the output would overwrite the recording file %s\n", g_szProgram,
                 options.m_szOutput, options.m_szInput);
    return kExitBadPath;
  default:
    std::fprintf(stderr, "%s: %s: the conversion could not be started (result %d)\n", g_szProgram,
                 options.m_szInput, nResult);
    return kExitFailed;
  }
}

int ReportStatusFailure(int nStatus, const Options &options) {
  switch (nStatus) {
  case kStatusNoInput:
    std::fprintf(stderr, "%s: %s: the conversion could not open the recording file\n", g_szProgram,
                 options.m_szInput);
    return kExitNoInput;
  case kStatusNoOutput:
    std::fprintf(stderr, "%s: %s: cannot open the output file for writing\n", g_szProgram,
                 options.m_szOutput);
    return kExitNoOutput;
  case kStatusNoMemory:
    std::fprintf(stderr, "%s: %s: out of memory during the conversion\n", g_szProgram,
                 options.m_szInput);
    return kExitNoMemory;
  case kStatusNoPacket:
    std::fprintf(stderr,
                 "%s: %s: the file holds no frame packet a conversion can begin with; no "
                 "output written\n",
                 g_szProgram, options.m_szInput);
    return kExitNoPacket;
  default:
    std::fprintf(stderr, "%s: %s: the conversion failed (status %d)\n", g_szProgram,
                 options.m_szInput, nStatus);
    return kExitFailed;
  }
}

// Polls the running conversion until it ends; its final status.
int WaitForConversion(int hCreator) {
  Progress progress;
  int nStatus = RZ_AVIGetSwitchPercent(hCreator);
  while (nStatus >= 0 && nStatus < kStatusDone) {
    progress.Show(nStatus);
    std::this_thread::sleep_for(kPollInterval);
    nStatus = RZ_AVIGetSwitchPercent(hCreator);
  }
  if (nStatus == kStatusDone)
    progress.Show(nStatus);
  progress.Finish();
  return nStatus;
}

int Convert(const Options &options) {
  const int hCreator =
      RZ_AVICreatorCreateEx(options.m_bAac ? RZ_AUDIO_MODE_AAC : RZ_AUDIO_MODE_KEEP);
  if (hCreator < 0) {
    std::fprintf(stderr, "%s: cannot create a converter: %s\n", g_szProgram,
                 hCreator == kCreateNoMemory    ? "out of memory"
                 : hCreator == kCreateTableFull ? "no free converter slot"
                                                : "unexpected result");
    return kExitNoCreator;
  }

  const auto start = std::chrono::steady_clock::now();
  const int nStarted = RZ_KVFtoAVI(hCreator, options.m_szInput, options.m_szOutput);
  int nExit = kExitOk;
  if (nStarted != kStartOk) {
    nExit = ReportStartFailure(nStarted, options);
  } else {
    const int nStatus = WaitForConversion(hCreator);
    if (nStatus != kStatusDone)
      nExit = ReportStatusFailure(nStatus, options);
  }
  // Waits for the worker to let go of the creator: after a failure it may
  // still be removing the output file.
  RZ_AVICreatorDelete(hCreator);
  if (nExit != kExitOk)
    return nExit;

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct stat st {};
  const long long nBytes =
      stat(options.m_szOutput, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  std::printf("%s: wrote %s (%lld bytes%s) from %s in %.2f s\n", g_szProgram, options.m_szOutput,
              nBytes, options.m_bAac ? ", audio re-encoded to AAC" : "", options.m_szInput,
              seconds);
  return kExitOk;
}

} // namespace
} // namespace velmora

int main(int argc, char **argv) {
  using namespace velmora;
  Options options;
  if (!ParseArguments(argc, argv, options)) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (options.m_bHelp) {
    PrintUsage(stdout);
    return kExitOk;
  }
  return Convert(options);
}
