#include "platform/once.h"

#include "platform/win32/windows_api.h"

namespace velmora::platform {

namespace {

struct Call {
  Once::Function m_pFunction;
  void *m_pArg;
};

BOOL CALLBACK RunCall(PINIT_ONCE, PVOID raw, PVOID *) {
  const Call *call = static_cast<const Call *>(raw);
  call->m_pFunction(call->m_pArg);
  return TRUE;
}

} // namespace

// The INIT_ONCE lives in the Once's one pointer, which INIT_ONCE_STATIC_INIT
// leaves zero.
static_assert(sizeof(INIT_ONCE) == sizeof(void *), "an INIT_ONCE is one pointer");

void Once::Run(Function function, void *arg) {
  Call call{function, arg};
  InitOnceExecuteOnce(reinterpret_cast<PINIT_ONCE>(&m_pNative), RunCall, &call, nullptr);
}

} // namespace velmora::platform
