// Threads of the OS layer: started with one pointer argument, either left to
// run to their end or waited for. They are the system's own (CreateThread on
// Windows, pthreads elsewhere) rather than std::thread, whose Windows runtime
// takes a thread-local storage slot that is never given back. A thread may still run in the module
// that started it after its entry has let go of everything, so the module must not be unloaded
// under it: on Windows each thread holds a reference on that module and gives it back as it exits;
// on Linux a shared library built from the core is never unmapped (see api/CMakeLists.txt).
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

// Starts a thread that its starter waits for with ThreadJoin, and must: it is
// never released otherwise. Null when the thread cannot be started.
ThreadHandle ThreadStartJoinable(ThreadEntry entry, void *arg);

// Waits for a thread of ThreadStartJoinable to end, then releases it.
void ThreadJoin(ThreadHandle thread);

} // namespace velmora::platform
