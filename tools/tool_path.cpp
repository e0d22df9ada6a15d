/*
 * Converts between the char names the tools handle and filesystem paths, and rebuilds the command
 * line in the same encoding. On Windows both directions go through wide strings, while elsewhere
 * the bytes pass unchanged. Arguments owns the strings and exposes them as an argv-style array,
 * and Ok reports the first argument that could not be converted.
 */
#include "tool_path.h"

#ifdef _WIN32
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

std::filesystem::path PathOf(const std::string &name) {
  std::wstring wide;
  if (!platform::WidenPath(name, wide))
    return std::filesystem::path(name);
  return std::filesystem::path(wide);
}

bool NameOf(const std::filesystem::path &path, std::string &name) {
  return platform::NarrowPath(path.wstring(), name);
}

std::string UnnamedReason() {
  return "has a character that the code page of this system (" + std::to_string(GetACP()) +
         ") lacks";
}

Arguments::Arguments(int argc, char **argv) {
  int count = 0;
  wchar_t **wide = nullptr;
  wchar_t **environment = nullptr;
  WideStartupInfo info{0};
  // The zero after the environment pointer turns wildcard expansion off. A differing count means
  // the wide list may not line up with argv, so argv is used whole.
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
        // Keeping a substitute preserves the position of every later argument; Ok still returns
        // false because m_szUnnamed is set.
        narrow = argv[i];
      }
      m_Values.push_back(narrow);
    }
  }
  // Pointers are taken only once m_Values is full, since growing the vector can move the strings
  // and leave earlier pointers dangling.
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

std::string UnnamedReason() { return "cannot be named"; }

Arguments::Arguments(int argc, char **argv) : m_Values(argv, argv + argc) {
  for (std::string &value : m_Values)
    m_Pointers.push_back(value.data());
  // Ends the array as argv does; Count subtracts this entry.
  m_Pointers.push_back(nullptr);
}

#endif

bool Arguments::Ok(std::string &unnamed) const {
  unnamed = m_szUnnamed;
  return m_szUnnamed.empty();
}

} // namespace velmora::tools
