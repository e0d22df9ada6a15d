// The frame rate of a file, and where it comes from: the recording's header
// when it gives one, else the VUI timing of the first sequence parameter set
// of the stream that carries timing, else 25 fps. That is the rate while a
// file is written: the audio keeps its place against the video by it, and a
// live file's head states it. A header can lie, though (a 30 fps camera in a
// recording that says 25): when the file is finished, the audio clock
// decides between the header's rate and the stream's, and the finished head,
// kvfinfo and clips cut by time go by that answer.
#pragma once

#include <cstdint>
#include <optional>

#include "avi/frame_packet.h"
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

// Whether rate / scale frames per second lies within the rates that a
// camera has (1 to 240 fps), the bounds that a stream's timing must keep.
bool IsCameraRate(std::uint64_t rate, std::uint64_t scale);

// The rate of a stream's timing alone (as FileFrameRate gives it for a
// header without a rate); none for a timing outside 1 to 240 fps.
std::optional<FrameRate> TimingFrameRate(const StreamTiming &timing);

// A header's rate is put to the test when the stream's timing differs from it
// by more than this fraction of it...
constexpr double kHeaderRateMismatch = 0.05;
// ...and the file holds at least this much audio, whose clock then tells
// which of the two is the camera's: the stream's, when the rate that the
// audio implies lies within kAudioRateAgreement of it.
constexpr std::uint64_t kMinAudioSamplesForRate = 4 * std::uint64_t{kAudioSampleRate};
constexpr double kAudioRateAgreement = 0.02;

// What decides the rate of a finished file.
struct RateEvidence {
  std::uint16_t wHeaderRate = 0;
  std::optional<StreamTiming> timing; // of the stream's first SPS with VUI timing
  std::uint64_t nVideoFrames = 0;
  std::uint64_t nAudioSamples = 0; // at kAudioSampleRate, silence included
};

// The frame rate that the audio implies: video frames over the audio's
// seconds. None with less than kMinAudioSamplesForRate samples.
std::optional<double> AudioFrameRate(std::uint64_t nVideoFrames, std::uint64_t nAudioSamples);

// The rate of a finished file: FileFrameRate, except that a header's rate
// gives way to the stream's timing when the two differ by more than
// kHeaderRateMismatch and the audio's rate lies within kAudioRateAgreement of
// the stream's. No rate but those two (or 25 where neither is) is declared.
FrameRate FinishedFrameRate(const RateEvidence &evidence);

// The VUI timing of the first SPS in a video payload, when that SPS parses
// and carries timing; none otherwise.
std::optional<StreamTiming> FindStreamTiming(VideoCodec codec, const std::uint8_t *payload,
                                             std::size_t size);

// Text for a rate's source: "header", "SPS timing", "default".
const char *FrameRateSourceName(FrameRateSource source);

} // namespace velmora
