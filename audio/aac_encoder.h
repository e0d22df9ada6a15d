// The AAC encoder stage: gathers 16-bit mono PCM at 8000 Hz into blocks of one
// encoder frame and encodes each block with libfaac to one raw AAC-LC frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// Room in the caller's output buffer, also the stage's output limit, by which
// the size guard counts each frame: twice the largest frame that libfaac 1.30
// makes for 8000 Hz mono at 16 kbit/s (about 1050 bytes, for loud audio right
// after a stretch of silence has raised its quality as far as it goes). A
// larger frame is dropped. libfaac itself encodes into a buffer of its own
// maxOutputBytes (8192 in 1.30), as its interface asks: a frame that did not
// fit a smaller one would fail, and libfaac 1.30 then keeps the 40-byte
// bitstream it opened for the frame and leaves its rate control where it was,
// so that every loud frame after it fails (and leaks) as well.
constexpr std::uint32_t kAacOutputRoom = 2048;

constexpr std::uint32_t kAacSampleRate = 8000;
constexpr std::uint32_t kAacChannels = 1;
constexpr unsigned long kAacBitRate = 16000; // bits per second per channel

// Results of AacOpen.
constexpr int kAacOpened = 0;
constexpr int kAacNoEncoder = -1;       // faacEncOpen gave no encoder
constexpr int kAacNoInputSamples = -2;  // the encoder reported 0 input samples
constexpr int kAacConfigRefused = -3;   // faacEncSetConfiguration refused
constexpr int kAacNoStagingBuffer = -4; // the staging buffer could not be allocated

// Failures of AacEncodePcm and AacDrain besides libfaac's own negative results.
constexpr int kAacStageClosed = -1;
constexpr int kAacInputTooLong = -2;
constexpr int kAacFrameTooLarge = -3; // a frame over kAacOutputRoom, dropped

class AacEncoder {
public:
  AacEncoder() = default;
  ~AacEncoder() { AacClose(); }
  AacEncoder(const AacEncoder &) = delete;
  AacEncoder &operator=(const AacEncoder &) = delete;

  // Opens a fresh encoder; on an open stage the waiting PCM is dropped first.
  int AacOpen();

  // Stages pcmBytes of PCM (at most one block) and encodes one block once a
  // whole one waits. Returns the AAC bytes written to out (room
  // kAacOutputRoom), 0 when no frame came out, or a negative failure
  // (kAacFrameTooLarge: the frame did not fit the room and is dropped; the
  // encoder goes on).
  //
  // The first frame that a freshly opened encoder produces is dropped here:
  // it holds the encoder's start-up delay, not the first block. Decoders drop
  // the output of a stream's first frame and players place the rest by chunk,
  // so the file's first chunk must already be the first block's frame.
  int AacEncodePcm(const std::int16_t *pcm, std::uint32_t pcmBytes, std::uint8_t *out);

  // Releases the encoder and the staging buffer; harmless when closed.
  void AacClose();

  // Ends the stream of one file, one AAC frame per call: first the waiting
  // PCM (its block filled up with silence), then the frames that the encoder
  // holds back, one per block fed in all. Returns the frame's bytes, 0 once
  // nothing is left, or a negative failure. The encoder takes no input
  // afterwards: reopen it.
  int AacDrain(std::uint8_t *out);

  // Fed since it was opened: the next file needs a fresh encoder.
  bool IsFed() const { return m_bFed; }

  bool IsOpen() const { return m_hEncoder != nullptr; }
  std::uint32_t BlockBytes() const { return 2 * m_nInputSamples; }

  void *m_hEncoder = nullptr;          // libfaac encoder handle
  std::uint32_t m_nInputSamples = 0;   // samples per encoder call
  std::uint32_t m_nMaxOutputBytes = 0; // as libfaac reports it: its frame buffer's size
  std::uint8_t *m_pPcmBuf = nullptr;   // staging, 4 x m_nInputSamples bytes; frame buffer
  std::uint32_t m_nPcmBytes = 0;       // bytes waiting at its start
  bool m_bFed = false;                 // PCM was given since the encoder opened
  // Frames given to and taken from the encoder since it opened, the dropped
  // priming frame counted: the encoder's stream ends one frame after its input.
  std::uint32_t m_nFramesIn = 0;
  std::uint32_t m_nFramesOut = 0;
  std::uint32_t m_nFlushCalls = 0;

private:
  // One encoder call, counted, into libfaac's frame buffer; the frame is
  // then copied to out.
  int Encode(std::int32_t *samples, unsigned int count, std::uint8_t *out);
  std::uint8_t *FrameBuffer() const { return m_pPcmBuf + 4 * std::size_t{m_nInputSamples}; }
};

} // namespace velmora
