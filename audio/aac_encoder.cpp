#include "audio/aac_encoder.h"

#include <cstring>
#ifndef VELMORA_WITHOUT_FAAC
#  include <faac.h>
#endif
#include <new>

#include "platform/fault.h"

#ifndef VELMORA_WITHOUT_FAAC

namespace velmora {

namespace {
// A drain asks the encoder for what it holds back at most this often.
constexpr std::uint32_t kMaxFlushCalls = 16;
} // namespace

int AacEncoder::AacOpen() {
  if (m_hEncoder != nullptr)
    AacClose();

  unsigned long inputSamples = 0;
  unsigned long maxOutputBytes = 0;
  m_nInputSamples = 0;
  m_nMaxOutputBytes = 0;
  m_hEncoder = faacEncOpen(kAacSampleRate, kAacChannels, &inputSamples, &maxOutputBytes);
  if (m_hEncoder == nullptr)
    return kAacNoEncoder;
  m_nInputSamples = static_cast<std::uint32_t>(inputSamples);
  m_nMaxOutputBytes = static_cast<std::uint32_t>(maxOutputBytes);
  if (m_nInputSamples == 0) {
    AacClose();
    return kAacNoInputSamples;
  }

  // Seven settings; everything else keeps what faacEncOpen chose.
  faacEncConfigurationPtr config = faacEncGetCurrentConfiguration(m_hEncoder);
  config->mpegVersion = MPEG4;
  config->aacObjectType = LOW;
  config->allowMidside = 1;
  config->useTns = 0;
  config->bitRate = kAacBitRate;
  config->outputFormat = 0; // raw frames, no ADTS header
  config->inputFormat = FAAC_INPUT_16BIT;
  if (faacEncSetConfiguration(m_hEncoder, config) == 0) {
    AacClose();
    return kAacConfigRefused;
  }

  // Two blocks: whatever waits (under one block) plus one input of a block;
  // then the frame buffer of the size that libfaac asks for.
  const std::size_t bufferBytes = 4 * static_cast<std::size_t>(m_nInputSamples) + m_nMaxOutputBytes;
  m_pPcmBuf = platform::FaultHit(platform::FaultPoint::kAacStagingAlloc)
                  ? nullptr
                  : new (std::nothrow) std::uint8_t[bufferBytes];
  if (m_pPcmBuf == nullptr) {
    AacClose();
    return kAacNoStagingBuffer;
  }
  m_nPcmBytes = 0;
  m_bFed = false;
  m_nFramesIn = m_nFramesOut = m_nFlushCalls = 0;
  return kAacOpened;
}

int AacEncoder::AacEncodePcm(const std::int16_t *pcm, std::uint32_t pcmBytes, std::uint8_t *out) {
  if (m_hEncoder == nullptr)
    return kAacStageClosed;
  const std::uint32_t block = BlockBytes();
  if (pcmBytes > block)
    return kAacInputTooLong;

  if (pcmBytes > 0) {
    std::memcpy(m_pPcmBuf + m_nPcmBytes, pcm, pcmBytes);
    m_bFed = true;
  }
  m_nPcmBytes += pcmBytes;
  if (m_nPcmBytes < block)
    return 0;

  // With FAAC_INPUT_16BIT the encoder reads the buffer as 16-bit samples.
  const int result = Encode(reinterpret_cast<int32_t *>(m_pPcmBuf), m_nInputSamples, out);
  // The block is consumed whatever the encoder said.
  m_nPcmBytes -= block;
  std::memmove(m_pPcmBuf, m_pPcmBuf + block, m_nPcmBytes);
  return result;
}

int AacEncoder::AacDrain(std::uint8_t *out) {
  if (m_hEncoder == nullptr)
    return kAacStageClosed;
  if (!m_bFed)
    return 0; // a stream without audio ends without frames
  int32_t *samples = reinterpret_cast<int32_t *>(m_pPcmBuf);
  if (m_nPcmBytes > 0) {
    // The encoder fills a short input up to a whole frame with silence.
    const unsigned int waiting = m_nPcmBytes / 2;
    m_nPcmBytes = 0;
    const int result = Encode(samples, waiting, out);
    if (result != 0)
      return result;
  }
  // With no input the encoder hands out what it holds back; while it is still
  // in its start-up delay it answers 0 first, so the frames are counted.
  while (m_nFramesOut <= m_nFramesIn && m_nFlushCalls < kMaxFlushCalls) {
    ++m_nFlushCalls;
    const int result = Encode(samples, 0, out);
    if (result != 0)
      return result;
  }
  return 0;
}

int AacEncoder::Encode(int32_t *samples, unsigned int count, std::uint8_t *out) {
  // The room that libfaac asks for: a frame never overruns it, so libfaac
  // neither fails it nor keeps anything of it.
  const int result = faacEncEncode(m_hEncoder, samples, count, FrameBuffer(), m_nMaxOutputBytes);
  if (count > 0)
    ++m_nFramesIn;
  if (result <= 0)
    return result;
  if (++m_nFramesOut == 1)
    return 0; // the priming frame
  if (static_cast<std::uint32_t>(result) > kAacOutputRoom)
    return kAacFrameTooLarge;
  std::memcpy(out, FrameBuffer(), static_cast<std::size_t>(result));
  return result;
}

void AacEncoder::AacClose() {
  if (m_hEncoder == nullptr) {
    // A stage that failed before its buffer existed holds nothing else.
    return;
  }
  faacEncClose(m_hEncoder);
  m_hEncoder = nullptr;
  delete[] m_pPcmBuf;
  m_pPcmBuf = nullptr;
  m_nPcmBytes = 0;
  m_bFed = false;
}

} // namespace velmora

#else // VELMORA_WITHOUT_FAAC

namespace velmora {

// A build without libfaac has no encoder to open: the stage stays closed, and
// everything that a creator does with it fails as after a failed open.
int AacEncoder::AacOpen() {
  m_nInputSamples = 0;
  m_nMaxOutputBytes = 0;
  return kAacNoEncoder;
}

int AacEncoder::AacEncodePcm(const std::int16_t *, std::uint32_t, std::uint8_t *) {
  return kAacStageClosed;
}

int AacEncoder::AacDrain(std::uint8_t *) { return kAacStageClosed; }

void AacEncoder::AacClose() {}

} // namespace velmora

#endif // VELMORA_WITHOUT_FAAC
