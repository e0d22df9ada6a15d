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

// The absolute form of path, as the system resolves it against the current
// folder; false when it cannot.
bool FullPath(const std::wstring &path, std::wstring &full);

// The form of path that the wide file calls take at any length: a path too
// long for the plain form (MAX_PATH, less the room that a folder needs for
// its short name) becomes an absolute one under \\?\ (\\?\UNC\ for a
// share). Shorter paths, devices and paths under \\?\ or \\.\ already are
// returned as they are, so that everything within the old limit still
// resolves exactly as before.
std::wstring ExtendedPath(const std::wstring &path);

// WidenPath, then ExtendedPath: the name of a file for CreateFileW and its
// like.
bool WidenFilePath(const std::string &narrow, std::wstring &wide);

} // namespace velmora::platform
