// Recursive mutex of the OS layer: the thread that holds it may lock it again,
// and each lock is matched by one unlock.
#pragma once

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

} // namespace velmora::platform
