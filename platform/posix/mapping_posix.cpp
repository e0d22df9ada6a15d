// Mappings of files, guarded against a file that shrinks under them. A read
// of a mapped page that the file no longer holds (or whose bytes the system
// cannot read) raises SIGBUS in the reading thread; the handler that the first
// mapping installs maps zero pages over that page and the rest of the mapping,
// notes where, and returns, so that the read goes on and finds zeros. SIGBUS
// anywhere else goes to the handler that was there before, or takes the
// default action as it would have without this one.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/mutex.h"

namespace velmora::platform {

namespace {

// Mappings guarded at once, at most; past that a file is not mapped (its
// reader reads instead).
constexpr std::int32_t kGuards = 64;

struct Guard {
  std::atomic<bool> bTaken{false};
  std::atomic<std::uintptr_t> nBase{0}; // the mapping's first byte; 0: none
  std::atomic<std::uintptr_t> nSize{0}; // its bytes, whole pages
  std::atomic<std::int64_t> nLostFrom{-1};
};

Guard g_Guards[kGuards];
std::uintptr_t g_nPageSize = 0;
// The SIGBUS action before ours; set once, before any guard is taken.
struct sigaction g_Previous {};
Lock g_InstallLock;
bool g_bInstalled = false; // under g_InstallLock

// A SIGBUS that no guard claims, as the process would have taken it.
void PassOn(int signal, siginfo_t *info, void *context) {
  if ((g_Previous.sa_flags & SA_SIGINFO) != 0) {
    g_Previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_Previous.sa_handler != SIG_DFL && g_Previous.sa_handler != SIG_IGN) {
    g_Previous.sa_handler(signal);
    return;
  }
  const bool bSent = info->si_code <= 0; // by kill() or raise(), not by a fault
  if (bSent && g_Previous.sa_handler == SIG_IGN)
    return;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  // A fault comes again when the read is tried again on return, and ends the
  // process where it happened; a sent signal is sent once more.
  if (bSent)
    raise(signal);
}

void OnBusError(int signal, siginfo_t *info, void *context) {
  const int savedErrno = errno;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Guard &guard : g_Guards) {
    const std::uintptr_t base = guard.nBase.load(std::memory_order_acquire);
    const std::uintptr_t size = guard.nSize.load(std::memory_order_relaxed);
    if (base == 0 || address < base || address - base >= size)
      continue;
    const std::uintptr_t page = base + (address - base) / g_nPageSize * g_nPageSize;
    if (mmap(reinterpret_cast<void *>(page), base + size - page, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
      break;
    const auto lostFrom = static_cast<std::int64_t>(page - base);
    std::int64_t seen = guard.nLostFrom.load(std::memory_order_relaxed);
    while ((seen < 0 || lostFrom < seen) &&
           !guard.nLostFrom.compare_exchange_weak(seen, lostFrom, std::memory_order_relaxed)) {
    }
    errno = savedErrno;
    return;
  }
  errno = savedErrno;
  PassOn(signal, info, context);
}

// True once the handler is SIGBUS's: installed by the first call, and still
// there (a handler that a program installed after it would leave a mapping
// unguarded).
bool HandlerInPlace() {
  const LockGuard hold(g_InstallLock);
  if (g_bInstalled) {
    struct sigaction current {};
    return sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
           current.sa_sigaction == OnBusError;
  }
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0)
    return false;
  g_nPageSize = static_cast<std::uintptr_t>(pageSize);
  // The action before ours is known before ours can pass a signal on to it.
  if (sigaction(SIGBUS, nullptr, &g_Previous) != 0)
    return false;
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, nullptr) != 0)
    return false;
  g_bInstalled = true;
  return true;
}

std::int32_t TakeGuard() {
  for (std::int32_t i = 0; i < kGuards; ++i) {
    bool bFree = false;
    if (g_Guards[i].bTaken.compare_exchange_strong(bFree, true, std::memory_order_acquire))
      return i;
  }
  return -1;
}

} // namespace

FileMapping MapFile(const File &file, std::int64_t nLength) {
  FileMapping mapping;
  if (nLength <= 0 || !file.IsOpen() || !HandlerInPlace())
    return mapping;
  const std::int32_t slot = TakeGuard();
  if (slot < 0)
    return mapping;
  Guard &guard = g_Guards[slot];
  const auto length = static_cast<std::uintptr_t>(nLength);
  void *data =
      mmap(nullptr, length, PROT_READ, MAP_SHARED, static_cast<int>(file.NativeHandle()), 0);
  if (data == MAP_FAILED) {
    guard.bTaken.store(false, std::memory_order_release);
    return mapping;
  }
  guard.nLostFrom.store(-1, std::memory_order_relaxed);
  guard.nSize.store((length + g_nPageSize - 1) / g_nPageSize * g_nPageSize,
                    std::memory_order_relaxed);
  guard.nBase.store(reinterpret_cast<std::uintptr_t>(data), std::memory_order_release);
  mapping.pData = static_cast<const std::uint8_t *>(data);
  mapping.nLength = nLength;
  mapping.nGuard = slot;
  return mapping;
}

std::int64_t MappingLostFrom(const FileMapping &mapping) {
  if (mapping.pData == nullptr || mapping.nGuard < 0 || mapping.nGuard >= kGuards)
    return -1;
  const std::int64_t lostFrom = g_Guards[mapping.nGuard].nLostFrom.load(std::memory_order_relaxed);
  return lostFrom < 0 ? -1 : std::min(lostFrom, mapping.nLength);
}

void UnmapFile(FileMapping &mapping) {
  if (mapping.pData != nullptr) {
    Guard *guard =
        mapping.nGuard >= 0 && mapping.nGuard < kGuards ? &g_Guards[mapping.nGuard] : nullptr;
    if (guard != nullptr)
      guard->nBase.store(0, std::memory_order_release);
    munmap(const_cast<std::uint8_t *>(mapping.pData), static_cast<std::size_t>(mapping.nLength));
    if (guard != nullptr)
      guard->bTaken.store(false, std::memory_order_release);
  }
  mapping = FileMapping{};
}

} // namespace velmora::platform
