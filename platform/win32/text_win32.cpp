/*
 * Converts path names between narrow text and UTF-16, and gives long ones the prefix that lifts
 * the MAX_PATH limit. A name for a file call is widened first, then resolved against the current
 * folder to measure it; only a long result replaces the caller's text. Results depend on two
 * process-wide settings, the file API code page and the current folder, so the same name can
 * convert differently after either changes.
 */
#include "platform/win32/windows_api.h"

#include <climits>
#include <cstring>

#include "platform/path.h"

namespace velmora::platform {

namespace {

UINT FileApiCodePage() { return AreFileApisANSI() ? CP_ACP : CP_OEMCP; }

// CreateDirectoryW takes at most MAX_PATH less 12 characters, the room of a
// short (8.3) name below it; files and folders below that length need no
// long form.
constexpr std::size_t kMaxPlainPath = MAX_PATH - 12;
constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
constexpr wchar_t kDevicePrefix[] = L"\\\\.\\";
constexpr wchar_t kLongSharePrefix[] = L"\\\\?\\UNC\\";
constexpr wchar_t kSharePrefix[] = L"\\\\";

// A text shorter than the prefix compares unequal, since compare clamps the count to what is
// there.
bool StartsWith(const std::wstring &text, const wchar_t *prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// C:\a passes; C:a, relative to that drive's own folder, does not.
bool IsDriveAbsolute(const std::wstring &path) {
  return path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
}

} // namespace

bool WidenPath(const std::string &narrow, std::wstring &wide) {
  wide.clear();
  if (narrow.empty())
    return true;
  if (narrow.size() > static_cast<std::size_t>(INT_MAX))
    return false;
  const int length = static_cast<int>(narrow.size());
  // The explicit length keeps a terminating null out of the count, so wide ends up exactly as long
  // as the name.
  const int needed = MultiByteToWideChar(FileApiCodePage(), MB_ERR_INVALID_CHARS, narrow.data(),
                                         length, nullptr, 0);
  if (needed <= 0)
    return false;
  wide.resize(static_cast<std::size_t>(needed));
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

bool FullPath(const std::wstring &path, std::wstring &full) {
  full.clear();
  // Without a buffer the call counts the terminating null, with one it does not: C:\a gives needed
  // 5, then length 4. A length of needed or more means that the path grew in between, as when
  // another thread changed the current folder.
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0)
    return false;
  full.resize(needed);
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed)
    return false;
  full.resize(length);
  return true;
}

std::wstring ExtendedPath(const std::wstring &path) {
  if (StartsWith(path, kLongPrefix) || StartsWith(path, kDevicePrefix))
    return path;
  std::wstring full;
  // The current folder counts too: a short relative name can stand for a long path.
  if (!FullPath(path, full) || full.size() < kMaxPlainPath)
    return path;
  // The limit is 260 - 12 = 248: 247 units stay plain, 248 get the prefix. It goes before full,
  // not path, because the system no longer resolves relative parts or forward slashes behind it.
  if (IsDriveAbsolute(full))
    return kLongPrefix + full;
  // \\server\share\f becomes \\?\UNC\server\share\f. Device names begin with two backslashes as
  // well, hence the second test.
  if (StartsWith(full, kSharePrefix) && !StartsWith(full, kDevicePrefix))
    return kLongSharePrefix + full.substr(std::wcslen(kSharePrefix));
  return path;
}

bool WidenFilePath(const std::string &narrow, std::wstring &wide) {
  if (!WidenPath(narrow, wide))
    return false;
  wide = ExtendedPath(wide);
  return true;
}

// Windows limits paths in UTF-16 units, the length of their wide form.
std::size_t PathUnits(const char *path) {
  std::wstring wide;
  if (!WidenPath(path, wide))
    return std::strlen(path);
  return wide.size();
}

} // namespace velmora::platform
