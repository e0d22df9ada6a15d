#include "platform/mutex.h"

#include "platform/fault.h"
#include "platform/win32/windows_api.h"

namespace velmora::platform {

// A Win32 mutex object is recursive by nature: the owning thread may wait on
// it again, and each wait is matched by one ReleaseMutex. The handle itself
// serves as the MutexHandle, so creating one allocates nothing else.
namespace {
HANDLE Native(MutexHandle mutex) { return static_cast<HANDLE>(mutex); }
} // namespace

MutexHandle MutexCreate() {
  if (FaultHit(FaultPoint::kMutexCreate))
    return nullptr;
  // Unnamed, not owned by the creating thread.
  return static_cast<MutexHandle>(CreateMutexW(nullptr, FALSE, nullptr));
}

void MutexDestroy(MutexHandle mutex) {
  if (mutex != nullptr)
    CloseHandle(Native(mutex));
}

void MutexLock(MutexHandle mutex) {
  // WAIT_ABANDONED hands over ownership as well: a thread that ended while
  // holding the mutex must not lock everyone else out.
  if (mutex != nullptr)
    WaitForSingleObject(Native(mutex), INFINITE);
}

void MutexUnlock(MutexHandle mutex) {
  if (mutex != nullptr)
    ReleaseMutex(Native(mutex));
}

// The SRWLOCK lives in the Lock's one pointer, which SRWLOCK_INIT leaves zero.
static_assert(sizeof(SRWLOCK) == sizeof(void *), "an SRWLOCK is one pointer");

void Lock::Acquire() { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&m_pNative)); }

void Lock::Release() { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&m_pNative)); }

} // namespace velmora::platform
