// Velmora's own voice codec, standing in for the vendor library where that is
// not installed. It speaks the vendor's calling convention (a 1024-byte state
// block owned by the caller, sub-frames 00 01 N 00 + 2N payload bytes) and
// offers three modes: G.711 A-law, G.711 µ-law and a 4-bit IMA/DVI ADPCM of
// Velmora's own framing (see voice_standin.cpp). Tests and tools link this
// library to make audio sub-frames; libAudioDecV33.so wraps it in the four C
// entries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::standin {

// Modes of EncReset and DecReset.
constexpr int kModeAlaw = 1;
constexpr int kModeUlaw = 2;
constexpr int kModeAdpcm = 3;

constexpr std::size_t kStateBytes = 1024;
constexpr int kMaxOutputSamples = 2048;

// The sub-frame header: 00 01 N 00, N the payload length in 16-bit words.
constexpr std::size_t kSubFrameHeaderBytes = 4;
constexpr int kMaxPayloadWords = 255; // N is one byte

// The ADPCM payload starts with a block header (predictor, step index, zero).
constexpr std::size_t kAdpcmBlockHeaderBytes = 4;
constexpr int kAdpcmMaxStepIndex = 88;

// Results. Every failure is negative.
constexpr int kOk = 0;
constexpr int kErrNullArgument = -1;
constexpr int kErrUnknownMode = -2;
constexpr int kErrNotReset = -3;       // no magic: never reset, or reset for the other direction
constexpr int kErrBadHeader = -4;      // bytes 0, 1, 3 are not 00 01 .. 00
constexpr int kErrShortPayload = -5;   // ADPCM payload shorter than its block header
constexpr int kErrBadStepIndex = -6;   // ADPCM step index above kAdpcmMaxStepIndex
constexpr int kErrBadBlockHeader = -7; // ADPCM block header's fourth byte is not zero
constexpr int kErrBadSampleCount = -8; // not a count that one sub-frame can carry

// G.711 (ITU-T), 16-bit linear PCM to and from one 8-bit code.
std::uint8_t LinearToAlaw(std::int16_t pcm);
std::int16_t AlawToLinear(std::uint8_t code);
std::uint8_t LinearToUlaw(std::int16_t pcm);
std::int16_t UlawToLinear(std::uint8_t code);

// IMA/DVI ADPCM, one sample at a time.
struct AdpcmChannel {
  std::int32_t nPredictor = 0; // last reconstructed sample
  std::int32_t nStepIndex = 0; // 0..kAdpcmMaxStepIndex
};
std::uint8_t AdpcmEncodeSample(AdpcmChannel &channel, std::int16_t pcm);
std::int16_t AdpcmDecodeSample(AdpcmChannel &channel, std::uint8_t code);

// Samples that one sub-frame of wordCount payload words decodes to in mode,
// negative when no such sub-frame is valid.
int SubFrameSamples(int mode, int wordCount);

// Bytes of the sub-frame (header included) that EncodeFrame makes from
// samples samples in mode, negative when it refuses that count: G.711 takes
// an even count of 2..510, the ADPCM a multiple of 4 of 4..1012. Typical
// frames: 320 samples (40 ms) give 324 bytes in G.711 and 168 in the ADPCM,
// 160 samples (20 ms) give 164 and 88.
int SubFrameBytes(int mode, int samples);

// The codec on a caller-owned state block of kStateBytes bytes (any
// alignment), zeroed before first use. A reset to an unknown mode fails and
// leaves the block as it was. The encoder carries its ADPCM predictor from
// frame to frame; the decoder takes it from each frame's block header.
int EncReset(void *state, int mode);
int DecReset(void *state, int mode);

// Writes one whole sub-frame, SubFrameBytes(mode, samples) bytes, to subFrame.
int EncodeFrame(void *state, const std::int16_t *pcm, std::uint8_t *subFrame, int samples);

// Decodes one sub-frame, its length taken from header byte 2, into pcm (room
// for kMaxOutputSamples); count is the number of samples written, 0 on failure.
int DecodeFrame(void *state, const std::uint8_t *subFrame, std::int16_t *pcm, std::int16_t *count);

} // namespace velmora::standin
