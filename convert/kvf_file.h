// The KVF recording file: an 88-byte file header, then frame packets, with
// index frames and stray bytes among them. This file reads and judges the file
// header and finds plausible packet headers in blocks of the file's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "avi/frame_packet.h"

namespace velmora {

constexpr std::size_t kKvfFileHeaderSize = 88;
constexpr std::size_t kKvfFileHeaderRestSize = 80; // the bytes from offset 8

struct KvfFileHeader {
  std::uint16_t wFrameRate; // frames per second
  std::uint16_t wWidth;
  std::uint16_t wHeight;
  std::uint16_t wTypeCode;                     // recording type code
  std::uint8_t byRest[kKvfFileHeaderRestSize]; // kept, never examined
};

static_assert(sizeof(KvfFileHeader) == kKvfFileHeaderSize);

// Acceptance of a file header: a frame rate of at most 30 (0 included) and one
// of these recording type codes.
constexpr std::uint16_t kKvfMaxFrameRate = 30;
constexpr std::array<std::uint16_t, 5> kKvfAcceptedTypeCodes = {11, 21, 31, 32, 41};

// Reads the header field by field from the first 88 bytes of the file. A
// caller with a shorter file passes its bytes padded with zeros to 88.
KvfFileHeader ReadKvfFileHeader(const std::uint8_t *bytes88);

// Whether a file with this header may be converted.
bool IsKvfFileHeaderAccepted(const KvfFileHeader &header);

// Upper bound of dwPacketLen and of dwVideoLen in a packet taken from a
// recording file; a frame buffer of this size holds any packet that passes.
constexpr std::uint32_t kMaxPacketLen = 0x100000;

// Search modes: any packet header, or only one at which a conversion may
// begin (byEntryFlag 0). Any other mode accepts nothing.
constexpr std::int32_t kSearchAnyPacket = 0;
constexpr std::int32_t kSearchEntryPacket = 1;

// Whether the 32 bytes at header32 form a packet header: the sync word,
// dwPacketLen and dwVideoLen at most kMaxPacketLen, dwPacketLen equal to
// 32 + (byAudioAfter + byAudioBefore) * wSubFrameLen + dwVideoLen, and in
// kSearchEntryPacket mode byEntryFlag 0. No other field takes part.
bool IsValidPacketHeader(const std::uint8_t *header32, std::int32_t mode);
bool IsValidPacketHeader(const FramePacketHeader &header, std::int32_t mode);

// Finds the lowest position i, 0 <= i <= length - 32, whose 32 bytes pass
// IsValidPacketHeader in the given mode, and stores it in offset. A header
// that begins in the last 31 bytes is not looked at, so a caller that reads a
// file in windows overlaps them by 32 bytes when no header may be lost.
// offset is written only when the result is true. Keeps no state.
bool FindFrameHeader(const std::uint8_t *buffer, std::int32_t length, std::int32_t &offset,
                     std::int32_t mode);

} // namespace velmora
