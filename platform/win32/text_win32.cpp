/*
 * Converts paths between narrow and UTF-16 text in two passes: the first call measures, the second
 * fills a string of exactly that size. Both directions empty the output first, succeed on empty
 * input and refuse lengths beyond INT_MAX, which the Win32 calls cannot express.
 */
#include "platform/win32/windows_api.h"

#include <climits>

namespace velmora::platform {

namespace {
UINT FileApiCodePage() { return AreFileApisANSI() ? CP_ACP : CP_OEMCP; }
} // namespace

bool WidenPath(const std::string &narrow, std::wstring &wide) {
  wide.clear();
  if (narrow.empty())
    return true;
  if (narrow.size() > static_cast<std::size_t>(INT_MAX))
    return false;
  const int length = static_cast<int>(narrow.size());
  // With an explicit length no terminator is counted: "ab" needs 2, not 3. The flag makes
  // malformed bytes fail the call.
  const int needed = MultiByteToWideChar(FileApiCodePage(), MB_ERR_INVALID_CHARS, narrow.data(),
                                         length, nullptr, 0);
  if (needed <= 0)
    return false;
  wide.resize(static_cast<std::size_t>(needed));
  // A failure here leaves wide resized, so its content counts only on true.
  return MultiByteToWideChar(FileApiCodePage(), MB_ERR_INVALID_CHARS, narrow.data(), length,
                             wide.data(), needed) == needed;
}

bool NarrowPath(const std::wstring &wide, std::string &narrow) {
  narrow.clear();
  if (wide.empty())
    return true;
  if (wide.size() > static_cast<std::size_t>(INT_MAX))
    return false;
  const int length = static_cast<int>(wide.size());
  // Read once, so that the flags and both passes agree on one code page.
  const UINT codePage = FileApiCodePage();
  // UTF-8 code pages take neither flag nor substitute report.
  const bool bUtf8 = codePage == CP_UTF8;
  const DWORD flags = bUtf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL substituted = FALSE;
  BOOL *pSubstituted = bUtf8 ? nullptr : &substituted;
  const int needed =
      WideCharToMultiByte(codePage, flags, wide.data(), length, nullptr, 0, nullptr, pSubstituted);
  if (needed <= 0 || substituted)
    return false;
  narrow.resize(static_cast<std::size_t>(needed));
  return WideCharToMultiByte(codePage, flags, wide.data(), length, narrow.data(), needed, nullptr,
                             pSubstituted) == needed &&
         !substituted;
}

} // namespace velmora::platform
