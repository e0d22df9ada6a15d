// What velmora.dll's entry tells the C++ runtime's services of
// runtime_threads_win32.cpp, which keep state per thread and for the whole
// library.
#pragma once

namespace velmora::platform {

// The calling thread ends: the exception state it kept goes.
void RuntimeThreadEnded();

// The library is unloaded (FreeLibrary, not the process's exit): every
// thread's exception state and the runtime's emergency memory for exceptions
// go, so that nothing of this load stays behind.
void RuntimeUnloaded();

} // namespace velmora::platform
