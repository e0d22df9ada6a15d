// Chunks of the movi list: a four-character id, the u32 data length, the data,
// and one zero pad byte after an odd length.
#pragma once

#include <cstdint>

#include "avi/avi_headers.h"
#include "avi/bytestream.h"

namespace velmora {

struct AVICreator;

constexpr std::uint32_t kVideoChunkId = FourCC("00dc"); // stream 0
constexpr std::uint32_t kAudioChunkId = FourCC("01wb"); // stream 1

constexpr std::int64_t kChunkHeaderBytes = static_cast<std::int64_t>(kChunkHeaderSize);
// One idx1 entry: ckid, dwFlags, dwChunkOffset, dwChunkLength.
constexpr std::int64_t kIndexEntryBytes = 16;

// Bytes that a chunk of this data length occupies in the file.
constexpr std::int64_t ChunkFileBytes(std::uint64_t dataLength) {
  return static_cast<std::int64_t>(kChunkHeaderSize + dataLength + (dataLength & 1));
}

// Appends a chunk at the stream position of the creator's open file (nothing
// without one) and moves m_nDataEnd past it. One write for the header, one
// for the data, one for a pad byte. False when a write failed: m_nDataEnd then
// stays, and the file may hold part of the chunk behind it, which the caller
// cuts off. The stream is not flushed, so true does not yet mean the bytes
// are in the file.
bool WriteChunk(AVICreator &creator, std::uint32_t id, const std::uint8_t *data,
                std::uint32_t length);

// An audio chunk, counted as one chunk of the movi list and one audio chunk
// when it was written.
bool WriteAudioChunk(AVICreator &creator, const std::uint8_t *data, std::uint32_t length);

} // namespace velmora
