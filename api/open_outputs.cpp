#include "api/open_outputs.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/mutex.h"

namespace velmora {

namespace {

struct OpenOutputEntry {
  const AVICreator *m_pOwner;
  platform::FileIdentity m_File; // taken when it was opened
};

// Held across the check and the open, so that two creators opening one
// file at once cannot both pass the check.
platform::Lock g_OutputsLock;
std::vector<OpenOutputEntry> g_Outputs;

} // namespace

platform::OutputOpen OpenUnsharedOutput(const AVICreator *owner, const char *path,
                                        platform::File &file) {
  platform::LockGuard lock(g_OutputsLock);
  platform::FileIdentity identity;
  // A file that does not exist yet is open in no creator. The truncation of
  // the open would destroy what another one wrote (where the file system
  // has no locks to keep it out); only regular files are listed.
  if (platform::IdentifyFile(path, identity)) {
    for (const OpenOutputEntry &entry : g_Outputs) {
      if (entry.m_pOwner != owner && entry.m_File == identity)
        return platform::OutputOpen::kInUse;
    }
  }
  platform::File opened;
  const platform::OutputOpen result = platform::OpenSoleOutput(path, opened);
  if (result == platform::OutputOpen::kRegular && platform::IdentifyOpenFile(opened, identity))
    g_Outputs.push_back({owner, identity});
  if (opened.IsOpen())
    file = std::move(opened);
  return result;
}

void ReleaseOutput(const AVICreator *owner) {
  platform::LockGuard lock(g_OutputsLock);
  g_Outputs.erase(
      std::remove_if(g_Outputs.begin(), g_Outputs.end(),
                     [owner](const OpenOutputEntry &entry) { return entry.m_pOwner == owner; }),
      g_Outputs.end());
}

} // namespace velmora
