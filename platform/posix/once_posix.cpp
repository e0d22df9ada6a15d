#include "platform/once.h"

namespace velmora::platform {

// pthread_once takes no argument for its function, so a lock serialises the
// first callers instead; later ones see the flag and take no lock.
void Once::Run(Function function, void *arg) {
  if (m_bDone.load(std::memory_order_acquire))
    return;
  LockGuard hold(m_Lock);
  if (m_bDone.load(std::memory_order_relaxed))
    return;
  function(arg);
  m_bDone.store(true, std::memory_order_release);
}

} // namespace velmora::platform
