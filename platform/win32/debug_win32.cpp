#include "platform/debug.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32/windows_api.h"

namespace velmora::platform {

// The debugger's channel always; with VELMORA_DEBUG set, stderr as well, as
// on the other platforms, so that a console run shows the texts too.
void OsDebugOutput(const wchar_t *text) {
  if (text == nullptr)
    return;
  OutputDebugStringW(text);
  static const bool bToStderr = std::getenv("VELMORA_DEBUG") != nullptr;
  if (!bToStderr)
    return;
  // wchar_t is an unsigned 16-bit type here.
  constexpr unsigned kAsciiEnd = 0x80;
  std::string narrow;
  for (const wchar_t *p = text; *p != L'\0'; ++p)
    narrow.push_back(static_cast<unsigned>(*p) < kAsciiEnd ? static_cast<char>(*p) : '?');
  std::fputs(narrow.c_str(), stderr);
}

} // namespace velmora::platform
