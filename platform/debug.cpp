#include "platform/debug.h"

#include <atomic>

namespace velmora::platform {

namespace {
struct SinkSlot {
  DebugSink m_pSink;
  void *m_pContext;
};
std::atomic<SinkSlot *> g_pSink{nullptr};
SinkSlot g_Slot;
} // namespace

void SetDebugSink(DebugSink sink, void *context) {
  // Installed and removed by tests while no creator is in use.
  g_Slot = SinkSlot{sink, context};
  g_pSink.store(sink != nullptr ? &g_Slot : nullptr, std::memory_order_release);
}

void DebugOutput(const wchar_t *text) {
  SinkSlot *slot = g_pSink.load(std::memory_order_acquire);
  if (slot != nullptr)
    slot->m_pSink(text, slot->m_pContext);
  else
    OsDebugOutput(text);
}

} // namespace velmora::platform
