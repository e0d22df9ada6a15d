// The states of the disk that a power cut may leave behind a program's
// recorded changes (support/output_faults.h), in the manner of ALICE and
// CrashMonkey: the changes are replayed onto a model of the files, and at
// every point of the run the states that the disk may hold are built.
//
// The model: a file's changes up to its last flush (FileOp::kSync) are on
// the disk; of those after it, in the flush interval still open, the disk
// may hold any subset (not only a prefix: a disk writes back in its own
// order). A name (a file's creation, a rename) is on the disk once a flush
// of its folder, or for a creation a flush of the file, came after it;
// before that, the names reach the disk in the order made, any prefix of
// them. A name that reaches the disk names the file as the disk holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/output_faults.h"

namespace velmora::testing {

struct DiskState {
  // The files by path; a path missing here names no file.
  std::map<std::string, std::vector<std::uint8_t>> m_Files;
  std::size_t nCut = 0; // the changes made before the power cut
  // The latest mark of the test's (MarkRecordedOutputs) before the last
  // flush of any file before the cut, and before the cut itself; -1 for
  // none.
  std::int64_t nMarkAtFlush = -1;
  std::int64_t nMarkAtCut = -1;
};

struct CrashBounds {
  // Flush intervals with up to this many changes open have every subset
  // built; larger ones nRandomSubsets subsets drawn at random (each change
  // kept with a chance of one half), with a fixed seed.
  std::size_t nAllSubsetsUpTo = 4;
  std::size_t nRandomSubsets = 8;
  // Every nth cut point is looked at, the last one always (1: all).
  std::size_t nCutEvery = 1;
};

// Calls visit with every state, the cut points in order; returns how many
// it built. initial: the files on the disk, flushed, before the changes.
std::size_t ForEachCrashState(const std::map<std::string, std::vector<std::uint8_t>> &initial,
                              const std::vector<RecordedChange> &changes, const CrashBounds &bounds,
                              const std::function<void(const DiskState &)> &visit);

} // namespace velmora::testing
