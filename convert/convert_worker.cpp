#include "convert/convert_worker.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "api/creator.h"
#include "api/creator_table.h"
#include "avi/finish_record.h"
#include "avi/frame_packet.h"
#include "avi/put_frame.h"
#include "convert/kvf_file.h"
#include "platform/debug.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace velmora {

namespace {

constexpr std::int32_t kSearchBufferBytes = 0x8000; // one search window
constexpr std::int32_t kFirstSearchStep = 0x7FE0;   // windows overlap by one packet header
constexpr std::size_t kInputBufferBytes = 1 << 16;  // stdio buffer of the recording file

// StartConvert waits on this until the worker holds the creator's mutex, so
// that every later waiter on the mutex waits for the run.
struct StartBlock {
  AVICreator *m_pCreator;
  std::mutex m_Mutex;
  std::condition_variable m_Started;
  bool m_bStarted = false;
};

// One run's resources, released on every way out.
struct Run {
  AVICreator &creator;
  std::FILE *pSrc = nullptr;
  std::uint8_t *pFrame = nullptr;
  std::int64_t nFileLength = 0;
  std::int64_t nConsumed = 0;
};

std::uint8_t *AllocSearchBuffer() {
  if (platform::FaultHit(platform::FaultPoint::kSearchAlloc))
    return nullptr;
  return new (std::nothrow) std::uint8_t[kSearchBufferBytes];
}

enum class Search { kFound, kNone, kNoMemory };

// Searches the file in windows of kSearchBufferBytes from position on, each
// window step bytes after the one before, until a header passes the rule of
// mode or a read comes back short.
Search SearchWindows(Run &run, std::int64_t position, std::int64_t step, std::int32_t mode,
                     std::int64_t &found) {
  std::uint8_t *buffer = AllocSearchBuffer();
  if (buffer == nullptr)
    return Search::kNoMemory;
  Search result = Search::kNone;
  for (std::int64_t window = position;; window += step) {
    platform::FileSeek(run.pSrc, window, SEEK_SET);
    const auto got = static_cast<std::int32_t>(
        std::fread(buffer, 1, static_cast<std::size_t>(kSearchBufferBytes), run.pSrc));
    std::int32_t offset = 0;
    if (FindFrameHeader(buffer, got, offset, mode)) {
      found = window + offset;
      result = Search::kFound;
      break;
    }
    if (got < kFirstSearchStep)
      break;
  }
  delete[] buffer;
  return result;
}

// The first search runs from the start of the file in windows that overlap
// by one packet header, for the first header whose byEntryFlag is 0.
Search FirstSearch(Run &run, std::int64_t &found) {
  return SearchWindows(run, 0, kFirstSearchStep, kSearchEntryPacket, found);
}

// The search after a packet takes any header, in windows that follow one
// another without overlap: a header in the last 31 bytes of a window is lost.
Search ContinuationSearch(Run &run, std::int64_t position, std::int64_t &found) {
  return SearchWindows(run, position, kSearchBufferBytes, kSearchAnyPacket, found);
}

// Every way a run ends; the unlock is the last touch of the creator.
void EndRun(Run &run, std::int32_t status) {
  AVICreator &creator = run.creator;
  switch (status) {
  case kConvertNoOutput:
    creator.m_nSwitchPercent = status;
    FinishRecord(creator);
    // Nothing was created: a file that stood at the path stays.
    platform::DebugOutput(L"[Switcherror]:2");
    break;
  case kConvertNoMemory:
  case kConvertNoPacket:
  case kConvertWriteFailed: {
    const bool outputCreated = creator.m_pFile != nullptr;
    FinishRecord(creator);
    creator.m_nSwitchPercent = status;
    if (outputCreated)
      std::remove(creator.m_szAviPath);
    if (status == kConvertWriteFailed)
      platform::DebugOutput(L"[Switcherror]:6");
    break;
  }
  default: {
    // A file that the disk did not take whole is no result: the run fails
    // as when a packet could not be written.
    bool writeFailed = false;
    FinishRecord(creator, writeFailed);
    if (writeFailed) {
      status = kConvertWriteFailed;
      creator.m_nSwitchPercent = status;
      std::remove(creator.m_szAviPath);
      platform::DebugOutput(L"[Switcherror]:6");
    }
    break;
  }
  }
  delete[] run.pFrame;
  if (run.pSrc != nullptr)
    std::fclose(run.pSrc);
  creator.m_bConverting = 0;
  if (status == kConvertDone)
    creator.m_nSwitchPercent = kConvertDone;
  platform::MutexHandle mutex = creator.m_hMutex;
  platform::MutexUnlock(mutex);
}

void ReportNoMemory(Run &run) {
  platform::DebugOutput(L"[Switcherror]:pBuffer == NULL");
  EndRun(run, kConvertNoMemory);
}

// The packet loop, from the first packet header on.
void ConvertPackets(Run &run, std::int64_t position) {
  AVICreator &creator = run.creator;
  platform::FileSeek(run.pSrc, position, SEEK_SET);
  while (!std::feof(run.pSrc)) {
    const std::int64_t headerAt = platform::FileTell(run.pSrc);
    if (std::fread(run.pFrame, 1, kFramePacketHeaderSize, run.pSrc) != kFramePacketHeaderSize)
      break;
    std::int64_t searchFrom = 0;
    if (!IsValidPacketHeader(run.pFrame, kSearchAnyPacket)) {
      // Only the header right after an index frame is read without a search;
      // one that fails the rule is searched past.
      searchFrom = headerAt + 1;
    } else {
      const FramePacketHeader h = ReadFramePacketHeader(run.pFrame);
      const std::size_t rest = h.dwPacketLen - kFramePacketHeaderSize;
      if (std::fread(run.pFrame + kFramePacketHeaderSize, 1, rest, run.pSrc) != rest) {
        platform::DebugOutput(L"Read file Failed\n");
        break;
      }
      if (h.dwIndexMark == 0) {
        platform::DebugOutput(L"Index Frame!!\n");
        continue;
      }
      // A packet refused for the size limit is left out; one that the disk
      // did not take ends the run. A failure that the stream keeps back
      // shows at a later packet or at the stop, which end the run alike.
      if (PutFrame(creator, run.pFrame, PacketFlush::kAtStop) == kErrWriteFailed) {
        EndRun(run, kConvertWriteFailed);
        return;
      }
      run.nConsumed += h.dwPacketLen;
      creator.m_nSwitchPercent = ProgressPercent(run.nConsumed, run.nFileLength);
      searchFrom = headerAt + h.dwPacketLen;
    }

    std::int64_t next = 0;
    const Search search = ContinuationSearch(run, searchFrom, next);
    if (search == Search::kNoMemory) {
      ReportNoMemory(run);
      return;
    }
    if (search == Search::kNone)
      break;
    platform::FileSeek(run.pSrc, next, SEEK_SET);
  }
  EndRun(run, kConvertDone);
}

void Convert(AVICreator &creator) {
  Run run{creator};
  run.pSrc = std::fopen(creator.m_szSrcPath, "rb");
  if (run.pSrc == nullptr) {
    platform::DebugOutput(L"open file failed");
    creator.m_nSwitchPercent = kConvertNoInput;
    creator.m_bConverting = 0;
    platform::MutexUnlock(creator.m_hMutex);
    return;
  }
  std::setvbuf(run.pSrc, nullptr, _IOFBF, kInputBufferBytes);
  platform::FileSeek(run.pSrc, 0, SEEK_END);
  run.nFileLength = platform::FileTell(run.pSrc);
  platform::FileSeek(run.pSrc, 0, SEEK_SET);

  // Room for the largest packet that the validity rule admits.
  run.pFrame = platform::FaultHit(platform::FaultPoint::kFrameAlloc)
                   ? nullptr
                   : new (std::nothrow) std::uint8_t[kMaxPacketLen];
  if (run.pFrame == nullptr) {
    ReportNoMemory(run);
    return;
  }

  std::uint8_t header[kKvfFileHeaderSize] = {};
  const std::size_t got = std::fread(header, 1, sizeof header, run.pSrc);
  (void)got; // a short file leaves the rest zero
  creator.m_FileHeader = ReadKvfFileHeader(header);
  run.nConsumed = static_cast<std::int64_t>(kKvfFileHeaderSize);

  if (OpenOutput(creator, creator.m_szAviPath) < 0) {
    EndRun(run, kConvertNoOutput);
    return;
  }

  std::int64_t first = 0;
  switch (FirstSearch(run, first)) {
  case Search::kNoMemory:
    ReportNoMemory(run);
    return;
  case Search::kNone:
    EndRun(run, kConvertNoPacket);
    return;
  case Search::kFound:
    ConvertPackets(run, first);
    return;
  }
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
    std::lock_guard<std::mutex> lock(start->m_Mutex);
    start->m_bStarted = true;
    start->m_Started.notify_one();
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
  std::FILE *src = std::fopen(szSrcPath, "rb");
  if (src == nullptr)
    return kStartNoInput;
  std::uint8_t header[kKvfFileHeaderSize] = {};
  const std::size_t got = std::fread(header, 1, sizeof header, src);
  (void)got; // a short file leaves the rest zero
  platform::FileSeek(src, 0, SEEK_END);
  const std::int64_t length = platform::FileTell(src);
  std::fclose(src);
  if (!IsKvfFileHeaderAccepted(ReadKvfFileHeader(header)))
    return kStartRefused;
  if (length >= kMaxRecordingFileBytes)
    return kStartTooLarge;

  WaitPreviousConvert(creator);
  creator.m_bConverting = 1;
  std::strcpy(creator.m_szSrcPath, szSrcPath);
  std::strcpy(creator.m_szAviPath, szAviPath);

  StartBlock start;
  start.m_pCreator = &creator;
  std::unique_lock<std::mutex> lock(start.m_Mutex);
  creator.m_hThread = platform::ThreadStart(ConvertThread, &start);
  if (creator.m_hThread == nullptr) {
    creator.m_bConverting = 0;
    return kStartNoInput;
  }
  start.m_Started.wait(lock, [&start] { return start.m_bStarted; });
  return 0;
}

} // namespace velmora
