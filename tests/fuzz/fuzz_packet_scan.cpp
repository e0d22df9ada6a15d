// fuzz_packet_scan: the packet header search, the packet header rule, the
// header reads and the recording file header, on arbitrary bytes, each
// compared with a plain restatement of its rule.
//
// Input: one byte that picks the search mode, then the buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "avi/frame_packet.h"
#include "convert/kvf_file.h"
#include "fuzz_support.h"

namespace velmora::fuzz {
namespace {

constexpr std::int32_t kUntouched = -777; // an offset that a failed search must leave
constexpr std::uint8_t kOtherModeBit = 0x80;
// The recording file header rule: a frame rate of at most 30, and five type
// codes.
constexpr std::uint64_t kMaxFrameRate = 30;
constexpr std::array<std::uint64_t, 5> kTypeCodes = {11, 21, 31, 32, 41};
constexpr std::uint8_t kLastAudioType = 3; // types 1..3 carry audio

constexpr std::array<std::int32_t, 4> kOtherModes = {
    2, -1, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};

std::int32_t ModeOf(std::uint8_t selector) {
  if ((selector & kOtherModeBit) != 0)
    return kOtherModes[selector % kOtherModes.size()];
  return selector & 1;
}

void CheckSearch(const std::uint8_t *buffer, std::size_t size, std::int32_t mode) {
  const auto length = static_cast<std::int32_t>(size);
  std::int32_t offset = kUntouched;
  const bool found = FindFrameHeader(buffer, length, offset, mode);
  const std::int64_t expected = ReferenceFind(buffer, size, mode);
  if (found != (expected >= 0))
    Fail("FindFrameHeader(length %d, mode %d) gives %d, the rule says %lld", length, mode,
         found ? 1 : 0, static_cast<long long>(expected));
  if (found && offset != expected)
    Fail("FindFrameHeader(length %d, mode %d) finds %d, the lowest passing position is %lld",
         length, mode, offset, static_cast<long long>(expected));
  if (!found && offset != kUntouched)
    Fail("FindFrameHeader(length %d, mode %d) wrote the offset %d without a result", length, mode,
         offset);

  // A negative length holds nothing.
  if (length > 0) {
    offset = kUntouched;
    if (FindFrameHeader(buffer, -length, offset, mode) || offset != kUntouched)
      Fail("FindFrameHeader with length %d found something", -length);
  }
}

void CheckHeaderFields(const std::uint8_t *p) {
  const FramePacketHeader h = ReadFramePacketHeader(p);
  if (h.dwSync != Le32At(p, 0) || h.dwPacketLen != Le32At(p, 4) || h.byEntryFlag != p[8] ||
      h.dwIndexMark != Le32At(p, 12) || h.dwVideoLen != Le32At(p, 20) || h.byAudioAfter != p[24] ||
      h.byAudioBefore != p[25] || h.wSubFrameLen != Le16At(p, 26) || h.byAudioType != p[28])
    Fail("ReadFramePacketHeader misreads a field");
  const std::int32_t type = p[28] >= 1 && p[28] <= kLastAudioType ? p[28] : 0;
  if (PacketAudioType(h) != type)
    Fail("PacketAudioType of byAudioType %u is %d", p[28], PacketAudioType(h));
}

// Both forms of the rule at every position the search may look at.
void CheckRuleEverywhere(const std::uint8_t *buffer, std::size_t size, std::int32_t mode) {
  for (std::size_t i = 0; i + kPacketHeaderBytes <= size; ++i) {
    const std::uint8_t *p = buffer + i;
    const bool expected = ReferencePacketRule(p, mode);
    if (IsValidPacketHeader(p, mode) != expected)
      Fail("IsValidPacketHeader(bytes at %zu, mode %d) is not %d", i, mode, expected ? 1 : 0);
    if (IsValidPacketHeader(ReadFramePacketHeader(p), mode) != expected)
      Fail("IsValidPacketHeader(header at %zu, mode %d) is not %d", i, mode, expected ? 1 : 0);
  }
  if (size >= kPacketHeaderBytes)
    CheckHeaderFields(buffer);
}

// The sub-frame right behind a packet header, by that header's size and type.
void CheckSubFrameTest(const std::uint8_t *buffer, std::size_t size) {
  if (size < kPacketHeaderBytes + kSubFrameHeaderSize)
    return;
  const FramePacketHeader h = ReadFramePacketHeader(buffer);
  const std::uint8_t *sub = buffer + kPacketHeaderBytes;
  const std::uint64_t w = h.wSubFrameLen;
  const bool expected = w >= kSubFrameHeaderSize && PacketAudioType(h) != kAudioTypeNone &&
                        sub[0] == 0 && sub[1] == 1 && sub[3] == 0 &&
                        sub[2] == (w - kSubFrameHeaderSize) / 2;
  if (IsSubFrameAccepted(sub, h.wSubFrameLen, PacketAudioType(h)) != expected)
    Fail("IsSubFrameAccepted(%02x %02x %02x %02x, wSubFrameLen %u, type %d) is not %d", sub[0],
         sub[1], sub[2], sub[3], h.wSubFrameLen, PacketAudioType(h), expected ? 1 : 0);
}

// The file header as a short file gives it: zero-filled to 88 bytes.
void CheckFileHeader(const std::uint8_t *buffer, std::size_t size) {
  std::array<std::uint8_t, kKvfFileHeaderSize> bytes{};
  std::memcpy(bytes.data(), buffer, size < bytes.size() ? size : bytes.size());
  const KvfFileHeader h = ReadKvfFileHeader(bytes.data());
  if (h.wFrameRate != Le16At(bytes.data(), 0) || h.wWidth != Le16At(bytes.data(), 2) ||
      h.wHeight != Le16At(bytes.data(), 4) || h.wTypeCode != Le16At(bytes.data(), 6) ||
      std::memcmp(h.byRest, bytes.data() + 8, kKvfFileHeaderRestSize) != 0)
    Fail("ReadKvfFileHeader misreads a field");
  bool known = false;
  for (const std::uint64_t code : kTypeCodes)
    known = known || h.wTypeCode == code;
  const bool expected = h.wFrameRate <= kMaxFrameRate && known;
  if (IsKvfFileHeaderAccepted(h) != expected)
    Fail("IsKvfFileHeaderAccepted(rate %u, type code %u) is not %d", h.wFrameRate, h.wTypeCode,
         expected ? 1 : 0);
}

} // namespace

int TestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::int32_t mode = ModeOf(data[0]);
  // The rest of libFuzzer's copy of the input, which ends where the input does.
  const std::uint8_t *buffer = data + 1;
  const std::size_t length = size - 1;
  CheckSearch(buffer, length, mode);
  CheckRuleEverywhere(buffer, length, mode);
  CheckSubFrameTest(buffer, length);
  CheckFileHeader(buffer, length);
  return 0;
}

} // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return velmora::fuzz::TestOneInput(data, size);
}
