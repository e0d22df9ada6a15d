// convert_probe: runs one command with its standard streams on /dev/null and
// reports its wall time and peak resident memory. With --watch it also follows
// the AVI file that the command writes and reports when the file's chunk data
// was complete and when the file was last written: the stop lies in between.
// --index only reads a finished AVI file.
//
//   convert_probe [--watch OUTPUT.avi] -- COMMAND [ARGS...]
//   convert_probe --index OUTPUT.avi
//
// Prints one line of name=value pairs: wall_s, maxrss_kib and exit, and with
// --watch or --index data_end and chunks (the offset of the idx1 chunk and its
// entry count), with --watch also data_done_s, last_write_s and stop_s, in
// seconds from the launch. Exits with the command's status.
//
// The watched file is polled with stat() every 50 us beside the command. Its
// chunk data counts as complete once the file has grown to the offset of its
// idx1 chunk; its last write is the last poll that saw its size or its
// modification time change. So the stop is good to a poll and one tick of the
// file system's time stamps. A writer that sized its file ahead of the data
// would show a longer stop than it has.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "avi/bytestream.h"

namespace {

constexpr long kPollNanoseconds = 50000;
constexpr std::int64_t kRiffHeaderBytes = 12; // "RIFF", size, "AVI "
constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::int64_t kIndexEntryBytes = 16;
constexpr int kExitNoCommand = 127;
constexpr int kExitSignalBase = 128;

double Seconds(const timespec &t) {
  constexpr double kNanosecond = 1e-9;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * kNanosecond;
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return Seconds(t);
}

// One change of the watched file.
struct Sample {
  double m_At; // seconds from the launch
  std::int64_t m_nSize;
};

struct FileState {
  bool m_bExists = false;
  std::int64_t m_nSize = 0;
  timespec m_Mtime{};
};

FileState StatFile(const char *szPath) {
  FileState state;
  struct stat st {};
  if (stat(szPath, &st) == 0) {
    state.m_bExists = true;
    state.m_nSize = static_cast<std::int64_t>(st.st_size);
    state.m_Mtime = st.st_mtim;
  }
  return state;
}

bool SameState(const FileState &a, const FileState &b) {
  return a.m_bExists == b.m_bExists && a.m_nSize == b.m_nSize &&
         a.m_Mtime.tv_sec == b.m_Mtime.tv_sec && a.m_Mtime.tv_nsec == b.m_Mtime.tv_nsec;
}

// The idx1 chunk among the top-level chunks of the RIFF file: its offset,
// which is where the chunk data ends, and its entry count.
bool FindIndex(const char *szPath, std::int64_t &dataEnd, std::int64_t &chunks) {
  const int fd = open(szPath, O_RDONLY);
  if (fd < 0)
    return false;
  bool found = false;
  std::int64_t pos = kRiffHeaderBytes;
  std::uint8_t header[kChunkHeaderBytes];
  while (pread(fd, header, sizeof header, static_cast<off_t>(pos)) ==
         static_cast<ssize_t>(sizeof header)) {
    const std::uint32_t dwSize = velmora::ReadLe32(header + 4);
    if (velmora::ReadLe32(header) == velmora::FourCC("idx1")) {
      dataEnd = pos;
      chunks = dwSize / kIndexEntryBytes;
      found = true;
      break;
    }
    pos += static_cast<std::int64_t>(kChunkHeaderBytes) + dwSize + (dwSize & 1);
  }
  close(fd);
  return found;
}

int Usage() {
  std::fprintf(stderr, "Usage: convert_probe [--watch OUTPUT.avi] -- COMMAND [ARGS...]\n"
                       "       convert_probe --index OUTPUT.avi\n");
  return 2;
}

pid_t Launch(char **argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execvp(argv[0], argv);
    _exit(kExitNoCommand);
  }
  return pid;
}

int ExitCode(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? kExitSignalBase + WTERMSIG(status) : 1;
}

} // namespace

int main(int argc, char **argv) {
  const char *szWatch = nullptr;
  int nCommand = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--index") == 0 && i + 2 == argc) {
      std::int64_t dataEnd = 0;
      std::int64_t chunks = 0;
      if (!FindIndex(argv[i + 1], dataEnd, chunks)) {
        std::fprintf(stderr, "convert_probe: %s: no idx1 chunk\n", argv[i + 1]);
        return 1;
      }
      std::printf("data_end=%lld chunks=%lld\n", static_cast<long long>(dataEnd),
                  static_cast<long long>(chunks));
      return 0;
    }
    if (std::strcmp(argv[i], "--watch") == 0 && i + 1 < argc) {
      szWatch = argv[++i];
    } else if (std::strcmp(argv[i], "--") == 0 && i + 1 < argc) {
      nCommand = i + 1;
      break;
    } else {
      return Usage();
    }
  }
  if (nCommand == 0)
    return Usage();

  const double start = Now();
  const pid_t pid = Launch(argv + nCommand);
  if (pid < 0) {
    std::perror("convert_probe: fork");
    return 1;
  }

  std::vector<Sample> samples;
  FileState last;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &status, szWatch != nullptr ? WNOHANG : 0, &usage);
    if (szWatch != nullptr) {
      const FileState now = StatFile(szWatch);
      if (!SameState(now, last)) {
        samples.push_back({Now() - start, now.m_nSize});
        last = now;
      }
    }
    if (done == pid)
      break;
    if (done < 0) {
      std::perror("convert_probe: wait4");
      return 1;
    }
    const timespec poll{0, kPollNanoseconds};
    nanosleep(&poll, nullptr);
  }
  const double wall = Now() - start;
  const int code = ExitCode(status);
  std::printf("wall_s=%.6f maxrss_kib=%ld exit=%d", wall, usage.ru_maxrss, code);

  std::int64_t dataEnd = 0;
  std::int64_t chunks = 0;
  if (szWatch != nullptr && FindIndex(szWatch, dataEnd, chunks) && !samples.empty()) {
    double dataDone = samples.back().m_At;
    for (const Sample &s : samples) {
      if (s.m_nSize >= dataEnd) {
        dataDone = s.m_At;
        break;
      }
    }
    const double lastWrite = samples.back().m_At;
    std::printf(" data_end=%lld chunks=%lld data_done_s=%.6f last_write_s=%.6f stop_s=%.6f",
                static_cast<long long>(dataEnd), static_cast<long long>(chunks), dataDone,
                lastWrite, lastWrite - dataDone);
  }
  std::printf("\n");
  return code;
}
