/*
 * Decodes the packet header at fixed byte offsets, independent of host byte order and struct
 * padding, and judges sub-frames by the audio type and size it gives.
 */
#include "avi/frame_packet.h"

#include "avi/bytestream.h"

namespace velmora {

FramePacketHeader ReadFramePacketHeader(const std::uint8_t *bytes) {
  FramePacketHeader h{};
  // Copied as it stands, not compared with kFramePacketSync.
  h.dwSync = ReadLe32(bytes + 0);
  h.dwPacketLen = ReadLe32(bytes + 4);
  h.byEntryFlag = bytes[8];
  h.dwIndexMark = ReadLe32(bytes + 12);
  h.dwVideoLen = ReadLe32(bytes + 20);
  h.byAudioAfter = bytes[24];
  h.byAudioBefore = bytes[25];
  h.wSubFrameLen = ReadLe16(bytes + 26);
  h.byAudioType = bytes[28];
  return h;
}

std::int32_t PacketAudioType(const FramePacketHeader &header) {
  switch (header.byAudioType) {
  case kAudioTypeAlaw:
  case kAudioTypeMulaw:
  case kAudioTypeVoice:
    return header.byAudioType;
  default:
    return kAudioTypeNone;
  }
}

bool IsSubFrameAccepted(const std::uint8_t *subFrame, std::uint16_t wSubFrameLen,
                        std::int32_t audioType) {
  if (wSubFrameLen < kSubFrameHeaderSize || audioType == kAudioTypeNone)
    return false;
  // The size test above keeps this from going negative; 84 bytes give 40 words, and sizes above
  // 515 never match the one-byte count.
  const unsigned words = (wSubFrameLen - kSubFrameHeaderSize) / 2u;
  return subFrame[0] == 0x00 && subFrame[1] == 0x01 && subFrame[3] == 0x00 && subFrame[2] == words;
}

} // namespace velmora
