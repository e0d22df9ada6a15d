/*
 * Backs mutex handles with pthread mutexes on the heap, while Lock works on a pthread mutex of its
 * own. A null handle, which creation returns on failure, makes locking, unlocking and destroying
 * do nothing.
 */
#include "platform/mutex.h"

#include <new>
#include <pthread.h>

#include "platform/fault.h"

namespace velmora::platform {

struct Mutex {
  pthread_mutex_t m_Native;
};

MutexHandle MutexCreate() {
  if (FaultHit(FaultPoint::kMutexCreate))
    return nullptr;
  auto *mutex = new (std::nothrow) Mutex;
  if (mutex == nullptr)
    return nullptr;
  pthread_mutexattr_t attr;
  bool ok = pthread_mutexattr_init(&attr) == 0;
  // Recursive, so the thread that holds the mutex can lock it again; two locks need two unlocks
  // before another thread gets in.
  ok = ok && pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0;
  ok = ok && pthread_mutex_init(&mutex->m_Native, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!ok) {
    delete mutex;
    return nullptr;
  }
  return mutex;
}

void MutexDestroy(MutexHandle mutex) {
  if (mutex == nullptr)
    return;
  pthread_mutex_destroy(&mutex->m_Native);
  delete mutex;
}

void MutexLock(MutexHandle mutex) {
  if (mutex != nullptr)
    pthread_mutex_lock(&mutex->m_Native);
}

void MutexUnlock(MutexHandle mutex) {
  if (mutex != nullptr)
    pthread_mutex_unlock(&mutex->m_Native);
}

void Lock::Acquire() { pthread_mutex_lock(&m_Native); }

void Lock::Release() { pthread_mutex_unlock(&m_Native); }

} // namespace velmora::platform
