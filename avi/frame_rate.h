// The frame rate of a file, and where it comes from: the recording's header
// when it gives one, else the VUI timing of the first sequence parameter set
// of the stream that carries timing, else 25 fps. The AVI head, the audio
// that keeps its place against the video, kvfinfo and clips cut by time all
// go by this one answer.
#pragma once

#include <cstdint>
#include <optional>

#include "avi/h264.h"

namespace velmora {

// The frame rate of a file whose header gives none and whose stream has no
// timing.
constexpr std::uint32_t kDefaultFrameRate = 25;

enum class FrameRateSource {
  kHeader,    // the recording's header (KVF wFrameRate)
  kSpsTiming, // the VUI timing of the stream's first SPS with timing
  kDefault,   // neither: 25 fps
};

// dwRate / dwScale frames per second, as the video strh states it; the two
// have no common divisor.
struct FrameRate {
  std::uint32_t dwRate = kDefaultFrameRate;
  std::uint32_t dwScale = 1;
  FrameRateSource source = FrameRateSource::kDefault;

  // avih.dwMicroSecPerFrame: 10^6 x dwScale / dwRate, rounded.
  std::uint32_t MicroSecPerFrame() const;
  double FramesPerSecond() const { return static_cast<double>(dwRate) / dwScale; }
  // Where frame n starts, in samples of sampleRate per second, rounded down.
  std::uint64_t SamplesAt(std::uint64_t frames, std::uint32_t sampleRate) const;
};

bool operator==(const FrameRate &a, const FrameRate &b);

// The stream's timing, as the first SPS with VUI timing of the file gives it.
struct StreamTiming {
  VideoCodec codec = VideoCodec::kH264;
  VuiTiming timing;
};

// The rate of a file: wHeaderRate when it is not 0, else that of timing
// (H.264: time_scale / (2 x num_units_in_tick), H.265: time_scale /
// num_units_in_tick), else 25. A timing of less than 1 or more than 240
// frames per second, or whose reduced scale does not fit 32 bits, counts as
// none.
FrameRate FileFrameRate(std::uint16_t wHeaderRate, const std::optional<StreamTiming> &timing);

// The VUI timing of the first SPS in a video payload, when that SPS parses
// and carries timing; none otherwise.
std::optional<StreamTiming> FindStreamTiming(VideoCodec codec, const std::uint8_t *payload,
                                             std::size_t size);

// Text for a rate's source: "header", "SPS timing", "default".
const char *FrameRateSourceName(FrameRateSource source);

} // namespace velmora
