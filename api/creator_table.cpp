#include "api/creator_table.h"

#include <new>

#include "api/creator.h"
#include "platform/fault.h"

namespace velmora {

namespace {
// No lock: the caller serialises table operations.
AVICreator *g_Creators[kMaxCreators];

bool InTable(std::int32_t handle) { return handle >= 0 && handle < kMaxCreators; }
} // namespace

AVICreator *LookupCreator(std::int32_t handle) {
  return InTable(handle) ? g_Creators[handle] : nullptr;
}

void DestroyCreatorInSlot(std::int32_t handle) {
  AVICreator *creator = LookupCreator(handle);
  if (creator == nullptr)
    return;
  if (creator->m_hThread != nullptr) {
    // A running conversion holds the mutex until its very end.
    platform::MutexLockGuard hold(creator->m_hMutex);
    platform::ThreadRelease(creator->m_hThread);
    creator->m_hThread = nullptr;
  }
  delete creator;
  g_Creators[handle] = nullptr;
}

void ForgetAllCreators() {
  for (AVICreator *&slot : g_Creators)
    slot = nullptr;
}

std::int32_t CreateCreator(std::int32_t nAudioMode) {
  std::int32_t handle = 0;
  while (handle < kMaxCreators && g_Creators[handle] != nullptr)
    ++handle;
  if (handle == kMaxCreators)
    return kErrTableFull;

  AVICreator *creator = platform::FaultHit(platform::FaultPoint::kCreatorAlloc)
                            ? nullptr
                            : new (std::nothrow) AVICreator(nAudioMode);
  if (creator == nullptr)
    return kErrNoMemory;
  // A creator without its mutex could not serialise stop and conversion.
  if (creator->m_hMutex == nullptr) {
    delete creator;
    return kErrNoMemory;
  }
  g_Creators[handle] = creator;
  return handle;
}

void DestroyAllCreators() {
  for (std::int32_t handle = 0; handle < kMaxCreators; ++handle)
    DestroyCreatorInSlot(handle);
}

} // namespace velmora
