// The char paths of the tools. The library takes paths in the process's code
// page, as Windows programs pass them: UTF-8 where Windows honours the tools'
// application manifest (tools/tool.manifest), the ANSI code page where it
// does not. mingw's std::filesystem reads and writes char paths as UTF-8
// whatever the code page; these convert between the two. Elsewhere a path
// is its bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::tools {

// The path that a name in the process's code page stands for.
std::filesystem::path PathOf(const std::string &name);

// The path's name in the process's code page; false when the code page has
// no character for one of its own.
bool NameOf(const std::filesystem::path &path, std::string &name);

// The name, in the process's code page, as UTF-8: unchanged where that code
// page is UTF-8 already, as with the tools' manifest; converted from the ANSI
// code page where Windows does not honour the manifest. A byte that the code
// page has no character for becomes U+FFFD.
std::string Utf8Of(const std::string &name);

#ifdef _WIN32
// The text, in the code page codePage (CP_ACP, CP_UTF8...), as UTF-16; a byte
// that the code page has no character for becomes U+FFFD.
std::wstring WideOf(std::string_view text, unsigned codePage);
#endif

// What NameOf's failure means, for messages: "has a character that the code
// page of this system (1252) lacks".
std::string UnnamedReason();

// What an entry of a folder is, as a walk over recordings needs to know it.
enum class EntryKind {
  kFolder,  // a folder itself, not a link to one: the walk goes into it
  kFile,    // a regular file, or a link to one
  kOther,   // a link to a folder, a device, a pipe...: passed over
  kUnknown, // the system cannot tell: the walk reports it
};

struct FolderEntry {
  std::filesystem::path m_Name; // the name alone
  EntryKind m_Kind = EntryKind::kUnknown;
  std::string m_szUnknown; // for kUnknown, the system's reason
};

// The entries of folder but "." and "..", in the system's order. False, with
// the system's reason, when the folder cannot be read to its end; entries
// holds what was read until then. On Windows the folder is read through its
// long form (\\?\), so that a folder deeper than MAX_PATH is read as well.
bool ListFolder(const std::filesystem::path &folder, std::vector<FolderEntry> &entries,
                std::string &reason);

// The command line in the process's code page. On Windows it is taken from
// the wide command line: the C runtime's argv has '?' for a character that
// the code page lacks, which names another file or none.
class Arguments {
public:
  Arguments(int argc, char **argv);
  // False with the first argument that the code page cannot hold, named by
  // its place ("argument 2 (...)").
  bool Ok(std::string &unnamed) const;
  int Count() const { return static_cast<int>(m_Pointers.size()) - 1; }
  char **Values() { return m_Pointers.data(); }

private:
  std::vector<std::string> m_Values;
  std::vector<char *> m_Pointers; // into m_Values, then a null
  std::string m_szUnnamed;
};

} // namespace velmora::tools
