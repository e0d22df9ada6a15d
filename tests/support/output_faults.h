// A full disk under the output files of a test program: the program's files
// opened for writing fail their n-th write, truncation or close from now
// (1 = the next), or that one and every later one, as the system reports a
// full disk (ENOSPC). The recordings that a test reads are not touched. The
// layer is installed before main, so that every output file of the program
// goes through it; nothing is armed until a test arms it.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace velmora::testing {

using platform::FileOp;

// The n-th op from now fails, the others pass; 0 disarms op.
void FailOutput(FileOp op, int nth);
// The n-th op from now and every one after it fail; 0 disarms op.
void FailOutputFrom(FileOp op, int nth);
// Disarms every op.
void ClearOutputFaults();

// Whether a fault that FailOutput armed has yet to come.
bool OutputFaultPending(FileOp op);

// The ops that the program's output files made so far, the failed ones
// included: marks from which a test counts a run's positions.
std::int64_t OutputOps(FileOp op);

// Disarms every op when it goes, whatever ended the test.
class ScopedOutputFaults {
public:
  ScopedOutputFaults() = default;
  ~ScopedOutputFaults() { ClearOutputFaults(); }
  ScopedOutputFaults(const ScopedOutputFaults &) = delete;
  ScopedOutputFaults &operator=(const ScopedOutputFaults &) = delete;
};

} // namespace velmora::testing
