/*
 * Runs a program to its end for a test and hands back its exit status and captured output, with
 * one implementation for Windows and one for POSIX behind the same functions. In both, a run makes
 * two pipes, starts the child with their write ends as its standard output and error, closes the
 * parent's copies of those ends, drains both pipes at once and only then collects the exit status.
 * That order matters: end of file comes only when no write end is open, and a child blocked on a
 * full pipe would never exit. A run that fails before the child starts leaves m_bStarted false and
 * the reason in m_szStderr. The terminal run goes through a pseudo-terminal instead, and
 * describing a run is common to both platforms.
 */
#include "support/tool_run.h"

#ifdef _WIN32

#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>

#  include <functional>
#  include <thread>

#  include "tools/tool_path.h"

namespace velmora::testing {
namespace {

constexpr DWORD kReadChunk = 65536;

std::wstring Widen(const std::string &text) { return tools::WideOf(text, CP_ACP); }

std::string ErrorText(const std::string &what) {
  return what + ": Windows error " + std::to_string(GetLastError());
}

// Quotes one argument so that the child's C runtime splits the command line
// back into exactly that argument: backslashes are doubled only where a quote
// follows them.
void AppendArgument(std::wstring &line, const std::wstring &arg) {
  if (!line.empty())
    line += L' ';
  // An empty argument has to be quoted too: left bare it would vanish from the command line and
  // shift the ones after it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t nBackslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++nBackslashes;
      continue;
    }
    // A quote needs the backslashes before it doubled plus one to escape itself: for a\"b the
    // count is 1, so 3 backslashes go out and then the quote. Before any other character the
    // held-back backslashes are written as they were.
    line.append(c == L'"' ? 2 * nBackslashes + 1 : nBackslashes, L'\\');
    nBackslashes = 0;
    line += c;
  }
  // The closing quote follows these, so they are doubled as well: two trailing backslashes become
  // four, and the quote still ends the argument.
  line.append(2 * nBackslashes, L'\\');
  line += L'"';
}

bool IsFile(const std::wstring &path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A name with a directory part as it is; a bare one looked up the way
// Windows finds programs, ".exe" added when it has no extension. Empty when
// there is no such file.
std::wstring FindProgram(const std::string &name) {
  const std::wstring wide = Widen(name);
  if (wide.empty())
    return {};
  if (wide.find_first_of(L"\\/:") != std::wstring::npos)
    return IsFile(wide) ? wide : std::wstring();
  // With a zero-sized buffer the call returns the size needed, terminating null included; the
  // second call returns the length without it. That is why a length not below needed means
  // failure, the result having grown between the two calls.
  const DWORD needed = SearchPathW(nullptr, wide.c_str(), L".exe", 0, nullptr, nullptr);
  if (needed == 0)
    return {};
  std::wstring found(needed, L'\0');
  const DWORD length = SearchPathW(nullptr, wide.c_str(), L".exe", needed, found.data(), nullptr);
  if (length == 0 || length >= needed)
    return {};
  found.resize(length);
  return IsFile(found) ? found : std::wstring();
}

void ReadAll(HANDLE pipe, std::string &sink) {
  char buffer[kReadChunk];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
    sink.append(buffer, got);
}

// Owns the handles of one run.
struct Handles {
  // The two kinds of empty value follow the calls that fill them: the pipe handles start as null,
  // while CreateFileW reports failure as INVALID_HANDLE_VALUE. The destructor tests each against
  // its own, so every early return in RunTool closes just what was opened.
  HANDLE hOutRead = nullptr, hOutWrite = nullptr;
  HANDLE hErrRead = nullptr, hErrWrite = nullptr;
  HANDLE hNull = INVALID_HANDLE_VALUE;
  ~Handles() {
    for (HANDLE h : {hOutRead, hOutWrite, hErrRead, hErrWrite})
      if (h != nullptr)
        CloseHandle(h);
    if (hNull != INVALID_HANDLE_VALUE)
      CloseHandle(hNull);
  }
};

} // namespace

ToolResult RunTool(const std::vector<std::string> &argv) {
  ToolResult result;
  if (argv.empty()) {
    result.m_szStderr = "no program given";
    return result;
  }
  const std::wstring program = FindProgram(argv[0]);
  if (program.empty()) {
    result.m_szStderr = argv[0] + ": not found";
    return result;
  }
  std::wstring line;
  for (const std::string &arg : argv)
    AppendArgument(line, Widen(arg));

  Handles h;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&h.hOutRead, &h.hOutWrite, &inherit, 0) ||
      !CreatePipe(&h.hErrRead, &h.hErrWrite, &inherit, 0)) {
    result.m_szStderr = ErrorText("CreatePipe");
    return result;
  }
  // CreatePipe made both ends inheritable through the one SECURITY_ATTRIBUTES; the read ends are
  // for this process alone, so the flag is taken off them again.
  SetHandleInformation(h.hOutRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(h.hErrRead, HANDLE_FLAG_INHERIT, 0);
  h.hNull = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr);

  // The child inherits these three handles and no other, so that children
  // started at the same time by other threads do not hold our pipes open.
  HANDLE inherited[3] = {h.hNull, h.hOutWrite, h.hErrWrite};
  SIZE_T listBytes = 0;
  // This first call is expected to fail: it only stores in listBytes how much memory a list of one
  // attribute takes.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listBytes);
  std::vector<unsigned char> listMemory(listBytes);
  auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  // The list keeps a pointer to inherited rather than a copy, so that array and listMemory must
  // both stay alive until the list is deleted.
  if (!InitializeProcThreadAttributeList(list, 1, 0, &listBytes) ||
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    result.m_szStderr = ErrorText("process attributes");
    return result;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = h.hNull;
  startup.StartupInfo.hStdOutput = h.hOutWrite;
  startup.StartupInfo.hStdError = h.hErrWrite;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION process{};
  // The resolved path picks the program, while the child sees argv[0] as the caller wrote it.
  // CreateProcessW may write into the command line, hence the mutable line.data(). Inheritance
  // must be TRUE for the handle list to work; the list then narrows it to the three handles.
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup.StartupInfo, &process);
  DeleteProcThreadAttributeList(list);
  if (!started) {
    result.m_szStderr = ErrorText(argv[0]);
    return result;
  }
  result.m_bStarted = true;
  // Only the child holds the write ends now: the reads end with its exit.
  CloseHandle(h.hOutWrite);
  // Cleared so that the destructor of Handles does not close the same handle a second time.
  h.hOutWrite = nullptr;
  CloseHandle(h.hErrWrite);
  h.hErrWrite = nullptr;

  // One reader per pipe: reading them in turn would deadlock once the child
  // fills the pipe that is not being read.
  std::thread errReader(ReadAll, h.hErrRead, std::ref(result.m_szStderr));
  ReadAll(h.hOutRead, result.m_szStdout);
  // The thread writes into result.m_szStderr, so it must be done before result is returned.
  errReader.join();

  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  // Exit codes are unsigned 32-bit values here, so a crash code such as 0xC0000005 shows up as the
  // negative int -1073741819.
  if (GetExitCodeProcess(process.hProcess, &code))
    result.m_nExitStatus = static_cast<int>(code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

bool ToolOnPath(const std::string &name) { return !FindProgram(name).empty(); }

ToolResult RunTool(const std::vector<std::string> &argv, const ToolOptions &options) {
  // m_nSignal alone does not count as a request, since nothing would send it without m_SignalWhen.
  if (options.m_Env.empty() && !options.m_SignalWhen)
    return RunTool(argv);
  ToolResult result;
  result.m_szStderr = "an environment or a signal for the program needs POSIX";
  return result;
}

TerminalRun RunOnTerminal(const std::vector<std::string> &) { return {}; }

} // namespace velmora::testing

#else // POSIX

#  include <cerrno>
#  include <cstdlib>
#  include <cstring>

#  include <fcntl.h>
#  include <poll.h>
#  include <pty.h>
#  include <signal.h>
#  include <spawn.h>
#  include <sys/stat.h>
#  include <sys/wait.h>
#  include <unistd.h>

extern char **environ;

namespace velmora::testing {
namespace {

constexpr std::size_t kReadChunk = 65536;

// Entries of -1 are skipped and closed ones become -1, so it can be called on a pipe that was
// never made.
void ClosePipe(int (&fds)[2]) {
  for (int &fd : fds) {
    if (fd >= 0)
      close(fd);
    fd = -1;
  }
}

bool IsExecutableFile(const std::string &path) {
  struct stat st {};
  // The regular-file test keeps directories out: for them X_OK only means that they may be
  // entered.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The environment of this process with the entries of extra put in, each
// replacing one of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // The '=' stays part of the name, so that only whole names match: "PATH=" is replaced by an
    // added "PATH=/x" but not by "PATHS=/x".
    const std::string name = text.substr(0, text.find('=') + 1);
    bool bReplaced = false;
    for (const std::string &added : extra)
      bReplaced = bReplaced || added.compare(0, name.size(), name) == 0;
    if (!bReplaced)
      env.push_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings given, which must outlive the result and stay unchanged. The
// null at the end is what the exec and spawn calls stop at.
std::vector<char *> CStrings(const std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string &text : strings)
    pointers.push_back(const_cast<char *>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Reads both pipes until both reach end of file. Reading them in turn would
// deadlock once the child fills the pipe that is not being read.
void DrainPipes(int outFd, int errFd, ToolResult &result, pid_t pid, const ToolOptions &options) {
  // Takes over both descriptors and closes them on every way out. The program is signalled once at
  // most, however often the condition holds afterwards.
  bool bSignalled = false;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string *sinks[2] = {&result.m_szStdout, &result.m_szStderr};
  int nOpen = 2;
  char buffer[kReadChunk];
  while (nOpen > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a finished pipe drops out by having its fd set to -1.
      // A hang-up still leads to a read, because output may be left in the pipe; only a read of 0
      // bytes marks the end.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
        // The condition sees all the standard error so far, so a message split over two reads is
        // still found. The child has not been waited for yet, so pid cannot have passed to another
        // process.
        if (i == 1 && !bSignalled && options.m_SignalWhen && options.m_SignalWhen(*sinks[i])) {
          kill(pid, options.m_nSignal);
          bSignalled = true;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --nOpen;
      }
    }
  }
  // Finds something to close only when poll failed and broke off the loop.
  for (pollfd &p : fds)
    if (p.fd >= 0)
      close(p.fd);
}

} // namespace

ToolResult RunTool(const std::vector<std::string> &argv) { return RunTool(argv, ToolOptions()); }

ToolResult RunTool(const std::vector<std::string> &argv, const ToolOptions &options) {
  ToolResult result;
  if (argv.empty()) {
    result.m_szStderr = "no program given";
    return result;
  }

  // Close-on-exec, so that children started at the same time by other threads
  // do not hold our pipes open; dup2 onto 1 and 2 clears the flag in our child.
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    result.m_szStderr = std::string("pipe: ") + std::strerror(errno);
    ClosePipe(outPipe);
    ClosePipe(errPipe);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

  std::vector<char *> args = CStrings(argv);
  // Kept in a variable of its own because envp points into its strings until the spawn is done.
  const std::vector<std::string> env = ChildEnvironment(options.m_Env);
  std::vector<char *> envp = CStrings(env);

  pid_t pid = -1;
  // The error comes back as the return value, not in errno, which is why strerror is given rc
  // below.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Without closing these, the parent itself would hold the pipes open and DrainPipes would never
  // see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    result.m_szStderr = argv[0] + ": " + std::strerror(rc);
    return result;
  }
  result.m_bStarted = true;

  DrainPipes(outPipe[0], errPipe[0], result, pid, options);

  int status = 0;
  // A wait interrupted by a signal is retried; any other failure returns with the exit status
  // still at -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return result;
  }
  if (WIFEXITED(status))
    result.m_nExitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.m_nExitStatus = kSignalExitBase + WTERMSIG(status);
  return result;
}

TerminalRun RunOnTerminal(const std::vector<std::string> &argv) {
  TerminalRun run;
  if (argv.empty())
    return run;
  std::vector<char *> args = CStrings(argv);
  int master = -1;
  // The child gets the terminal as standard input, output and error alike, so m_szOutput holds
  // both output streams mixed in the order they arrive.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0)
    return run;
  if (pid == 0) {
    // Does no PATH lookup, unlike RunTool, so argv[0] must be a path. If it fails, the run still
    // counts as started and reports exit status 127; _exit leaves without running the exit
    // handlers or flushing the stdio buffers copied from the test process.
    execv(args[0], args.data());
    _exit(127);
  }
  run.m_bStarted = true;
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0)
      run.m_szOutput.append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR)
      break; // EIO once the child has closed the terminal
  }
  close(master);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return run;
  }
  // A program ended by a signal gives -1 here, not kSignalExitBase plus the signal as in RunTool.
  run.m_nExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool ToolOnPath(const std::string &name) {
  if (name.empty())
    return false;
  if (name.find('/') != std::string::npos)
    return IsExecutableFile(name);
  const char *path = std::getenv("PATH");
  if (path == nullptr)
    return false;
  const std::string dirs(path);
  std::size_t begin = 0;
  // The bound includes size() so that an empty last entry counts: for "/bin:" the second round
  // starts at 5, the size, and looks in the current directory; begin then becomes 6 and the loop
  // ends.
  while (begin <= dirs.size()) {
    std::size_t end = dirs.find(':', begin);
    if (end == std::string::npos)
      end = dirs.size();
    // An empty entry stands for the current directory.
    const std::string dir = end == begin ? "." : dirs.substr(begin, end - begin);
    if (IsExecutableFile(dir + "/" + name))
      return true;
    begin = end + 1;
  }
  return false;
}

} // namespace velmora::testing

#endif // _WIN32

namespace velmora::testing {

std::string DescribeRun(const std::vector<std::string> &argv, const ToolResult &result) {
  std::string text;
  for (const std::string &arg : argv) {
    if (!text.empty())
      text += ' ';
    // The quotes only show a reader where an argument begins and ends; quotes inside it are not
    // escaped, so the text is not meant for pasting into a shell.
    const bool bQuote = arg.empty() || arg.find_first_of(" \t'\"") != std::string::npos;
    text += bQuote ? "'" + arg + "'" : arg;
  }
  if (!result.m_bStarted)
    text += "\n  not started";
  else
    text += "\n  exit status " + std::to_string(result.m_nExitStatus);
  if (!result.m_szStderr.empty())
    text += "\n  stderr: " + result.m_szStderr;
  return text;
}

} // namespace velmora::testing
