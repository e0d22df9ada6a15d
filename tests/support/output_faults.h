// A full disk under the output files of a test program: the program's files
// opened for writing fail their n-th write, truncation or close from now
// (1 = the next), or that one and every later one, as the system reports a
// full disk (ENOSPC). The recordings that a test reads are not touched. The
// layer is installed before main, so that every output file of the program
// goes through it; nothing is armed until a test arms it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// --- What reached the disk ---------------------------------------------------

// One change that the system made to an output file (or a mark of the
// test's), as the layer was told of it: what a test replays to build the
// states that a power cut may leave.
struct RecordedChange {
  FileOp op = FileOp::kWrite;
  bool bMark = false; // a mark of the test's, no change: nMark is its value
  std::int64_t nMark = 0;
  std::string szPath;               // the file's path at its open; kRename: the old path
  std::string szTo;                 // kRename: the new path
  std::int64_t nAt = 0;             // kWrite: the position; kTruncate: the length
  std::vector<std::uint8_t> m_Data; // kWrite
  bool bEmptied = false;            // kOpen: the open cut the file to nothing
};

// From now on every change to an output file is kept, in the order made.
void StartRecordingOutputs();
// Puts a mark of the test's among the changes (a packet put, a result
// reported), for the test to find the changes before and after it.
void MarkRecordedOutputs(std::int64_t nMark);
// The changes kept since the start; recording stops.
std::vector<RecordedChange> StopRecordingOutputs();

// Disarms every op when it goes, whatever ended the test.
class ScopedOutputFaults {
public:
  ScopedOutputFaults() = default;
  ~ScopedOutputFaults() { ClearOutputFaults(); }
  ScopedOutputFaults(const ScopedOutputFaults &) = delete;
  ScopedOutputFaults &operator=(const ScopedOutputFaults &) = delete;
};

} // namespace velmora::testing
