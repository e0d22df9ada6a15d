// The H.264 readings of the writer: the key-frame test of a video chunk, and
// the picture size and profile from a sequence parameter set, on SPSs that
// libx264 wrote and on SPSs built field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "avi/h264.h"
#include "support/nal_writer.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::BitWriter;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Bytes without a zero among them: no start code can form in them.
Bytes Filler(std::size_t n) { return Bytes(n, 0xA5); }

// --- Key frames --------------------------------------------------------------

const Bytes kStart4 = {0x00, 0x00, 0x00, 0x01};
const Bytes kStart3 = {0x00, 0x00, 0x01};
constexpr std::uint8_t kAud = 0x09;
constexpr std::uint8_t kAudPayload = 0xF0; // primary_pic_type 7 and the stop bit
constexpr std::uint8_t kIdr = 0x65;
constexpr std::uint8_t kSps = 0x67;
constexpr std::uint8_t kSlice = 0x41;
constexpr std::uint8_t kPps = 0x68;
constexpr std::uint8_t kSei = 0x06;
// A fifth byte with the key bit set, where the new rule must not look at it.
constexpr std::uint8_t kKeyBitByte = 0x9C;

struct KeyCase {
  const char *szName;
  Bytes m_Bytes;            // the file from the payload on
  std::uint32_t nPayload;   // the chunk's payload length
  std::optional<int> byKey; // the deciding byte, none when no byte decides
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.szName; }

// An AUD-first payload whose next start code sits with its first byte at at.
Bytes AudThenStartCodeAt(std::size_t at, std::uint8_t header) {
  Bytes p = Concat({kStart4, {kAud, kAudPayload}});
  p.resize(at, 0xA5);
  return Concat({p, kStart3, {header}, Filler(32)});
}

// The 8-byte chunk header of the next chunk, as the short-payload rule reads it.
Bytes NextChunkHeader(const char (&id)[5], std::uint8_t lengthLow) {
  return {static_cast<std::uint8_t>(id[0]),
          static_cast<std::uint8_t>(id[1]),
          static_cast<std::uint8_t>(id[2]),
          static_cast<std::uint8_t>(id[3]),
          lengthLow,
          0,
          0,
          0};
}

std::vector<KeyCase> KeyCases() {
  std::vector<KeyCase> cases = {
      {"FourByteStartIdr", Concat({kStart4, {kIdr, 0x88}, Filler(20)}), 26, kIdr},
      {"FourByteStartSlice", Concat({kStart4, {kSlice, 0x9A}, Filler(20)}), 26, kSlice},
      // Behind a 3-byte start code the header is byte 3; the fifth byte is
      // already slice data.
      {"ThreeByteStartIdr", Concat({kStart3, {kIdr, 0x88}, Filler(20)}), 25, kIdr},
      {"ThreeByteStartSlice", Concat({kStart3, {kSlice, kKeyBitByte}, Filler(20)}), 25, kSlice},
      {"ThreeByteStartSps", Concat({kStart3, {kSps, 0x42}, Filler(20)}), 25, kSps},
      {"ThreeByteStartSei", Concat({kStart3, {kSei, 0x05}, Filler(20)}), 25, kSei},
      {"NoStartCodeTakesTheFifthByte",
       {0x01, 0x02, 0x03, 0x04, kIdr, 0x00, 0x00, 0x01, 0x41},
       9,
       kIdr},
      {"TwoZerosAndTwoTakeTheFifthByte",
       {0x00, 0x00, 0x02, kIdr, kKeyBitByte, 0xA5},
       6,
       kKeyBitByte},
      // Access unit delimiter first: the unit behind it decides.
      {"AudThenSpsBehindFourByteCode",
       Concat({kStart4, {kAud, kAudPayload}, kStart4, {kSps}, Filler(20)}), 31, kSps},
      {"AudThenSliceBehindThreeByteCode",
       Concat({kStart4, {kAud, kAudPayload}, kStart3, {kSlice}, Filler(20)}), 30, kSlice},
      {"ThreeByteAudThenIdr", Concat({kStart3, {kAud, kAudPayload}, kStart3, {kIdr}, Filler(9)}),
       18, kIdr},
      {"AudThenSeiThenIdr",
       Concat({kStart4, {kAud, kAudPayload}, kStart4, {kSei, 0x05}, kStart4, {kIdr}}), 18, kSei},
      {"AudThenPps", Concat({kStart4, {kAud, kAudPayload}, kStart3, {kPps, 0xCE}}), 11, kPps},
      {"SecondAudDecides",
       Concat({kStart4, {kAud, kAudPayload}, kStart3, {kAud, kAudPayload}, kStart3, {kIdr}}), 15,
       kAud},
      // No unit behind the delimiter: the fifth byte, the delimiter itself
      // behind a 4-byte code, its payload behind a 3-byte one.
      {"AudAsLastByte", Concat({kStart4, {kAud}}), 5, kAud},
      {"AudAsLastByteFileGoesOn", Concat({kStart4, {kAud}, kStart3, {kIdr}}), 5, kAud},
      {"AudWithoutFollower", Concat({kStart4, {kAud, kAudPayload}, Filler(80)}), 86, kAud},
      {"ThreeByteAudWithoutFollower", Concat({kStart3, {kAud, kKeyBitByte}, Filler(10)}), 15,
       kKeyBitByte},
      {"AudFollowerPastThePayload",
       Concat({kStart4, {kAud, kAudPayload}, {0xA5, 0xA5}, kStart3, {kIdr}}), 8, kAud},
      {"AudStartCodeWithoutHeader", Concat({kStart4, {kAud, kAudPayload}, kStart3}), 9, kAud},
      // The 64-byte window: the follower's header must lie at byte 63 or before.
      {"FollowerHeaderAtByte63", AudThenStartCodeAt(60, kIdr), 96, kIdr},
      {"FollowerHeaderAtByte64", AudThenStartCodeAt(61, kIdr), 97, kAud},
      {"StartCodeSpanningBytes63And64", AudThenStartCodeAt(62, kIdr), 98, kAud},
      {"FollowerFarPastTheWindow", AudThenStartCodeAt(200, kIdr), 236, kAud},
      // Payloads under 5 bytes: the file byte at offset 4, as it always was.
      {"EmptyPayloadNextChunkLength", NextChunkHeader("00dc", 0x25), 0, 0x25},
      {"OneBytePayloadPadAndNextVideoId", Concat({{0x65, 0x00}, NextChunkHeader("00dc", 9)}), 1,
       'd'},
      {"TwoBytePayloadNextAudioId", Concat({{0x00, 0x00}, NextChunkHeader("01wb", 9)}), 2, 'w'},
      {"ThreeBytePayloadPadAndNextId",
       Concat({{0x00, 0x00, 0x01, 0x00}, NextChunkHeader("00dc", 9)}), 3, '0'},
      {"FourByteIdrPayloadNextId", Concat({{0x00, 0x00, 0x01, kIdr}, NextChunkHeader("00dc", 9)}),
       4, '0'},
      {"ShortPayloadBeforeTheIndex", Concat({{0x00, 0x00}, {'i', 'd', 'x', '1', 0x40, 0, 0, 0}}), 2,
       'x'},
      {"ShortPayloadAtTheEndOfTheFile", {0x00, 0x00, 0x01, kIdr}, 4, std::nullopt},
      {"NothingReadable", {}, 0, std::nullopt},
      // A file that ends inside a longer payload gives what it holds.
      {"LongPayloadCutShort", Concat({kStart4, {kIdr}}), 1000, kIdr},
      {"LongPayloadCutBeforeItsFifthByte", kStart4, 1000, std::nullopt},
  };
  return cases;
}

class KeyFrame : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyFrame, DecidingByte) {
  const KeyCase &c = GetParam();
  const std::optional<std::uint8_t> byte =
      VideoChunkKeyByte(c.m_Bytes.data(), c.m_Bytes.size(), c.nPayload);
  ASSERT_EQ(byte.has_value(), c.byKey.has_value());
  if (!byte)
    return;
  EXPECT_EQ(int{*byte}, *c.byKey);
  if (c.nPayload >= 5 && c.m_Bytes.size() >= c.nPayload) {
    EXPECT_EQ(int{KeyFrameByte(c.m_Bytes.data(), c.nPayload)}, *c.byKey);
  }

  // The test reads nothing past the payload's first 64 bytes, or past its
  // fifth byte when it is shorter than 5.
  const std::size_t needed = c.nPayload >= 5 ? std::min<std::size_t>(c.nPayload, 64) : 5;
  if (c.m_Bytes.size() >= needed) {
    const Bytes head(c.m_Bytes.begin(), c.m_Bytes.begin() + static_cast<std::ptrdiff_t>(needed));
    const std::optional<std::uint8_t> again =
        VideoChunkKeyByte(head.data(), head.size(), c.nPayload);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *byte);
  }
}

INSTANTIATE_TEST_SUITE_P(Chunks, KeyFrame, ::testing::ValuesIn(KeyCases()),
                         [](const ::testing::TestParamInfo<KeyCase> &test) {
                           return std::string(test.param.szName);
                         });

TEST(KeyFrameChunk, ChunkWithoutADecidingByteKeepsThePreviousOnesVerdict) {
  bool lastKey = false;
  const Bytes idr = Concat({kStart4, {kIdr}, Filler(10)});
  const Bytes slice = Concat({kStart4, {kSlice}, Filler(10)});
  const Bytes tail = {0x00, 0x00}; // a short payload where the file ends
  const VideoCodec h264 = VideoCodec::kH264;

  EXPECT_FALSE(IsKeyFrameChunk(h264, tail.data(), tail.size(), 2, lastKey))
      << "nothing decided yet";
  EXPECT_TRUE(IsKeyFrameChunk(h264, idr.data(), idr.size(), 15, lastKey));
  EXPECT_TRUE(IsKeyFrameChunk(h264, tail.data(), tail.size(), 2, lastKey));
  EXPECT_FALSE(IsKeyFrameChunk(h264, slice.data(), slice.size(), 15, lastKey));
  EXPECT_FALSE(IsKeyFrameChunk(h264, tail.data(), tail.size(), 2, lastKey));
  EXPECT_FALSE(lastKey);
}

// --- Access units: the first slice, and recovery points before it -------------

// SEI messages: payload type and size (under 255 here) and the payload.
Bytes SeiMessage(std::uint8_t type, const Bytes &payload) {
  return Concat({{type, static_cast<std::uint8_t>(payload.size())}, payload});
}
// An SEI NAL unit behind a 4-byte start code, its messages and the stop bit.
Bytes SeiNal(std::initializer_list<Bytes> messages) {
  Bytes nal = Concat({kStart4, {kSei}});
  for (const Bytes &m : messages)
    nal.insert(nal.end(), m.begin(), m.end());
  nal.push_back(0x80);
  return nal;
}
const Bytes kAudNal = Concat({kStart4, {kAud, kAudPayload}});
const Bytes kSpsNal = Concat({kStart4, {kSps, 0x42, 0xC0, 0x1E}, Filler(6)});
const Bytes kPpsNal = Concat({kStart4, {kPps, 0xCE, 0x3C, 0x80}});
const Bytes kIdrNal = Concat({kStart4, {kIdr, 0x88, 0x84}, Filler(20)});
const Bytes kSliceNal = Concat({kStart4, {kSlice, 0x9A, 0x02}, Filler(20)});
// buffering_period and pic_timing, as x264 writes them with nal-hrd.
const Bytes kBufferingPeriod = SeiMessage(0, {0x80, 0x41, 0x2C, 0x60});
// Its size counts the RBSP: 00 00 03 00 in the unit is 00 00 00.
const Bytes kPicTiming = {1, 6, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0x10};
// recovery_point: recovery_frame_cnt 0, exact match, no broken link.
const Bytes kRecoveryPoint = SeiMessage(6, {0x84});

struct AccessUnitCase {
  const char *szName;
  Bytes m_Payload;
  std::optional<bool> walk; // AccessUnitKeyFrame
  bool bKey;                // IsKeyFramePayload
};

void PrintTo(const AccessUnitCase &c, std::ostream *os) { *os << c.szName; }

Bytes LongSei(std::size_t payloadBytes) {
  // user_data_unregistered of payloadBytes (a run of 0xFF in the size).
  Bytes nal = Concat({kStart4, {kSei, 5}});
  std::size_t rest = payloadBytes;
  while (rest >= 255) {
    nal.push_back(0xFF);
    rest -= 255;
  }
  nal.push_back(static_cast<std::uint8_t>(rest));
  const Bytes body = Filler(payloadBytes);
  nal.insert(nal.end(), body.begin(), body.end());
  nal.push_back(0x80);
  return nal;
}

// An access unit whose first slice header lies at byte at.
Bytes SliceHeaderAt(std::size_t at, const Bytes &slice) {
  // The SEI takes everything up to the slice's start code (4 bytes before
  // its header): 4 start code, 1 header, 1 type, the size bytes, 1 stop bit.
  for (std::size_t body = 0; body < at; ++body) {
    const Bytes sei = LongSei(body);
    if (sei.size() + 4 == at)
      return Concat({sei, slice});
  }
  return {};
}

// The names of the cases made in a loop, kept for the run.
const char *Name(const std::string &name) {
  static std::vector<std::unique_ptr<std::string>> s_Names;
  s_Names.push_back(std::make_unique<std::string>(name));
  return s_Names.back()->c_str();
}

// slice_type: P, B, I, SP, SI; 5 to 9 the same for every slice of the picture.
constexpr std::uint64_t kSliceTypeP = 0;
constexpr std::uint64_t kSliceTypeI = 2;
constexpr std::uint64_t kSliceTypeSi = 4;
constexpr std::uint64_t kSliceTypeAllI = 7;

// A slice NAL unit behind a 4-byte start code: its header byte, then
// first_mb_in_slice, slice_type and pic_parameter_set_id, then slice data.
Bytes SliceNal(std::uint8_t header, std::uint64_t firstMb, std::uint64_t sliceType) {
  BitWriter w;
  w.Bits(header, 8);
  w.Ue(firstMb);
  w.Ue(sliceType);
  w.Ue(0);
  return Concat({kStart4, w.Finish(), Filler(20)});
}

// An SEI unit of messages written field by field: a user data message of
// dataBytes zero bytes (escaped in the unit: 00 00 03 every two of them),
// then, when asked for, a recovery point.
Bytes ZeroDataSei(std::size_t dataBytes, bool bRecoveryPoint) {
  BitWriter w;
  w.Bits(5, 8);
  std::size_t size = dataBytes;
  for (; size >= 255; size -= 255)
    w.Bits(255, 8);
  w.Bits(size, 8);
  w.Append(Bytes(dataBytes, 0));
  if (bRecoveryPoint)
    w.Append(kRecoveryPoint);
  return Concat({kStart4, {kSei}, w.Finish()});
}

std::vector<AccessUnitCase> AccessUnitCases() {
  std::vector<AccessUnitCase> cases = {
      {"IdrAfterAudSeiSpsPps",
       Concat({kAudNal, SeiNal({kBufferingPeriod, kPicTiming}), kSpsNal, kPpsNal, kIdrNal}), true,
       true},
      // An SEI in every frame: the first byte says SEI, the slice says no.
      {"SliceAfterSei", Concat({SeiNal({kPicTiming}), kSliceNal}), false, false},
      {"SliceAfterAudAndSei", Concat({kAudNal, SeiNal({kPicTiming}), kSliceNal}), false, false},
      {"SliceAfterSps", Concat({kSpsNal, kPpsNal, kSliceNal}), false, false},
      {"SliceBehindThreeByteCode", Concat({kStart3, {kSlice, 0x9A}, Filler(10)}), false, false},
      {"IdrBehindThreeByteCodes", Concat({kStart3, {kAud, kAudPayload}, kStart3, {kIdr, 0x88}}),
       true, true},
      // Intra refresh: SPS, PPS, a recovery point, then a non-IDR slice.
      {"RecoveryPointBeforeSlice", Concat({kSpsNal, kPpsNal, SeiNal({kRecoveryPoint}), kSliceNal}),
       true, true},
      {"RecoveryPointAfterOtherMessages",
       Concat({kAudNal, SeiNal({kBufferingPeriod, kPicTiming, kRecoveryPoint}), kSliceNal}), true,
       true},
      {"RecoveryPointInASecondSei",
       Concat({SeiNal({kPicTiming}), SeiNal({kRecoveryPoint}), kSliceNal}), true, true},
      // The payload size counts the bytes without emulation prevention: 00 00
      // 03 01 stands for the three bytes 00 00 01.
      {"EmulationPreventionInsideAPayload",
       Concat({Concat({kStart4, {kSei, 5, 3, 0x00, 0x00, 0x03, 0x01}}),
               kRecoveryPoint,
               {0x80},
               kSliceNal}),
       true, true},
      {"EmulationPreventionMisreadWouldSkipIt",
       Concat({Concat({kStart4, {kSei, 5, 4, 0x00, 0x00, 0x03, 0x01, 0x06}}), {0x80}, kSliceNal}),
       false, false},
      {"PayloadTypeOfAFfRun", Concat({SeiNal({{0xFF, 0x06, 1, 0xA5}}), kSliceNal}), false, false},
      {"PayloadSizeOfAFfRun", Concat({LongSei(300), SeiNal({kRecoveryPoint}), kSliceNal}), true,
       true},
      {"RecoveryPointAfterTheSliceIsNotLookedAt", Concat({kSliceNal, SeiNal({kRecoveryPoint})}),
       false, false},
      // Nothing decides: today's byte rule.
      {"SeiCutShortFallsBackToItsByte", Concat({kStart4, {kSei, 1, 40, 0xA5}}), std::nullopt, true},
      {"AudThenPpsOnly", Concat({kAudNal, kPpsNal}), std::nullopt, false},
      {"NoStartCode", {0x01, 0x02, 0x03, 0x04, kIdr, 0x00, 0x00, 0x01, 0x41}, std::nullopt, true},
      // Emulation prevention in a long SEI: the sizes count the bytes
      // without it, so the recovery point behind 5000 zero bytes is found.
      {"RecoveryPointBehindEscapedUserData", Concat({ZeroDataSei(5000, true), kSliceNal}), true,
       true},
      {"EscapedUserDataBeforeP", Concat({ZeroDataSei(5000, false), kSliceNal}), false, false},
      // ... and in a slice header: a first_mb_in_slice of 22 leading zeros
      // is escaped, and slice_type behind it still reads.
      {"EscapedSliceHeaderI", SliceNal(kSlice, (1u << 22) - 1, kSliceTypeI), true, true},
      {"EscapedSliceHeaderP", SliceNal(kSlice, (1u << 22) - 1, kSliceTypeP), false, false},
      // Nothing decides a long payload without a slice or a start code.
      {"NoSliceBehindALongSei", Concat({kAudNal, kSpsNal, kPpsNal, LongSei(5000)}), std::nullopt,
       true},
      {"NoStartCodeLong", Concat({Filler(5000), kIdrNal}), std::nullopt, true},
      // A slice whose slice_type does not read decides nothing either.
      {"SliceHeaderCutShort", Concat({kStart4, {kSlice}}), std::nullopt, false},
      {"SliceTypeAbove9", SliceNal(kSlice, 0, 10), std::nullopt, false},
      {"SliceTypeAbove9BehindSei", Concat({kStart4, {kSei, 5, 0}, {0x80}, SliceNal(kSlice, 0, 30)}),
       std::nullopt, true},
      // However far the first slice lies, it decides.
      {"SliceHeaderAtByte4095", SliceHeaderAt(4095, kSliceNal), false, false},
      {"SliceHeaderAtByte4096", SliceHeaderAt(4096, kSliceNal), false, false},
      {"IdrAtByte5000BehindAud", Concat({kAudNal, SliceHeaderAt(5000, kIdrNal)}), true, true},
  };
  // A camera's user data in front of every picture: the SEI's first byte
  // says key frame, the slice behind it decides.
  for (const std::size_t seiBytes : {std::size_t{4000}, std::size_t{5000}, std::size_t{70000}}) {
    const std::string size = std::to_string(seiBytes);
    cases.push_back(
        {Name("Sei" + size + "BeforeIdr"), Concat({LongSei(seiBytes), kIdrNal}), true, true});
    cases.push_back(
        {Name("Sei" + size + "BeforeP"), Concat({LongSei(seiBytes), kSliceNal}), false, false});
    cases.push_back({Name("Sei" + size + "BeforeI"),
                     Concat({kAudNal, LongSei(seiBytes), SliceNal(kSlice, 0, kSliceTypeI)}), true,
                     true});
  }
  return cases;
}

class AccessUnit : public ::testing::TestWithParam<AccessUnitCase> {};

TEST_P(AccessUnit, KeyFrame) {
  const AccessUnitCase &c = GetParam();
  ASSERT_FALSE(c.m_Payload.empty());
  EXPECT_EQ(AccessUnitKeyFrame(VideoCodec::kH264, c.m_Payload.data(), c.m_Payload.size()), c.walk);
  EXPECT_EQ(IsKeyFramePayload(VideoCodec::kH264, c.m_Payload.data(), c.m_Payload.size()), c.bKey);
  bool lastKey = !c.bKey;
  EXPECT_EQ(IsKeyFrameChunk(VideoCodec::kH264, c.m_Payload.data(), c.m_Payload.size(),
                            static_cast<std::uint32_t>(c.m_Payload.size()), lastKey),
            c.bKey);
  // A head of the payload that decides the walk decides it as the whole
  // does: the scans that read a head first rely on it.
  const std::size_t step = c.m_Payload.size() / 64 + 1;
  for (std::size_t n = 1; n < c.m_Payload.size(); n += step) {
    const std::optional<bool> head = AccessUnitKeyFrame(VideoCodec::kH264, c.m_Payload.data(), n);
    if (head) {
      EXPECT_EQ(head, c.walk) << "over the first " << n << " bytes";
    }
  }
}

// The slice types of the first slice: I and SI pictures are key frames
// (slice_type 2, 4, 7, 9), the others not; data partition A carries the
// slice header, B and C none, and a first slice of theirs is no key frame.
TEST(AccessUnitSliceType, IAndSiSlicesAreKeyFrames) {
  constexpr std::uint8_t kNonRefSlice = 0x01;
  constexpr std::uint8_t kPartitionA = 0x22;
  constexpr std::uint8_t kPartitionB = 0x23;
  constexpr std::uint8_t kPartitionC = 0x24;
  for (const std::uint8_t header : {kSlice, kNonRefSlice, kPartitionA}) {
    for (std::uint64_t type = 0; type <= 9; ++type) {
      const bool bKey = type % 5 == kSliceTypeI || type % 5 == kSliceTypeSi;
      for (const Bytes &payload :
           {SliceNal(header, 0, type),
            Concat({kAudNal, SeiNal({kPicTiming}), SliceNal(header, 396, type)})}) {
        EXPECT_EQ(AccessUnitKeyFrame(VideoCodec::kH264, payload.data(), payload.size()), bKey)
            << "NAL header " << int{header} << ", slice_type " << type;
        EXPECT_EQ(IsKeyFramePayload(VideoCodec::kH264, payload.data(), payload.size()), bKey);
      }
    }
  }
  for (const std::uint8_t header : {kPartitionB, kPartitionC}) {
    const Bytes payload = SliceNal(header, 0, kSliceTypeAllI);
    EXPECT_EQ(AccessUnitKeyFrame(VideoCodec::kH264, payload.data(), payload.size()), false)
        << "NAL header " << int{header};
  }
  // The escaped slice header of the table holds emulation prevention bytes.
  const Bytes escaped = SliceNal(kSlice, (1u << 22) - 1, kSliceTypeI);
  const Bytes emulation = {0x00, 0x00, 0x03};
  EXPECT_NE(std::search(escaped.begin(), escaped.end(), emulation.begin(), emulation.end()),
            escaped.end());
}

// H.265 key frames stay the IRAP pictures: the same slice bytes behind an
// H.265 NAL header of a trailing picture are no key frame, whatever they say.
TEST(AccessUnitSliceType, H265TrailingPictureIsNoKeyFrame) {
  const Bytes trail = Concat({{0, 0, 0, 1, 0x02, 0x01}, SliceNal(kSlice, 0, kSliceTypeI)});
  EXPECT_EQ(AccessUnitKeyFrame(VideoCodec::kH265, trail.data(), trail.size()), false);
}

INSTANTIATE_TEST_SUITE_P(H264, AccessUnit, ::testing::ValuesIn(AccessUnitCases()),
                         [](const ::testing::TestParamInfo<AccessUnitCase> &test) {
                           return std::string(test.param.szName);
                         });

TEST(AccessUnitH265, FirstSliceOfAnIrapPictureIsAKeyFrame) {
  const Bytes aud = {0, 0, 0, 1, 0x46, 0x01, 0x50};
  const Bytes vps = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01};
  const Bytes sps = {0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01};
  const Bytes pps = {0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72};
  const Bytes sei = {0, 0, 0, 1, 0x4E, 0x01, 0x06, 0x01, 0x84, 0x80};       // a recovery point
  const Bytes idr = Concat({{0, 0, 0, 1, 0x26, 0x01, 0xAF}, Filler(10)});   // IDR_W_RADL
  const Bytes cra = Concat({{0, 0, 0, 1, 0x2A, 0x01, 0xAF}, Filler(10)});   // CRA
  const Bytes trail = Concat({{0, 0, 0, 1, 0x02, 0x01, 0xD0}, Filler(10)}); // TRAIL_R
  const VideoCodec hevc = VideoCodec::kH265;
  const auto key = [&](const Bytes &p) { return AccessUnitKeyFrame(hevc, p.data(), p.size()); };
  EXPECT_EQ(key(Concat({aud, vps, sps, pps, idr})), true);
  EXPECT_EQ(key(Concat({vps, sps, pps, cra})), true);
  EXPECT_EQ(key(Concat({aud, trail})), false);
  EXPECT_EQ(key(Concat({sei, trail})), false) << "only IRAP pictures";
  EXPECT_EQ(key(Concat({aud, vps, sps, pps})), std::nullopt);
  // The same bytes read as H.264 are something else.
  EXPECT_EQ(DetectVideoCodec(idr.data(), idr.size()), VideoCodec::kH265);
}

TEST(VideoCodecDetection, FirstNalHeaderOfTheFirstChunk) {
  struct Case {
    Bytes m_Payload;
    VideoCodec expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x40, 0x01, 0x0C}, VideoCodec::kH265}, // VPS
      {{0, 0, 0, 1, 0x42, 0x01, 0x01}, VideoCodec::kH265}, // SPS
      {{0, 0, 0, 1, 0x44, 0x01, 0xC1}, VideoCodec::kH265}, // PPS
      {{0, 0, 1, 0x46, 0x01, 0x50}, VideoCodec::kH265},    // AUD behind 00 00 01
      {{0, 0, 0, 1, 0x4E, 0x01, 0x05}, VideoCodec::kH265}, // prefix SEI
      {{0, 0, 0, 1, 0x20, 0x01, 0xAF}, VideoCodec::kH265}, // BLA_W_LP, type 16
      {{0, 0, 0, 1, 0x2A, 0x01, 0xAF}, VideoCodec::kH265}, // CRA, type 21
      {{0, 0, 0, 1, 0x02, 0x01, 0xD0}, VideoCodec::kH264}, // TRAIL_R is no first unit
      {{0, 0, 0, 1, 0x40, 0x09, 0x0C}, VideoCodec::kH264}, // layer id 1
      {{0, 0, 0, 1, 0xC0, 0x01, 0x0C}, VideoCodec::kH264}, // forbidden bit
      {{0, 0, 0, 1, 0x50, 0x01, 0x0C}, VideoCodec::kH264}, // suffix SEI, type 40
      {Concat({kStart4, {kSps, 0x42}}), VideoCodec::kH264},
      {Concat({kStart4, {kAud, kAudPayload}}), VideoCodec::kH264},
      {Concat({kStart4, {kIdr, 0x88}}), VideoCodec::kH264},
      {Concat({kStart4, {kSei, 0x05}}), VideoCodec::kH264},
      {{0x01, 0x02, 0x40, 0x01, 0x0C}, VideoCodec::kH264}, // no start code
      {{0, 0, 0, 1, 0x40}, VideoCodec::kH264},             // a header cut short
  };
  for (const Case &c : cases)
    EXPECT_EQ(DetectVideoCodec(c.m_Payload.data(), c.m_Payload.size()), c.expected)
        << int{c.m_Payload[4]};
}

// --- Sequence parameter sets from libx265 ---------------------------------------

// Made with ffmpeg 5.1 and libx265 from testsrc, one frame each; the SPS NAL
// units as they stand, two-byte header, VUI and emulation prevention included.
struct X265Sps {
  const char *szName;
  Bytes m_Nal;
  SpsInfo expected;
};

void PrintTo(const X265Sps &c, std::ostream *os) { *os << c.szName; }

std::vector<X265Sps> X265Spss() {
  return {
      // 104 lines coded, 4 cropped by the conformance window (2 units of 2).
      {"Main176x100At30",
       {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
        0x00, 0x03, 0x00, 0x1E, 0xA0, 0x16, 0x20, 0x69, 0xF7, 0x96, 0x56, 0x69, 0x24, 0xCA,
        0xF0, 0x16, 0x80, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x0F, 0x04},
       {176, 100, 1, 30, VuiTiming{1, 30}}},
      {"Main352x288At25",
       {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
        0x00, 0x03, 0x00, 0x3C, 0xA0, 0x0B, 0x08, 0x04, 0x85, 0x96, 0x56, 0x69, 0x24, 0xCA,
        0xF0, 0x16, 0x80, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x0C, 0x84},
       {352, 288, 1, 60, VuiTiming{1, 25}}},
      // 4:4:4 (range extensions profile): the window counts in luma samples.
      {"Rext444_200x102At12",
       {0x42, 0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9E, 0x08, 0x00, 0x00, 0x03,
        0x00, 0x00, 0x1E, 0x90, 0x03, 0x24, 0x0D, 0x3E, 0xF2, 0xCA, 0xCD, 0x24, 0x99, 0x5E,
        0x02, 0xD0, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x00, 0xC0, 0x80},
       {200, 102, 4, 30, VuiTiming{1, 12}}},
      {"Main1920x1080At15",
       {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
        0x00, 0x03, 0x00, 0x78, 0xA0, 0x03, 0xC0, 0x80, 0x10, 0xE5, 0x96, 0x56, 0x69, 0x24,
        0xCA, 0xF0, 0x16, 0x80, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x07, 0x84},
       {1920, 1080, 1, 120, VuiTiming{1, 15}}},
  };
}

class X265SpsTest : public ::testing::TestWithParam<X265Sps> {};

TEST_P(X265SpsTest, SizeProfileAndTiming) {
  const X265Sps &c = GetParam();
  EXPECT_EQ(ParseHevcSps(c.m_Nal.data(), c.m_Nal.size()), c.expected);
  // Behind a VPS, in a payload, and as what the writer reads.
  const Bytes vps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
  const Bytes payload = Concat({kStart4,
                                {0x46, 0x01, 0x50},
                                kStart4,
                                vps,
                                kStart4,
                                c.m_Nal,
                                kStart3,
                                {0x44, 0x01, 0xC1, 0x72},
                                kStart4,
                                {0x26, 0x01}});
  EXPECT_EQ(FindHevcSpsInfo(payload.data(), payload.size()), c.expected);
  EXPECT_EQ(DetectVideoCodec(payload.data(), payload.size()), VideoCodec::kH265);
  EXPECT_FALSE(FindSpsInfo(payload.data(), payload.size()).has_value()) << "no H.264 SPS";
  // Every prefix: the picture or nothing, the timing only once it is whole.
  for (std::size_t n = 0; n < c.m_Nal.size(); ++n) {
    const std::optional<SpsInfo> info = ParseHevcSps(c.m_Nal.data(), n);
    if (info && info->timing) {
      EXPECT_EQ(info->timing, c.expected.timing);
    }
    if (info) {
      EXPECT_EQ(info->nWidth, c.expected.nWidth);
    }
  }
  EXPECT_FALSE(ParseHevcSps(c.m_Nal.data(), 10).has_value());
}

INSTANTIATE_TEST_SUITE_P(Libx265, X265SpsTest, ::testing::ValuesIn(X265Spss()),
                         [](const ::testing::TestParamInfo<X265Sps> &test) {
                           return std::string(test.param.szName);
                         });

// --- Sequence parameter sets from libx264 ---------------------------------------

// Made with ffmpeg 5.1 and libx264 from testsrc, two frames each; the SPS NAL
// units as they stand in the streams, VUI and emulation prevention included.
struct X264Sps {
  const char *szName;
  Bytes m_Nal;
  SpsInfo expected;
};

void PrintTo(const X264Sps &c, std::ostream *os) { *os << c.szName; }

// ffmpeg's testsrc at 25 fps: x264 writes 50 ticks of a second, two per frame.
constexpr VuiTiming kX264Timing{1, 50};

std::vector<X264Sps> X264Spss() {
  return {
      // -profile:v baseline -bf 0: constrained baseline, picture order type 2.
      {"Baseline352x288",
       {0x67, 0x42, 0xC0, 0x0D, 0xD9, 0x01, 0x60, 0x96, 0xC0, 0x44, 0x00, 0x00,
        0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x50, 0xA9, 0x20},
       {352, 288, 66, 13, kX264Timing}},
      // High profile; 68 macroblock rows cropped by 4 units of 2 lines.
      {"High1920x1080",
       {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0xC0, 0x44, 0x00,
        0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x60, 0xC6, 0x58},
       {1920, 1080, 100, 40, kX264Timing}},
      // -x264-params interlaced=1: 34 map units of field pairs, crop unit 4.
      {"HighInterlaced1920x1080",
       {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x04, 0x4F, 0xDE, 0x02, 0x20,
        0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x43, 0xE2, 0xC5, 0xB2, 0xC0},
       {1920, 1080, 100, 40, kX264Timing}},
      // 642x362: cropped on the right and at the bottom.
      {"High642x362",
       {0x67, 0x64, 0x00, 0x1E, 0xAC, 0xD9, 0x40, 0xA4, 0x2F, 0xE2, 0x24, 0xC0, 0x44, 0x00,
        0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x58, 0xB6, 0x58},
       {642, 362, 100, 30, kX264Timing}},
      // -pix_fmt gray: chroma_format_idc 0, crop unit 1.
      {"HighMonochrome176x144",
       {0x67, 0x64, 0x00, 0x0B, 0xF3, 0x65, 0x0B, 0x13, 0xB0, 0x16, 0xC8, 0x00, 0x00,
        0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0x90, 0x78, 0xA1, 0x4C, 0xB0},
       {176, 144, 100, 11, kX264Timing}},
      // -pix_fmt yuv420p10le: High 10.
      {"High10_1280x720",
       {0x67, 0x6E, 0x00, 0x1F, 0xA6, 0xCD, 0x94, 0x05, 0x00, 0x5B, 0xB0, 0x11, 0x00,
        0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x0F, 0x18, 0x31, 0x96},
       {1280, 720, 110, 31, kX264Timing}},
      // -pix_fmt yuv422p: High 4:2:2; 368 lines cropped by 8 units of 1.
      {"High422_640x360",
       {0x67, 0x7A, 0x00, 0x1E, 0xBC, 0xD9, 0x40, 0xA0, 0x2F, 0xF8, 0x9C, 0x04, 0x40,
        0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0C, 0x83, 0xC5, 0x8B, 0x65, 0x80},
       {640, 360, 122, 30, kX264Timing}},
      {"High422Interlaced720x576",
       {0x67, 0x7A, 0x00, 0x1E, 0xBC, 0xD9, 0x40, 0xB4, 0x24, 0xD8, 0x08, 0x80,
        0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x19, 0x0F, 0x8A, 0x14, 0xCB},
       {720, 576, 122, 30, kX264Timing}},
      // -pix_fmt yuv444p: High 4:4:4 Predictive, crop unit 1.
      {"High444_640x360",
       {0x67, 0xF4, 0x00, 0x1E, 0x91, 0x9B, 0x28, 0x14, 0x05, 0xFF, 0x13, 0x80, 0x88, 0x00,
        0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0x90, 0x78, 0xB1, 0x6C, 0xB0},
       {640, 360, 244, 30, kX264Timing}},
      // Interlaced 4:4:4: 160 lines cropped by 8 units of 2.
      {"High444Interlaced176x144",
       {0x67, 0xF4, 0x00, 0x15, 0x91, 0x9B, 0x28, 0x59, 0x5F, 0x89, 0xC0, 0x44, 0x00,
        0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x7C, 0x50, 0xA6, 0x58},
       {176, 144, 244, 21, kX264Timing}},
  };
}

class X264SpsTest : public ::testing::TestWithParam<X264Sps> {};

TEST_P(X264SpsTest, SizeAndProfile) {
  const X264Sps &c = GetParam();
  const std::optional<SpsInfo> info = ParseSps(c.m_Nal.data(), c.m_Nal.size());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->nWidth, c.expected.nWidth);
  EXPECT_EQ(info->nHeight, c.expected.nHeight);
  EXPECT_EQ(int{info->byProfileIdc}, int{c.expected.byProfileIdc});
  EXPECT_EQ(int{info->byLevelIdc}, int{c.expected.byLevelIdc});
  EXPECT_EQ(info->timing, c.expected.timing);
}

// In a payload as the recorder sends it: behind an AUD, with PPS and slice
// data after it; 3- and 4-byte start codes.
TEST_P(X264SpsTest, FoundInAPayload) {
  const X264Sps &c = GetParam();
  const Bytes pps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
  const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
  for (const Bytes &code : {kStart4, kStart3}) {
    const Bytes payload =
        Concat({code, {kAud, kAudPayload}, code, c.m_Nal, code, pps, code, idr, Filler(40)});
    const std::optional<SpsInfo> info = FindSpsInfo(payload.data(), payload.size());
    ASSERT_TRUE(info.has_value()) << code.size() << "-byte start codes";
    EXPECT_EQ(*info, c.expected);
    // The SPS as the last unit of a payload, with a trailing zero.
    const Bytes last = Concat({code, c.m_Nal, {0x00}});
    EXPECT_EQ(FindSpsInfo(last.data(), last.size()), c.expected);
  }
}

// Every prefix of the unit: none while the fields up to the cropping are cut
// off, the full picture from there on; the timing once the VUI holds it, and
// none before.
TEST_P(X264SpsTest, TruncatedUnitsDoNotParse) {
  const X264Sps &c = GetParam();
  SpsInfo picture = c.expected;
  picture.timing.reset();
  std::size_t firstParsing = 0;
  std::size_t firstTiming = 0;
  for (std::size_t n = 0; n <= c.m_Nal.size(); ++n) {
    std::optional<SpsInfo> info = ParseSps(c.m_Nal.data(), n);
    if (info) {
      if (info->timing) {
        EXPECT_EQ(info->timing, c.expected.timing) << "prefix of " << n;
        firstTiming = firstTiming == 0 ? n : firstTiming;
      } else {
        EXPECT_EQ(firstTiming, 0u) << "prefix of " << n << " loses the timing";
      }
      info->timing.reset();
      EXPECT_EQ(*info, picture) << "prefix of " << n;
      if (firstParsing == 0)
        firstParsing = n;
    } else {
      EXPECT_EQ(firstParsing, 0u) << "prefix of " << n << " fails after a shorter one parsed";
    }
  }
  EXPECT_GT(firstParsing, 4u);
  EXPECT_GT(firstTiming, firstParsing);
  EXPECT_LT(firstParsing, c.m_Nal.size()) << "the VUI is not needed";

  // A payload cut inside the SPS: its next unit does not lend it bytes.
  const Bytes cut(c.m_Nal.begin(), c.m_Nal.begin() + static_cast<std::ptrdiff_t>(firstParsing - 1));
  const Bytes payload = Concat({kStart4, cut, kStart4, c.m_Nal});
  EXPECT_FALSE(FindSpsInfo(payload.data(), payload.size()).has_value());
}

INSTANTIATE_TEST_SUITE_P(Libx264, X264SpsTest, ::testing::ValuesIn(X264Spss()),
                         [](const ::testing::TestParamInfo<X264Sps> &test) {
                           return std::string(test.param.szName);
                         });

TEST(FindSps, FirstSpsOfThePayloadDecides) {
  const std::vector<X264Sps> spss = X264Spss();
  const Bytes &sd = spss[0].m_Nal; // 352x288
  const Bytes &hd = spss[1].m_Nal; // 1920x1080
  const Bytes both = Concat({kStart4, sd, kStart4, hd});
  EXPECT_EQ(FindSpsInfo(both.data(), both.size()), spss[0].expected);

  // A first SPS that does not parse is not passed over.
  Bytes broken = hd;
  broken[1] = 100;
  broken.resize(6);
  const Bytes brokenFirst = Concat({kStart4, broken, kStart4, sd});
  EXPECT_FALSE(FindSpsInfo(brokenFirst.data(), brokenFirst.size()).has_value());

  const Bytes noSps = Concat({kStart4, {kAud, kAudPayload}, kStart4, {kIdr}, Filler(30)});
  EXPECT_FALSE(FindSpsInfo(noSps.data(), noSps.size()).has_value());
  // SPS bytes without a start code in front are no unit.
  EXPECT_FALSE(FindSpsInfo(hd.data(), hd.size()).has_value());
  EXPECT_FALSE(FindSpsInfo(nullptr, 0).has_value());
  const Bytes headerOnly = Concat({kStart3, {kSps}});
  EXPECT_FALSE(FindSpsInfo(headerOnly.data(), headerOnly.size()).has_value());
}

// --- Sequence parameter sets built field by field ---------------------------------

struct SpsFields {
  std::uint32_t nProfileIdc = 100;
  std::uint32_t nLevelIdc = 40;
  std::uint64_t nSpsId = 0;
  std::uint64_t nChromaFormatIdc = 1;
  unsigned nSeparatePlanes = 0;
  std::uint64_t nBitDepthMinus8 = 0;
  // Per scaling list: empty when absent, else its delta_scale values.
  std::vector<std::vector<std::int64_t>> m_ScalingLists;
  std::uint64_t nLog2MaxFrameNumMinus4 = 0;
  std::uint64_t nPocType = 0;
  std::uint64_t nLog2MaxPocLsbMinus4 = 2;
  std::int64_t nOffsetForNonRefPic = 0;
  std::vector<std::int64_t> m_OffsetsForRefFrame; // picture order type 1
  std::uint64_t nCycleOverride = UINT64_MAX;      // a cycle length other than the offsets'
  std::uint64_t nRefFrames = 1;
  std::uint64_t nWidthMbsMinus1 = 21;
  std::uint64_t nHeightMapUnitsMinus1 = 17;
  unsigned nFrameMbsOnly = 1;
  bool bCrop = false;
  std::uint64_t nCrop[4] = {0, 0, 0, 0}; // left, right, top, bottom
};

bool HasChromaFieldsProfile(std::uint32_t profile) {
  for (std::uint32_t p :
       {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
    if (p == profile)
      return true;
  return false;
}

Bytes WriteSps(const SpsFields &f) {
  BitWriter w;
  w.Bits(kSps, 8);
  w.Bits(f.nProfileIdc, 8);
  w.Bits(0, 8);
  w.Bits(f.nLevelIdc, 8);
  w.Ue(f.nSpsId);
  if (HasChromaFieldsProfile(f.nProfileIdc)) {
    w.Ue(f.nChromaFormatIdc);
    if (f.nChromaFormatIdc == 3)
      w.Bit(f.nSeparatePlanes);
    w.Ue(f.nBitDepthMinus8);
    w.Ue(f.nBitDepthMinus8);
    w.Bit(0);
    w.Bit(f.m_ScalingLists.empty() ? 0 : 1);
    for (const std::vector<std::int64_t> &list : f.m_ScalingLists) {
      w.Bit(list.empty() ? 0 : 1);
      for (const std::int64_t delta : list)
        w.Se(delta);
    }
  }
  w.Ue(f.nLog2MaxFrameNumMinus4);
  w.Ue(f.nPocType);
  if (f.nPocType == 0) {
    w.Ue(f.nLog2MaxPocLsbMinus4);
  } else if (f.nPocType == 1) {
    w.Bit(0);
    w.Se(f.nOffsetForNonRefPic);
    w.Se(-1);
    w.Ue(f.nCycleOverride != UINT64_MAX ? f.nCycleOverride : f.m_OffsetsForRefFrame.size());
    for (const std::int64_t offset : f.m_OffsetsForRefFrame)
      w.Se(offset);
  }
  w.Ue(f.nRefFrames);
  w.Bit(0);
  w.Ue(f.nWidthMbsMinus1);
  w.Ue(f.nHeightMapUnitsMinus1);
  w.Bit(f.nFrameMbsOnly);
  if (f.nFrameMbsOnly == 0)
    w.Bit(1);
  w.Bit(1);
  w.Bit(f.bCrop ? 1 : 0);
  if (f.bCrop)
    for (const std::uint64_t crop : f.nCrop)
      w.Ue(crop);
  w.Bit(0); // no VUI
  return w.Finish();
}

// A list that ends early: a delta that makes the next scale 0 repeats the
// last scale to the end (so the list stops after 2 deltas, not 16 or 64).
const std::vector<std::int64_t> kShortList = {5, -13};
std::vector<std::int64_t> FullList(int size) {
  std::vector<std::int64_t> list;
  for (int i = 0; i < size; ++i)
    list.push_back(i % 2 == 0 ? 3 : -2);
  return list;
}

struct BuiltCase {
  const char *szName;
  SpsFields fields;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size; // none: must not parse
};

void PrintTo(const BuiltCase &c, std::ostream *os) { *os << c.szName; }

SpsFields Cropped(SpsFields f, std::uint64_t left, std::uint64_t right, std::uint64_t top,
                  std::uint64_t bottom) {
  f.bCrop = true;
  f.nCrop[0] = left;
  f.nCrop[1] = right;
  f.nCrop[2] = top;
  f.nCrop[3] = bottom;
  return f;
}

SpsFields With(SpsFields f, std::uint64_t chroma, unsigned frameMbsOnly, unsigned separate = 0) {
  f.nChromaFormatIdc = chroma;
  f.nFrameMbsOnly = frameMbsOnly;
  f.nSeparatePlanes = separate;
  return f;
}

std::vector<BuiltCase> BuiltCases() {
  const SpsFields base; // 352x288, High, 4:2:0, progressive
  SpsFields poc1 = base;
  poc1.nPocType = 1;
  poc1.nOffsetForNonRefPic = -2;
  poc1.m_OffsetsForRefFrame = {2, -1, 1000000, -7, 4};
  // Offsets far apart: their codes run through two zero bytes, which the
  // unit carries with emulation prevention bytes.
  SpsFields poc1Escaped = poc1;
  poc1Escaped.nOffsetForNonRefPic = -(std::int64_t{1} << 30);
  poc1Escaped.m_OffsetsForRefFrame = {std::int64_t{1} << 29, 1, -(std::int64_t{1} << 30) + 1};
  SpsFields poc2 = base;
  poc2.nPocType = 2;
  SpsFields baseline = base;
  baseline.nProfileIdc = 66;
  baseline.nChromaFormatIdc = 3; // not written: baseline is 4:2:0
  SpsFields lists8 = base;
  lists8.m_ScalingLists = {FullList(16), {}, kShortList, {}, {}, FullList(16), FullList(64), {}};
  SpsFields lists12 = With(base, 3, 1);
  lists12.nProfileIdc = 244;
  lists12.m_ScalingLists = {{},           FullList(16), {}, {},           {}, {},
                            FullList(64), kShortList,   {}, FullList(64), {}, FullList(64)};
  SpsFields hi10 = base;
  hi10.nProfileIdc = 110;
  hi10.nBitDepthMinus8 = 2;
  SpsFields maxBitDepth = base;
  maxBitDepth.nBitDepthMinus8 = 6;
  SpsFields big = base;
  big.nWidthMbsMinus1 = 4095; // 65536 wide, cropped to 65534
  big.nHeightMapUnitsMinus1 = 1;

  std::vector<BuiltCase> cases = {
      {"Plain", base, {{352, 288}}},
      {"Baseline", baseline, {{352, 288}}},
      {"PocType1WithItsCycle", poc1, {{352, 288}}},
      {"PocType1EmulationPrevention", poc1Escaped, {{352, 288}}},
      {"PocType2", poc2, {{352, 288}}},
      {"High10", hi10, {{352, 288}}},
      {"EightScalingLists", lists8, {{352, 288}}},
      {"TwelveScalingListsOf444", lists12, {{352, 288}}},
      // Crop units: 4:2:0 2 and 2 per frame row pair; 4:2:2 2 and 1; 4:4:4,
      // separate planes and monochrome 1 and 1; doubled in height for fields.
      {"Crop420", Cropped(With(base, 1, 1), 1, 2, 3, 4), {{352 - 6, 288 - 14}}},
      {"Crop420Fields", Cropped(With(base, 1, 0), 1, 2, 3, 4), {{352 - 6, 576 - 28}}},
      {"Crop422", Cropped(With(base, 2, 1), 1, 2, 3, 4), {{352 - 6, 288 - 7}}},
      {"Crop422Fields", Cropped(With(base, 2, 0), 1, 2, 3, 4), {{352 - 6, 576 - 14}}},
      {"Crop444", Cropped(With(base, 3, 1), 1, 2, 3, 4), {{352 - 3, 288 - 7}}},
      {"Crop444Fields", Cropped(With(base, 3, 0), 1, 2, 3, 4), {{352 - 3, 576 - 14}}},
      {"CropSeparatePlanes", Cropped(With(base, 3, 1, 1), 1, 2, 3, 4), {{352 - 3, 288 - 7}}},
      {"CropSeparatePlanesFields", Cropped(With(base, 3, 0, 1), 1, 2, 3, 4), {{352 - 3, 576 - 14}}},
      {"CropMonochrome", Cropped(With(base, 0, 1), 1, 2, 3, 4), {{352 - 3, 288 - 7}}},
      {"CropMonochromeFields", Cropped(With(base, 0, 0), 1, 2, 3, 4), {{352 - 3, 576 - 14}}},
      {"CropToOnePixel", Cropped(With(base, 3, 1), 351, 0, 0, 287), {{1, 1}}},
      {"LargestSide", Cropped(big, 0, 1, 0, 0), {{65534, 32}}},
      {"MaxBitDepth", maxBitDepth, {{352, 288}}},
  };
  // Fields out of range, and croppings that leave nothing.
  const auto refused = [&cases](const char *name, SpsFields f) {
    cases.push_back({name, f, std::nullopt});
  };
  SpsFields f = base;
  f.nSpsId = 32;
  refused("SpsId32", f);
  refused("ChromaFormat4", With(base, 4, 1));
  f = base;
  f.nBitDepthMinus8 = 7;
  refused("BitDepth15", f);
  f = base;
  f.nLog2MaxFrameNumMinus4 = 13;
  refused("FrameNumLength17", f);
  f = base;
  f.nPocType = 3;
  refused("PocType3", f);
  f = base;
  f.nLog2MaxPocLsbMinus4 = 13;
  refused("PocLsbLength17", f);
  f = poc1;
  f.nCycleOverride = 256;
  refused("PocCycle256", f);
  f = base;
  f.nRefFrames = 17;
  refused("RefFrames17", f);
  f = base;
  f.m_ScalingLists = {{128}, {}, {}, {}, {}, {}, {}, {}};
  refused("DeltaScale128", f);
  f = base;
  f.m_ScalingLists = {{-129}, {}, {}, {}, {}, {}, {}, {}};
  refused("DeltaScaleMinus129", f);
  refused("CropAllColumns", Cropped(base, 100, 76, 0, 0));
  refused("CropAllRows", Cropped(base, 0, 0, 100, 44));
  refused("CropPastTheFrame", Cropped(base, 0, 0, 0xFFFFFFFE, 0xFFFFFFFE));
  refused("WiderThan65535", big);
  f = base;
  f.nHeightMapUnitsMinus1 = 0xFFFFFFFE;
  refused("HugeHeight", f);
  return cases;
}

class BuiltSps : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(BuiltSps, SizeOrRefusal) {
  const BuiltCase &c = GetParam();
  const Bytes nal = WriteSps(c.fields);
  const std::optional<SpsInfo> info = ParseSps(nal.data(), nal.size());
  ASSERT_EQ(info.has_value(), c.size.has_value());
  if (!info)
    return;
  EXPECT_EQ(info->nWidth, c.size->first);
  EXPECT_EQ(info->nHeight, c.size->second);
  EXPECT_EQ(info->byProfileIdc, c.fields.nProfileIdc);
  EXPECT_EQ(info->byLevelIdc, c.fields.nLevelIdc);
}

INSTANTIATE_TEST_SUITE_P(Fields, BuiltSps, ::testing::ValuesIn(BuiltCases()),
                         [](const ::testing::TestParamInfo<BuiltCase> &test) {
                           return std::string(test.param.szName);
                         });

TEST(BuiltSpsEscapes, EmulationPreventionCaseCarriesThreeBytes) {
  for (const BuiltCase &c : BuiltCases()) {
    if (std::string(c.szName) != "PocType1EmulationPrevention")
      continue;
    const Bytes nal = WriteSps(c.fields);
    bool escaped = false;
    for (std::size_t i = 0; i + 2 < nal.size(); ++i)
      escaped = escaped || (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3);
    EXPECT_TRUE(escaped) << "the case no longer exercises emulation prevention";
    return;
  }
  FAIL() << "case missing";
}

// --- Hostile units ----------------------------------------------------------------

TEST(HostileSps, GarbageNeverReadsOutsideAndGivesOnlySaneSizes) {
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(state >> 16);
  };
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes nal(1 + next() % 40);
    for (std::uint8_t &b : nal)
      b = next();
    nal[0] = kSps;
    // An exact-size copy, so that a sanitizer sees any read past the end.
    std::vector<std::uint8_t> exact(nal);
    const std::optional<SpsInfo> info = ParseSps(exact.data(), exact.size());
    if (!info)
      continue;
    ++parsed;
    ASSERT_GE(info->nWidth, 1u);
    ASSERT_GE(info->nHeight, 1u);
    ASSERT_LE(info->nWidth, kMaxPictureSide);
    ASSERT_LE(info->nHeight, kMaxPictureSide);
  }
  EXPECT_GT(parsed, 0) << "random units should parse now and then";
}

TEST(HostileSps, DegenerateUnits) {
  const Bytes allZero = {kSps, 0x64, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes allOnes(40, 0xFF);
  const Bytes escapes = {kSps, 0x64, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03};
  EXPECT_FALSE(ParseSps(allZero.data(), allZero.size()).has_value());
  EXPECT_FALSE(ParseSps(allOnes.data(), allOnes.size()).has_value()) << "header type 31";
  EXPECT_FALSE(ParseSps(escapes.data(), escapes.size()).has_value());
  EXPECT_FALSE(ParseSps(nullptr, 0).has_value());
  const Bytes pps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
  EXPECT_FALSE(ParseSps(pps.data(), pps.size()).has_value());
}

} // namespace
} // namespace velmora
