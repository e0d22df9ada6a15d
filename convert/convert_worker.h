// Conversion of a KVF recording file to AVI on a worker thread of its own,
// with progress and outcome in m_nSwitchPercent.
#pragma once

#include <cstdint>

#include "velmora.h"

namespace velmora {

struct AVICreator;

// m_nSwitchPercent holds the progress 0..99 while a run goes on, then one of
// the RZ_STATUS_ values of velmora.h. At RZ_STATUS_SIZE_LIMIT the output,
// complete up to the packet that did not fit, stays; after RZ_STATUS_NO_MEMORY,
// RZ_STATUS_NO_PACKET and RZ_STATUS_WRITE_FAILED it is removed.

// A recording file of this length or more is converted to an OpenDML file,
// which the 4 GiB of the AVI 1.0 sizes do not bound.
constexpr std::int64_t kLargeRecordingBytes = std::int64_t{1} << 31;

// Checks the recording file's header on the caller's thread and starts the
// worker; returns once the worker holds the creator's mutex. RZ_OK, or
// RZ_ERR_NO_INPUT (no recording file, or no thread) or RZ_ERR_REFUSED (the
// file header is refused).
std::int32_t StartConvert(AVICreator &creator, const char *szSrcPath, const char *szAviPath);

// Returns once no earlier worker of this creator holds its mutex.
void WaitPreviousConvert(AVICreator &creator);

// The body of the worker thread; its argument is the start block of
// StartConvert.
void ConvertThread(void *arg);

// Progress after consumed of fileLength bytes: below 100 while the run goes on.
std::int32_t ProgressPercent(std::int64_t consumed, std::int64_t fileLength);

} // namespace velmora
