#include "convert/convert_worker.h"

#include <cstdio>
#include <cstring>

#include "api/creator.h"
#include "api/creator_table.h"
#include "avi/frame_packet.h"
#include "avi/put_frame.h"
#include "convert/kvf_file.h"
#include "convert/recording_reader.h"
#include "convert/recording_walk.h"
#include "platform/condition.h"
#include "platform/debug.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace velmora {

namespace {

// StartConvert waits on this until the worker holds the creator's mutex, so
// that every later waiter on the mutex waits for the run.
struct StartBlock {
  AVICreator *m_pCreator;
  platform::Lock m_Lock;
  platform::Condition m_Started;
  bool m_bStarted = false;
};

// How a run ended, before its output was completed.
enum class RunEnd { kDone, kNoInput, kNoOutput, kNoMemory, kNoPacket, kSizeLimit, kWriteFailed };

// The conversion's side of the walk: packets into the creator's file,
// progress as the recording's bytes are used up.
class PacketWriter final : public RecordingVisitor {
public:
  PacketWriter(AVICreator &creator, std::int64_t fileLength)
      : m_Creator(creator), m_nFileLength(fileLength) {}

  bool OnPacket(std::int64_t, const std::uint8_t *packet, const FramePacketHeader &h) override {
    // A packet that the file cannot take ends the run: the output then
    // holds every packet before it, none left out. A failure that the sink
    // keeps back shows at a later packet or at the stop, which end the run
    // alike.
    m_nResult = PutPacket(m_Creator, packet, PacketFlush::kAtStop);
    if (m_nResult != RZ_OK)
      return false;
    ++m_nPackets;
    m_nConsumed += h.dwPacketLen;
    m_Creator.m_nSwitchPercent = ProgressPercent(m_nConsumed, m_nFileLength);
    return true;
  }
  void OnIndexFrame(std::int64_t, const FramePacketHeader &) override {
    platform::DebugOutput(L"Index Frame!!\n");
  }
  void OnCutShort(std::int64_t, const FramePacketHeader &, std::size_t) override {
    platform::DebugOutput(L"Read file Failed\n");
  }

  std::int32_t Result() const { return m_nResult; }
  std::int64_t Packets() const { return m_nPackets; }

private:
  AVICreator &m_Creator;
  std::int64_t m_nFileLength;
  std::int32_t m_nResult = RZ_OK; // of the packet that ended the walk
  std::int64_t m_nPackets = 0;
  std::int64_t m_nConsumed = static_cast<std::int64_t>(kKvfFileHeaderSize);
};

// Recordings up to this length are read in line.
constexpr std::int64_t kReadAheadFrom =
    static_cast<std::int64_t>(2 * BlockRing::kDefaultBlockBytes);

RunEnd ConvertRecording(AVICreator &creator, RecordingReader &reader, bool &outputRegular) {
  if (reader.Open(creator.m_szSrcPath) != platform::FileOpen::kOpened) {
    platform::DebugOutput(L"open file failed");
    return RunEnd::kNoInput;
  }
  // Room for the largest packet that the validity rule admits.
  if (platform::FaultHit(platform::FaultPoint::kFrameAlloc) || !reader.Allocate(kMaxPacketLen)) {
    platform::DebugOutput(L"[Switcherror]:pBuffer == NULL");
    return RunEnd::kNoMemory;
  }
  // A file of more than a few blocks is read ahead while the packets are
  // written; a smaller one, or where no thread can be started (or no room
  // for its blocks found), is read in line: the thread and its blocks would
  // cost it more than they save.
  if (reader.Length() > kReadAheadFrom)
    (void)reader.StartReadAhead();

  // A short file leaves the rest of the header zero.
  std::uint8_t header[kKvfFileHeaderSize] = {};
  std::size_t got = 0;
  const std::uint8_t *bytes = reader.Span(0, sizeof header, got);
  if (got > 0)
    std::memcpy(header, bytes, got);
  creator.m_FileHeader = ReadKvfFileHeader(header);

  const bool bLarge = reader.Length() >= kLargeRecordingBytes;
  if (OpenOutput(creator, creator.m_szAviPath, OutputKind::kConversion, &outputRegular, bLarge) !=
      RZ_OK) {
    platform::DebugOutput(L"[Switcherror]:2");
    return RunEnd::kNoOutput;
  }
  PacketWriter writer(creator, reader.Length());
  switch (WalkRecording(reader, writer)) {
  case WalkEnd::kNoEntryPacket:
    return RunEnd::kNoPacket;
  case WalkEnd::kStopped:
    return writer.Result() == RZ_ERR_TOO_LARGE ? RunEnd::kSizeLimit : RunEnd::kWriteFailed;
  case WalkEnd::kEndOfFile:
    break;
  }
  // A packet to begin with that the file cuts short gives nothing to convert.
  return writer.Packets() > 0 ? RunEnd::kDone : RunEnd::kNoPacket;
}

struct Outcome {
  std::int32_t nStatus;
  bool bRemoveOutput;
};

// What a run's end and its stop make of it: the status, and whether the
// output goes. A file that the disk did not take whole is no result: the
// run fails as when a packet could not be written. One at the size limit is
// complete up to there, and stays.
Outcome DecideOutcome(RunEnd end, const StopResult &stop) {
  switch (end) {
  case RunEnd::kNoInput:
    return {RZ_STATUS_NO_INPUT, false};
  case RunEnd::kNoOutput:
    // Nothing was created: a file that stood at the path stays.
    return {RZ_STATUS_NO_OUTPUT, false};
  case RunEnd::kNoMemory:
    return {RZ_STATUS_NO_MEMORY, true};
  case RunEnd::kNoPacket:
    return {RZ_STATUS_NO_PACKET, true};
  case RunEnd::kWriteFailed:
    return {RZ_STATUS_WRITE_FAILED, true};
  case RunEnd::kSizeLimit:
  case RunEnd::kDone:
    break;
  }
  if (stop.bWriteFailed)
    return {RZ_STATUS_WRITE_FAILED, true};
  return {end == RunEnd::kSizeLimit ? RZ_STATUS_SIZE_LIMIT : RZ_STATUS_DONE, false};
}

// The run on the worker thread, which holds the creator's mutex throughout;
// the unlock is its last touch of the creator.
void Convert(AVICreator &creator) {
  RecordingReader reader;
  // Only a regular file that this run opened is ever removed: never a
  // device or a pipe named as the output.
  bool outputRegular = false;
  const RunEnd end = ConvertRecording(creator, reader, outputRegular);
  const StopResult stop = FinishRecord(creator);
  reader.Close();

  const Outcome outcome = DecideOutcome(end, stop);
  if (outcome.nStatus == RZ_STATUS_WRITE_FAILED)
    platform::DebugOutput(L"[Switcherror]:6");
  if (outcome.bRemoveOutput && outputRegular)
    std::remove(creator.m_szAviPath);
  // Free for the next call once the status shows.
  creator.m_bConverting = 0;
  creator.m_nSwitchPercent = outcome.nStatus;
  platform::MutexUnlock(creator.m_hMutex);
}

} // namespace

std::int32_t ProgressPercent(std::int64_t consumed, std::int64_t fileLength) {
  double ratio =
      fileLength > 0 ? static_cast<double>(consumed) / static_cast<double>(fileLength) : 1.0;
  if (ratio * 100 >= 100)
    ratio = 0.99;
  return static_cast<std::int32_t>(ratio * 100);
}

void ConvertThread(void *arg) {
  auto *start = static_cast<StartBlock *>(arg);
  AVICreator *creator = start != nullptr ? start->m_pCreator : nullptr;
  if (creator == nullptr) {
    platform::DebugOutput(L"[Switcherror]pMakeAvi == NULL");
    return;
  }
  platform::MutexLock(creator->m_hMutex);
  {
    // After this the start block is gone.
    platform::LockGuard lock(start->m_Lock);
    start->m_bStarted = true;
    start->m_Started.NotifyOne();
  }
  Convert(*creator);
}

void WaitPreviousConvert(AVICreator &creator) {
  if (creator.m_hThread == nullptr)
    return;
  platform::MutexLockGuard hold(creator.m_hMutex);
  platform::ThreadRelease(creator.m_hThread);
  creator.m_hThread = nullptr;
}

std::int32_t StartConvert(AVICreator &creator, const char *szSrcPath, const char *szAviPath) {
  // A FIFO, a device or a directory is refused here, as a missing file is,
  // before any worker could wait on it.
  platform::File src;
  if (platform::OpenRecordingFile(szSrcPath, src) != platform::FileOpen::kOpened)
    return RZ_ERR_NO_INPUT;
  std::uint8_t header[kKvfFileHeaderSize] = {};
  (void)src.ReadAt(0, header, sizeof header); // a short file leaves the rest zero
  src.Close();
  if (!IsKvfFileHeaderAccepted(ReadKvfFileHeader(header)))
    return RZ_ERR_REFUSED;

  WaitPreviousConvert(creator);
  creator.m_bConverting = 1;
  std::strcpy(creator.m_szSrcPath, szSrcPath);
  std::strcpy(creator.m_szAviPath, szAviPath);

  // A poll right after the start reads this run, not what the previous one
  // left: an old 100 or failure would end the caller's wait at once.
  const std::int32_t previousStatus = creator.m_nSwitchPercent;
  creator.m_nSwitchPercent = 0;

  StartBlock start;
  start.m_pCreator = &creator;
  platform::LockGuard lock(start.m_Lock);
  creator.m_hThread = platform::ThreadStart(ConvertThread, &start);
  if (creator.m_hThread == nullptr) {
    creator.m_nSwitchPercent = previousStatus;
    creator.m_bConverting = 0;
    return RZ_ERR_NO_INPUT;
  }
  start.m_Started.Wait(lock, [&start] { return start.m_bStarted; });
  return 0;
}

} // namespace velmora
