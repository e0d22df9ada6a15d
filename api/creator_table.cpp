#include "api/creator_table.h"

#include <atomic>
#include <new>

#include "api/creator.h"
#include "platform/fault.h"
#include "platform/mutex.h"

namespace velmora {

namespace {

// Making, destroying and forgetting creators change the table under
// g_TableLock. The exports that use a creator read its slot without the lock,
// so each slot is atomic: a creator is complete before its slot shows it.
platform::Lock g_TableLock;
std::atomic<AVICreator *> g_Creators[kMaxCreators];

bool InTable(std::int32_t handle) { return handle >= 0 && handle < kMaxCreators; }

// Waits for the creator's conversion to end, completes a live file it left
// open as a stop would, then destroys it. Runs outside the table lock: the
// wait lasts as long as the conversion.
void DestroyCreator(AVICreator *creator) {
  if (creator == nullptr)
    return;
  if (creator->m_hThread != nullptr) {
    // A running conversion holds the mutex until its very end.
    platform::MutexLockGuard hold(creator->m_hMutex);
    platform::ThreadRelease(creator->m_hThread);
    creator->m_hThread = nullptr;
  }
  // Only this thread holds the creator now: its file is looked at unlocked.
  if (creator->m_Writer.IsOpen())
    FinishRecord(*creator);
  delete creator;
}

} // namespace

AVICreator *LookupCreator(std::int32_t handle) {
  return InTable(handle) ? g_Creators[handle].load(std::memory_order_acquire) : nullptr;
}

void DestroyCreatorInSlot(std::int32_t handle) {
  if (!InTable(handle))
    return;
  AVICreator *creator = nullptr;
  {
    // Taken out first, so that a delete or cleanup on another thread cannot
    // find it too.
    platform::LockGuard lock(g_TableLock);
    creator = g_Creators[handle].exchange(nullptr, std::memory_order_acq_rel);
  }
  DestroyCreator(creator);
}

void ForgetAllCreators() {
  platform::LockGuard lock(g_TableLock);
  for (std::atomic<AVICreator *> &slot : g_Creators)
    slot.store(nullptr, std::memory_order_release);
}

std::int32_t CreateCreator(std::int32_t nAudioMode) {
  platform::LockGuard lock(g_TableLock);
  std::int32_t handle = 0;
  while (handle < kMaxCreators && g_Creators[handle].load(std::memory_order_relaxed) != nullptr)
    ++handle;
  if (handle == kMaxCreators)
    return RZ_ERR_TABLE_FULL;

  AVICreator *creator = platform::FaultHit(platform::FaultPoint::kCreatorAlloc)
                            ? nullptr
                            : new (std::nothrow) AVICreator(nAudioMode);
  if (creator == nullptr)
    return RZ_ERR_NO_MEMORY;
  // A creator without its mutex could not serialise stop and conversion.
  if (creator->m_hMutex == nullptr) {
    delete creator;
    return RZ_ERR_NO_MEMORY;
  }
  g_Creators[handle].store(creator, std::memory_order_release);
  return handle;
}

void DestroyAllCreators() {
  // The table is emptied at once; the creators are destroyed after it, one
  // conversion waited for after the other.
  AVICreator *taken[kMaxCreators];
  {
    platform::LockGuard lock(g_TableLock);
    for (std::int32_t handle = 0; handle < kMaxCreators; ++handle)
      taken[handle] = g_Creators[handle].exchange(nullptr, std::memory_order_acq_rel);
  }
  for (AVICreator *creator : taken)
    DestroyCreator(creator);
}

} // namespace velmora
