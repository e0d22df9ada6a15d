#include "api/creator.h"

#include <utility>

#include "api/creator_table.h"
#include "api/open_outputs.h"
#include "platform/debug.h"
#include "platform/file.h"

namespace velmora {

namespace {

// The bit is a flag of the modes 0 and up; a negative mode stays the mode it
// always was.
bool HasLargeFileBit(std::int32_t nAudioMode) {
  return nAudioMode >= 0 && (nAudioMode & RZ_LARGE_FILES) != 0;
}
} // namespace

AVICreator::AVICreator(std::int32_t nAudioMode)
    : m_szAviPath{}, m_szSrcPath{}, m_FileHeader{}, m_hThread(nullptr), m_hMutex(nullptr),
      m_nAudioMode(HasLargeFileBit(nAudioMode) ? nAudioMode & ~RZ_LARGE_FILES : nAudioMode),
      m_bLargeFiles(HasLargeFileBit(nAudioMode)) {
  // Looked for once per process; a creator works without it (its type-3
  // audio is then dropped).
  LoadVoiceCodec();
  m_hMutex = platform::MutexCreate();
  ResetVoiceDecoder(m_Voice, 1);
  // An encoder reserves megabytes of address space, so only creators that
  // feed it open one; the others keep a closed stage. A stage that fails to
  // open makes every encode in the AAC mode fail.
  if (m_nAudioMode == kAudioModeAac)
    m_AacEnc.AacOpen();
}

AVICreator::~AVICreator() {
  m_AacEnc.AacClose();
  ReleaseOutput(this);
  // A recording still open here (the table forgot the creator) is closed by
  // the writer, not completed.
  platform::MutexDestroy(m_hMutex);
}

AviStreamInfo AVICreator::StreamInfo() const {
  AviStreamInfo info;
  info.wFrameRate = m_FileHeader.wFrameRate;
  info.wWidth = m_FileHeader.wWidth;
  info.wHeight = m_FileHeader.wHeight;
  info.bAac = m_nAudioMode == kAudioModeAac;
  info.rate = m_ClipRate;
  return info;
}

std::int32_t OpenOutput(AVICreator &creator, const char *szAviPath, OutputKind kind, bool *pRegular,
                        bool bLargeRecording) {
  // A second start keeps the open file and what it holds: the next packets
  // are appended to its chunks.
  if (creator.m_Writer.IsOpen())
    return RZ_OK;
  platform::File file;
  switch (OpenUnsharedOutput(&creator, szAviPath, file)) {
  case platform::OutputOpen::kRegular:
  case platform::OutputOpen::kDevice:
    break;
  case platform::OutputOpen::kInUse:
    platform::DebugOutput(L"the output file is being written by another creator\n");
    return RZ_ERR_OPEN_OUTPUT;
  case platform::OutputOpen::kPipe:
    // The head goes to the start of the file at the stop: a pipe would get
    // a file without one.
    platform::DebugOutput(L"the output is a pipe, which cannot take an AVI file\n");
    return RZ_ERR_OPEN_OUTPUT;
  case platform::OutputOpen::kCannotOpen:
    return RZ_ERR_OPEN_OUTPUT;
  }
  if (pRegular != nullptr)
    *pRegular = file.IsRegular();
  const bool bLive = kind == OutputKind::kLive;
  const AviStreamInfo info = creator.StreamInfo();
  // A crash loses at most a second of video: the head is written again
  // once per second of frames (25 when the rate is not known).
  const std::uint32_t headEvery = info.wFrameRate != 0 ? info.wFrameRate : kDefaultFrameRate;
  const std::size_t buffer = creator.m_nWriteBufferBytes != 0 ? creator.m_nWriteBufferBytes
                             : bLive                          ? kLiveSinkBuffer
                                                              : kConvertSinkBuffer;
  OutputFile output = MakeOutput(std::move(file), buffer);
  creator.m_Writer.Open(std::move(output.pSink), info, bLive ? headEvery : 0,
                        std::move(output.pMover));
  const bool bOpenDml = bLive ? creator.m_bLargeFiles : bLargeRecording;
  creator.m_Writer.SetSegmentBytes(bOpenDml ? creator.m_nSegmentBytes : 0);
  return RZ_OK;
}

std::int32_t PutPacket(AVICreator &creator, const std::uint8_t *packet, PacketFlush flush) {
  return PutFrame(creator.m_Writer, creator.Audio(), packet, flush);
}

StopResult FinishRecord(AVICreator &creator) {
  platform::MutexLockGuard hold(creator.m_hMutex);
  AviWriter &writer = creator.m_Writer;
  if (!writer.IsOpen())
    return StopResult{0, false};

  // Every step is tried, whatever failed before it: the file gets as much of
  // its structure as the disk takes.
  bool drained = true;
  if (writer.State().bLaidOut && creator.m_nAudioMode == kAudioModeAac)
    drained = DrainAac(writer, creator.Audio());
  const AviWriter::Finished finished = writer.Finish();
  ReleaseOutput(&creator);
  switch (finished) {
  case AviWriter::Finished::kComplete:
    return drained ? StopResult{0, false} : StopResult{1, true};
  case AviWriter::Finished::kEmpty:
    return StopResult{1, !drained};
  case AviWriter::Finished::kFailed:
    break;
  }
  return StopResult{1, true};
}

} // namespace velmora
