// fuzz_h264: the key-frame test and the SPS parser on arbitrary bytes. The
// key-frame byte is compared with a plain restatement of its rule, and the
// walk over any prefix that decides it with the walk over the whole; the SPS
// parser must stay inside its bytes, give only sizes it can stand for, give
// the same answer for every prefix that still holds its fields, and give the
// same answer for a unit found behind a start code.
//
// Input: one byte that picks the payload length (255: all the rest), then
// the bytes, read as what a file holds from a video payload on and as one
// SPS unit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "avi/h264.h"
#include "fuzz_support.h"

namespace velmora::fuzz {
namespace {

constexpr std::uint8_t kWholeRest = 0xFF;
constexpr std::size_t kMaxPrefixCheck = 512;
constexpr std::uint8_t kAudType = 9;
constexpr std::uint8_t kSpsType = 7;

bool BeginsWith(const std::vector<std::uint8_t> &bytes, const std::vector<std::uint8_t> &code) {
  return bytes.size() >= code.size() && std::equal(code.begin(), code.end(), bytes.begin());
}

// The rule, from its description.
std::optional<std::uint8_t> ReferenceKeyByte(const std::uint8_t *bytes, std::size_t available,
                                             std::uint32_t payload) {
  if (available < 5)
    return std::nullopt;
  if (payload < 5)
    return bytes[4];
  const std::size_t n = std::min<std::size_t>({available, payload, 64});
  const std::vector<std::uint8_t> window(bytes, bytes + n);
  std::size_t header = 0;
  if (BeginsWith(window, {0, 0, 0, 1}))
    header = 4;
  else if (BeginsWith(window, {0, 0, 1}))
    header = 3;
  else
    return window[4];
  if ((window[header] & 0x1F) != kAudType)
    return window[header];
  const std::vector<std::uint8_t> code = {0, 0, 1};
  const auto next = std::search(window.begin() + static_cast<std::ptrdiff_t>(header) + 1,
                                window.end(), code.begin(), code.end());
  if (window.end() - next <= 3)
    return window[4];
  return *(next + 3);
}

void CheckKeyByte(const std::uint8_t *bytes, std::size_t size, std::uint32_t payload) {
  const std::optional<std::uint8_t> got = VideoChunkKeyByte(bytes, size, payload);
  const std::optional<std::uint8_t> expected = ReferenceKeyByte(bytes, size, payload);
  if (got != expected)
    Fail("VideoChunkKeyByte(%zu bytes, payload %u) gives %d, the rule says %d", size, payload,
         got ? *got : -1, expected ? *expected : -1);
  if (payload >= 5 && size >= payload && KeyFrameByte(bytes, payload) != expected)
    Fail("KeyFrameByte(payload %u) differs from the chunk test", payload);

  // The verdict: the access unit walk where it decides, the byte otherwise;
  // a chunk that nothing decides keeps the previous verdict.
  for (const VideoCodec codec : {VideoCodec::kH264, VideoCodec::kH265}) {
    const std::size_t seen = std::min<std::size_t>(size, payload);
    const std::optional<bool> walk =
        payload >= 5 && size >= 5 ? AccessUnitKeyFrame(codec, bytes, seen) : std::nullopt;
    for (const bool before : {false, true}) {
      bool lastKey = before;
      const bool key = IsKeyFrameChunk(codec, bytes, size, payload, lastKey);
      const bool want = walk ? *walk : (expected ? (*expected & kKeyFrameBit) != 0 : before);
      if (key != want || lastKey != key)
        Fail("IsKeyFrameChunk(%zu bytes, payload %u) gives %d, the rule says %d", size, payload,
             key, want);
    }
    // A prefix of the payload that decides the walk gives the whole
    // payload's verdict: the scans that read a head first, and the rest only
    // when the head leaves the walk open, judge as the writer does.
    if (payload >= 5 && size >= 5) {
      std::vector<std::size_t> cuts;
      for (std::size_t n = 1; n <= std::min(seen, kMaxPrefixCheck); ++n)
        cuts.push_back(n);
      cuts.push_back(seen / 2);
      for (const std::size_t cut : cuts) {
        const std::vector<std::uint8_t> head(bytes, bytes + cut);
        const std::optional<bool> early = AccessUnitKeyFrame(codec, head.data(), head.size());
        if (early && early != walk)
          Fail("the walk over the first %zu of %zu bytes gives %d, over all of them %d", cut, seen,
               *early, walk ? *walk : -1);
      }
    }
  }
  DetectVideoCodec(bytes, size);
}

void CheckSane(const std::optional<SpsInfo> &info, const char *what) {
  if (info && (info->nWidth == 0 || info->nHeight == 0 || info->nWidth > kMaxPictureSide ||
               info->nHeight > kMaxPictureSide))
    Fail("%s gives %ux%u", what, info->nWidth, info->nHeight);
}

void CheckSps(const std::uint8_t *bytes, std::size_t size) {
  CheckSane(FindSpsInfo(bytes, size), "FindSpsInfo");
  CheckSane(FindHevcSpsInfo(bytes, size), "FindHevcSpsInfo");
  CheckSane(ParseHevcSps(bytes, size), "ParseHevcSps");
  const std::optional<SpsInfo> whole = ParseSps(bytes, size);
  CheckSane(whole, "ParseSps");
  if (size == 0 || (bytes[0] & 0x1F) != kSpsType)
    return;

  // Prefixes: nothing until the fields are all there, the whole answer from
  // then on. Each prefix in a copy of its own size, so that a read past its
  // end is caught.
  if (size <= kMaxPrefixCheck) {
    bool parsed = false;
    for (std::size_t n = 1; n <= size; ++n) {
      const std::vector<std::uint8_t> prefix(bytes, bytes + n);
      std::optional<SpsInfo> info = ParseSps(prefix.data(), prefix.size());
      // The timing may be cut off where the picture is not.
      if (info && info->timing && (!whole || !(info->timing == whole->timing)))
        Fail("the prefix of %zu bytes gives another timing than all %zu", n, size);
      if (info && whole && !info->timing)
        info->timing = whole->timing;
      if (info && (!whole || !(*info == *whole)))
        Fail("the prefix of %zu bytes gives another answer than all %zu", n, size);
      if (parsed && !info)
        Fail("the prefix of %zu bytes fails after a shorter one parsed", n);
      parsed = parsed || info.has_value();
    }
  }

  // Behind a start code, a unit with no start code in it and no trailing
  // zero is read whole.
  const std::vector<std::uint8_t> code = {0, 0, 1};
  if (bytes[size - 1] == 0 ||
      std::search(bytes, bytes + size, code.begin(), code.end()) != bytes + size)
    return;
  std::vector<std::uint8_t> payload = {0, 0, 0, 1};
  payload.insert(payload.end(), bytes, bytes + size);
  const std::optional<SpsInfo> found = FindSpsInfo(payload.data(), payload.size());
  if (found.has_value() != whole.has_value() || (found && !(*found == *whole)))
    Fail("the unit behind a start code gives another answer");
}

} // namespace

int TestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::uint8_t *bytes = data + 1;
  const std::size_t length = size - 1;
  const std::uint32_t payload =
      data[0] == kWholeRest ? static_cast<std::uint32_t>(length) : data[0];
  CheckKeyByte(bytes, length, payload);
  CheckSps(bytes, length);
  return 0;
}

} // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return velmora::fuzz::TestOneInput(data, size);
}
