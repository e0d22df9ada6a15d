// Collects what the library writes to the debugger output channel.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/debug.h"

namespace velmora::testing {

// Registers itself as the platform's debug sink for as long as it lives and stores the texts
// handed to it. Sink appends under the mutex that Texts, Count and Clear also take, so messages
// may arrive on other threads while a test reads.
class DebugCapture {
public:
  DebugCapture() { platform::SetDebugSink(&DebugCapture::Sink, this); }
  ~DebugCapture() { platform::SetDebugSink(nullptr, nullptr); }
  // The sink's context is this object's address: a copy would receive nothing, yet its destructor
  // would unset the sink.
  DebugCapture(const DebugCapture &) = delete;
  DebugCapture &operator=(const DebugCapture &) = delete;

  std::vector<std::wstring> Texts() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Texts;
  }
  int Count(const std::wstring &text) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    int n = 0;
    for (const auto &t : m_Texts)
      n += t == text ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Texts.clear();
  }

private:
  static void Sink(const wchar_t *text, void *context) {
    auto *self = static_cast<DebugCapture *>(context);
    std::lock_guard<std::mutex> lock(self->m_Mutex);
    self->m_Texts.emplace_back(text);
  }

  mutable std::mutex m_Mutex;
  std::vector<std::wstring> m_Texts;
};

} // namespace velmora::testing
