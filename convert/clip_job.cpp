/*
 * Cuts a packet range out of one or more recordings and writes it to a single AVI file. RunClipJob
 * scans the inputs in order and settles refusals, mismatches and the range before it opens the
 * output. WriteSpan then walks each recording that the range touches, with a PieceWriter that
 * passes packets to the creator and byte counts to the JobProgress shared by the whole job. The
 * scans link the two passes: their packet marks say where each walk starts and what it must meet
 * there. FinishRecord follows whatever the outcome, and its result can still turn a finished job
 * into a failed one.
 */
#include "convert/clip_job.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/creator.h"
#include "api/creator_table.h"
#include "convert/recording_reader.h"
#include "convert/recording_walk.h"
#include "platform/file.h"

namespace velmora {

namespace {

// The job's percentage by the bytes of the packets written.
class JobProgress {
public:
  JobProgress(const std::function<bool(std::int32_t)> &callback, std::int64_t nTotal)
      : m_Callback(callback), m_nTotal(nTotal) {}

  // False when the callback stops the job.
  bool Add(std::int64_t nBytes) {
    m_nDone += nBytes;
    // The callback runs only when the whole percentage changes. With 1000 bytes in total, packets
    // of 4 bytes give 0 at the first one, which differs from the initial -1 and is reported; the
    // second, at 8 bytes, is 0 again and passes silently.
    const std::int32_t percent = ProgressPercent(m_nDone, m_nTotal);
    if (percent == m_nShown || !m_Callback)
      return true;
    m_nShown = percent;
    return m_Callback(percent);
  }

private:
  // Held by reference, so the callback must outlive this object.
  const std::function<bool(std::int32_t)> &m_Callback;
  std::int64_t m_nTotal;
  std::int64_t m_nDone = 0;
  std::int32_t m_nShown = -1;
};

enum class PieceEnd { kDone, kChanged, kSizeLimit, kWriteFailed, kStopped };

// Writes packets [m_nNext, m_nEnd) of one recording, which its walk must meet
// where the scan found them.
class PieceWriter final : public RecordingVisitor {
public:
  PieceWriter(AVICreator &creator, const RecordingScan &scan, std::size_t first, std::size_t end,
              JobProgress &progress)
      : m_Creator(creator), m_Scan(scan), m_nNext(first), m_nEnd(end), m_Progress(progress) {}

  // Needs m_nNext < m_nEnd on entry. The constructor's caller skips empty pieces, and the return
  // value ends the walk at m_nEnd, so the index into the marks stays in range.
  bool OnPacket(std::int64_t offset, const std::uint8_t *packet,
                const FramePacketHeader &h) override {
    const PacketMark &mark = m_Scan.m_Packets[m_nNext];
    // Compared before the write, so a packet that differs from its mark in place or length never
    // reaches the output.
    if (offset != mark.nOffset || h.dwPacketLen != mark.dwPacketLen) {
      m_End = PieceEnd::kChanged;
      return false;
    }
    const std::int32_t result = PutPacket(m_Creator, packet, PacketFlush::kAtStop);
    if (result != RZ_OK) {
      m_End = result == RZ_ERR_TOO_LARGE ? PieceEnd::kSizeLimit : PieceEnd::kWriteFailed;
      return false;
    }
    // Counted before the callback is asked, so a packet written just before a stop is still in
    // Written().
    ++m_nNext;
    ++m_nWritten;
    if (!m_Progress.Add(h.dwPacketLen)) {
      m_End = PieceEnd::kStopped;
      return false;
    }
    return m_nNext < m_nEnd;
  }

  // How the piece ended once the walk is over.
  PieceEnd End() const {
    // A walk can end by itself, with no packet refused, before m_nEnd is reached. The recording
    // then no longer holds what its scan found, so kDone becomes kChanged.
    return m_End == PieceEnd::kDone && m_nNext < m_nEnd ? PieceEnd::kChanged : m_End;
  }
  std::int64_t Written() const { return m_nWritten; }

private:
  AVICreator &m_Creator;
  const RecordingScan &m_Scan;
  std::size_t m_nNext;
  std::size_t m_nEnd;
  JobProgress &m_Progress;
  PieceEnd m_End = PieceEnd::kDone;
  std::int64_t m_nWritten = 0;
};

ClipResult Failure(ClipStatus status, const std::string &path, std::string reason = {}) {
  ClipResult result;
  result.status = status;
  result.m_szPath = path;
  result.m_szReason = std::move(reason);
  return result;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", seconds);
  return text;
}

// How a recording changed while it was scanned.
std::string ChangeText(const RecordingScan &scan) {
  char text[128];
  // A negative nLengthAfter, or one that is not below nLength, shows no shrinking and gets the
  // general text.
  if (scan.nLengthAfter >= 0 && scan.nLengthAfter < scan.nLength)
    std::snprintf(text, sizeof text, "shrank from %lld to %lld bytes while it was scanned",
                  static_cast<long long>(scan.nLength), static_cast<long long>(scan.nLengthAfter));
  else
    std::snprintf(text, sizeof text, "could not be read whole while it was scanned");
  return text;
}

// Writes the packets of span into the creator's open output.
ClipStatus WriteSpan(AVICreator &creator, const std::vector<RecordingScan> &scans,
                     const PacketSpan &span, JobProgress &progress, ClipResult &result) {
  RecordingReader reader;
  if (!reader.Allocate(kMaxPacketLen))
    return ClipStatus::kNoMemory;
  std::int64_t base = 0;
  for (const RecordingScan &scan : scans) {
    const auto count = static_cast<std::int64_t>(scan.m_Packets.size());
    // Turns timeline indices into indices of this recording; base is the number of packets before
    // it. With recordings of 100 and 50 packets and a span of [90, 120), the first gives [90, 100)
    // and the second [0, 20). A recording outside the span comes out with first >= end.
    const std::int64_t first = std::max(span.nFirst - base, std::int64_t{0});
    const std::int64_t end = std::min(span.nEnd - base, count);
    base += count;
    if (first >= end)
      continue;
    if (reader.Open(scan.m_szPath.c_str()) != platform::FileOpen::kOpened) {
      result.m_szPath = scan.m_szPath;
      return ClipStatus::kInputChanged;
    }
    PieceWriter writer(creator, scan, static_cast<std::size_t>(first),
                       static_cast<std::size_t>(end), progress);
    WalkRecordingFrom(reader, writer, scan.m_Packets[static_cast<std::size_t>(first)].nOffset);
    // Added before the end is looked at, so a piece that broke off counts for what it wrote.
    result.nPackets += writer.Written();
    reader.Close();
    switch (writer.End()) {
    case PieceEnd::kDone:
      break;
    case PieceEnd::kChanged:
      result.m_szPath = scan.m_szPath;
      return ClipStatus::kInputChanged;
    case PieceEnd::kSizeLimit:
      return ClipStatus::kSizeLimit;
    case PieceEnd::kWriteFailed:
      return ClipStatus::kWriteFailed;
    case PieceEnd::kStopped:
      return ClipStatus::kStopped;
    }
  }
  return ClipStatus::kDone;
}

} // namespace

ClipResult RunClipJob(const ClipJob &job, const std::function<bool(std::int32_t)> &progress) {
  std::vector<RecordingScan> scans(job.m_Inputs.size());
  for (std::size_t i = 0; i < scans.size(); ++i) {
    const std::string &input = job.m_Inputs[i];
    switch (ScanRecording(input, scans[i])) {
    case ScanStatus::kOk:
      break;
    case ScanStatus::kNoInput:
      return Failure(ClipStatus::kNoInput, input, std::strerror(errno));
    case ScanStatus::kRefused:
      return Failure(ClipStatus::kRefused, input);
    case ScanStatus::kNoMemory:
      return Failure(ClipStatus::kNoMemory, input);
    case ScanStatus::kChanged:
      return Failure(ClipStatus::kInputChanged, input, ChangeText(scans[i]));
    }
    // Writing the output would destroy the recording.
    if (platform::SameFile(input.c_str(), job.m_szOutput.c_str()))
      return Failure(ClipStatus::kSameFile, input);
  }
  // Must come before the calls to front() below, which need at least one scan.
  if (scans.empty())
    return Failure(ClipStatus::kNoPacket, job.m_szOutput);
  const std::string mismatch = FirstMismatch(scans, job.nAudioMode);
  if (!mismatch.empty())
    return Failure(ClipStatus::kMismatch, job.m_szOutput, mismatch);

  const std::int64_t total = TimelinePackets(scans);
  const double period = scans.front().dFramePeriod;
  if (total == 0)
    return Failure(ClipStatus::kNoPacket, job.m_Inputs.front());
  const std::optional<PacketSpan> span = SelectPackets(scans, job.range);
  if (!span || span->nEnd <= span->nFirst)
    return Failure(ClipStatus::kPastEnd, job.m_Inputs.front(),
                   "the recording" + std::string(scans.size() > 1 ? "s end" : " ends") + " at " +
                       SecondsText(static_cast<double>(total) * period));

  // Only the bytes of the selected packets count: the sum is the 100% of the progress and decides
  // whether the output is a large one. A short clip from a huge recording therefore stays below
  // nLargeBytes.
  std::int64_t nBytes = 0;
  std::int64_t base = 0;
  for (const RecordingScan &scan : scans) {
    for (std::size_t i = 0; i < scan.m_Packets.size(); ++i) {
      const std::int64_t at = base + static_cast<std::int64_t>(i);
      if (at >= span->nFirst && at < span->nEnd)
        nBytes += scan.m_Packets[i].dwPacketLen;
    }
    base += static_cast<std::int64_t>(scan.m_Packets.size());
  }

  ClipResult result;
  result.nFirstPacket = span->nFirst;
  result.dFramePeriod = period;
  result.nTimelinePackets = total;
  result.m_szPath = job.m_szOutput;

  AVICreator creator(job.nAudioMode);
  creator.m_nSegmentBytes = job.nSegmentBytes;
  creator.m_FileHeader = scans.front().header;
  // The first recording's header and rate serve for the whole output, which FirstMismatch has
  // allowed by now.
  creator.m_ClipRate = scans.front().rate;
  // Only a regular file that this job made is ever removed.
  bool regular = false;
  if (OpenOutput(creator, job.m_szOutput.c_str(), OutputKind::kConversion, &regular,
                 nBytes >= job.nLargeBytes) != RZ_OK) {
    result.status = ClipStatus::kNoOutput;
    result.m_szReason = std::strerror(errno);
    return result;
  }
  JobProgress jobProgress(progress, nBytes);
  result.status = WriteSpan(creator, scans, *span, jobProgress, result);
  const StopResult stop = FinishRecord(creator);
  // A write failure can stay hidden until the stop, so even kDone is checked here. Other endings
  // keep their own status.
  if ((result.status == ClipStatus::kDone || result.status == ClipStatus::kSizeLimit) &&
      stop.bWriteFailed)
    result.status = ClipStatus::kWriteFailed;
  // Comes after FinishRecord, so that the creator is done with the file. An output cut off by the
  // size limit is kept.
  if (result.status != ClipStatus::kDone && result.status != ClipStatus::kSizeLimit && regular)
    std::remove(job.m_szOutput.c_str());
  // ProgressPercent stops at 99, so the final value comes only from here, once the file is
  // complete. The callback's answer is ignored, as nothing is left to stop.
  if (result.status == ClipStatus::kDone && progress)
    progress(RZ_STATUS_DONE);
  return result;
}

} // namespace velmora
