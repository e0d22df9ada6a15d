#include "platform/thread.h"

#include <new>

#include "platform/fault.h"
#include "platform/win32/windows_api.h"

namespace velmora::platform {

namespace {

struct StartBlock {
  ThreadEntry m_pEntry;
  void *m_pArg;
};

DWORD WINAPI Trampoline(LPVOID raw) {
  StartBlock block = *static_cast<StartBlock *>(raw);
  delete static_cast<StartBlock *>(raw);
  block.m_pEntry(block.m_pArg);
  return 0;
}

} // namespace

// The thread's handle serves as the ThreadHandle. Nothing ever waits on it:
// releasing it leaves the thread running to its end.
ThreadHandle ThreadStart(ThreadEntry entry, void *arg) {
  if (FaultHit(FaultPoint::kThreadStart))
    return nullptr;
  auto *block = new (std::nothrow) StartBlock{entry, arg};
  if (block == nullptr)
    return nullptr;
  HANDLE thread = CreateThread(nullptr, 0, Trampoline, block, 0, nullptr);
  if (thread == nullptr) {
    delete block;
    return nullptr;
  }
  return static_cast<ThreadHandle>(thread);
}

void ThreadRelease(ThreadHandle thread) {
  if (thread != nullptr)
    CloseHandle(static_cast<HANDLE>(thread));
}

} // namespace velmora::platform
