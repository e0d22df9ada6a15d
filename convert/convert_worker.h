// Conversion of a KVF recording file to AVI on a worker thread of its own,
// with progress and outcome in m_nSwitchPercent.
#pragma once

#include <cstdint>

#include "velmora.h"

namespace velmora {

struct AVICreator;

// Values of m_nSwitchPercent besides the progress 0..100.
constexpr std::int32_t kConvertDone = RZ_STATUS_DONE;
constexpr std::int32_t kConvertNoInput =
    RZ_STATUS_NO_INPUT; // the recording file could not be opened
constexpr std::int32_t kConvertNoOutput =
    RZ_STATUS_NO_OUTPUT; // the output file could not be opened
constexpr std::int32_t kConvertNoMemory = RZ_STATUS_NO_MEMORY; // a buffer could not be allocated
constexpr std::int32_t kConvertNoPacket =
    RZ_STATUS_NO_PACKET; // no packet a conversion can begin with
// A packet would carry the output past the AVI size limit: the run ends
// there, and the output, complete up to that packet, stays.
constexpr std::int32_t kConvertSizeLimit = RZ_STATUS_SIZE_LIMIT;
// The output could not be written (a full disk); the output file is removed.
constexpr std::int32_t kConvertWriteFailed = RZ_STATUS_WRITE_FAILED;

// RZ_KVFtoAVI while the progress of a run stands between 1 and 99.
constexpr std::int32_t kErrConvertRunning = RZ_ERR_REFUSED;

// Results of StartConvert besides 0 (started).
constexpr std::int32_t kStartNoInput = RZ_ERR_NO_INPUT; // no recording file, or no thread
constexpr std::int32_t kStartRefused = RZ_ERR_REFUSED;  // the file header is refused

// A recording file of this length or more is converted to an OpenDML file,
// which the 4 GiB of the AVI 1.0 sizes do not bound.
constexpr std::int64_t kLargeRecordingBytes = std::int64_t{1} << 31;

// Checks the recording file's header on the caller's thread and starts the
// worker; returns once the worker holds the creator's mutex.
std::int32_t StartConvert(AVICreator &creator, const char *szSrcPath, const char *szAviPath);

// Returns once no earlier worker of this creator holds its mutex.
void WaitPreviousConvert(AVICreator &creator);

// The body of the worker thread; its argument is the start block of
// StartConvert.
void ConvertThread(void *arg);

// Progress after consumed of fileLength bytes: below 100 while the run goes on.
std::int32_t ProgressPercent(std::int64_t consumed, std::int64_t fileLength);

} // namespace velmora
