// Runs external programs (ffmpeg, ffprobe) for the tests, without a shell.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {

// Exit status reported for a program that a signal ended: 128 + the signal number.
constexpr int kSignalExitBase = 128;

struct ToolResult {
  bool m_bStarted = false; // false when the program could not be started at all
  int m_nExitStatus = -1;  // exit code, or kSignalExitBase + signal
  std::string m_szStdout;
  std::string m_szStderr;

  bool Ok() const { return m_bStarted && m_nExitStatus == 0; }
};

// Runs argv[0], looked up on PATH unless it holds a '/', with argv[1..] as its
// arguments exactly as given (spaces and quotes need no escaping). Standard
// input is /dev/null; standard output and error are captured separately.
ToolResult RunTool(const std::vector<std::string> &argv);

// What RunTool may do besides (POSIX only; on Windows a run with any of it
// is not started).
struct ToolOptions {
  // "NAME=value" entries put into the program's environment.
  std::vector<std::string> m_Env;
  // Called with the standard error read so far after each read from it; the
  // first time it returns true, the program is sent m_nSignal.
  std::function<bool(const std::string &stderrSoFar)> m_SignalWhen;
  int m_nSignal = 0;
};
ToolResult RunTool(const std::vector<std::string> &argv, const ToolOptions &options);

// A run with standard output and error on a pseudo-terminal (POSIX only).
struct TerminalRun {
  bool m_bStarted = false; // false also where no terminal can be made
  int m_nExitStatus = -1;
  std::string m_szOutput; // what the terminal received
};
TerminalRun RunOnTerminal(const std::vector<std::string> &argv);

// True when name is an executable file on PATH (or, when it holds a '/', at that path).
bool ToolOnPath(const std::string &name);

// The command line and its outcome in one text, for failure messages.
std::string DescribeRun(const std::vector<std::string> &argv, const ToolResult &result);

} // namespace velmora::testing
