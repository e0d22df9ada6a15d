// Loading shared libraries at run time.
#pragma once

#include <string>

namespace velmora::platform {

struct Library;
using LibraryHandle = Library *;

// Loads a library. A name with a directory part is opened from exactly that
// place; a bare name is looked up in the system's standard library search path
// (never the current working directory). Null when it cannot be loaded.
LibraryHandle LibraryLoad(const std::string &name);

// The address of an entry of a loaded library, null when it has none.
void *LibrarySymbol(LibraryHandle library, const char *name);

// The directory, with a trailing separator, of the binary that holds the
// Velmora code (the shared library, or a program linked with the core).
// Empty when it cannot be told.
std::string ModuleDirectory();

// The file name of a library as the platform spells it: "libX.so" or "X.dll".
std::string LibraryFileName(const std::string &stem);

} // namespace velmora::platform
