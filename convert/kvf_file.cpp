#include "convert/kvf_file.h"

#include <cstring>

#include "avi/bytestream.h"

namespace velmora {

namespace {

constexpr std::uint32_t kHeaderLen = static_cast<std::uint32_t>(kFramePacketHeaderSize);

// The sync word in file order is 00 00 00 02; its last byte is the rare one.
constexpr int kSyncLastByte = 0x02;
constexpr std::size_t kSyncLastByteOffset = 3;
constexpr std::size_t kSyncWordSize = 4;

// Offsets of the file header's fields.
constexpr std::size_t kOffFrameRate = 0;
constexpr std::size_t kOffWidth = 2;
constexpr std::size_t kOffHeight = 4;
constexpr std::size_t kOffTypeCode = 6;
constexpr std::size_t kOffRest = 8;

// Offsets of the fields of FramePacketHeader that the validity rule reads.
constexpr std::size_t kOffSync = 0;
constexpr std::size_t kOffPacketLen = 4;
constexpr std::size_t kOffEntryFlag = 8;
constexpr std::size_t kOffVideoLen = 20;
constexpr std::size_t kOffAudioAfter = 24;
constexpr std::size_t kOffAudioBefore = 25;
constexpr std::size_t kOffSubFrameLen = 26;

constexpr std::size_t kWordBytes = 8;
constexpr std::uint64_t kEveryByte01 = 0x0101010101010101u;
constexpr std::uint64_t kEveryByte80 = 0x8080808080808080u;

// Whether one of the 8 bytes at p, read little-endian, is 02: the bit trick
// that flags a zero byte, applied after turning each 02 into 00.
inline bool WordHasSyncLastByte(const std::uint8_t *p) {
  const std::uint64_t word = std::uint64_t{ReadLe32(p)} | std::uint64_t{ReadLe32(p + 4)} << 32;
  const std::uint64_t x = word ^ (kEveryByte01 * kSyncLastByte);
  return ((x - kEveryByte01) & ~x & kEveryByte80) != 0;
}

// The first 02 byte in [p, end), or null. One word is tested in place first:
// in damaged data candidates come close together, and a memchr call for each
// would cost more than the test; memchr then crosses long stretches fast.
inline const std::uint8_t *NextSyncLastByte(const std::uint8_t *p, const std::uint8_t *end) {
  if (static_cast<std::size_t>(end - p) >= kWordBytes) {
    if (WordHasSyncLastByte(p)) {
      while (*p != kSyncLastByte)
        ++p;
      return p;
    }
    p += kWordBytes;
  }
  return static_cast<const std::uint8_t *>(
      std::memchr(p, kSyncLastByte, static_cast<std::size_t>(end - p)));
}

// The one validity rule behind both forms of IsValidPacketHeader.
inline bool PassesPacketRule(std::uint32_t dwSync, std::uint32_t dwPacketLen,
                             std::uint32_t dwVideoLen, std::uint8_t byAudioAfter,
                             std::uint8_t byAudioBefore, std::uint16_t wSubFrameLen,
                             std::uint8_t byEntryFlag, std::int32_t mode) {
  if (mode != kSearchAnyPacket && mode != kSearchEntryPacket)
    return false;
  if (dwSync != kFramePacketSync)
    return false;
  if (dwPacketLen > kMaxPacketLen || dwVideoLen > kMaxPacketLen)
    return false;
  // Within both bounds the sum cannot wrap: the product is at most 510 * 65535.
  const std::uint32_t subFrames = std::uint32_t{byAudioAfter} + byAudioBefore;
  if (dwPacketLen != subFrames * wSubFrameLen + dwVideoLen + kHeaderLen)
    return false;
  return mode != kSearchEntryPacket || byEntryFlag == 0;
}

} // namespace

KvfFileHeader ReadKvfFileHeader(const std::uint8_t *bytes88) {
  KvfFileHeader h{};
  h.wFrameRate = ReadLe16(bytes88 + kOffFrameRate);
  h.wWidth = ReadLe16(bytes88 + kOffWidth);
  h.wHeight = ReadLe16(bytes88 + kOffHeight);
  h.wTypeCode = ReadLe16(bytes88 + kOffTypeCode);
  std::memcpy(h.byRest, bytes88 + kOffRest, kKvfFileHeaderRestSize);
  return h;
}

bool IsKvfFileHeaderAccepted(const KvfFileHeader &header) {
  if (header.wFrameRate > kKvfMaxFrameRate)
    return false;
  for (const std::uint16_t code : kKvfAcceptedTypeCodes)
    if (header.wTypeCode == code)
      return true;
  return false;
}

bool IsValidPacketHeader(const FramePacketHeader &header, std::int32_t mode) {
  return PassesPacketRule(header.dwSync, header.dwPacketLen, header.dwVideoLen, header.byAudioAfter,
                          header.byAudioBefore, header.wSubFrameLen, header.byEntryFlag, mode);
}

// Reads only the fields of the rule; the search calls this at every candidate,
// so it stays free of calls.
bool IsValidPacketHeader(const std::uint8_t *header32, std::int32_t mode) {
  return PassesPacketRule(ReadLe32(header32 + kOffSync), ReadLe32(header32 + kOffPacketLen),
                          ReadLe32(header32 + kOffVideoLen), header32[kOffAudioAfter],
                          header32[kOffAudioBefore], ReadLe16(header32 + kOffSubFrameLen),
                          header32[kOffEntryFlag], mode);
}

bool FindFrameHeader(const std::uint8_t *buffer, std::int32_t length, std::int32_t &offset,
                     std::int32_t mode) {
  if (length < static_cast<std::int32_t>(kHeaderLen))
    return false;
  // Such a mode passes no header, so the scan would end without a result.
  if (mode != kSearchAnyPacket && mode != kSearchEntryPacket)
    return false;

  // The scan looks for the sync word's last byte, at byte 3 of the positions
  // 0 .. length - 32, and tests the one position that each 02 byte can end a
  // sync word for; the hits come in increasing order, so the first passing
  // position still wins.
  const std::size_t nPositions = static_cast<std::size_t>(length) - kHeaderLen + 1;
  const std::uint8_t *pScan = buffer + kSyncLastByteOffset;
  const std::uint8_t *const pEnd = pScan + nPositions;
  while (pScan < pEnd) {
    pScan = NextSyncLastByte(pScan, pEnd);
    if (pScan == nullptr)
      return false;
    const std::uint8_t *const pCandidate = pScan - kSyncLastByteOffset;
    if (IsValidPacketHeader(pCandidate, mode)) {
      offset = static_cast<std::int32_t>(pCandidate - buffer);
      return true;
    }
    // A sync word that ended 1 to 3 bytes further on would need this 02 to be 00.
    pScan += kSyncWordSize;
  }
  return false;
}

} // namespace velmora
