// A clip: a time range of one recording, or of several joined as one, written
// to one AVI file by the conversion's own writer, with the progress of the
// whole job. The recordings are scanned first, so that recordings that cannot
// share a file, or a range that holds nothing, are refused before the output
// exists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "avi/avi_writer.h"
#include "convert/convert_worker.h"
#include "convert/recording_set.h"

namespace velmora {

struct ClipJob {
  std::vector<std::string> m_Inputs; // on the timeline in this order
  std::string m_szOutput;
  TimeRange range;
  std::int32_t nAudioMode = 0; // RZ_AUDIO_MODE_...
  // The output is an OpenDML file of segments of nSegmentBytes when the
  // packets that it takes come to nLargeBytes or more, as a conversion's of
  // a large recording.
  std::int64_t nLargeBytes = kLargeRecordingBytes;
  std::int64_t nSegmentBytes = kOdmlSegmentBytes;
};

enum class ClipStatus {
  kDone,
  kNoInput,      // a recording cannot be opened
  kRefused,      // a recording's header is refused
  kSameFile,     // the output names a recording
  kMismatch,     // the recordings cannot share a file
  kPastEnd,      // the range begins at or after the end
  kNoPacket,     // no packet a conversion can begin with
  kNoOutput,     // the output cannot be made
  kNoMemory,     // no buffer
  kSizeLimit,    // the output reached the AVI size limit; kept up to there
  kWriteFailed,  // the output could not be written; removed
  kInputChanged, // a recording shrank while it was scanned, or no longer holds
                 // what its scan found; removed
  kStopped,      // the progress callback stopped the job; removed
};

struct ClipResult {
  ClipStatus status = ClipStatus::kDone;
  std::string m_szPath; // the file that a failure is about
  // kMismatch: the first mismatch; kPastEnd: the end; kInputChanged: how it
  // changed while it was scanned (empty for a change met while writing)
  std::string m_szReason;
  std::int64_t nPackets = 0;     // written
  std::int64_t nFirstPacket = 0; // on the timeline
  double dFramePeriod = 0;       // seconds
  std::int64_t nTimelinePackets = 0;
};

// Runs the job on the calling thread. progress, when given, gets the job's
// percentage (0 to 99, by the bytes of the packets written, then 100 at the
// end); false from it stops the job.
ClipResult RunClipJob(const ClipJob &job, const std::function<bool(std::int32_t)> &progress);

} // namespace velmora
