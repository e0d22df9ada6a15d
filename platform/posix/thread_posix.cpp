/*
 * Starts detached and joinable pthreads through one shared routine, which passes the entry and its
 * argument to the new thread in a heap block. The handle is a separate allocation that holds just
 * the pthread id, so deleting it does not touch the running thread.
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
  // Copied and freed before the entry runs, so the block is not held for the thread's lifetime.
  StartBlock block = *static_cast<StartBlock *>(raw);
  delete static_cast<StartBlock *>(raw);
  block.m_pEntry(block.m_pArg);
  return nullptr;
}

ThreadHandle Start(ThreadEntry entry, void *arg, int detachState) {
  auto *thread = new (std::nothrow) Thread;
  auto *block = new (std::nothrow) StartBlock{entry, arg};
  if (thread == nullptr || block == nullptr) {
    delete thread;
    delete block;
    return nullptr;
  }
  pthread_attr_t attr;
  bool ok = pthread_attr_init(&attr) == 0;
  ok = ok && pthread_attr_setdetachstate(&attr, detachState) == 0;
  ok = ok && pthread_create(&thread->m_Native, &attr, Trampoline, block) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    delete thread;
    // No thread runs to take the block over, so it is freed here; once pthread_create succeeds,
    // Trampoline owns it.
    delete block;
    return nullptr;
  }
  return thread;
}

} // namespace

ThreadHandle ThreadStart(ThreadEntry entry, void *arg) {
  if (FaultHit(FaultPoint::kThreadStart))
    return nullptr;
  // Detached: nothing ever joins a worker, so it releases itself at its end.
  return Start(entry, arg, PTHREAD_CREATE_DETACHED);
}

void ThreadRelease(ThreadHandle thread) { delete thread; }

ThreadHandle ThreadStartJoinable(ThreadEntry entry, void *arg) {
  return Start(entry, arg, PTHREAD_CREATE_JOINABLE);
}

void ThreadJoin(ThreadHandle thread) {
  if (thread == nullptr)
    return;
  pthread_join(thread->m_Native, nullptr);
  delete thread;
}

} // namespace velmora::platform
