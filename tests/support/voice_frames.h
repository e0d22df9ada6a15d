// Audio sub-frames and test signals for the voice codec tests.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/standin/voice_standin.h"

namespace velmora::testing {

constexpr double kVoiceSampleRate = 8000.0;
constexpr std::size_t kVoiceFrame40ms = 320;

using VoiceState = std::array<std::uint8_t, standin::kStateBytes>;

// 00 01 N 00 in front of payload, N its length in 16-bit words.
inline std::vector<std::uint8_t> MakeSubFrame(const std::vector<std::uint8_t> &payload) {
  std::vector<std::uint8_t> frame{0x00, 0x01, static_cast<std::uint8_t>(payload.size() / 2), 0x00};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// samples of a sine, starting at sample index first.
inline std::vector<std::int16_t> Sine(std::size_t samples, double hz, double amplitude,
                                      std::size_t first = 0) {
  const double kTwoPi = 6.283185307179586;
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i)
    out[i] = static_cast<std::int16_t>(std::lround(
        amplitude * std::sin(kTwoPi * hz * static_cast<double>(first + i) / kVoiceSampleRate)));
  return out;
}

// Signal-to-noise ratio of got against ref, in dB.
inline double SnrDb(const std::int16_t *ref, const std::int16_t *got, std::size_t n) {
  double signal = 0.0;
  double noise = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = ref[i];
    const double e = static_cast<double>(got[i]) - s;
    signal += s * s;
    noise += e * e;
  }
  return noise == 0.0 ? 1000.0 : 10.0 * std::log10(signal / noise);
}

// One sub-frame from the stand-in encoder, its state already reset to mode;
// empty when it refuses.
inline std::vector<std::uint8_t> EncodeSubFrame(VoiceState &state, int mode,
                                                const std::vector<std::int16_t> &pcm) {
  const int samples = static_cast<int>(pcm.size());
  const int bytes = standin::SubFrameBytes(mode, samples);
  std::vector<std::uint8_t> frame(bytes > 0 ? static_cast<std::size_t>(bytes) : 0);
  if (bytes <= 0 || standin::EncodeFrame(state.data(), pcm.data(), frame.data(), samples) != 0)
    return {};
  return frame;
}

} // namespace velmora::testing
