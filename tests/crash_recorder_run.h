// crash_recorder (crash_recorder.cpp) as the tests run it: a live recording
// in a process of its own, paused with the file open after a given packet
// until the test kills it.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "avi/bytestream.h"
#include "support/media_fixture.h"

#ifndef VELMORA_BIN_DIR
#  error "VELMORA_BIN_DIR must name the build tree's bin directory"
#endif

namespace velmora::testing {

inline const std::string kCrashRecorder = std::string(VELMORA_BIN_DIR) + "/crash_recorder";

// The packets back to back, each behind its length, as crash_recorder reads
// them.
inline bool WritePacketFile(const std::string &path, const std::vector<Bytes> &packets) {
  Bytes file;
  for (const Bytes &packet : packets) {
    const std::size_t at = file.size();
    file.resize(at + 4);
    WriteLe32(&file[at], static_cast<std::uint32_t>(packet.size()));
    file.insert(file.end(), packet.begin(), packet.end());
  }
  return WriteFileBytes(path, file);
}

// Runs crash_recorder with args (behind the program's path) until it says
// how many packets it took; it then waits, the recording open, to be
// killed.
class PausedRecorder {
public:
  explicit PausedRecorder(std::vector<std::string> args) {
    args.insert(args.begin(), kCrashRecorder);
    std::vector<char *> argv;
    for (std::string &arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
      return;
    m_Pid = fork();
    if (m_Pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    char c = 0;
    while (m_Pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
      m_szSaid.push_back(c);
    close(fds[0]);
  }
  ~PausedRecorder() { Kill(); }
  PausedRecorder(const PausedRecorder &) = delete;
  PausedRecorder &operator=(const PausedRecorder &) = delete;

  bool Started() const { return m_Pid > 0; }
  // What it said: the count of packets taken.
  const std::string &Said() const { return m_szSaid; }
  // Kills it with SIGKILL; the status that waitpid gave (-1: none to kill).
  int Kill() {
    if (m_Pid <= 0)
      return -1;
    kill(m_Pid, SIGKILL);
    int status = 0;
    waitpid(m_Pid, &status, 0);
    m_Pid = -1;
    return status;
  }

private:
  pid_t m_Pid = -1;
  std::string m_szSaid;
};

} // namespace velmora::testing
