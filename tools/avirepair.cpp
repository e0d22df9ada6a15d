// avirepair: makes a live recording that was cut short (the recorder crashed,
// lost power or was killed) into a complete AVI file, in place. It keeps the
// whole chunks, cuts off what follows the last of them and completes the file
// with the finisher of the stop: the head, the movi list header and the idx1
// index, exactly as a stop after the last whole chunk would have written them.
//
// An open live file holds a head from its first packet on, kept current every
// second of packets, which tells the layout and the streams; a file of an
// earlier version holds zeros there, and --audio says what its audio is.
//
// This is the command line; the repair itself is in avirepair_repair.cpp.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#ifndef _WIN32
#  include <unistd.h>
#endif

#include "tools/avirepair_repair.h"
#include "tools/tool_output.h"
#include "tools/tool_path.h"
#include "tools/tool_version.h"

namespace velmora {
namespace {

using repair::Audio;
using repair::kExitNoInput;
using repair::kExitOk;
using repair::kExitUsage;
using repair::ParseAudio;

const char *g_szProgram = "avirepair";

void PrintUsage(std::FILE *out) {
  tools::Print(out,
               "Usage: %s [--audio none|alaw|mulaw|pcm|aac] FILE.avi\n"
               "Makes a live recording that was cut short (a crash, a power loss, a killed\n"
               "recorder) into a complete AVI file, in place: keeps every whole chunk, passes\n"
               "over damaged bytes (left in the file as a JUNK chunk), cuts off a chunk cut\n"
               "short at the end and writes the head, the movi list header and the idx1 index\n"
               "as the stop of the recording would have. A complete file is left as it is.\n"
               "\n"
               "  --audio KIND  what the file's audio is, for a file whose head does not say:\n"
               "                one of an earlier version (zeros where the head belongs), or\n"
               "                one whose head describes no audio stream although audio\n"
               "                chunks follow; none, alaw, mulaw, pcm (voice codec\n"
               "                decoded) or aac\n"
               "  -h, --help    show this text and exit\n"
               "  --version     show the version and exit\n"
               "\n"
               "A file that got its audio only after its first packet has its chunks moved\n"
               "up by 108 bytes; Ctrl-C, SIGTERM and SIGHUP wait until the file is whole.\n"
               "Any run that is cut short (a kill or a power loss, during a move too) can be\n"
               "run again and gives the file one whole run gives. A file that a recording or\n"
               "a conversion is writing (in any program) is refused and left as it is.\n"
               "\n"
               "Exit status:\n"
               "  0  the file is complete: repaired, or it was already\n"
               "  1  wrong arguments\n"
               "  2  the file cannot be opened or read, or is no regular file\n"
               "  3  not a recording this tool can repair, or a recording or conversion is\n"
               "     writing it; the file is left unchanged\n"
               "  6  writing the file failed; run it again once the cause is gone\n",
               g_szProgram);
}

struct Options {
  Audio audio = Audio::kUnsaid;
  bool m_bHelp = false;
  const char *m_szPath = nullptr;
};

// False, with a message, for arguments that do not fit the usage.
bool ParseArguments(int argc, char **argv, Options &options) {
  static const char kAudioOption[] = "--audio";
  constexpr std::size_t kAudioOptionChars = sizeof kAudioOption - 1;
  bool bOptionsEnd = false;
  int nPositional = 0;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!bOptionsEnd && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        bOptionsEnd = true;
      } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
        options.m_bHelp = true;
      } else if (std::strncmp(arg, kAudioOption, kAudioOptionChars) == 0 &&
                 (arg[kAudioOptionChars] == '\0' || arg[kAudioOptionChars] == '=')) {
        const char *value = arg[kAudioOptionChars] == '=' ? arg + kAudioOptionChars + 1
                            : i + 1 < argc                ? argv[++i]
                                                          : nullptr;
        if (value == nullptr || !ParseAudio(value, options.audio)) {
          tools::Print(stderr, "%s: --audio takes none, alaw, mulaw, pcm or aac%s%s%s\n",
                       g_szProgram, value != nullptr ? ", not '" : "",
                       value != nullptr ? value : "", value != nullptr ? "'" : "");
          return false;
        }
      } else {
        tools::Print(stderr, "%s: unknown option '%s'\n", g_szProgram, arg);
        return false;
      }
      continue;
    }
    if (nPositional == 0)
      options.m_szPath = arg;
    ++nPositional;
  }
  if (options.m_bHelp)
    return true;
  if (nPositional != 1) {
    tools::Print(stderr, "%s: expected one FILE.avi, got %d file arguments\n", g_szProgram,
                 nPositional);
    return false;
  }
  return true;
}

int RepairPath(const Options &options) {
  const char *szPath = options.m_szPath;
  repair::DiskRepairFile file(szPath);
  bool bRegular = true;
  if (!file.Open(bRegular)) {
    if (!bRegular)
      tools::Print(stderr,
                   "%s: %s: not a regular file (a directory, a device or a pipe); only a "
                   "recording file on a disk is repaired\n",
                   g_szProgram, szPath);
    else
      tools::Print(stderr, "%s: %s: cannot open: %s\n", g_szProgram, szPath, std::strerror(errno));
    return kExitNoInput;
  }
  // The recorder's writes would go on behind the repair's head and index.
  if (platform::IsHeldByWriter(szPath)) {
    tools::Print(stderr,
                 "%s: %s: a recording or a conversion is writing this file; it is left "
                 "unchanged: repair it once that has stopped\n",
                 g_szProgram, szPath);
    return repair::kExitRefused;
  }
  repair::RepairOptions repairOptions;
  repairOptions.audio = options.audio;
  repairOptions.szName = szPath;
  repairOptions.pOut = stdout;
  repairOptions.pErr = stderr;
  repairOptions.bHoldSignals = true;
#ifndef _WIN32
  if (isatty(fileno(stderr)) != 0)
    repairOptions.pProgress = stderr;
#endif
  return repair::Repair(file, repairOptions);
}

} // namespace
} // namespace velmora

int main(int argc, char **argv) {
  using namespace velmora;
  if (velmora::tools::AskedForVersion(argc, argv))
    return velmora::tools::PrintVersion(g_szProgram);
  velmora::tools::Arguments arguments(argc, argv);
  std::string unnamed;
  if (!arguments.Ok(unnamed)) {
    velmora::tools::Print(stderr, "%s: %s %s; the file is left unchanged\n", g_szProgram,
                          unnamed.c_str(), velmora::tools::UnnamedReason().c_str());
    return kExitUsage;
  }
  Options options;
  if (!ParseArguments(arguments.Count(), arguments.Values(), options)) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (options.m_bHelp) {
    PrintUsage(stdout);
    return kExitOk;
  }
  return RepairPath(options);
}
