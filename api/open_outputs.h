// The output files that the creators of this process hold open: a file that
// one creator writes is never opened by another, whatever path names it, so
// that two recordings or conversions cannot write over each other.
#pragma once

#include "platform/file.h"

namespace velmora {

struct AVICreator;

// Opens path for owner (read and write, created or truncated) unless it
// names a file that another creator holds open; not open when it cannot be
// opened or is in use (bInUse tells which). The file stays owner's until
// ReleaseOutput.
platform::File OpenUnsharedOutput(const AVICreator *owner, const char *path, bool &bInUse);

// owner's output file is closed: other creators may open it again.
void ReleaseOutput(const AVICreator *owner);

} // namespace velmora
