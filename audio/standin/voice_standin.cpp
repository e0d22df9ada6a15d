// Sub-frames of the stand-in voice codec.
//
// Every mode: the 4-byte header 00 01 N 00, then 2N payload bytes, N = 0..255.
//
// Modes 1 (G.711 A-law) and 2 (G.711 µ-law): the payload is 2N codes, one per
// sample, in time order; a sub-frame carries 2N samples.
//
// Mode 3 (ADPCM): the payload is one block of IMA/DVI ADPCM:
//   bytes 0-1  predictor: the reconstructed sample just before the block's
//              first sample, little-endian signed 16-bit (not itself output)
//   byte  2    step index in force for the block's first code, 0..88
//   byte  3    0
//   bytes 4..  4-bit codes, two per byte, the earlier sample in the low nibble
// A sub-frame of N words thus carries 2N - 4 code bytes and 4N - 8 samples;
// N must be at least 2. The block header makes each sub-frame decodable on its
// own, while the encoder carries its predictor and step index over to the next
// sub-frame, so consecutive sub-frames join without a seam. 320 samples (40 ms
// at 8000 Hz) take N = 82, a 168-byte sub-frame; 160 samples (20 ms) take
// N = 42, 88 bytes; the largest sub-frame (N = 255) carries 1012 samples.
//
// The caller's state block, read and written byte by byte (it may have any
// alignment); everything else in it is left alone:
//   bytes 0-3  magic, little-endian: "VDEC" after DecReset, "VENC" after EncReset
//   byte  4    mode
//   byte  5    encoder: step index
//   bytes 6-7  encoder: predictor, little-endian signed 16-bit
// A block without either magic (a zeroed one) is refused by both directions.
#include "audio/standin/voice_standin.h"

#include "avi/bytestream.h"

namespace velmora::standin {

namespace {

constexpr std::uint32_t kDecoderMagic = FourCC("VDEC");
constexpr std::uint32_t kEncoderMagic = FourCC("VENC");
constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kModeOffset = 4;
constexpr std::size_t kStepIndexOffset = 5;
constexpr std::size_t kPredictorOffset = 6;

constexpr std::uint8_t kSubFrameByte0 = 0x00;
constexpr std::uint8_t kSubFrameByte1 = 0x01;
constexpr std::uint8_t kSubFrameByte3 = 0x00;
constexpr std::size_t kWordCountOffset = 2;

constexpr int kG711SamplesPerWord = 2;
constexpr int kAdpcmSamplesPerByte = 2;
constexpr int kAdpcmHeaderWords = static_cast<int>(kAdpcmBlockHeaderBytes / 2);
constexpr int kMaxG711Samples = kMaxPayloadWords * kG711SamplesPerWord;
constexpr int kMaxAdpcmSamples = (kMaxPayloadWords - kAdpcmHeaderWords) * 2 * kAdpcmSamplesPerByte;

// ADPCM block header.
constexpr std::size_t kBlockPredictorOffset = 0;
constexpr std::size_t kBlockStepIndexOffset = 2;
constexpr std::size_t kBlockZeroOffset = 3;
constexpr std::uint8_t kLowNibble = 0x0F;
constexpr int kNibbleBits = 4;

static_assert(kMaxAdpcmSamples <= kMaxOutputSamples && kMaxG711Samples <= kMaxOutputSamples,
              "one sub-frame must fit the caller's sample buffer");

bool KnownMode(int mode) { return mode == kModeAlaw || mode == kModeUlaw || mode == kModeAdpcm; }

int Reset(void *state, int mode, std::uint32_t magic) {
  if (state == nullptr)
    return kErrNullArgument;
  if (!KnownMode(mode))
    return kErrUnknownMode;
  auto *block = static_cast<std::uint8_t *>(state);
  WriteLe32(block + kMagicOffset, magic);
  block[kModeOffset] = static_cast<std::uint8_t>(mode);
  block[kStepIndexOffset] = 0;
  WriteLe16(block + kPredictorOffset, 0);
  return kOk;
}

// The mode of a block last reset with magic, 0 when it was not.
int ModeOf(const std::uint8_t *block, std::uint32_t magic) {
  if (ReadLe32(block + kMagicOffset) != magic)
    return 0;
  const int mode = block[kModeOffset];
  return KnownMode(mode) ? mode : 0;
}

std::int16_t ReadSample16(const std::uint8_t *p) { return static_cast<std::int16_t>(ReadLe16(p)); }

void WriteSample16(std::uint8_t *p, std::int32_t sample) {
  WriteLe16(p, static_cast<std::uint16_t>(sample));
}

} // namespace

int SubFrameSamples(int mode, int wordCount) {
  if (wordCount < 0 || wordCount > kMaxPayloadWords)
    return -1;
  if (mode == kModeAlaw || mode == kModeUlaw)
    return wordCount * kG711SamplesPerWord;
  if (mode == kModeAdpcm && wordCount >= kAdpcmHeaderWords)
    return (wordCount - kAdpcmHeaderWords) * 2 * kAdpcmSamplesPerByte;
  return -1;
}

int SubFrameBytes(int mode, int samples) {
  const int header = static_cast<int>(kSubFrameHeaderBytes);
  if (samples <= 0)
    return -1;
  if (mode == kModeAlaw || mode == kModeUlaw) {
    if (samples % kG711SamplesPerWord != 0 || samples > kMaxG711Samples)
      return -1;
    return header + samples;
  }
  if (mode == kModeAdpcm) {
    // Whole words of codes: four samples a word.
    if (samples % (2 * kAdpcmSamplesPerByte) != 0 || samples > kMaxAdpcmSamples)
      return -1;
    return header + static_cast<int>(kAdpcmBlockHeaderBytes) + samples / kAdpcmSamplesPerByte;
  }
  return -1;
}

int EncReset(void *state, int mode) { return Reset(state, mode, kEncoderMagic); }

int DecReset(void *state, int mode) { return Reset(state, mode, kDecoderMagic); }

int EncodeFrame(void *state, const std::int16_t *pcm, std::uint8_t *subFrame, int samples) {
  if (state == nullptr || pcm == nullptr || subFrame == nullptr)
    return kErrNullArgument;
  auto *block = static_cast<std::uint8_t *>(state);
  const int mode = ModeOf(block, kEncoderMagic);
  if (mode == 0)
    return kErrNotReset;
  const int bytes = SubFrameBytes(mode, samples);
  if (bytes < 0)
    return kErrBadSampleCount;

  const int words = (bytes - static_cast<int>(kSubFrameHeaderBytes)) / 2;
  ByteWriter out(subFrame, static_cast<std::size_t>(bytes));
  out.U8(kSubFrameByte0)
      .U8(kSubFrameByte1)
      .U8(static_cast<std::uint32_t>(words))
      .U8(kSubFrameByte3);
  std::uint8_t *payload = subFrame + kSubFrameHeaderBytes;
  const auto count = static_cast<std::size_t>(samples);

  if (mode != kModeAdpcm) {
    for (std::size_t i = 0; i < count; ++i)
      payload[i] = mode == kModeAlaw ? LinearToAlaw(pcm[i]) : LinearToUlaw(pcm[i]);
    return kOk;
  }

  AdpcmChannel channel;
  channel.nPredictor = ReadSample16(block + kPredictorOffset);
  channel.nStepIndex = block[kStepIndexOffset];
  WriteSample16(payload + kBlockPredictorOffset, channel.nPredictor);
  payload[kBlockStepIndexOffset] = static_cast<std::uint8_t>(channel.nStepIndex);
  payload[kBlockZeroOffset] = 0;
  std::uint8_t *codes = payload + kAdpcmBlockHeaderBytes;
  for (std::size_t i = 0; i < count; i += kAdpcmSamplesPerByte) {
    const std::uint8_t first = AdpcmEncodeSample(channel, pcm[i]);
    const std::uint8_t second = AdpcmEncodeSample(channel, pcm[i + 1]);
    codes[i / kAdpcmSamplesPerByte] = static_cast<std::uint8_t>(first | second << kNibbleBits);
  }
  WriteSample16(block + kPredictorOffset, channel.nPredictor);
  block[kStepIndexOffset] = static_cast<std::uint8_t>(channel.nStepIndex);
  return kOk;
}

int DecodeFrame(void *state, const std::uint8_t *subFrame, std::int16_t *pcm, std::int16_t *count) {
  if (count != nullptr)
    *count = 0;
  if (state == nullptr || subFrame == nullptr || pcm == nullptr || count == nullptr)
    return kErrNullArgument;
  const int mode = ModeOf(static_cast<const std::uint8_t *>(state), kDecoderMagic);
  if (mode == 0)
    return kErrNotReset;
  if (subFrame[0] != kSubFrameByte0 || subFrame[1] != kSubFrameByte1 ||
      subFrame[3] != kSubFrameByte3)
    return kErrBadHeader;
  const int samples = SubFrameSamples(mode, subFrame[kWordCountOffset]);
  if (samples < 0)
    return kErrShortPayload;
  const std::uint8_t *payload = subFrame + kSubFrameHeaderBytes;
  const auto total = static_cast<std::size_t>(samples);

  if (mode != kModeAdpcm) {
    for (std::size_t i = 0; i < total; ++i)
      pcm[i] = mode == kModeAlaw ? AlawToLinear(payload[i]) : UlawToLinear(payload[i]);
    *count = static_cast<std::int16_t>(samples);
    return kOk;
  }

  if (payload[kBlockStepIndexOffset] > kAdpcmMaxStepIndex)
    return kErrBadStepIndex;
  if (payload[kBlockZeroOffset] != 0)
    return kErrBadBlockHeader;
  AdpcmChannel channel;
  channel.nPredictor = ReadSample16(payload + kBlockPredictorOffset);
  channel.nStepIndex = payload[kBlockStepIndexOffset];
  const std::uint8_t *codes = payload + kAdpcmBlockHeaderBytes;
  for (std::size_t i = 0; i < total; i += kAdpcmSamplesPerByte) {
    const std::uint8_t pair = codes[i / kAdpcmSamplesPerByte];
    pcm[i] = AdpcmDecodeSample(channel, static_cast<std::uint8_t>(pair & kLowNibble));
    pcm[i + 1] = AdpcmDecodeSample(channel, static_cast<std::uint8_t>(pair >> kNibbleBits));
  }
  *count = static_cast<std::int16_t>(samples);
  return kOk;
}

} // namespace velmora::standin
