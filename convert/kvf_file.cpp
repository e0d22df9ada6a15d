#include "convert/kvf_file.h"

#include <cstring>

#include "avi/bytestream.h"

namespace velmora {

namespace {

constexpr std::uint32_t kHeaderLen = static_cast<std::uint32_t>(kFramePacketHeaderSize);

// The sync word in file order is 00 00 00 02; its last byte is the rare one.
constexpr int kSyncLastByte = 0x02;
constexpr std::size_t kSyncLastByteOffset = 3;

} // namespace

KvfFileHeader ReadKvfFileHeader(const std::uint8_t *bytes88) {
  KvfFileHeader h{};
  h.wFrameRate = ReadLe16(bytes88 + 0);
  h.wWidth = ReadLe16(bytes88 + 2);
  h.wHeight = ReadLe16(bytes88 + 4);
  h.wTypeCode = ReadLe16(bytes88 + 6);
  std::memcpy(h.byRest, bytes88 + 8, kKvfFileHeaderRestSize);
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
  if (mode != kSearchAnyPacket && mode != kSearchEntryPacket)
    return false;
  if (header.dwSync != kFramePacketSync)
    return false;
  if (header.dwPacketLen > kMaxPacketLen || header.dwVideoLen > kMaxPacketLen)
    return false;
  // Within both bounds the sum cannot wrap: the product is at most 510 * 65535.
  const std::uint32_t subFrames = std::uint32_t{header.byAudioAfter} + header.byAudioBefore;
  if (header.dwPacketLen != subFrames * header.wSubFrameLen + header.dwVideoLen + kHeaderLen)
    return false;
  return mode != kSearchEntryPacket || header.byEntryFlag == 0;
}

bool IsValidPacketHeader(const std::uint8_t *header32, std::int32_t mode) {
  // The sync word first: most candidates end here without the other reads.
  if (ReadLe32(header32) != kFramePacketSync)
    return false;
  return IsValidPacketHeader(ReadFramePacketHeader(header32), mode);
}

bool FindFrameHeader(const std::uint8_t *buffer, std::int32_t length, std::int32_t &offset,
                     std::int32_t mode) {
  if (length < static_cast<std::int32_t>(kHeaderLen))
    return false;
  // Such a mode passes no header, so the scan would end without a result.
  if (mode != kSearchAnyPacket && mode != kSearchEntryPacket)
    return false;

  // memchr finds the sync word's last byte far faster than a byte-wise test
  // of every position; each hit names the one position it can end a sync
  // word for, and the hits come in increasing order, so the first passing
  // position still wins. Byte 3 of the positions 0 .. length - 32.
  const std::size_t nPositions = static_cast<std::size_t>(length) - kHeaderLen + 1;
  const std::uint8_t *pScan = buffer + kSyncLastByteOffset;
  const std::uint8_t *const pEnd = pScan + nPositions;
  while (pScan < pEnd) {
    const void *pHit = std::memchr(pScan, kSyncLastByte, static_cast<std::size_t>(pEnd - pScan));
    if (pHit == nullptr)
      return false;
    const std::uint8_t *const pLast = static_cast<const std::uint8_t *>(pHit);
    const std::uint8_t *const pCandidate = pLast - kSyncLastByteOffset;
    if (IsValidPacketHeader(pCandidate, mode)) {
      offset = static_cast<std::int32_t>(pCandidate - buffer);
      return true;
    }
    pScan = pLast + 1;
  }
  return false;
}

} // namespace velmora
