#include "support/failing_new.h"

#include <cstdlib>
#include <new>

namespace {

// Counts down to the failing allocation; 0: none armed.
thread_local int t_nFailing = 0;

void *Allocate(std::size_t size) {
  if (t_nFailing > 0 && --t_nFailing == 0)
    return nullptr;
  return std::malloc(size != 0 ? size : 1);
}

void *AllocateOrThrow(std::size_t size) {
  void *p = Allocate(size);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}

} // namespace

namespace velmora::testing {

void FailAllocation(int nth) { t_nFailing = nth; }

bool AllocationFaultPending() { return t_nFailing > 0; }

bool AllocationFaultsWork() {
  // Through a pointer, so that the call is not inlined from this file but
  // goes where the library's calls go.
  void *(*volatile allocate)(std::size_t, const std::nothrow_t &) noexcept = ::operator new;
  FailAllocation(1);
  void *p = allocate(1, std::nothrow);
  FailAllocation(0);
  ::operator delete(p);
  return p == nullptr;
}

} // namespace velmora::testing

// The replaceable forms without an alignment; the aligned ones keep the
// runtime's own, which neither the writer nor its tests use.
void *operator new(std::size_t size) { return AllocateOrThrow(size); }
void *operator new[](std::size_t size) { return AllocateOrThrow(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
