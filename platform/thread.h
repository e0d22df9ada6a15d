// Threads of the OS layer: started with one pointer argument and never joined.
#pragma once

namespace velmora::platform {

struct Thread;
using ThreadHandle = Thread *;
using ThreadEntry = void (*)(void *arg);

// Starts a thread running entry(arg) at once, with the default stack size.
// Null when the thread cannot be started.
ThreadHandle ThreadStart(ThreadEntry entry, void *arg);

// Forgets a thread: releases the handle, the thread runs on to its end.
void ThreadRelease(ThreadHandle thread);

} // namespace velmora::platform
