// The KVF recording file: file header acceptance, the packet header rule and
// the packet header search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "avi/bytestream.h"
#include "avi/frame_packet.h"
#include "convert/kvf_file.h"
#include "support/media_fixture.h"

namespace velmora {
namespace {

using testing::BuildFramePacket;
using testing::BuildKvfFile;
using testing::Bytes;
using testing::KvfItem;
using testing::KvfSpec;
using testing::PacketSpec;

// Signed like the lengths and offsets that FindFrameHeader takes, so sums and comparisons with
// them stay in one type.
constexpr std::int32_t kHeaderLen = 32;
// Negative, so it cannot be mistaken for a position in a buffer.
constexpr std::int32_t kUntouched = -777; // offset before a search that must not write it

// Modes other than the two search modes: nothing passes in them.
const std::int32_t kOtherModes[] = {2, -1, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max()};

// Reads a header from a file of any length, even an empty one. ReadKvfFileHeader gets only a
// pointer and cannot tell where the data ends, so the bytes are first copied into a zeroed buffer
// of full header size, and bytes past the header are left out.
KvfFileHeader HeaderOf(const Bytes &file) {
  Bytes padded(kKvfFileHeaderSize, 0);
  std::copy_n(file.begin(), std::min(file.size(), padded.size()), padded.begin());
  return ReadKvfFileHeader(padded.data());
}

// --- File header ----------------------------------------------------------------

TEST(KvfHeader, ReadsEachFieldLittleEndianAndKeepsTheRest) {
  KvfSpec layout;
  // The two bytes of each field differ, and no two fields share a value. A swapped byte order
  // would read 0x0201 here, and a mixed-up pair of fields would show as well.
  layout.wFrameRate = 0x0102;
  layout.wWidth = 0x0304;
  layout.wHeight = 0x0506;
  layout.wTypeCode = 0x0708;
  // Neighbouring bytes differ, so a shift by one position is caught by the comparison at the end.
  for (std::size_t i = 0; i < layout.byRest.size(); ++i)
    layout.byRest[i] = static_cast<std::uint8_t>(0x80 + i);
  const Bytes file = BuildKvfFile(layout);

  const KvfFileHeader h = ReadKvfFileHeader(file.data());
  EXPECT_EQ(h.wFrameRate, 0x0102);
  EXPECT_EQ(h.wWidth, 0x0304);
  EXPECT_EQ(h.wHeight, 0x0506);
  EXPECT_EQ(h.wTypeCode, 0x0708);
  EXPECT_EQ(0, std::memcmp(h.byRest, layout.byRest.data(), kKvfFileHeaderRestSize));
}

// The accepted headers have a rate from 0 to 30 and a type of 11, 21, 31, 32 or 41. The odd values
// guard the way of comparing: 0x8000 would pass as a negative number if the rate were signed,
// 0x010B would pass if only the low byte of the type were read, and 0x0B00 is 11 with its bytes
// swapped.
TEST(KvfHeader, AcceptanceTable) {
  struct Case {
    const char *szName;
    std::uint16_t wFrameRate;
    std::uint16_t wTypeCode;
    // Value for every byte after the four fields; the last case sets them to 0xFF to show they
    // have no say.
    std::uint8_t byRestFill;
    bool bAccepted;
  };
  const Case cases[] = {
      {"rate 30, type 41", 30, 41, 0, true},
      {"rate 31", 31, 41, 0, false},
      {"type 12", 30, 12, 0, false},
      {"rate 0", 0, 11, 0, true},
      {"type 11", 25, 11, 0, true},
      {"type 21", 25, 21, 0, true},
      {"type 31", 25, 31, 0, true},
      {"type 32", 25, 32, 0, true},
      {"type 41", 25, 41, 0, true},
      {"type 0", 25, 0, 0, false},
      {"rate compared unsigned, 0x8000", 0x8000, 11, 0, false},
      {"rate compared unsigned, 0xFFFF", 0xFFFF, 11, 0, false},
      {"type with a high byte, 0x010B", 25, 0x010B, 0, false},
      {"type 11 big-endian, 0x0B00", 25, 0x0B00, 0, false},
      {"rest bytes are not examined", 25, 11, 0xFF, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.szName);
    KvfSpec layout;
    layout.wFrameRate = c.wFrameRate;
    layout.wTypeCode = c.wTypeCode;
    layout.byRest.fill(c.byRestFill);
    // The file built here is a temporary that lives until the end of the full expression, so the
    // pointer stays valid while the header is read.
    EXPECT_EQ(IsKvfFileHeaderAccepted(ReadKvfFileHeader(BuildKvfFile(layout).data())), c.bAccepted);
  }
}

// A file shorter than the header is read into zeros. The high byte of every
// accepted type code is 0, so the code survives once byte 6 is in the file.
TEST(KvfHeader, ShortFileReadAsZeroFilled) {
  KvfSpec layout;
  // 41 is 0x29, stored as byte 6 = 0x29 and byte 7 = 0. With 7 bytes the missing high byte is
  // filled in as the 0 it would have been.
  layout.wTypeCode = 41;
  const Bytes file = BuildKvfFile(layout);
  struct Case {
    std::size_t nBytes;
    bool bAccepted;
  };
  // At 6 bytes the type code reads as 0 and is refused, though the frame rate in bytes 0 and 1 is
  // whole. From 7 bytes on the header passes, even with most of its rest missing.
  const Case cases[] = {{0, false}, {6, false}, {7, true}, {8, true}, {87, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nBytes);
    const KvfFileHeader h =
        HeaderOf(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.nBytes)));
    EXPECT_EQ(IsKvfFileHeaderAccepted(h), c.bAccepted);
  }
  // Confirms the reason for the refusal at 6 bytes: the code was read as 0, not as some other
  // unaccepted value.
  EXPECT_EQ(HeaderOf(Bytes(file.begin(), file.begin() + 6)).wTypeCode, 0);
}

// --- Packet header rule -------------------------------------------------------------

struct HeaderFields {
  // The defaults describe the smallest header that passes in both search modes: a packet of 32
  // bytes with no audio and no video. A case changes just the fields it is about.
  std::uint32_t dwSync = kFramePacketSync;
  std::uint32_t dwPacketLen = kHeaderLen;
  std::uint8_t byEntryFlag = 0;
  // Any value but 0 will do for an ordinary packet here; the index frame case sets it to 0 and
  // passes all the same.
  std::uint32_t dwIndexMark = 1;
  std::uint32_t dwVideoLen = 0;
  std::uint8_t byAudioAfter = 0;
  std::uint8_t byAudioBefore = 0;
  std::uint16_t wSubFrameLen = 0;
  std::uint8_t byAudioType = 0;
  // Goes into the bytes that no other field covers: 9 to 11, 16 to 19 and 29 to 31.
  std::uint8_t byReservedFill = 0;

  // dwPacketLen as the counts, sizes and video length give it.
  HeaderFields &Consistent() {
    // With 1 sub-frame before, 2 after, 324 bytes each and 100 bytes of video this gives 32 + 3 *
    // 324 + 100 = 1104. Call it after the other fields are set, as it does not follow later
    // changes. The sum is taken in 32 unsigned bits and can wrap. Returning the object lets a case
    // adjust the result in the same statement.
    dwPacketLen =
        kHeaderLen + (std::uint32_t{byAudioAfter} + byAudioBefore) * wSubFrameLen + dwVideoLen;
    return *this;
  }
};

Bytes HeaderBytes(const HeaderFields &f) {
  // The fill comes first and the fields are written over it, so only the bytes between them keep
  // the fill value.
  Bytes b(kHeaderLen, f.byReservedFill);
  WriteLe32(&b[0], f.dwSync);
  WriteLe32(&b[4], f.dwPacketLen);
  b[8] = f.byEntryFlag;
  WriteLe32(&b[12], f.dwIndexMark);
  WriteLe32(&b[20], f.dwVideoLen);
  b[24] = f.byAudioAfter;
  b[25] = f.byAudioBefore;
  WriteLe16(&b[26], f.wSubFrameLen);
  b[28] = f.byAudioType;
  return b;
}

// Each case goes through both forms of the rule and through the search of the
// 32 bytes alone, in both modes and in modes that accept nothing.
TEST(KvfPacketRule, Table) {
  // The length cases sit one step to either side of a limit, so a comparison with the wrong
  // operator or a sum with a missing term changes at least one result.
  struct Case {
    const char *szName;
    // Receives the default header and alters it in place; an empty function leaves it valid.
    std::function<void(HeaderFields &)> edit;
    bool bAnyPacket;   // passes in kSearchAnyPacket
    bool bEntryPacket; // passes in kSearchEntryPacket
  };
  const Case cases[] = {
      {"header with nothing after it", [](HeaderFields &) {}, true, true},
      {"dwPacketLen at the bound",
       [](HeaderFields &f) {
         // Adding the 32 header bytes brings dwPacketLen to exactly kMaxPacketLen, the largest
         // value that passes.
         f.dwVideoLen = kMaxPacketLen - kHeaderLen;
         f.Consistent();
       },
       true, true},
      {"dwPacketLen one past the bound",
       [](HeaderFields &f) {
         // The sum is still consistent, so it is the bound alone that refuses this header.
         f.dwVideoLen = kMaxPacketLen - kHeaderLen + 1;
         f.Consistent();
       },
       false, false},
      {"sub-frames on both sides",
       [](HeaderFields &f) {
         // Different counts on the two sides, so that using one of them twice would give another
         // sum. The length comes to 1104.
         f.byAudioBefore = 1;
         f.byAudioAfter = 2;
         f.wSubFrameLen = 324;
         f.dwVideoLen = 100;
         f.Consistent();
       },
       true, true},
      {"dwPacketLen one short",
       [](HeaderFields &f) {
         f.byAudioBefore = 1;
         f.byAudioAfter = 2;
         f.wSubFrameLen = 324;
         f.dwVideoLen = 100;
         // 1103 where the fields add up to 1104.
         f.Consistent().dwPacketLen -= 1;
       },
       false, false},
      {"dwPacketLen one long",
       [](HeaderFields &f) {
         f.byAudioBefore = 1;
         f.byAudioAfter = 2;
         f.wSubFrameLen = 324;
         f.dwVideoLen = 100;
         // 1105 where the fields add up to 1104; a packet may not claim spare bytes at its end
         // either.
         f.Consistent().dwPacketLen += 1;
       },
       false, false},
      {"dwPacketLen that leaves out the leading sub-frames",
       [](HeaderFields &f) {
         f.byAudioAfter = 2;
         f.wSubFrameLen = 324;
         f.dwVideoLen = 100;
         // The length is worked out while byAudioBefore is still 0, giving 32 + 648 + 100 = 780.
         // Setting the count afterwards raises the true sum to 1104, so the two disagree.
         f.Consistent().byAudioBefore = 1;
       },
       false, false},
      {"255 sub-frames on each side",
       [](HeaderFields &f) {
         // 510 sub-frames of 260 bytes are 132600 bytes, and with header and video 133632. The
         // count does not fit in 8 bits nor the product in 16, so narrower arithmetic would refuse
         // a good header.
         f.byAudioBefore = 255;
         f.byAudioAfter = 255;
         f.wSubFrameLen = 0x0104;
         f.dwVideoLen = 1000;
         f.Consistent();
       },
       true, true},
      // The sum wraps to dwPacketLen in 32 bits; only the video bound refuses it.
      {"dwVideoLen past the bound, sum wrapping",
       [](HeaderFields &f) {
         // 32 + 0xFFFFFFF0 is 0x100000010, which leaves 0x10 in 32 bits. Both the sum and the
         // packet length bound would let that through.
         f.dwVideoLen = 0xFFFFFFF0u;
         f.dwPacketLen = 0x10;
       },
       false, false},
      {"dwVideoLen at the bound needs dwPacketLen past it",
       [](HeaderFields &f) {
         // The consistent length is then kMaxPacketLen + 32, so a video of the full bound can
         // never fit in a packet.
         f.dwVideoLen = kMaxPacketLen;
         f.Consistent();
       },
       false, false},
      {"byEntryFlag 1", [](HeaderFields &f) { f.byEntryFlag = 1; }, true, false},
      {"byEntryFlag 0x80", [](HeaderFields &f) { f.byEntryFlag = 0x80; }, true, false},
      {"index frame, audio type and reserved bytes set",
       [](HeaderFields &f) {
         // The rule looks at none of these: an index frame passes in both modes, and neither an
         // unknown audio type nor filled reserved bytes matter.
         f.dwIndexMark = 0;
         f.byAudioType = 0xFF;
         f.byReservedFill = 0xFF;
       },
       true, true},
      {"sync bytes 02 00 00 00", [](HeaderFields &f) { f.dwSync = 0x00000002; }, false, false},
      {"sync bytes 00 00 00 01", [](HeaderFields &f) { f.dwSync = 0x01000000; }, false, false},
      {"sync bytes 00 01 00 02", [](HeaderFields &f) { f.dwSync = 0x02000100; }, false, false},
      {"sync bytes 00 00 00 03", [](HeaderFields &f) { f.dwSync = 0x03000000; }, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.szName);
    HeaderFields fields;
    c.edit(fields);
    const Bytes bytes = HeaderBytes(fields);
    // The rule exists for raw bytes and for a header already read; both forms must give the same
    // answer for every case.
    const FramePacketHeader header = ReadFramePacketHeader(bytes.data());

    EXPECT_EQ(IsValidPacketHeader(bytes.data(), kSearchAnyPacket), c.bAnyPacket);
    EXPECT_EQ(IsValidPacketHeader(bytes.data(), kSearchEntryPacket), c.bEntryPacket);
    EXPECT_EQ(IsValidPacketHeader(header, kSearchAnyPacket), c.bAnyPacket);
    EXPECT_EQ(IsValidPacketHeader(header, kSearchEntryPacket), c.bEntryPacket);
    std::int32_t offset = kUntouched;
    // With 32 bytes the search has a single position to try, so its result must equal that of the
    // rule, and a hit must be at offset 0.
    EXPECT_EQ(FindFrameHeader(bytes.data(), kHeaderLen, offset, kSearchAnyPacket), c.bAnyPacket);
    EXPECT_EQ(offset, c.bAnyPacket ? 0 : kUntouched);
    // Without the reset, a hit in the first search would leave 0 here, and a case such as
    // byEntryFlag 1, which passes only there, would fail the check that a failed search leaves the
    // offset alone.
    offset = kUntouched;
    EXPECT_EQ(FindFrameHeader(bytes.data(), kHeaderLen, offset, kSearchEntryPacket),
              c.bEntryPacket);
    EXPECT_EQ(offset, c.bEntryPacket ? 0 : kUntouched);

    // These modes refuse even the headers that pass above, so an unknown mode is not treated as
    // one of the two known ones.
    for (const std::int32_t mode : kOtherModes) {
      SCOPED_TRACE(mode);
      EXPECT_FALSE(IsValidPacketHeader(bytes.data(), mode));
      EXPECT_FALSE(IsValidPacketHeader(header, mode));
      offset = kUntouched;
      EXPECT_FALSE(FindFrameHeader(bytes.data(), kHeaderLen, offset, mode));
      EXPECT_EQ(offset, kUntouched);
    }
  }
}

// --- Packet header search -----------------------------------------------------------

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Flag 0 makes an entry packet, which both modes take; with any other flag value only
// kSearchAnyPacket takes it.
Bytes ValidHeader(std::uint8_t byEntryFlag = 0) {
  HeaderFields f;
  f.byEntryFlag = byEntryFlag;
  return HeaderBytes(f);
}

// Bytes that hold no zero, hence no sync word.
Bytes Stray(std::size_t n, std::uint8_t fill = 0xA5) { return Bytes(n, fill); }

// Sync words whose other fields fail: 00 00 00 02 over and over, so every
// fourth position is a candidate with dwPacketLen 0x02000000.
Bytes FalseCandidates(std::size_t words) {
  Bytes b(words * 4, 0);
  for (std::size_t i = 0; i < words; ++i)
    b[i * 4 + 3] = 0x02;
  return b;
}

// dwVideoLen 8 with dwPacketLen 32.
Bytes Rule4Mismatch() {
  HeaderFields f;
  // The fields call for 32 + 8 = 40, so the sync word is right and the header still fails.
  f.dwVideoLen = 8;
  return HeaderBytes(f);
}

// A media packet with one sub-frame on each side of its video.
Bytes Packet(std::uint8_t byEntryFlag, Bytes video = Bytes(200, 0x11)) {
  // The sub-frames are built from 160 bytes of payload and declared as 164 long, so 4 bytes of
  // each are its own header. The video therefore starts at 32 + 164 = 196, and with the default
  // 200 bytes of video the packet is 560 bytes long.
  PacketSpec fields;
  fields.byEntryFlag = byEntryFlag;
  fields.byAudioType = testing::kAudioTypeAlaw;
  fields.wSubFrameLen = 164;
  fields.m_Before.push_back(testing::MakeSubFrame(Bytes(160, 0x22)));
  fields.m_After.push_back(testing::MakeSubFrame(Bytes(160, 0x33)));
  fields.m_Video = std::move(video);
  return BuildFramePacket(fields);
}

// Covers what the rule's table cannot: where the search starts and stops, what it skips, and that
// it returns the first match. A failed search must leave the offset as it was.
TEST(KvfSearch, Table) {
  const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // Differs from entry in the one flag byte only, so the two have the same size.
  const Bytes flagged = Packet(1);
  const Bytes entry = Packet(0);
  const auto size = [](const Bytes &b) { return static_cast<std::int32_t>(b.size()); };

  // Video holding a sync word whose fields fail, and one holding a whole
  // header that passes: the search knows nothing of packet bounds.
  const Bytes withFalseSync = Packet(1, Concat({Stray(7), FalseCandidates(1), Stray(40)}));
  // The inner header is an entry header while the packet around it is not, so a search for entry
  // packets passes over the outer one and stops inside the video.
  const Bytes withHeaderInVideo = Packet(1, Concat({Stray(9), ValidHeader(), Stray(9)}));
  // Header, leading sub-frame and stray bytes: 32 + 164 + 9 = 205.
  const std::int32_t headerInVideo = kHeaderLen + 164 + 9;

  struct Case {
    const char *szName;
    Bytes buffer;
    // May be smaller than the buffer, or negative; the search must go by this count and not touch
    // what lies beyond it.
    std::int32_t length; // passed as the count of valid bytes
    std::int32_t mode;
    // Empty when nothing may be found; the offset is then expected to keep kUntouched.
    std::optional<std::int32_t> found;
  };
  const Bytes header = ValidHeader();
  // 93 bytes with the header at 61, the last position where 32 bytes still fit. With a length of
  // 92 the last position is 60, and the header must be missed.
  const Bytes tail = Concat({Stray(61), header});
  // Multiples such as size(flagged) * 2 stand for the length of a mixed buffer, which works
  // because flagged and entry are equally long. In the case that begins inside a payload the first
  // 32 bytes are cut off, so the expected position is also 32 less than the full packet's size.
  const Case cases[] = {
      {"length 0", header, 0, kSearchAnyPacket, std::nullopt},
      {"length 31 over a whole header", header, 31, kSearchAnyPacket, std::nullopt},
      {"length -1", header, -1, kSearchAnyPacket, std::nullopt},
      {"most negative length", header, kMin, kSearchAnyPacket, std::nullopt},
      {"exactly 32 bytes", header, 32, kSearchAnyPacket, 0},
      {"32 bytes examine position 0 only", Concat({Stray(1), header}), 32, kSearchAnyPacket,
       std::nullopt},
      {"header at length - 32", tail, size(tail), kSearchAnyPacket, 61},
      {"header at length - 31", tail, size(tail) - 1, kSearchAnyPacket, std::nullopt},
      {"byEntryFlag set, mode 0 takes it", Concat({flagged, entry}), size(flagged) * 2,
       kSearchAnyPacket, 0},
      {"byEntryFlag set, mode 1 takes the next entry packet", Concat({flagged, flagged, entry}),
       size(flagged) * 3, kSearchEntryPacket, size(flagged) * 2},
      {"mode 1 without an entry packet", Concat({flagged, flagged}), size(flagged) * 2,
       kSearchEntryPacket, std::nullopt},
      {"from inside a payload, a failing sync word is passed over",
       Concat({Bytes(withFalseSync.begin() + kHeaderLen, withFalseSync.end()), entry}),
       size(withFalseSync) - kHeaderLen + size(entry), kSearchAnyPacket,
       size(withFalseSync) - kHeaderLen},
      {"a passing header inside a payload is taken", Concat({withHeaderInVideo, entry}),
       size(withHeaderInVideo) + size(entry), kSearchEntryPacket, headerInVideo},
      {"false candidates, then a header", Concat({FalseCandidates(64), header}), 64 * 4 + 32,
       kSearchAnyPacket, 64 * 4},
      {"first of two headers", Concat({Stray(3), header, header}), 3 + 64, kSearchAnyPacket, 3},
      {"rule-4 mismatch, then a header", Concat({Rule4Mismatch(), Stray(8), header}), 32 + 8 + 32,
       kSearchAnyPacket, 40},
      {"mode 2", entry, size(entry), 2, std::nullopt},
      {"mode -1", entry, size(entry), -1, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.szName);
    // Guards the table itself: a length beyond the buffer would make the search read outside it.
    // Both sides are signed, so the negative lengths compare as negative and pass.
    ASSERT_LE(static_cast<std::int64_t>(c.length), static_cast<std::int64_t>(c.buffer.size()));
    std::int32_t offset = kUntouched;
    EXPECT_EQ(FindFrameHeader(c.buffer.data(), c.length, offset, c.mode), c.found.has_value());
    EXPECT_EQ(offset, c.found.value_or(kUntouched));
  }
}

TEST(KvfSearch, SyncAtEveryAlignment) {
  // Twenty starts take the header through every offset modulo 16, so a scan that moves in steps of
  // 2, 4, 8 or 16 bytes has to handle each remainder.
  for (std::size_t at = 0; at < 20; ++at) {
    SCOPED_TRACE(at);
    // Bytes 0x02 in front: each could end a sync word that is not there.
    const Bytes buffer = Concat({Stray(at, 0x02), ValidHeader(), Stray(5)});
    std::int32_t offset = kUntouched;
    ASSERT_TRUE(FindFrameHeader(buffer.data(), static_cast<std::int32_t>(buffer.size()), offset,
                                kSearchEntryPacket));
    EXPECT_EQ(offset, static_cast<std::int32_t>(at));
  }
}

// A recording file searched from its start, its file header included: index
// frames are found like any packet.
TEST(KvfSearch, WholeRecordingFile) {
  KvfSpec layout;
  layout.m_Items = {KvfItem::Stray(5), KvfItem::Packet(Packet(1)), KvfItem::IndexFrame(64),
                    KvfItem::Packet(Packet(0))};
  // Receives the position of each item counted from the start of the file: 0 is the stray run, 1
  // the flagged packet, 2 the index frame and 3 the entry packet.
  std::vector<std::size_t> at;
  const Bytes file = BuildKvfFile(layout, &at);
  const auto length = static_cast<std::int32_t>(file.size());

  std::int32_t offset = kUntouched;
  ASSERT_TRUE(FindFrameHeader(file.data(), length, offset, kSearchAnyPacket));
  EXPECT_EQ(offset, static_cast<std::int32_t>(at[1]));
  // The flagged packet at at[1] is passed over in this mode, and the index frame comes before the
  // entry packet. The offset still holds at[1] from the search above, so a hit that failed to
  // write it would be noticed.
  ASSERT_TRUE(FindFrameHeader(file.data(), length, offset, kSearchEntryPacket));
  EXPECT_EQ(offset, static_cast<std::int32_t>(at[2]));
  // From the index frame's last byte on, the entry packet is one byte in.
  const std::int32_t from = static_cast<std::int32_t>(at[3]) - 1;
  // The offset counts from the pointer passed in, not from the start of the file, so a caller that
  // moves the pointer must add its own position back.
  ASSERT_TRUE(FindFrameHeader(file.data() + from, length - from, offset, kSearchEntryPacket));
  EXPECT_EQ(offset, 1);
}

// The scan against a plain test of every position, over buffers rich in sync
// words, near-sync bytes and passing headers.
TEST(KvfSearch, SameAsTestingEveryPosition) {
  // The seed is fixed and the C++ standard defines the output of mt19937, so each run tests the
  // same buffers and a reported round can be repeated. Plain remainders are used because the
  // standard's distributions may differ between libraries.
  std::mt19937 rng(20240611);
  // Whole headers, headers that fail, and fragments. A fragment such as 00 00 02 becomes a sync
  // word only if the bytes before it happen to end in a zero, which puts matches across the seams
  // between pieces.
  const Bytes pieces[] = {ValidHeader(0), ValidHeader(1), FalseCandidates(3), Bytes{0, 0, 2},
                          Bytes{0, 0, 0}, Bytes{2, 2},    Rule4Mismatch()};
  for (int round = 0; round < 3000; ++round) {
    Bytes buffer;
    // From 0 to 11 parts, so empty buffers and buffers shorter than a header occur too.
    const std::size_t nParts = rng() % 12;
    for (std::size_t p = 0; p < nParts; ++p) {
      if (rng() % 2 == 0) {
        const Bytes &piece = pieces[rng() % std::size(pieces)];
        buffer.insert(buffer.end(), piece.begin(), piece.end());
      } else {
        // Runs of 0 to 39 bytes shift the pieces after them to varying alignments.
        const std::size_t n = rng() % 40;
        for (std::size_t i = 0; i < n; ++i)
          buffer.push_back(static_cast<std::uint8_t>(rng() % 4)); // mostly 00, 02
      }
    }
    const auto length = static_cast<std::int32_t>(buffer.size());
    for (const std::int32_t mode : {kSearchAnyPacket, kSearchEntryPacket}) {
      // The reference result: the lowest position where both the sync word and the rule hold. The
      // loop stops at the first hit, and its bound leaves no position at all when the buffer is
      // under 32 bytes.
      std::optional<std::int32_t> expected;
      for (std::int32_t i = 0; i + kHeaderLen <= length && !expected; ++i)
        if (ReadLe32(&buffer[static_cast<std::size_t>(i)]) == kFramePacketSync &&
            IsValidPacketHeader(&buffer[static_cast<std::size_t>(i)], mode))
          expected = i;
      std::int32_t offset = kUntouched;
      // Stops at the first difference, and the message gives the round and mode needed to find the
      // buffer again.
      ASSERT_EQ(FindFrameHeader(buffer.data(), length, offset, mode), expected.has_value())
          << "round " << round << " mode " << mode;
      ASSERT_EQ(offset, expected.value_or(kUntouched)) << "round " << round << " mode " << mode;
    }
  }
}

} // namespace
} // namespace velmora
