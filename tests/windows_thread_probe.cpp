// thread_probe.dll: starts one thread through the OS layer that stands for a
// conversion worker at its end. The thread signals that it has let go of its
// work and then stays in this DLL's code until it is told to return, so that
// its client can unload the DLL at exactly that point.
#include "platform/thread.h"
#include "platform/win32/windows_api.h"

namespace {

struct Events {
  HANDLE hReleased; // set by the thread
  HANDLE hReturn;   // the thread returns once this is set
};

void ProbeThread(void *arg) {
  const Events events = *static_cast<const Events *>(arg);
  SetEvent(events.hReleased);
  WaitForSingleObject(events.hReturn, INFINITE);
}

} // namespace

extern "C" __declspec(dllexport) int ProbeStartThread(HANDLE hReleased, HANDLE hReturn) {
  static Events s_Events;
  s_Events = {hReleased, hReturn};
  velmora::platform::ThreadHandle thread = velmora::platform::ThreadStart(ProbeThread, &s_Events);
  if (thread == nullptr)
    return 0;
  velmora::platform::ThreadRelease(thread);
  return 1;
}
