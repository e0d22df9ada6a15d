// The packet demultiplexer: one frame packet in, its chunks appended to the
// creator's output file in the order of the packet.
#pragma once

#include <cstdint>

#include "avi/avi_headers.h"
#include "velmora.h"

namespace velmora {

struct AVICreator;

// A packet whose chunks would carry the file past the format's 32-bit sizes.
constexpr std::int32_t kErrFileTooLarge = RZ_ERR_TOO_LARGE;
// The output could not be written (a full disk): the packet is not in the file.
constexpr std::int32_t kErrWriteFailed = RZ_ERR_WRITE_FAILED;

// Largest AVI file that the 32-bit RIFF sizes describe.
constexpr std::int64_t kMaxAviFileBytes = std::int64_t{1} << 32;

// When PutFrame makes sure that a packet has reached the file.
enum class PacketFlush {
  // Before it returns, so that 0 means the packet is in the file: the live
  // recording, whose caller goes on after a failure.
  kEachPacket,
  // Left to the stream and the stop, where a failure shows at the latest: a
  // conversion, whose output is removed after any failure. Saves a system
  // call per packet.
  kAtStop,
};

// The per-file counters of a file that holds no chunk yet, laid out for
// layout; the file itself and the end of its data are left alone.
void ResetFileCounters(AVICreator &creator, AviLayout layout);

// Writes one packet, which holds the whole packet its header describes.
// Returns 0; kErrFileTooLarge with nothing written; kErrWriteFailed when a
// write or the flush failed: the file is then cut back to the end of the
// previous packet (to nothing for the first packet of a file) and the
// creator's per-file state is as before the call, so a later packet may still
// be written once there is room.
std::int32_t PutFrame(AVICreator &creator, const std::uint8_t *packet,
                      PacketFlush flush = PacketFlush::kEachPacket);

} // namespace velmora
