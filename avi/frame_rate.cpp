#include "avi/frame_rate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace velmora {

namespace {

constexpr std::uint64_t kMicroSecPerSecond = 1000000;
// H.264 counts a frame as two clock ticks (field pairs), H.265 as one.
constexpr std::uint64_t kH264TicksPerFrame = 2;
// The rates that a stream's timing may give: a camera's, from a frame a
// second to a few hundred. Beyond them the timing is taken for none, so that
// no stream's bytes make a frame last hours (and its audio gap as long).
constexpr std::uint64_t kMinTimingFps = 1;
constexpr std::uint64_t kMaxTimingFps = 240;

// a x b / c rounded down, for a product of up to 128 bits: the product in
// four 32-bit digits, divided digit by digit.
std::uint64_t MulDiv(std::uint64_t a, std::uint64_t b, std::uint32_t c) {
  const std::uint64_t mask = 0xFFFFFFFFu;
  // Factors of 32 bits each, as a live file's frame count and rate have,
  // make a product of 64: one division, where the digits take four.
  if ((a | b) <= mask)
    return a * b / c;
  const std::uint64_t a0 = a & mask, a1 = a >> 32, b0 = b & mask, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const std::uint64_t middle = (p00 >> 32) + (p01 & mask) + (p10 & mask);
  const std::uint64_t lo = (p00 & mask) | (middle << 32);
  const std::uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
  const std::uint64_t digits[4] = {hi >> 32, hi & mask, lo >> 32, lo & mask};
  std::uint64_t quotient[4] = {};
  std::uint64_t rest = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t value = rest << 32 | digits[i];
    quotient[i] = value / c;
    rest = value % c;
  }
  // A quotient past 64 bits does not occur for frame counts and sample rates.
  if (quotient[0] != 0 || quotient[1] != 0)
    return std::numeric_limits<std::uint64_t>::max();
  return quotient[2] << 32 | quotient[3];
}

} // namespace

std::uint32_t FrameRate::MicroSecPerFrame() const {
  const std::uint64_t us = (kMicroSecPerSecond * dwScale + dwRate / 2) / dwRate;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(us, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t FrameRate::SamplesAt(std::uint64_t frames, std::uint32_t sampleRate) const {
  return MulDiv(frames, std::uint64_t{dwScale} * sampleRate, dwRate);
}

bool operator==(const FrameRate &a, const FrameRate &b) {
  return a.dwRate == b.dwRate && a.dwScale == b.dwScale && a.source == b.source;
}

bool IsCameraRate(std::uint64_t rate, std::uint64_t scale) {
  return scale != 0 && rate >= kMinTimingFps * scale && rate <= kMaxTimingFps * scale;
}

std::optional<FrameRate> TimingFrameRate(const StreamTiming &timing) {
  const std::uint64_t rate = timing.timing.nTimeScale;
  const std::uint64_t scale =
      std::uint64_t{timing.timing.nNumUnitsInTick} *
      (timing.codec == VideoCodec::kH264 ? kH264TicksPerFrame : std::uint64_t{1});
  const std::uint64_t divisor = std::gcd(rate, scale);
  if (divisor == 0 || scale / divisor > std::numeric_limits<std::uint32_t>::max() ||
      !IsCameraRate(rate, scale))
    return std::nullopt;
  return FrameRate{static_cast<std::uint32_t>(rate / divisor),
                   static_cast<std::uint32_t>(scale / divisor), FrameRateSource::kSpsTiming};
}

FrameRate FileFrameRate(std::uint16_t wHeaderRate, const std::optional<StreamTiming> &timing) {
  if (wHeaderRate != 0)
    return {wHeaderRate, 1, FrameRateSource::kHeader};
  if (timing)
    if (const std::optional<FrameRate> rate = TimingFrameRate(*timing))
      return *rate;
  return {kDefaultFrameRate, 1, FrameRateSource::kDefault};
}

std::optional<double> AudioFrameRate(std::uint64_t nVideoFrames, std::uint64_t nAudioSamples) {
  if (nAudioSamples < kMinAudioSamplesForRate)
    return std::nullopt;
  return static_cast<double>(nVideoFrames) * kAudioSampleRate / static_cast<double>(nAudioSamples);
}

FrameRate FinishedFrameRate(const RateEvidence &evidence) {
  const FrameRate header = FileFrameRate(evidence.wHeaderRate, evidence.timing);
  if (header.source != FrameRateSource::kHeader || !evidence.timing)
    return header;
  const std::optional<FrameRate> stream = TimingFrameRate(*evidence.timing);
  if (!stream)
    return header;
  const double headerFps = header.FramesPerSecond();
  const double streamFps = stream->FramesPerSecond();
  if (std::fabs(streamFps - headerFps) <= kHeaderRateMismatch * headerFps)
    return header;
  const std::optional<double> audioFps =
      AudioFrameRate(evidence.nVideoFrames, evidence.nAudioSamples);
  if (!audioFps || std::fabs(*audioFps - streamFps) > kAudioRateAgreement * streamFps)
    return header;
  return *stream;
}

std::optional<StreamTiming> FindStreamTiming(VideoCodec codec, const std::uint8_t *payload,
                                             std::size_t size) {
  if (codec == VideoCodec::kH265) {
    const std::optional<SpsInfo> sps = FindHevcSpsInfo(payload, size);
    if (sps && sps->timing)
      return StreamTiming{codec, *sps->timing};
    return std::nullopt;
  }
  const std::optional<SpsInfo> sps = FindSpsInfo(payload, size);
  if (sps && sps->timing)
    return StreamTiming{codec, *sps->timing};
  return std::nullopt;
}

const char *FrameRateSourceName(FrameRateSource source) {
  switch (source) {
  case FrameRateSource::kHeader:
    return "header";
  case FrameRateSource::kSpsTiming:
    return "SPS timing";
  case FrameRateSource::kDefault:
    break;
  }
  return "default";
}

} // namespace velmora
