// Fault injection for tests: a point armed with n makes its n-th hit from now
// fail (1 = the next one). Unarmed points cost one relaxed atomic load.
#pragma once

namespace velmora::platform {

enum class FaultPoint {
  kCreatorAlloc,    // allocation of a creator record
  kMutexCreate,     // creation of a creator's mutex
  kAacStagingAlloc, // allocation of the AAC staging buffer
  kThreadStart,     // start of a thread
  kFrameAlloc,      // allocation of a conversion's frame buffer
  kSearchAlloc,     // allocation of a conversion's search buffer
  kCount
};

void FaultArm(FaultPoint point, int nth);
void FaultDisarmAll();

// True when this hit is the armed one.
bool FaultHit(FaultPoint point);

} // namespace velmora::platform
