#include "platform/fault.h"

#include <atomic>

namespace velmora::platform {

namespace {
std::atomic<int> g_nArmed[static_cast<int>(FaultPoint::kCount)];
}

void FaultArm(FaultPoint point, int nth) {
  g_nArmed[static_cast<int>(point)].store(nth, std::memory_order_relaxed);
}

void FaultDisarmAll() {
  for (auto &armed : g_nArmed)
    armed.store(0, std::memory_order_relaxed);
}

bool FaultHit(FaultPoint point) {
  std::atomic<int> &armed = g_nArmed[static_cast<int>(point)];
  int n = armed.load(std::memory_order_relaxed);
  while (n > 0) {
    if (armed.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
      return n == 1;
  }
  return false;
}

} // namespace velmora::platform
