// A condition variable of the OS layer, used with a platform::Lock: a
// CONDITION_VARIABLE on Windows, a pthread condition elsewhere. Like Lock it
// needs no creation, allocates nothing and needs no destruction.
#pragma once

#ifndef _WIN32
#  include <pthread.h>
#endif

#include "platform/mutex.h"

namespace velmora::platform {

class Condition {
public:
  constexpr Condition() = default;
  Condition(const Condition &) = delete;
  Condition &operator=(const Condition &) = delete;

  // Releases the held lock while it waits and holds it again on return. It
  // may return without a notification, so callers wait for a state.
  void Wait(LockGuard &held);
  // Waits until ready() holds, checked under the lock.
  template <typename Ready> void Wait(LockGuard &held, Ready ready) {
    while (!ready())
      Wait(held);
  }

  void NotifyOne();
  void NotifyAll();

private:
#ifdef _WIN32
  // A CONDITION_VARIABLE, which is one pointer, all zero when nobody waits.
  void *m_pNative = nullptr;
#else
  pthread_cond_t m_Native = PTHREAD_COND_INITIALIZER;
#endif
};

} // namespace velmora::platform
