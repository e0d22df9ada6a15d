// kvf2avi: which recordings a run converts, and into which files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvf2avi_outcome.h"

namespace velmora::kvf2avi {

struct Job {
  std::string m_szInput;
  std::string m_szOutput;
  std::uint64_t m_nBytes = 0; // size of the recording; 0 when it cannot be read
  bool m_bMakeFolder = false; // make the output's folder when it is missing
  // Set when the recording is known to fail before any conversion: a folder
  // that cannot be read.
  std::optional<Outcome> m_Failure;
};

struct Plan {
  std::vector<Job> m_Jobs;             // in the order of the inputs
  std::vector<std::string> m_Warnings; // to show before the run
};

// The one conversion of kvf2avi INPUT.kvf OUTPUT.avi.
Plan PlanSingle(const std::string &input, const std::string &output);

// kvf2avi -o OUTDIR INPUT...: every INPUT that is not a folder becomes
// OUTDIR/<its name>.avi; a folder stands for the .kvf files below it (the
// extension in any case), each to OUTDIR/<its path below the folder>.avi,
// sorted by path. A recording named twice is converted once. False, with the
// reason, when two recordings would be converted into the same file.
bool PlanBatch(const std::vector<std::string> &inputs, const std::string &outDir, Plan &plan,
               std::string &error);

} // namespace velmora::kvf2avi
