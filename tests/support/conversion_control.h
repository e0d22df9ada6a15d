// Control of a conversion from a test: waiting for its end, and holding its
// worker at a known point of the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/debug.h"
#include "velmora.h"

namespace velmora::testing {

// Blocks until the creator's run has ended (the stop waits for the worker),
// then gives its status.
inline int WaitForRun(int handle) {
  EXPECT_EQ(RZ_AVIStopRecord(handle), 0);
  return RZ_AVIGetSwitchPercent(handle);
}

constexpr auto kPauseTime = std::chrono::seconds(30);

// Holds the conversion worker at the first debug text equal to text until
// Release, so that the test changes the files at a known point of the run.
class PauseAtText {
public:
  explicit PauseAtText(std::wstring text) : m_Text(std::move(text)) {
    platform::SetDebugSink(&PauseAtText::Sink, this);
  }
  ~PauseAtText() {
    Release();
    platform::SetDebugSink(nullptr, nullptr);
  }
  PauseAtText(const PauseAtText &) = delete;
  PauseAtText &operator=(const PauseAtText &) = delete;

  bool WaitUntilPaused() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, kPauseTime, [this] { return m_bPaused; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bReleased = true;
    m_Changed.notify_all();
  }

private:
  static void Sink(const wchar_t *text, void *context) {
    auto *self = static_cast<PauseAtText *>(context);
    std::unique_lock<std::mutex> lock(self->m_Mutex);
    if (self->m_bPaused || text != self->m_Text)
      return;
    self->m_bPaused = true;
    self->m_Changed.notify_all();
    self->m_Changed.wait(lock, [self] { return self->m_bReleased; });
  }

  std::wstring m_Text;
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  bool m_bPaused = false;
  bool m_bReleased = false;
};

} // namespace velmora::testing
