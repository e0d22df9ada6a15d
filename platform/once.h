// Runs a function once in the life of the process, however many threads ask
// at the same time: each caller returns only when it has run. The OS layer's
// own (InitOnceExecuteOnce on Windows), because std::call_once needs
// thread-local storage that velmora.dll could not give back on its unload.
#pragma once

#ifndef _WIN32
#  include <atomic>

#  include "platform/mutex.h"
#endif

namespace velmora::platform {

class Once {
public:
  using Function = void (*)(void *arg);

  constexpr Once() = default;
  Once(const Once &) = delete;
  Once &operator=(const Once &) = delete;

  // Runs function(arg) if no call has run one yet.
  void Run(Function function, void *arg);

private:
#ifdef _WIN32
  // An INIT_ONCE, which is one pointer, all zero before the first run.
  void *m_pNative = nullptr;
#else
  std::atomic<bool> m_bDone{false};
  Lock m_Lock;
#endif
};

} // namespace velmora::platform
