#include "platform/library.h"

#include "platform/win32/windows_api.h"

namespace velmora::platform {

namespace {

// GetModuleFileNameW has no way to report the length it needs: the buffer
// grows until the name fits, up to the longest path that Windows handles.
constexpr DWORD kFirstPathRoom = MAX_PATH;
constexpr DWORD kMaxPathRoom = 32768;

bool HasDirectoryPart(const std::string &name) {
  return name.find_first_of("\\/:") != std::string::npos;
}

HMODULE LoadQuietly(const std::wstring &path, DWORD flags) {
  // A library that cannot be loaded is an ordinary outcome here: no error
  // box for the user of the client program.
  DWORD previous = 0;
  const BOOL bModeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous);
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, flags);
  if (bModeSet)
    SetThreadErrorMode(previous, nullptr);
  return module;
}

} // namespace

LibraryHandle LibraryLoad(const std::string &name) {
  std::wstring wide;
  if (name.empty() || !WidenPath(name, wide))
    return nullptr;
  if (!HasDirectoryPart(name)) {
    // The application's directory, System32 and directories added with
    // AddDllDirectory; unlike the plain LoadLibrary order, neither the
    // current directory nor PATH.
    return reinterpret_cast<LibraryHandle>(LoadQuietly(wide, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
  }
  // Exactly that file. The search flags need an absolute path, and they keep
  // the current directory out of the search for the library's own imports
  // too: those come from its directory and the default ones.
  std::wstring full;
  if (!FullPath(wide, full))
    return nullptr;
  return reinterpret_cast<LibraryHandle>(
      LoadQuietly(full, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
}

void *LibrarySymbol(LibraryHandle library, const char *name) {
  if (library == nullptr)
    return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

std::string LibraryFileName(const std::string &stem) { return stem + ".dll"; }

std::string ModuleDirectory() {
  // The module that holds this function: velmora.dll, or the program that
  // links the core.
  static const int anchor = 0;
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&anchor), &module))
    return {};
  std::wstring path(kFirstPathRoom, L'\0');
  for (;;) {
    const DWORD room = static_cast<DWORD>(path.size());
    const DWORD length = GetModuleFileNameW(module, path.data(), room);
    if (length == 0)
      return {};
    if (length < room) {
      path.resize(length);
      break;
    }
    if (room >= kMaxPathRoom)
      return {};
    path.resize(2 * static_cast<std::size_t>(room));
  }
  const std::wstring::size_type separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos)
    return {};
  path.resize(separator + 1);
  std::string narrow;
  if (!NarrowPath(path, narrow))
    return {};
  return narrow;
}

} // namespace velmora::platform
