// The state behind one creator handle: one AVI writer producing one output
// file at a time, from live packets or from a recording file.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "audio/aac_encoder.h"
#include "audio/voice_codec.h"
#include "convert/kvf_file.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace velmora {

constexpr int kMaxPathChars = 260; // 259 characters and the terminating zero

// Audio mode that re-encodes all audio to AAC; any other value keeps G.711
// and writes voice-codec audio as PCM.
constexpr std::int32_t kAudioModeAac = 1;

struct ChunkHeader {
  std::uint32_t dwFourCC;
  std::uint32_t dwSize;
};

struct AVICreator {
  explicit AVICreator(std::int32_t nAudioMode);
  ~AVICreator();
  AVICreator(const AVICreator &) = delete;
  AVICreator &operator=(const AVICreator &) = delete;

  // Read without the lock by the caller's threads while a worker runs.
  std::atomic<std::int32_t> m_bConverting{0};
  char m_szAviPath[kMaxPathChars];
  char m_szSrcPath[kMaxPathChars];
  KvfFileHeader m_FileHeader;
  std::atomic<std::int32_t> m_nSwitchPercent{0};
  platform::ThreadHandle m_hThread;
  platform::MutexHandle m_hMutex; // null when the OS could not create it
  std::FILE *m_pFile;

  // Per file.
  ChunkHeader m_AudioChunk;
  ChunkHeader m_VideoChunk;
  std::int32_t m_nChunkCount;
  std::int32_t m_nAudioChunkCount;
  std::int32_t m_nMoviOffset;
  std::int64_t m_nMaxChunkSize; // largest video length of the file
  std::int32_t m_bHeaderReserved;
  std::int32_t m_nAudioType;     // audio type of the latest packet, 0 for none
  std::int32_t m_nFileAudioType; // latest audio type (1..3) that any packet of the file carried
  std::int64_t m_nDataEnd;       // end of the chunk data written so far

  std::uint8_t m_DecState[kDecStateBytes];
  std::int32_t m_nDecMode;
  AacEncoder m_AacEnc;
  std::int32_t m_nAudioMode;
};

} // namespace velmora
