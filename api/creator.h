// The state behind one creator handle: one AVI writer producing one output
// file at a time, from live packets or from a recording file, and the audio
// stages its packets pass through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/aac_encoder.h"
#include "audio/voice_codec.h"
#include "avi/avi_writer.h"
#include "avi/put_frame.h"
#include "convert/kvf_file.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace velmora {

// Paths are limited as Windows limits them, in UTF-16 units (see
// platform/path.h): 259 and the terminating zero.
constexpr int kMaxPathChars = 260;
// The bytes that such a path takes at most: three a unit in UTF-8 (a pair of
// units for one character past the basic plane takes four), and the zero.
constexpr int kMaxBytesPerPathUnit = 3;
constexpr int kMaxPathBytes = (kMaxPathChars - 1) * kMaxBytesPerPathUnit + 1;

struct AVICreator {
  // nAudioMode: the audio mode, RZ_LARGE_FILES added for OpenDML live files.
  explicit AVICreator(std::int32_t nAudioMode);
  ~AVICreator();
  AVICreator(const AVICreator &) = delete;
  AVICreator &operator=(const AVICreator &) = delete;

  // Read without the lock by the caller's threads while a worker runs.
  std::atomic<std::int32_t> m_bConverting{0};
  char m_szAviPath[kMaxPathBytes];
  char m_szSrcPath[kMaxPathBytes];
  KvfFileHeader m_FileHeader;
  // The rate of a file cut from recordings, decided by their scan: the file
  // states it, so that its times are those that the cut was made by.
  std::optional<FrameRate> m_ClipRate;
  std::atomic<std::int32_t> m_nSwitchPercent{0};
  platform::ThreadHandle m_hThread;
  platform::MutexHandle m_hMutex; // null when the OS could not create it

  AviWriter m_Writer; // the open output file, if any
  VoiceDecoder m_Voice;
  AacEncoder m_AacEnc;
  AacStaging m_AacStaging;
  std::int32_t m_nAudioMode;
  bool m_bLargeFiles; // live recordings are OpenDML files
  // The segment size of this creator's OpenDML files.
  std::int64_t m_nSegmentBytes = kOdmlSegmentBytes;
  // The write buffer of this creator's output files; 0 for that of the kind
  // (kLiveSinkBuffer, kConvertSinkBuffer). One byte sends each write as it comes.
  std::size_t m_nWriteBufferBytes = 0;

  AudioStages Audio() { return AudioStages{m_nAudioMode, m_Voice, m_AacEnc, m_AacStaging}; }
  // What the head says of the streams besides the chunks.
  AviStreamInfo StreamInfo() const;
};

enum class OutputKind {
  kLive,       // packets sent one by one, the head kept current
  kConversion, // large blocks, the head at the stop
};

// Opens the output file of a recording or conversion ("wb+"), whose first
// packet lays it out as an OpenDML file for a live recording of an
// RZ_LARGE_FILES creator and for a conversion of a large recording
// (bLargeRecording), else as an AVI 1.0 file. A file already open stays open
// with all it holds, and nothing else is opened. RZ_OK or RZ_ERR_OPEN_OUTPUT, which
// is also the result for a file that another creator of any process holds
// open, whatever path names it (the file is left as it is), and for a pipe
// (nothing is written). The creator is the file's one writer until the stop;
// a device is written without truncation.
// pRegular, when given, learns whether the file opened is a regular file.
std::int32_t OpenOutput(AVICreator &creator, const char *szAviPath, OutputKind kind,
                        bool *pRegular = nullptr, bool bLargeRecording = false);

// Writes one packet of the creator's file (see PutFrame).
std::int32_t PutPacket(AVICreator &creator, const std::uint8_t *packet, PacketFlush flush);

// How a stop ended.
struct StopResult {
  std::int32_t nResult; // 0: no file, or a complete one; 1: no index, or a failure
  bool bWriteFailed;    // a write, the move at the stop or the close failed
};

// Completes and closes the creator's open file under its mutex: the frames
// that the AAC stage still holds, then the head and the index. The file is
// closed in every case.
StopResult FinishRecord(AVICreator &creator);

} // namespace velmora
