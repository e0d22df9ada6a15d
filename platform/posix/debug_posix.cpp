#include "platform/debug.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmora::platform {

// Silent unless VELMORA_DEBUG is set; then the text goes to stderr.
void OsDebugOutput(const wchar_t *text) {
  static const bool enabled = std::getenv("VELMORA_DEBUG") != nullptr;
  if (!enabled || text == nullptr)
    return;
  std::string narrow;
  for (const wchar_t *p = text; *p != L'\0'; ++p)
    narrow.push_back(*p >= 0 && *p < 0x80 ? static_cast<char>(*p) : '?');
  std::fputs(narrow.c_str(), stderr);
}

} // namespace velmora::platform
