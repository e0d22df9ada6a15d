// Fault injection for tests: a point armed with n makes its n-th hit from now
// fail (1 = the next one); one armed from n on makes that hit and every later
// one fail until it is disarmed, as a full disk does. Unarmed points cost one
// relaxed atomic load.
#pragma once

#include <atomic>

namespace velmora::platform {

// The count behind one fault: armed with n, its n-th hit from then on fails
// (1 = the next); armed persistent, that hit and every later one. Hits may
// come from any thread.
class FaultCountdown {
public:
  // 0 disarms.
  void Arm(int nth, bool bPersistent);
  // True when this hit is the failing one.
  bool Hit();
  // Armed, not persistent, and the failing hit yet to come.
  bool Pending() const;

private:
  // Counts down to the failing hit; a persistent one stops at 1, so that each
  // hit from then on is the failing one.
  std::atomic<int> m_nArmed{0};
  std::atomic<bool> m_bPersistent{false};
};

enum class FaultPoint {
  kCreatorAlloc,    // allocation of a creator record
  kMutexCreate,     // creation of a creator's mutex
  kAacStagingAlloc, // allocation of the AAC staging buffer
  kThreadStart,     // start of a thread
  kFrameAlloc,      // allocation of a conversion's read buffer
  kCount
};

// The n-th hit fails, the others pass; 0 disarms.
void FaultArm(FaultPoint point, int nth);
// The n-th hit and every one after it fail; 0 disarms.
void FaultArmFrom(FaultPoint point, int nth);
void FaultDisarmAll();

// Whether a point armed with FaultArm has yet to come to its failing hit.
bool FaultPending(FaultPoint point);

// True when this hit is an armed one.
bool FaultHit(FaultPoint point);

} // namespace velmora::platform
