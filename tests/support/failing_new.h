// The global operator new of a test program that links failing_new.cpp (and
// of no other): an allocation armed on the calling thread fails, as where no
// memory is left (std::bad_alloc, or null from the nothrow forms); every
// other allocation, on any thread, is malloc's.
#pragma once

namespace velmora::testing {

// The n-th allocation of this thread from now fails (1 = the next); 0 disarms.
void FailAllocation(int nth);

// Whether the armed allocation has yet to come.
bool AllocationFaultPending();

// Whether this program's operator new is the one called: a memory checker
// may put its own in place of it.
bool AllocationFaultsWork();

} // namespace velmora::testing
