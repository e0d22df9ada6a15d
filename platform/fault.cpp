/*
 * Keeps one countdown for each fault point in a static table; arming sets it, and each hit takes
 * one off until the failing hit is reached. The atomics are relaxed, so a countdown orders no
 * other memory between threads.
 */
#include "platform/fault.h"

namespace velmora::platform {

void FaultCountdown::Arm(int nth, bool bPersistent) {
  m_nArmed.store(0, std::memory_order_relaxed);
  m_bPersistent.store(bPersistent, std::memory_order_relaxed);
  m_nArmed.store(nth, std::memory_order_relaxed);
}

bool FaultCountdown::Hit() {
  int n = m_nArmed.load(std::memory_order_relaxed);
  while (n > 0) {
    if (n == 1 && m_bPersistent.load(std::memory_order_relaxed))
      return true;
    // A failed exchange reloads n, so the loop judges the count another thread left. Armed with 3,
    // hits give false, false, true; the count is then 0 and later hits pass.
    if (m_nArmed.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
      return n == 1;
  }
  return false;
}

bool FaultCountdown::Pending() const {
  return !m_bPersistent.load(std::memory_order_relaxed) &&
         m_nArmed.load(std::memory_order_relaxed) > 0;
}

namespace {

FaultCountdown g_Points[static_cast<int>(FaultPoint::kCount)];

FaultCountdown &StateOf(FaultPoint point) { return g_Points[static_cast<int>(point)]; }

} // namespace

void FaultArm(FaultPoint point, int nth) { StateOf(point).Arm(nth, false); }

void FaultArmFrom(FaultPoint point, int nth) { StateOf(point).Arm(nth, true); }

void FaultDisarmAll() {
  for (FaultCountdown &state : g_Points)
    state.Arm(0, false);
}

bool FaultPending(FaultPoint point) { return StateOf(point).Pending(); }

bool FaultHit(FaultPoint point) { return StateOf(point).Hit(); }

} // namespace velmora::platform
