/*
 * Starts detached pthreads: the entry and its argument travel in a heap block that the new thread
 * frees, while the caller gets a separate record to release.
 */
#include "platform/thread.h"

#include <new>
#include <pthread.h>

#include "platform/fault.h"

namespace velmora::platform {

struct Thread {
  pthread_t m_Native;
};

namespace {

struct StartBlock {
  ThreadEntry m_pEntry;
  void *m_pArg;
};

void *Trampoline(void *raw) {
  // The block is copied and freed before the entry runs, so it does not stay allocated for the
  // thread's lifetime.
  StartBlock block = *static_cast<StartBlock *>(raw);
  delete static_cast<StartBlock *>(raw);
  block.m_pEntry(block.m_pArg);
  return nullptr;
}

} // namespace

ThreadHandle ThreadStart(ThreadEntry entry, void *arg) {
  if (FaultHit(FaultPoint::kThreadStart))
    return nullptr;
  auto *thread = new (std::nothrow) Thread;
  auto *block = new (std::nothrow) StartBlock{entry, arg};
  if (thread == nullptr || block == nullptr) {
    delete thread;
    delete block;
    return nullptr;
  }
  // Detached: nothing ever joins a worker, so it releases itself at its end.
  pthread_attr_t attr;
  bool ok = pthread_attr_init(&attr) == 0;
  ok = ok && pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  // Once this succeeds the block belongs to Trampoline; it may be deleted here only when no thread
  // was started.
  ok = ok && pthread_create(&thread->m_Native, &attr, Trampoline, block) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    delete thread;
    delete block;
    return nullptr;
  }
  return thread;
}

void ThreadRelease(ThreadHandle thread) { delete thread; }

} // namespace velmora::platform
