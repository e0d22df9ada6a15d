// windows.h as the OS layer includes it, and the conversion of the narrow
// paths that the exports take into the wide ones of the Win32 calls.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace velmora::platform {

// Narrow paths are read in the code page of the file APIs, as the C
// runtime's fopen reads them. False when the text does not convert.
bool WidenPath(const std::string &narrow, std::wstring &wide);

// False as well when a character has no exact narrow form: a substitute
// would name another file.
bool NarrowPath(const std::wstring &wide, std::string &narrow);

} // namespace velmora::platform
