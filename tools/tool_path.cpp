/*
 * Converts path names between the process's code page and the forms that std::filesystem and
 * messages need, lists folders, and rebuilds the command line. The Windows half goes through
 * UTF-16 by way of the platform helpers and the Win32 calls; the other half passes bytes through
 * unchanged. Folder listing and the reading of arguments are written once for each half, while the
 * check on the arguments is shared and reports what the Windows constructor recorded.
 */
#include "tool_path.h"

#include <system_error>
#include <utility>

#ifdef _WIN32
#  include <cwchar>
#  include <memory>

#  include "platform/win32/windows_api.h"

// The C runtime's wide reading of the command line (msvcrt.dll's own).
struct WideStartupInfo {
  int newmode;
};
extern "C" int __cdecl __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***env, int expand,
                                      WideStartupInfo *info);
#endif

namespace velmora::tools {

#ifdef _WIN32

// There is no failure to report here: a name that cannot be widened is handed to std::filesystem
// as it stands.
std::filesystem::path PathOf(const std::string &name) {
  std::wstring wide;
  if (!platform::WidenPath(name, wide))
    return std::filesystem::path(name);
  return std::filesystem::path(wide);
}

bool NameOf(const std::filesystem::path &path, std::string &name) {
  return platform::NarrowPath(path.wstring(), name);
}

std::wstring WideOf(std::string_view text, unsigned codePage) {
  // The size is passed explicitly, so text needs no terminator and none is counted in the result.
  // The first call only measures, the second fills. Empty text measures as 0 and gives an empty
  // string.
  const int size = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0)
    MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), units);
  return wide;
}

std::string Utf8Of(const std::string &name) {
  if (GetACP() == CP_UTF8)
    return name;
  // The conversion takes two steps, with UTF-16 between them: under code page 1252 the byte E9
  // becomes U+00E9, then the two bytes C3 A9.
  const std::wstring wide = WideOf(name, CP_ACP);
  const int units = static_cast<int>(wide.size());
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

std::string UnnamedReason() {
  return "has a character that the code page of this system (" + std::to_string(GetACP()) +
         ") lacks";
}

namespace {

std::string SystemReason(DWORD error) {
  return std::error_code(static_cast<int>(error), std::system_category()).message();
}

bool IsDotName(const wchar_t *name) {
  return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

// The folder bit is tested first because a junction carries both bits: 0x410 gives kOther, a plain
// folder's 0x10 gives kFolder. Passing over links keeps a walk from circling back into a folder
// above.
EntryKind KindOf(DWORD attributes) {
  const bool bLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return bLink ? EntryKind::kOther : EntryKind::kFolder;
  // A link to a file is opened through to its target, as a file is.
  return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? EntryKind::kOther : EntryKind::kFile;
}

struct FindCloser {
  void operator()(HANDLE find) const { FindClose(find); }
};

} // namespace

// FindFirstFileExW on the folder's long form: mingw's directory_iterator
// goes through a MAX_PATH buffer, and past it lists another folder or none.
bool ListFolder(const std::filesystem::path &folder, std::vector<FolderEntry> &entries,
                std::string &reason) {
  const std::wstring pattern = platform::ExtendedPath(folder.wstring() + L"\\*");
  WIN32_FIND_DATAW data{};
  HANDLE first =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  // This test must come before the handle gets its owner: INVALID_HANDLE_VALUE is not null, so
  // unique_ptr would try to close it.
  if (first == INVALID_HANDLE_VALUE) {
    reason = SystemReason(GetLastError());
    return false;
  }
  const std::unique_ptr<void, FindCloser> find(first);
  // The opening call has already filled data with the first entry, so the body runs before the
  // next one is fetched.
  do {
    if (!IsDotName(data.cFileName))
      entries.push_back({std::filesystem::path(data.cFileName), KindOf(data.dwFileAttributes), {}});
  } while (FindNextFileW(find.get(), &data));
  // Read before find is destroyed on return, since closing the handle may change the last error.
  const DWORD error = GetLastError();
  if (error == ERROR_NO_MORE_FILES)
    return true;
  reason = SystemReason(error);
  return false;
}

Arguments::Arguments(int argc, char **argv) {
  int count = 0;
  wchar_t **wide = nullptr;
  wchar_t **environment = nullptr;
  WideStartupInfo info{0};
  // The 0 for expand leaves wildcards as typed. Equal counts are what make argv[i] below a valid
  // counterpart of wide[i].
  if (__wgetmainargs(&count, &wide, &environment, 0, &info) != 0 || wide == nullptr ||
      count != argc) {
    // The C runtime's own reading, should the two ever differ.
    m_Values.assign(argv, argv + argc);
  } else {
    for (int i = 0; i < count; ++i) {
      std::string narrow;
      if (!platform::NarrowPath(wide[i], narrow)) {
        // Named by its place: the code page's own form of it is unreadable.
        if (m_szUnnamed.empty())
          m_szUnnamed = "argument " + std::to_string(i) + " (" + argv[i] + ")";
        // The value still takes its place so that later arguments keep their positions; Ok reports
        // the failure.
        narrow = argv[i];
      }
      m_Values.push_back(narrow);
    }
  }
  // Pointers are taken only once m_Values is complete, as a growing vector moves its strings and
  // would leave them dangling.
  for (std::string &value : m_Values)
    m_Pointers.push_back(value.data());
  m_Pointers.push_back(nullptr);
}

#else

std::filesystem::path PathOf(const std::string &name) { return std::filesystem::path(name); }

bool NameOf(const std::filesystem::path &path, std::string &name) {
  name = path.string();
  return true;
}

std::string Utf8Of(const std::string &name) { return name; }

std::string UnnamedReason() { return "cannot be named"; }

namespace {

// A link is followed to what it names; an entry that is none by its own
// status. kUnknown, with the reason, when either cannot be read.
EntryKind KindOf(const std::filesystem::directory_entry &entry, std::string &reason) {
  std::error_code error;
  std::filesystem::file_status status = entry.symlink_status(error);
  bool bLink = false;
  if (!error && std::filesystem::is_symlink(status)) {
    bLink = true;
    status = entry.status(error);
  }
  if (error) {
    reason = error.message();
    return EntryKind::kUnknown;
  }
  if (std::filesystem::is_directory(status))
    return bLink ? EntryKind::kOther : EntryKind::kFolder;
  return std::filesystem::is_regular_file(status) ? EntryKind::kFile : EntryKind::kOther;
}

} // namespace

bool ListFolder(const std::filesystem::path &folder, std::vector<FolderEntry> &entries,
                std::string &reason) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  // A failed increment also ends the iteration, so error, not the iterator, tells a broken listing
  // from a finished one.
  for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    FolderEntry entry;
    entry.m_Name = it->path().filename();
    // An entry that cannot be read is kept with its reason, and the listing goes on.
    entry.m_Kind = KindOf(*it, entry.m_szUnknown);
    entries.push_back(std::move(entry));
  }
  if (!error)
    return true;
  reason = error.message();
  return false;
}

// m_szUnnamed stays empty here, so Ok holds for every command line.
Arguments::Arguments(int argc, char **argv) : m_Values(argv, argv + argc) {
  for (std::string &value : m_Values)
    m_Pointers.push_back(value.data());
  m_Pointers.push_back(nullptr);
}

#endif

bool Arguments::Ok(std::string &unnamed) const {
  unnamed = m_szUnnamed;
  return m_szUnnamed.empty();
}

} // namespace velmora::tools
