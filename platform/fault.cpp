#include "platform/fault.h"

#include <atomic>

namespace velmora::platform {

namespace {

// nArmed counts down to the failing hit. A persistent point stops at 1, so
// that each hit from then on is the failing one.
struct PointState {
  std::atomic<int> nArmed{0};
  std::atomic<bool> bPersistent{false};
};

PointState g_Points[static_cast<int>(FaultPoint::kCount)];

PointState &StateOf(FaultPoint point) { return g_Points[static_cast<int>(point)]; }

} // namespace

void FaultArm(FaultPoint point, int nth) {
  PointState &state = StateOf(point);
  state.nArmed.store(0, std::memory_order_relaxed);
  state.bPersistent.store(false, std::memory_order_relaxed);
  state.nArmed.store(nth, std::memory_order_relaxed);
}

void FaultArmFrom(FaultPoint point, int nth) {
  PointState &state = StateOf(point);
  state.nArmed.store(0, std::memory_order_relaxed);
  state.bPersistent.store(true, std::memory_order_relaxed);
  state.nArmed.store(nth, std::memory_order_relaxed);
}

void FaultDisarmAll() {
  for (PointState &state : g_Points) {
    state.nArmed.store(0, std::memory_order_relaxed);
    state.bPersistent.store(false, std::memory_order_relaxed);
  }
}

bool FaultPending(FaultPoint point) {
  const PointState &state = StateOf(point);
  return !state.bPersistent.load(std::memory_order_relaxed) &&
         state.nArmed.load(std::memory_order_relaxed) > 0;
}

bool FaultHit(FaultPoint point) {
  PointState &state = StateOf(point);
  int n = state.nArmed.load(std::memory_order_relaxed);
  while (n > 0) {
    if (n == 1 && state.bPersistent.load(std::memory_order_relaxed))
      return true;
    if (state.nArmed.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
      return n == 1;
  }
  return false;
}

} // namespace velmora::platform
