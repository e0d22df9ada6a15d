#include "api/creator.h"

#include <cstring>

namespace velmora {

AVICreator::AVICreator(std::int32_t nAudioMode)
    : m_szAviPath{}, m_szSrcPath{}, m_FileHeader{}, m_hThread(nullptr), m_hMutex(nullptr),
      m_pFile(nullptr), m_AudioChunk{}, m_VideoChunk{}, m_nChunkCount(0), m_nAudioChunkCount(0),
      m_nMoviOffset(0), m_nMaxChunkSize(0), m_bHeaderReserved(0), m_nAudioType(0),
      m_nFileAudioType(0), m_nDataEnd(0), m_DecState{}, m_nDecMode(0), m_nAudioMode(nAudioMode) {
  // Looked for once per process; a creator works without it (its type-3
  // audio is then dropped).
  LoadVoiceCodec();
  m_hMutex = platform::MutexCreate();
  ResetVoiceDecoder(*this, 1);
  // An encoder reserves megabytes of address space, so only creators that
  // feed it open one; the others keep a closed stage. A stage that fails to
  // open makes every encode in the AAC mode fail.
  if (m_nAudioMode == kAudioModeAac)
    m_AacEnc.AacOpen();
}

AVICreator::~AVICreator() {
  m_AacEnc.AacClose();
  // A recording left open is closed, not completed.
  if (m_pFile != nullptr)
    std::fclose(m_pFile);
  platform::MutexDestroy(m_hMutex);
}

} // namespace velmora
