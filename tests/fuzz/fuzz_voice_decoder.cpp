// fuzz_voice_decoder: HI_VOICE_DecodeFrame of the stand-in voice codec on
// arbitrary sub-frames, in each of its modes.
//
// Input: one control byte, then the sub-frame. Bit 0 of the control byte sets
// the fixed header bytes 00 01 . 00, so that most inputs reach the payload;
// the other bits give a mode for a reset that must fail unless it is 1..3.
// The decoder takes no length: it reads 4 + 2N bytes by the sub-frame's byte
// N. It gets exactly that many, in a buffer of their own, so that any read
// past them is caught; N is lowered to what the input holds.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

extern "C" int HI_VOICE_DecReset(void *state, int mode);
extern "C" int HI_VOICE_DecodeFrame(void *state, const unsigned char *subFrame, short *pcm,
                                    short *count);

namespace velmora::fuzz {
namespace {

constexpr std::size_t kStateBytes = 1024;
constexpr std::size_t kMaxSamples = 2048; // the caller's sample buffer
constexpr short kSentinel = 0x5A5A;

constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kWordCountOffset = 2;
constexpr std::uint8_t kFixHeaderBit = 0x01;

constexpr int kModeAlaw = 1;
constexpr int kModeUlaw = 2;
constexpr int kModeAdpcm = 3;
constexpr std::array<int, 3> kModes = {kModeAlaw, kModeUlaw, kModeAdpcm};

// The ADPCM block header behind the sub-frame header: predictor (2 bytes),
// step index, a zero byte.
constexpr std::size_t kAdpcmHeaderWords = 2;
constexpr std::size_t kStepIndexOffset = kHeaderBytes + 2;
constexpr std::size_t kBlockZeroOffset = kHeaderBytes + 3;
constexpr std::uint8_t kMaxStepIndex = 88;

// Samples that a well-formed sub-frame decodes to, or -1 when the decoder
// must refuse it.
long ExpectedSamples(const std::vector<std::uint8_t> &frame, int mode) {
  if (frame[0] != 0x00 || frame[1] != 0x01 || frame[3] != 0x00)
    return -1;
  const std::size_t words = frame[kWordCountOffset];
  if (mode != kModeAdpcm)
    return static_cast<long>(2 * words);
  if (words < kAdpcmHeaderWords || frame[kStepIndexOffset] > kMaxStepIndex ||
      frame[kBlockZeroOffset] != 0)
    return -1;
  return static_cast<long>(4 * (words - kAdpcmHeaderWords));
}

void DecodeInMode(const std::vector<std::uint8_t> &frame, int mode) {
  std::vector<std::uint8_t> state(kStateBytes, 0);
  if (HI_VOICE_DecReset(state.data(), mode) != 0)
    Fail("HI_VOICE_DecReset refuses mode %d", mode);
  const std::vector<std::uint8_t> resetState = state;

  // Exactly the samples the caller must provide, so that a write past them is caught.
  std::vector<short> pcm(kMaxSamples, kSentinel);
  short count = -1;
  const int result = HI_VOICE_DecodeFrame(state.data(), frame.data(), pcm.data(), &count);
  const long expected = ExpectedSamples(frame, mode);
  if (count < 0 || static_cast<std::size_t>(count) > kMaxSamples)
    Fail("mode %d: count %d outside 0..%zu", mode, count, kMaxSamples);
  if ((result == 0) != (expected >= 0))
    Fail("mode %d, N %u: result %d, expected %s", mode, frame[kWordCountOffset], result,
         expected >= 0 ? "success" : "a refusal");
  if (result == 0 && count != expected)
    Fail("mode %d, N %u: %d samples, expected %ld", mode, frame[kWordCountOffset], count, expected);
  if (result != 0 && count != 0)
    Fail("mode %d: refused with the count %d", mode, count);
  const auto written = static_cast<std::size_t>(count);
  if (std::any_of(pcm.begin() + static_cast<std::ptrdiff_t>(written), pcm.end(),
                  [](short s) { return s != kSentinel; }))
    Fail("mode %d: samples written past the count %d", mode, count);
  // Each sub-frame decodes on its own: the block keeps only what the reset wrote.
  if (state != resetState)
    Fail("mode %d: the decode changed the state block", mode);
}

// A block that was never reset, or reset to an unknown mode, decodes nothing.
void DecodeUnreset(const std::vector<std::uint8_t> &frame, int mode) {
  std::vector<std::uint8_t> state(kStateBytes, 0);
  const int reset = HI_VOICE_DecReset(state.data(), mode);
  const bool known = std::find(kModes.begin(), kModes.end(), mode) != kModes.end();
  if ((reset == 0) != known)
    Fail("HI_VOICE_DecReset(mode %d) gives %d", mode, reset);
  if (known)
    return;
  if (std::any_of(state.begin(), state.end(), [](std::uint8_t b) { return b != 0; }))
    Fail("a refused reset (mode %d) changed the state block", mode);
  std::vector<short> pcm(kMaxSamples, kSentinel);
  short count = -1;
  if (HI_VOICE_DecodeFrame(state.data(), frame.data(), pcm.data(), &count) == 0 || count != 0)
    Fail("a block that was never reset decodes (count %d)", count);
  if (std::any_of(pcm.begin(), pcm.end(), [](short s) { return s != kSentinel; }))
    Fail("a block that was never reset writes samples");
}

} // namespace

int TestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1 + kHeaderBytes)
    return 0;
  const std::uint8_t control = data[0];
  const std::uint8_t *input = data + 1;
  const std::size_t available = size - 1;

  std::size_t words = input[kWordCountOffset];
  if (kHeaderBytes + 2 * words > available)
    words = (available - kHeaderBytes) / 2;
  std::vector<std::uint8_t> frame(input, input + kHeaderBytes + 2 * words);
  frame[kWordCountOffset] = static_cast<std::uint8_t>(words);
  if ((control & kFixHeaderBit) != 0) {
    frame[0] = 0x00;
    frame[1] = 0x01;
    frame[3] = 0x00;
  }

  for (const int mode : kModes)
    DecodeInMode(frame, mode);
  DecodeUnreset(frame, control >> 1);
  return 0;
}

} // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return velmora::fuzz::TestOneInput(data, size);
}
