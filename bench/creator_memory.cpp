// Memory of a full creator table: makes every creator of one audio mode
// through the exports and shows the process's resident set (VmRSS) and
// address space (VmSize) before, with all creators, and after the cleanup.
//
// Usage: creator_memory [audio mode]   (default 0)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#  include <malloc.h>
#endif

#include "velmora.h"

namespace {

constexpr int kTableSlots = 2048;
constexpr int kLineChars = 256;

struct Memory {
  long nRssKb = -1;
  long nSizeKb = -1;
};

// The two figures from /proc/self/status, in kB.
Memory ReadMemory() {
  Memory memory;
  std::FILE *status = std::fopen("/proc/self/status", "r");
  if (status == nullptr)
    return memory;
  char line[kLineChars];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0)
      memory.nRssKb = std::strtol(line + 6, nullptr, 10);
    else if (std::strncmp(line, "VmSize:", 7) == 0)
      memory.nSizeKb = std::strtol(line + 7, nullptr, 10);
  }
  std::fclose(status);
  return memory;
}

void Print(const char *phase, const Memory &now, const Memory &base, int creators) {
  const long rss = now.nRssKb - base.nRssKb;
  const long size = now.nSizeKb - base.nSizeKb;
  std::printf("%-16s VmRSS %9ld kB (%+9ld)   VmSize %10ld kB (%+10ld)", phase, now.nRssKb, rss,
              now.nSizeKb, size);
  if (creators > 0)
    std::printf("   per creator: RSS %.1f kB, size %.1f kB", static_cast<double>(rss) / creators,
                static_cast<double>(size) / creators);
  std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
  const int mode = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 0;
  RZ_AVICreatorInit();

  const Memory before = ReadMemory();
  int made = 0;
  for (int i = 0; i < kTableSlots; ++i) {
    const int handle = RZ_AVICreatorCreateEx(mode);
    if (handle < 0) {
      std::printf("creator %d: RZ_AVICreatorCreateEx gave %d\n", i, handle);
      break;
    }
    ++made;
  }
  const Memory full = ReadMemory();

  std::printf("audio mode %d, %d creators\n", mode, made);
  Print("before", before, before, 0);
  Print("all created", full, before, made);
  RZ_AVICreatorCleanup();
  Print("after cleanup", ReadMemory(), before, 0);
#if defined(__GLIBC__)
  // Freed heap may stay with the process; this shows what it hands back.
  malloc_trim(0);
  Print("after trim", ReadMemory(), before, 0);
#endif
  return made == kTableSlots ? EXIT_SUCCESS : EXIT_FAILURE;
}
