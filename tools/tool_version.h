// --version of the tools: the project's version, the one that CMake and the
// packages carry (the build passes it in as VELMORA_VERSION).
#pragma once

#include <cstdio>
#include <cstring>

#include "tool_output.h"

namespace velmora::tools {

// True when an argument ahead of "--" is --version, which wins over every
// other argument, as --help does.
inline bool AskedForVersion(int argc, char **argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--version") == 0)
      return true;
  }
  return false;
}

// "kvf2avi (Velmora) 0.1.0" on standard output; the exit status 0.
inline int PrintVersion(const char *szProgram) {
  Print(stdout, "%s (Velmora) %s\n", szProgram, VELMORA_VERSION);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace velmora::tools
