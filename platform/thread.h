// Threads of the OS layer: started with one pointer argument and never joined.
// A thread may still run in the module that started it after its entry has
// let go of everything, so the module must not be unloaded under it: on
// Windows each thread holds a reference on that module and gives it back as it
// exits; on Linux a shared library built from the core is never unmapped (see
// api/CMakeLists.txt).
#pragma once

namespace velmora::platform {

struct Thread;
using ThreadHandle = Thread *;
using ThreadEntry = void (*)(void *arg);

// Starts a thread running entry(arg) at once, with the default stack size.
// Null when the thread cannot be started (nor its module be held).
ThreadHandle ThreadStart(ThreadEntry entry, void *arg);

// Forgets a thread: releases the handle, the thread runs on to its end.
void ThreadRelease(ThreadHandle thread);

} // namespace velmora::platform
