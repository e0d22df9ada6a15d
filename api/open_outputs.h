// The output files that the creators hold open: a file that one creator
// writes is never written by another, whatever path names it, so that two
// recordings or conversions cannot write over each other. Within this
// process the creators' files are listed here; against other processes the
// file is held as its one writer (platform::OpenSoleOutput). A device is
// nobody's: any number of creators write /dev/null.
#pragma once

#include "platform/file.h"

namespace velmora {

struct AVICreator;

// Opens path for owner (read and write, created or truncated) unless it
// names a file that another creator (of any process) holds open, or a pipe;
// the file is not open then, and the result says why. The file stays
// owner's until ReleaseOutput.
platform::OutputOpen OpenUnsharedOutput(const AVICreator *owner, const char *path,
                                        platform::File &file);

// owner's output file is closed: other creators may open it again.
void ReleaseOutput(const AVICreator *owner);

} // namespace velmora
