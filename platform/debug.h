// The debugger output channel: short wide-character texts for whoever watches
// the process. Nothing of it reaches the caller of the exports.
#pragma once

namespace velmora::platform {

void DebugOutput(const wchar_t *text);

// A sink replaces the OS channel while it is installed (tests read the texts
// with it). Pass null to go back to the OS channel.
using DebugSink = void (*)(const wchar_t *text, void *context);
void SetDebugSink(DebugSink sink, void *context);

// The OS channel itself; DebugOutput calls it when no sink is installed.
void OsDebugOutput(const wchar_t *text);

} // namespace velmora::platform
