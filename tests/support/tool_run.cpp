#include "support/tool_run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace velmora::testing {
namespace {

constexpr std::size_t kReadChunk = 65536;

void ClosePipe(int (&fds)[2]) {
  for (int &fd : fds) {
    if (fd >= 0)
      close(fd);
    fd = -1;
  }
}

bool IsExecutableFile(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Reads both pipes until both reach end of file. Reading them in turn would
// deadlock once the child fills the pipe that is not being read.
void DrainPipes(int outFd, int errFd, ToolResult &result) {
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
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --nOpen;
      }
    }
  }
  for (pollfd &p : fds)
    if (p.fd >= 0)
      close(p.fd);
}

} // namespace

ToolResult RunTool(const std::vector<std::string> &argv) {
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

  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    result.m_szStderr = argv[0] + ": " + std::strerror(rc);
    return result;
  }
  result.m_bStarted = true;

  DrainPipes(outPipe[0], errPipe[0], result);

  int status = 0;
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

std::string DescribeRun(const std::vector<std::string> &argv, const ToolResult &result) {
  std::string text;
  for (const std::string &arg : argv) {
    if (!text.empty())
      text += ' ';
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
