// IMA/DVI ADPCM: each 16-bit sample becomes a 4-bit code (sign bit and three
// magnitude bits) of its difference to the predicted sample; the step size
// adapts through 89 steps. The framing of these codes in sub-frames is in
// voice_standin.cpp.
#include "audio/standin/voice_standin.h"

namespace velmora::standin {

namespace {

constexpr std::int32_t kStepTable[kAdpcmMaxStepIndex + 1] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Step index change for each code, by its three magnitude bits.
constexpr std::int32_t kIndexTable[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

constexpr std::uint8_t kSignBit = 0x08;
constexpr std::uint8_t kMagnitudeMask = 0x07;
constexpr std::uint8_t kHighBit = 0x04;
constexpr std::uint8_t kMiddleBit = 0x02;
constexpr std::uint8_t kLowBit = 0x01;
constexpr std::int32_t kSampleMin = -32768;
constexpr std::int32_t kSampleMax = 32767;

std::int32_t Clamp(std::int32_t value, std::int32_t low, std::int32_t high) {
  return value < low ? low : (value > high ? high : value);
}

// The difference that a code stands for at a step: (magnitude + 1/2) * step / 4,
// summed bit by bit as encoder and decoder must do alike.
std::int32_t Difference(std::uint8_t code, std::int32_t step) {
  std::int32_t diff = step >> 3;
  if ((code & kHighBit) != 0)
    diff += step;
  if ((code & kMiddleBit) != 0)
    diff += step >> 1;
  if ((code & kLowBit) != 0)
    diff += step >> 2;
  return (code & kSignBit) != 0 ? -diff : diff;
}

std::int16_t Advance(AdpcmChannel &channel, std::uint8_t code) {
  const std::int32_t step = kStepTable[Clamp(channel.nStepIndex, 0, kAdpcmMaxStepIndex)];
  channel.nPredictor = Clamp(channel.nPredictor + Difference(code, step), kSampleMin, kSampleMax);
  channel.nStepIndex =
      Clamp(channel.nStepIndex + kIndexTable[code & kMagnitudeMask], 0, kAdpcmMaxStepIndex);
  return static_cast<std::int16_t>(channel.nPredictor);
}

} // namespace

std::uint8_t AdpcmEncodeSample(AdpcmChannel &channel, std::int16_t pcm) {
  std::int32_t step = kStepTable[Clamp(channel.nStepIndex, 0, kAdpcmMaxStepIndex)];
  std::int32_t diff = pcm - channel.nPredictor;
  std::uint8_t code = 0;
  if (diff < 0) {
    code = kSignBit;
    diff = -diff;
  }
  // Three bits, from the full step down to a quarter of it.
  for (std::uint8_t bit = kHighBit; bit != 0; bit = static_cast<std::uint8_t>(bit >> 1)) {
    if (diff >= step) {
      code = static_cast<std::uint8_t>(code | bit);
      diff -= step;
    }
    step >>= 1;
  }
  Advance(channel, code);
  return code;
}

std::int16_t AdpcmDecodeSample(AdpcmChannel &channel, std::uint8_t code) {
  return Advance(channel, static_cast<std::uint8_t>(code & (kSignBit | kMagnitudeMask)));
}

} // namespace velmora::standin
