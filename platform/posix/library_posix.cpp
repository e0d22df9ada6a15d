#include "platform/library.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace velmora::platform {

LibraryHandle LibraryLoad(const std::string &name) {
  // dlopen searches only the standard path for a bare name; with a slash it
  // opens exactly that file.
  return static_cast<LibraryHandle>(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL));
}

void *LibrarySymbol(LibraryHandle library, const char *name) {
  if (library == nullptr)
    return nullptr;
  return dlsym(library, name);
}

std::string LibraryFileName(const std::string &stem) { return "lib" + stem + ".so"; }

std::string ModuleDirectory() {
  Dl_info info{};
  link_map *map = nullptr;
  static const int anchor = 0;
  if (dladdr1(&anchor, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0)
    return {};
  // The main program has an empty name in its link map.
  std::string path = (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0')
                         ? std::string(map->l_name)
                         : std::string("/proc/self/exe");
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr)
    return {};
  std::string full(resolved);
  std::string::size_type slash = full.rfind('/');
  if (slash == std::string::npos)
    return {};
  return full.substr(0, slash + 1);
}

} // namespace velmora::platform
