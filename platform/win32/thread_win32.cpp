#include "platform/thread.h"

#include <new>

#include "platform/fault.h"
#include "platform/win32/windows_api.h"

namespace velmora::platform {

namespace {

struct StartBlock {
  ThreadEntry m_pEntry;
  void *m_pArg;
  HMODULE m_hModule; // the reference that the thread holds on this module
};

DWORD WINAPI Trampoline(LPVOID raw) {
  StartBlock block = *static_cast<StartBlock *>(raw);
  delete static_cast<StartBlock *>(raw);
  block.m_pEntry(block.m_pArg);
  // The module's code runs up to this call: its client may have unloaded it
  // as soon as the entry released what it waited for.
  FreeLibraryAndExitThread(block.m_hModule, 0);
}

// The thread's handle serves as the ThreadHandle.
ThreadHandle StartWithModule(ThreadEntry entry, void *arg) {
  // Taken here rather than on the thread, so that the module cannot go
  // between the start and the thread's first instruction.
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&Trampoline), &module))
    return nullptr;
  auto *block = new (std::nothrow) StartBlock{entry, arg, module};
  if (block == nullptr) {
    FreeLibrary(module);
    return nullptr;
  }
  HANDLE thread = CreateThread(nullptr, 0, Trampoline, block, 0, nullptr);
  if (thread == nullptr) {
    delete block;
    FreeLibrary(module);
    return nullptr;
  }
  return static_cast<ThreadHandle>(thread);
}

} // namespace

// Nothing ever waits on such a thread: releasing it leaves the thread running
// to its end.
ThreadHandle ThreadStart(ThreadEntry entry, void *arg) {
  if (FaultHit(FaultPoint::kThreadStart))
    return nullptr;
  return StartWithModule(entry, arg);
}

// A joined thread holds the module as well, which costs nothing and keeps
// one way of starting threads.
ThreadHandle ThreadStartJoinable(ThreadEntry entry, void *arg) {
  return StartWithModule(entry, arg);
}

void ThreadJoin(ThreadHandle thread) {
  if (thread == nullptr)
    return;
  WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE);
  CloseHandle(static_cast<HANDLE>(thread));
}

void ThreadRelease(ThreadHandle thread) {
  if (thread != nullptr)
    CloseHandle(static_cast<HANDLE>(thread));
}

} // namespace velmora::platform
