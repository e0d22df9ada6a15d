// The packet demultiplexer: one frame packet in, its chunks appended to the
// creator's output file in the order of the packet.
#pragma once

#include <cstdint>

namespace velmora {

struct AVICreator;

// A packet whose chunks would carry the file past the format's 32-bit sizes.
constexpr std::int32_t kErrFileTooLarge = -5;

// Largest AVI file that the 32-bit RIFF sizes describe.
constexpr std::int64_t kMaxAviFileBytes = std::int64_t{1} << 32;

// Writes one packet, which holds the whole packet its header describes.
// Returns 0, or kErrFileTooLarge with nothing written.
std::int32_t PutFrame(AVICreator &creator, const std::uint8_t *packet);

} // namespace velmora
