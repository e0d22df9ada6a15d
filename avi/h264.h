// What the writer reads from the H.264 bytes of a video chunk, which it never
// changes: whether the chunk is a key frame, and the picture size that the
// first sequence parameter set gives. Pure functions over a byte span; every
// read stays inside the span, whatever the bytes are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora {

// The key-frame test looks at no more than the first 64 payload bytes.
constexpr std::size_t kKeyFrameScanBytes = 64;
// Payloads shorter than this are decided by the byte at this offset in the
// file, which lies behind the payload.
constexpr std::size_t kKeyFrameByteOffset = 4;
// Set in the NAL headers of IDR slices (type 5), SEI (6) and SPS (7); clear
// in those of non-IDR slices (1), PPS (8) and access unit delimiters (9).
constexpr std::uint8_t kKeyFrameBit = 0x04;

// The byte whose kKeyFrameBit decides a video payload of 5 bytes or more,
// from its first min(size, 64) bytes: the header of the first NAL unit (byte
// 4 behind 00 00 00 01, byte 3 behind 00 00 01); when that unit is an access
// unit delimiter, the header behind the next 00 00 01 instead, if that header
// lies within the 64 bytes. A payload that begins with neither start code, or
// whose delimiter no header follows there, is decided by its fifth byte.
// size must be at least 5.
std::uint8_t KeyFrameByte(const std::uint8_t *payload, std::size_t size);

// The deciding byte of one video chunk as the index scan meets it. bytes holds
// what the file has from the first payload byte on, available bytes of it:
// the payload (its first 64 bytes suffice) and, for a payload of fewer than 5
// bytes, whatever follows it in the file (pad byte, the next chunk header, the
// index), as far as the file goes. A payload under 5 bytes is decided by the
// file byte at offset 4 from its start; none when the file ends before it, and
// the scan then keeps the previous chunk's byte.
std::optional<std::uint8_t> VideoChunkKeyByte(const std::uint8_t *bytes, std::size_t available,
                                              std::uint32_t payloadSize);

// Whether a video chunk is a key frame. keyByte is the byte that decided the
// previous video chunk of the file (0 before the first); it takes this chunk's
// deciding byte when there is one.
bool IsKeyFrameChunk(const std::uint8_t *bytes, std::size_t available, std::uint32_t payloadSize,
                     std::uint8_t &keyByte);

// What a sequence parameter set says of the picture.
struct SpsInfo {
  std::uint32_t nWidth = 0;  // in pixels, after the frame cropping
  std::uint32_t nHeight = 0; // of the frame (both fields of an interlaced one)
  std::uint8_t byProfileIdc = 0;
  std::uint8_t byLevelIdc = 0;
};

bool operator==(const SpsInfo &a, const SpsInfo &b);

// The largest cropped width or height that a parsed SPS may give.
constexpr std::uint32_t kMaxPictureSide = 65535;

// One SPS NAL unit, from its NAL header byte (type 7) to its end, emulation
// prevention bytes (00 00 03) still in. None when the header is not an SPS's,
// when the fields up to the frame cropping run past the end, or when a field
// is out of its range: ids, chroma format, bit depths, frame-number and
// picture-order lengths, picture-order type and cycle, reference frames
// (16 at most), scaling deltas, or a cropping that leaves no picture or a
// side above kMaxPictureSide. The fields behind the cropping are not read.
std::optional<SpsInfo> ParseSps(const std::uint8_t *nal, std::size_t size);

// The first NAL unit of type 7 behind a start code (00 00 01, or 00 00 00 01)
// of an Annex-B payload, from its header byte to the next start code; null
// when there is none.
const std::uint8_t *FindSpsNal(const std::uint8_t *payload, std::size_t size, std::size_t &nalSize);

// The first NAL unit of type 7 behind a start code (00 00 01, or 00 00 00 01)
// of an Annex-B payload, parsed by ParseSps; the unit ends at the next start
// code. None when the payload holds no SPS or its first one does not parse.
std::optional<SpsInfo> FindSpsInfo(const std::uint8_t *payload, std::size_t size);

} // namespace velmora
