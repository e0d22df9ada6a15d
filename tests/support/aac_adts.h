// ADTS framing for raw AAC frames, so that ordinary players and probes read
// what the AAC stage produces as a plain .aac stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace velmora::testing {

constexpr std::size_t kAdtsHeaderBytes = 7; // no CRC
constexpr std::uint32_t kAdtsProfileLc = 1; // audio object type 2 (LC) minus 1
constexpr std::uint32_t kAdtsRateIndex8000 = 11;
constexpr std::uint32_t kAdtsChannelsMono = 1;
constexpr std::size_t kAdtsMaxFrameBytes = 0x1FFF; // 13-bit frame length, header included
constexpr std::uint32_t kAdtsFullnessVbr = 0x7FF;

// The fixed and variable header of one frame of payloadBytes raw bytes:
// MPEG-4, layer 0, protection absent, one raw data block.
inline std::array<std::uint8_t, kAdtsHeaderBytes>
AdtsHeader(std::size_t payloadBytes, std::uint32_t profile = kAdtsProfileLc,
           std::uint32_t rateIndex = kAdtsRateIndex8000,
           std::uint32_t channels = kAdtsChannelsMono) {
  const auto frameBytes = static_cast<std::uint32_t>(payloadBytes + kAdtsHeaderBytes);
  return {
      0xFF,
      0xF1, // sync word end, MPEG-4, layer 0, no CRC
      static_cast<std::uint8_t>((profile & 3) << 6 | (rateIndex & 0xF) << 2 | (channels >> 2 & 1)),
      static_cast<std::uint8_t>((channels & 3) << 6 | (frameBytes >> 11 & 3)),
      static_cast<std::uint8_t>(frameBytes >> 3),
      static_cast<std::uint8_t>((frameBytes & 7) << 5 | kAdtsFullnessVbr >> 6),
      static_cast<std::uint8_t>((kAdtsFullnessVbr & 0x3F) << 2), // 0 further raw blocks
  };
}

// Appends one raw frame behind its ADTS header; false when the frame does
// not fit ADTS's length field or the write fails.
inline bool WriteAdtsFrame(std::FILE *file, const std::uint8_t *frame, std::size_t bytes) {
  if (bytes + kAdtsHeaderBytes > kAdtsMaxFrameBytes)
    return false;
  const auto header = AdtsHeader(bytes);
  return std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
         std::fwrite(frame, 1, bytes, file) == bytes;
}

} // namespace velmora::testing
