// G.711 companding as ITU-T G.711 defines it. A-law works on the top 13 bits
// of a 16-bit sample, µ-law on the top 14; both use eight segments of sixteen
// steps each, the step doubling from one segment to the next.
#include "audio/standin/voice_standin.h"

namespace velmora::standin {

namespace {

constexpr int kSegments = 8;
constexpr int kMantissaBits = 4;
constexpr int kMantissaMask = 0x0F;
constexpr int kSegmentMask = 0x70;
constexpr std::uint8_t kSignBit = 0x80;

// A-law: the even bits of every code are inverted on the line.
constexpr std::uint8_t kAlawInvert = 0x55;
constexpr int kAlawShift = 3;            // 16-bit sample to 13 bits
constexpr int kAlawSegmentBase = 32;     // segment 0 and 1 hold 32 values each
constexpr int kAlawHalfStep = 8;         // decoded value sits mid-step (16-bit scale)
constexpr int kAlawSegmentStart = 0x100; // first value of segment 1 (16-bit scale)

// µ-law: the code is sent inverted; a bias moves the segment boundaries.
constexpr int kUlawInvert = 0xFF;
constexpr int kUlawShift = 2;     // 16-bit sample to 14 bits
constexpr int kUlawBias = 0x84;   // in 16-bit scale; 33 in 14 bits
constexpr int kUlawStepShift = 3; // segment 0 steps by 8 in 16-bit scale
constexpr int kUlawFirstTop = 64; // segment s holds values below 64 << s after the bias
constexpr int kUlawBiasedMax = (kUlawFirstTop << (kSegments - 1)) - 1;
constexpr int kUlawClip = kUlawBiasedMax - (kUlawBias >> kUlawShift); // saturates in the top step

} // namespace

std::uint8_t LinearToAlaw(std::int16_t pcm) {
  int value = pcm >> kAlawShift;
  int mask = kSignBit | kAlawInvert;
  if (value < 0) {
    // -1..-4096 fold onto 0..4095, so both signs have the same 4096 values.
    mask = kAlawInvert;
    value = -value - 1;
  }
  int segment = 0;
  while (segment < kSegments - 1 && value >= (kAlawSegmentBase << segment))
    ++segment;
  const int mantissa = segment == 0 ? value >> 1 : (value >> segment) & kMantissaMask;
  return static_cast<std::uint8_t>(((segment << kMantissaBits) | mantissa) ^ mask);
}

std::int16_t AlawToLinear(std::uint8_t code) {
  const int bits = code ^ kAlawInvert;
  const int segment = (bits & kSegmentMask) >> kMantissaBits;
  int value = (bits & kMantissaMask) << kMantissaBits;
  if (segment == 0)
    value += kAlawHalfStep;
  else
    value = (value + kAlawSegmentStart + kAlawHalfStep) << (segment - 1);
  return static_cast<std::int16_t>((bits & kSignBit) != 0 ? value : -value);
}

std::uint8_t LinearToUlaw(std::int16_t pcm) {
  int value = pcm >> kUlawShift;
  int mask = kUlawInvert;
  if (value < 0) {
    mask = kUlawInvert & ~kSignBit;
    value = -value;
  }
  if (value > kUlawClip)
    value = kUlawClip;
  value += kUlawBias >> kUlawShift;
  int segment = 0;
  while (segment < kSegments - 1 && value >= (kUlawFirstTop << segment))
    ++segment;
  const int mantissa = (value >> (segment + 1)) & kMantissaMask;
  return static_cast<std::uint8_t>(((segment << kMantissaBits) | mantissa) ^ mask);
}

std::int16_t UlawToLinear(std::uint8_t code) {
  const int bits = static_cast<std::uint8_t>(~code);
  const int segment = (bits & kSegmentMask) >> kMantissaBits;
  const int value = (((bits & kMantissaMask) << kUlawStepShift) + kUlawBias) << segment;
  return static_cast<std::int16_t>((bits & kSignBit) != 0 ? kUlawBias - value : value - kUlawBias);
}

} // namespace velmora::standin
