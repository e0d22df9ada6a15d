#include "platform/condition.h"

#include "platform/win32/windows_api.h"

namespace velmora::platform {

// The CONDITION_VARIABLE lives in the Condition's one pointer, which
// CONDITION_VARIABLE_INIT leaves zero.
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void *), "a CONDITION_VARIABLE is one pointer");

void Condition::Wait(LockGuard &held) {
  SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&m_pNative),
                            reinterpret_cast<PSRWLOCK>(&held.Held().m_pNative), INFINITE, 0);
}

void Condition::NotifyOne() {
  WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&m_pNative));
}

void Condition::NotifyAll() {
  WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&m_pNative));
}

} // namespace velmora::platform
