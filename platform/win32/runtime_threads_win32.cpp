// velmora.dll only: the services of the C++ runtime that need locks or
// per-thread state, made from the system's own objects.
//
// libstdc++ as built for mingw-w64's -posix compilers guards function-local
// statics with winpthreads' pthread_once, and keeps each thread's exception
// state in emulated thread-local storage; the x86 unwinder sets up its tables
// with pthread_once as well. Both take a thread-local storage slot from the
// system the first time they run and never give it back: a client that
// loads and unloads velmora.dll again and again runs out of slots, and the
// process ends. Defined here, the runtime's own guard.o and eh_globals.o and
// winpthreads' thread code, which holds pthread_once, are not linked in, nor
// emutls.
//
// The runtime's few mutexes (the x86 unwinder's list of frame tables, the
// emergency memory for exceptions) are winpthreads' otherwise, which
// allocates each on its first lock and never frees it: the unwinder's is
// locked as the library loads and unloads, some 50 bytes kept per load.
//
// The guards, pthread_once and the mutexes share one global SRWLOCK. The
// exception state of each thread that has thrown lives in a list that the
// library's DllMain empties as threads end and as the library is unloaded
// (RuntimeThreadEnded, RuntimeUnloaded). It also frees the runtime's emergency memory for
// exceptions, which it allocates as the library loads and frees only when asked: some 73 KiB (x64)
// that each unload would keep otherwise.
#include <cstdint>
#include <exception>

#include "platform/condition.h"
#include "platform/mutex.h"
#include "platform/win32/runtime_threads.h"
#include "platform/win32/windows_api.h"

// libstdc++'s own, declared in none of its headers: frees the emergency
// memory for exceptions (for leak checkers, and for a library that unloads).
namespace __gnu_cxx {
void __freeres() noexcept;
} // namespace __gnu_cxx

namespace {

using velmora::platform::Condition;
using velmora::platform::Lock;
using velmora::platform::LockGuard;

// The Itanium C++ ABI's guard of a function-local static: its first byte is
// non-zero once the static is initialised, which the compiled code checks
// before it calls here at all. The second byte marks an initialisation that
// a thread has begun and not yet ended, so that others wait for it.
constexpr int kGuardDone = 0;
constexpr int kGuardRunning = 1;

Lock g_GuardLock;
Condition g_GuardEnded; // an initialisation ended, done or abandoned

// The states of a pthread_once_t besides its first, 0 (PTHREAD_ONCE_INIT):
// winpthreads declares it a long.
constexpr long kOnceRunning = 1;
constexpr long kOnceDone = 2;

// A pthread_mutex_t of winpthreads is one pointer whose static initial value
// is -1 (PTHREAD_MUTEX_INITIALIZER); the runtime initialises its mutexes so
// and never as recursive (-2) or error-checking (-3) ones, which would need
// an owner. Unlocked, the mutex holds its initial value again.
using PthreadMutex = void *;
const PthreadMutex kMutexUnlocked = reinterpret_cast<PthreadMutex>(~std::uintptr_t{0});
const PthreadMutex kMutexLocked = nullptr;

unsigned char *GuardBytes(std::int64_t *guard) { return reinterpret_cast<unsigned char *>(guard); }

// The runtime's per-thread exception state, __cxa_eh_globals: the exceptions
// caught and not yet ended, and the count of those thrown and not yet caught.
struct ExceptionState {
  void *pCaught;
  unsigned int nUncaught;
};

struct ThreadExceptionState {
  ExceptionState m_State; // first: the runtime gets its address
  DWORD m_nThreadId;
  ThreadExceptionState *m_pNext;
};

Lock g_StateLock;
ThreadExceptionState *g_pStates = nullptr; // under g_StateLock

ExceptionState *CurrentExceptionState() {
  const DWORD thread = GetCurrentThreadId();
  LockGuard hold(g_StateLock);
  for (ThreadExceptionState *entry = g_pStates; entry != nullptr; entry = entry->m_pNext)
    if (entry->m_nThreadId == thread)
      return &entry->m_State;
  // Zeroed: no exception caught, none in flight, as a new thread starts.
  auto *entry = static_cast<ThreadExceptionState *>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ThreadExceptionState)));
  // Without it the exception cannot be thrown at all; the runtime's own
  // emulated storage ends the process the same way.
  if (entry == nullptr)
    std::terminate();
  entry->m_nThreadId = thread;
  entry->m_pNext = g_pStates;
  g_pStates = entry;
  return &entry->m_State;
}

// Frees the state of one thread, or of all when thread is zero.
void ForgetExceptionStates(DWORD thread) {
  LockGuard hold(g_StateLock);
  ThreadExceptionState **link = &g_pStates;
  while (*link != nullptr) {
    ThreadExceptionState *entry = *link;
    if (thread == 0 || entry->m_nThreadId == thread) {
      *link = entry->m_pNext;
      HeapFree(GetProcessHeap(), 0, entry);
    } else {
      link = &entry->m_pNext;
    }
  }
}

} // namespace

extern "C" {

int __cxa_guard_acquire(std::int64_t *guard) {
  unsigned char *bytes = GuardBytes(guard);
  if (__atomic_load_n(&bytes[kGuardDone], __ATOMIC_ACQUIRE) != 0)
    return 0;
  LockGuard hold(g_GuardLock);
  for (;;) {
    if (__atomic_load_n(&bytes[kGuardDone], __ATOMIC_RELAXED) != 0)
      return 0;
    if (bytes[kGuardRunning] == 0) {
      bytes[kGuardRunning] = 1;
      return 1; // the caller initialises, then releases or aborts
    }
    g_GuardEnded.Wait(hold);
  }
}

void __cxa_guard_release(std::int64_t *guard) {
  unsigned char *bytes = GuardBytes(guard);
  {
    LockGuard hold(g_GuardLock);
    bytes[kGuardRunning] = 0;
    __atomic_store_n(&bytes[kGuardDone], 1, __ATOMIC_RELEASE);
  }
  g_GuardEnded.NotifyAll();
}

// The initialiser threw: the next caller tries again.
void __cxa_guard_abort(std::int64_t *guard) {
  unsigned char *bytes = GuardBytes(guard);
  {
    LockGuard hold(g_GuardLock);
    bytes[kGuardRunning] = 0;
  }
  g_GuardEnded.NotifyAll();
}

// The C runtime's callers (the x86 unwinder) never cancel a thread, so the
// function runs to its end or ends the process.
int pthread_once(long *once, void (*function)(void)) {
  if (__atomic_load_n(once, __ATOMIC_ACQUIRE) == kOnceDone)
    return 0;
  {
    LockGuard hold(g_GuardLock);
    g_GuardEnded.Wait(hold, [once] { return *once != kOnceRunning; });
    if (*once == kOnceDone)
      return 0;
    *once = kOnceRunning;
  }
  function();
  {
    LockGuard hold(g_GuardLock);
    __atomic_store_n(once, kOnceDone, __ATOMIC_RELEASE);
  }
  g_GuardEnded.NotifyAll();
  return 0;
}

// Attributes would ask for a recursive or error-checking mutex: none are given.
int pthread_mutex_init(PthreadMutex *mutex, const void *attributes) {
  if (attributes != nullptr)
    std::terminate();
  *mutex = kMutexUnlocked;
  return 0;
}

// Holds nothing of the system's to free.
int pthread_mutex_destroy(PthreadMutex *) { return 0; }

int pthread_mutex_lock(PthreadMutex *mutex) {
  LockGuard hold(g_GuardLock);
  // Any other value would be a mutex that this cannot serve.
  if (*mutex != kMutexUnlocked && *mutex != kMutexLocked)
    std::terminate();
  g_GuardEnded.Wait(hold, [mutex] { return *mutex == kMutexUnlocked; });
  *mutex = kMutexLocked;
  return 0;
}

int pthread_mutex_unlock(PthreadMutex *mutex) {
  {
    LockGuard hold(g_GuardLock);
    *mutex = kMutexUnlocked;
  }
  g_GuardEnded.NotifyAll();
  return 0;
}

void *__cxa_get_globals() noexcept { return CurrentExceptionState(); }

void *__cxa_get_globals_fast() noexcept { return CurrentExceptionState(); }

} // extern "C"

namespace velmora::platform {

void RuntimeThreadEnded() { ForgetExceptionStates(GetCurrentThreadId()); }

void RuntimeUnloaded() {
  ForgetExceptionStates(0);
  __gnu_cxx::__freeres();
}

} // namespace velmora::platform
