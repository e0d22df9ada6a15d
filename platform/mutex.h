// The locks of the OS layer. Mutex is recursive: the thread that holds it may
// lock it again, and each lock is matched by one unlock. Lock is a plain one
// for short stretches of shared state.
//
// Both are the system's own objects (SRWLOCK and Win32 mutexes on Windows,
// pthreads elsewhere), never the C++ runtime's: on Windows the runtime's
// locks and threads come from winpthreads, which takes a thread-local storage
// slot that it never gives back, so each load and unload of velmora.dll would
// lose one.
#pragma once

#ifndef _WIN32
#  include <pthread.h>
#endif

namespace velmora::platform {

struct Mutex;
using MutexHandle = Mutex *;

// Unnamed and not owned. Null when the OS cannot create one.
MutexHandle MutexCreate();
void MutexDestroy(MutexHandle mutex);

// Waits without a time limit.
void MutexLock(MutexHandle mutex);
void MutexUnlock(MutexHandle mutex);

// Holds a mutex for one scope.
class MutexLockGuard {
public:
  explicit MutexLockGuard(MutexHandle mutex) : m_hMutex(mutex) { MutexLock(m_hMutex); }
  ~MutexLockGuard() { MutexUnlock(m_hMutex); }
  MutexLockGuard(const MutexLockGuard &) = delete;
  MutexLockGuard &operator=(const MutexLockGuard &) = delete;

private:
  MutexHandle m_hMutex;
};

// A lock that is not recursive, needs no creation and allocates nothing, so
// that it may be a global that is ready before any constructor runs. It needs
// no destruction either: an unlocked one holds nothing of the system's.
class Lock {
public:
  constexpr Lock() = default;
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

  // Waits without a time limit; the holder must not take it again.
  void Acquire();
  void Release();

private:
  friend class Condition;
#ifdef _WIN32
  // An SRWLOCK, which is one pointer, all zero when unlocked.
  void *m_pNative = nullptr;
#else
  pthread_mutex_t m_Native = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// Holds a Lock for one scope.
class LockGuard {
public:
  explicit LockGuard(Lock &lock) : m_Lock(lock) { m_Lock.Acquire(); }
  ~LockGuard() { m_Lock.Release(); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;

  Lock &Held() { return m_Lock; }

private:
  Lock &m_Lock;
};

} // namespace velmora::platform
