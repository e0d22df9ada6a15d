// The shared library holds no code of its own besides its entry on Windows:
// the exports come from the core archive, linked whole, and the version
// script (exports.map) keeps every other symbol local.
#ifdef _WIN32
#  include "api/creator_table.h"
#  include "platform/win32/runtime_threads.h"
#  include "platform/win32/windows_api.h"

// Called by the C runtime's entry of velmora.dll for each reason.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_THREAD_DETACH)
    velmora::platform::RuntimeThreadEnded();
  // FreeLibrary (reserved null) with creators left: they are destroyed as
  // RZ_AVICreatorCleanup destroys them, so that every live file gets its
  // index and every handle is closed. No conversion runs then (each worker
  // keeps the library loaded until it ends), so nothing waits for a thread
  // here, under the loader lock. At the process's exit (reserved not null)
  // the other threads are gone already, one of them perhaps holding a lock:
  // nothing is done, the system closes the files, and a live file keeps its
  // last head, which avirepair completes.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    velmora::DestroyAllCreators();
    velmora::platform::RuntimeUnloaded();
  }
  return TRUE;
}
#endif
