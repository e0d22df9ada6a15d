// What the writer reads from the H.264 (or H.265) bytes of a video chunk,
// which it never changes: the codec, whether the chunk is a key frame, and
// the picture size and frame timing that a sequence parameter set gives. Pure
// functions over a byte span; every read stays inside the span, whatever the
// bytes are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora {

enum class VideoCodec : std::uint8_t { kH264, kH265 };

// The codec of a file, from its first video chunk: H.265 when the unit behind
// the start code at its start has an H.265 NAL header of a parameter set,
// delimiter, prefix SEI or IRAP picture on layer 0; H.264 otherwise.
VideoCodec DetectVideoCodec(const std::uint8_t *payload, std::size_t size);

// Whether the access unit in payload is a key frame, from its NAL units up to
// its first slice, however far into the payload that lies (each unit ends at
// the next start code; the walk stops at the slice, so it costs the bytes in
// front of it): H.264, the first slice is an IDR slice, or an I or SI slice
// (slice_type 2, 4, 7 or 9), or an SEI before it holds a recovery point;
// H.265, the slice is of an IRAP picture. None when the payload begins with
// no start code, holds no slice (and no recovery point in front of where it
// ends), or when its first slice is SliceKind::kUnreadable.
std::optional<bool> AccessUnitKeyFrame(VideoCodec codec, const std::uint8_t *payload,
                                       std::size_t size);

// What a slice NAL unit tells of its picture.
enum class SliceKind : std::uint8_t {
  kKeyPicture, // an IDR slice; H.265: a slice of an IRAP picture
  kIntra,      // H.264: a non-IDR slice (or data partition A) of type I or SI
  kOther,      // any other slice; H.264 data partitions B and C, which carry no slice header
  kUnreadable, // H.264: slice_type does not read from the bytes, or is above 9
};

// The kind of the slice whose NAL header begins at header (one byte for
// H.264, two for H.265), size bytes from there on being at hand; none when
// the unit is no slice. For a non-IDR H.264 slice, first_mb_in_slice and
// slice_type are read from the bytes behind the header, emulation prevention
// bytes dropped.
std::optional<SliceKind> SliceKindOf(VideoCodec codec, const std::uint8_t *header,
                                     std::size_t size);

// Whether an SEI's RBSP (behind its NAL header, emulation prevention bytes
// still in) holds a recovery point message among its messages. Read in place,
// however long the unit.
bool SeiHasRecoveryPoint(const std::uint8_t *rbsp, std::size_t size);

// Whether a video payload of 5 bytes or more is a key frame: by
// AccessUnitKeyFrame, or where that decides nothing by kKeyFrameBit of
// KeyFrameByte.
bool IsKeyFramePayload(VideoCodec codec, const std::uint8_t *payload, std::size_t size);

// When the access unit walk decides nothing, the byte rule below looks at no
// more than the first 64 payload bytes.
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

// Whether a video chunk is a key frame, as the index scan meets it (bytes as
// for VideoChunkKeyByte; the walk of AccessUnitKeyFrame needs the payload up
// to its first slice, the whole payload always suffices): a payload
// of 5 bytes or more by IsKeyFramePayload, a shorter one by the file byte at
// offset 4. lastKey is the verdict of the previous video chunk of the file
// (false before the first); a chunk that nothing decides keeps it, and one
// that is decided sets it.
bool IsKeyFrameChunk(VideoCodec codec, const std::uint8_t *bytes, std::size_t available,
                     std::uint32_t payloadSize, bool &lastKey);

// The timing of a sequence parameter set's VUI: time_scale ticks per second,
// num_units_in_tick ticks per clock tick (H.264 counts a frame as two clock
// ticks, H.265 as one).
struct VuiTiming {
  std::uint32_t nNumUnitsInTick = 0;
  std::uint32_t nTimeScale = 0;
};

bool operator==(const VuiTiming &a, const VuiTiming &b);

// What a sequence parameter set says of the picture.
struct SpsInfo {
  std::uint32_t nWidth = 0;  // in pixels, after the frame cropping
  std::uint32_t nHeight = 0; // of the frame (both fields of an interlaced one)
  std::uint8_t byProfileIdc = 0;
  std::uint8_t byLevelIdc = 0;
  // Its VUI timing: none without VUI, without timing_info_present_flag, with a
  // zero in either field, or when the VUI runs past the end of the unit.
  std::optional<VuiTiming> timing;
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
// side above kMaxPictureSide. Of the VUI behind the cropping only the timing
// is read; a VUI that does not parse leaves the timing out.
std::optional<SpsInfo> ParseSps(const std::uint8_t *nal, std::size_t size);

// The first NAL unit of type 7 behind a start code (00 00 01, or 00 00 00 01)
// of an Annex-B payload, from its header byte to the next start code; null
// when there is none.
const std::uint8_t *FindSpsNal(const std::uint8_t *payload, std::size_t size, std::size_t &nalSize);

// The first NAL unit of type 7 behind a start code (00 00 01, or 00 00 00 01)
// of an Annex-B payload, parsed by ParseSps; the unit ends at the next start
// code. None when the payload holds no SPS or its first one does not parse.
std::optional<SpsInfo> FindSpsInfo(const std::uint8_t *payload, std::size_t size);

// H.265: one SPS NAL unit (type 33), from its two-byte NAL header to its end,
// emulation prevention bytes still in. The picture size is
// pic_width/height_in_luma_samples less the conformance window; the profile
// and level are general_profile_idc and general_level_idc; the timing that of
// the VUI. None under the same conditions as ParseSps (and sub-layers, short
// term reference picture sets, scaling lists out of their ranges).
std::optional<SpsInfo> ParseHevcSps(const std::uint8_t *nal, std::size_t size);

// The first H.265 SPS unit behind a start code of an Annex-B payload, parsed
// by ParseHevcSps. None when there is none or it does not parse.
std::optional<SpsInfo> FindHevcSpsInfo(const std::uint8_t *payload, std::size_t size);

// The first SPS of a file, as the writer looks for it in each video chunk
// until one has come: bFound tells whether the chunk held one (an H.264 SPS
// unit, or an H.265 SPS that parses); the SPS as parsed, none where it does
// not parse.
std::optional<SpsInfo> FindFirstSps(VideoCodec codec, const std::uint8_t *payload, std::size_t size,
                                    bool &bFound);

} // namespace velmora
