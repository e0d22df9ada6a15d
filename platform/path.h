// The length of a path as Windows counts it, for the limits that the library
// and the tools put on paths.
#pragma once

#include <cstddef>

namespace velmora::platform {

// The UTF-16 units of the path's wide form: the characters that Windows
// counts against its path limits. A name in any language then meets the same
// limit on every system, however many bytes its narrow form takes (three
// for a Japanese character in UTF-8). On Windows the path is read in the code
// page of the file calls; elsewhere as UTF-8, a byte that is not UTF-8
// counting as one unit.
std::size_t PathUnits(const char *path);

} // namespace velmora::platform
