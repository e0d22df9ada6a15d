// The frame packet: a 32-byte header, then the leading audio sub-frames, the
// H.264 bytes and the trailing audio sub-frames. All fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

constexpr std::size_t kFramePacketHeaderSize = 32;
constexpr std::uint32_t kFramePacketSync = 0x02000000; // bytes 00 00 00 02

// Audio types of a packet; any other value counts as none.
constexpr std::int32_t kAudioTypeNone = 0;
constexpr std::int32_t kAudioTypeAlaw = 1;  // G.711 A-law, 8000 Hz mono
constexpr std::int32_t kAudioTypeMulaw = 2; // G.711 mu-law, 8000 Hz mono
constexpr std::int32_t kAudioTypeVoice = 3; // vendor voice codec frames

// All audio of the packets is mono at this rate, whatever its type; so is the
// audio of the files written from them.
constexpr std::uint32_t kAudioSampleRate = 8000;

// Every audio sub-frame starts with 00 01 N 00, N its payload in 16-bit words.
constexpr std::uint32_t kSubFrameHeaderSize = 4;

struct FramePacketHeader {
  std::uint32_t dwSync;       // offset 0
  std::uint32_t dwPacketLen;  // 4: the whole packet, this header included
  std::uint8_t byEntryFlag;   // 8: 0 where a conversion may begin
  std::uint32_t dwIndexMark;  // 12: 0 marks an index frame
  std::uint32_t dwVideoLen;   // 20
  std::uint8_t byAudioAfter;  // 24: sub-frames after the video
  std::uint8_t byAudioBefore; // 25: sub-frames before the video
  std::uint16_t wSubFrameLen; // 26: size of each sub-frame, its header included
  std::uint8_t byAudioType;   // 28
};

// Reads the header field by field from the first 32 bytes of a packet.
FramePacketHeader ReadFramePacketHeader(const std::uint8_t *bytes);

// The packet's audio type: byAudioType when it is 1, 2 or 3, otherwise 0.
std::int32_t PacketAudioType(const FramePacketHeader &header);

// Whether one sub-frame of a packet passes the acceptance test: a size of at
// least 4, an audio type, the header bytes 00 01 N 00 with N = (size - 4) / 2.
bool IsSubFrameAccepted(const std::uint8_t *subFrame, std::uint16_t wSubFrameLen,
                        std::int32_t audioType);

// Offsets of the payload parts, from the start of the packet.
inline std::uint64_t VideoOffset(const FramePacketHeader &h) {
  return kFramePacketHeaderSize + std::uint64_t{h.byAudioBefore} * h.wSubFrameLen;
}
inline std::uint64_t TrailingAudioOffset(const FramePacketHeader &h) {
  return VideoOffset(h) + h.dwVideoLen;
}

} // namespace velmora
