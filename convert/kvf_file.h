// The KVF recording file: an 88-byte file header, then frame packets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

constexpr std::size_t kKvfFileHeaderSize = 88;

struct KvfFileHeader {
  std::uint16_t wFrameRate; // frames per second
  std::uint16_t wWidth;
  std::uint16_t wHeight;
  std::uint16_t wTypeCode;          // recording type code
  std::uint8_t byRest[80];          // kept, never examined
};

} // namespace velmora
