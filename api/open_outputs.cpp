#include "api/open_outputs.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/file.h"

namespace velmora {

namespace {

struct OpenOutputEntry {
  const AVICreator *m_pOwner;
  platform::FileIdentity m_File; // taken when it was opened
};

// Held across the check and the open, so that two creators opening one
// file at once cannot both pass the check.
std::mutex g_OutputsLock;
std::vector<OpenOutputEntry> g_Outputs;

} // namespace

platform::File OpenUnsharedOutput(const AVICreator *owner, const char *path, bool &bInUse) {
  bInUse = false;
  std::lock_guard<std::mutex> lock(g_OutputsLock);
  platform::FileIdentity identity;
  // A file that does not exist yet is open in no creator. One that does
  // keeps its identity through the truncation of the open.
  const bool bExisted = platform::IdentifyFile(path, identity);
  if (bExisted) {
    for (const OpenOutputEntry &entry : g_Outputs) {
      // The truncation of the open would destroy what the other one wrote.
      if (entry.m_pOwner != owner && entry.m_File == identity) {
        bInUse = true;
        return platform::File();
      }
    }
  }
  platform::File file = platform::OpenOutputFile(path);
  if (file.IsOpen() && (bExisted || platform::IdentifyFile(path, identity)))
    g_Outputs.push_back({owner, identity});
  return file;
}

void ReleaseOutput(const AVICreator *owner) {
  std::lock_guard<std::mutex> lock(g_OutputsLock);
  g_Outputs.erase(
      std::remove_if(g_Outputs.begin(), g_Outputs.end(),
                     [owner](const OpenOutputEntry &entry) { return entry.m_pOwner == owner; }),
      g_Outputs.end());
}

} // namespace velmora
