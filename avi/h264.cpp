#include "avi/h264.h"

#include <algorithm>
#include <cstring>

namespace velmora {

namespace {

constexpr std::uint8_t kNalTypeMask = 0x1F;
constexpr std::uint8_t kNalTypeSps = 7;
constexpr std::uint8_t kNalTypeAud = 9;
constexpr std::uint8_t kNalTypeSlice = 1;
constexpr std::uint8_t kNalTypePartitionB = 3; // slice data partitions B and C
constexpr std::uint8_t kNalTypePartitionC = 4;
constexpr std::uint8_t kNalTypeIdr = 5;
constexpr std::uint8_t kNalTypeSei = 6;
constexpr std::uint8_t kSeiRecoveryPoint = 6; // payloadType of recovery_point()
constexpr std::uint8_t kSeiRunByte = 0xFF;    // payloadType and payloadSize go on
constexpr std::uint8_t kRbspStopByte = 0x80;  // rbsp_trailing_bits() on a byte boundary
// slice_type: 0 to 4 are P, B, I, SP and SI; 5 to 9 the same, for every
// slice of the picture.
constexpr std::uint32_t kMaxSliceType = 9;
constexpr std::uint32_t kSliceTypeKinds = 5;
constexpr std::uint32_t kSliceTypeI = 2;
constexpr std::uint32_t kSliceTypeSi = 4;

// H.265: a two-byte NAL header, forbidden bit, six bits of type, six of
// layer id, three of temporal id.
constexpr std::uint8_t kHevcFirstIrap = 16; // BLA_W_LP
constexpr std::uint8_t kHevcLastIrap = 21;  // CRA_NUT
constexpr std::uint8_t kHevcFirstNonVcl = 32;
constexpr std::uint8_t kHevcVps = 32;
constexpr std::uint8_t kHevcSps = 33;
constexpr std::uint8_t kHevcAud = 35;
constexpr std::uint8_t kHevcPrefixSei = 39;
constexpr std::size_t kMinKeyPayload = kKeyFrameByteOffset + 1;

// Field limits of the sequence parameter set.
constexpr std::uint32_t kMaxSpsId = 31;
constexpr std::uint32_t kMaxChromaFormatIdc = 3;
constexpr std::uint32_t kChroma444 = 3;
constexpr std::uint32_t kMaxBitDepthMinus8 = 6;
constexpr std::uint32_t kMaxLog2Minus4 = 12;
constexpr std::uint32_t kMaxPocType = 2;
constexpr std::uint32_t kMaxPocCycle = 255;
constexpr std::uint32_t kMaxRefFrames = 16;
constexpr std::int64_t kMinDeltaScale = -128;
constexpr std::int64_t kMaxDeltaScale = 127;
constexpr int kMaxGolombZeros = 31; // codes up to 2^32 - 2
constexpr std::uint64_t kMbSide = 16;

// Scaling lists: six of 4x4, then 8x8 ones; 4:4:4 has six of those, the
// others two.
constexpr int kScalingLists = 8;
constexpr int kScalingLists444 = 12;
constexpr int kScalingLists4x4 = 6;
constexpr int kScalingList4x4Size = 16;
constexpr int kScalingList8x8Size = 64;

// The profiles whose SPS carries the chroma format, bit depths and scaling
// matrices.
bool HasChromaFields(std::uint8_t profileIdc) {
  switch (profileIdc) {
  case 100:
  case 110:
  case 122:
  case 244:
  case 44:
  case 83:
  case 86:
  case 118:
  case 128:
  case 138:
  case 139:
  case 134:
  case 135:
    return true;
  default:
    return false;
  }
}

bool IsStartCode(const std::uint8_t *p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

constexpr std::uint32_t kExtendedSar = 255; // aspect_ratio_idc of an explicit SAR

// Reads the RBSP of one NAL unit bit by bit, dropping the emulation
// prevention bytes on the way. A read past the end yields zeros and marks the
// reader failed.
class RbspReader {
public:
  RbspReader(const std::uint8_t *begin, const std::uint8_t *end) : m_pPos(begin), m_pEnd(end) {}

  bool Failed() const { return m_bFailed; }
  void Fail() { m_bFailed = true; }

  std::uint32_t Bit() {
    if (m_nBitsLeft == 0 && !NextByte())
      return 0;
    --m_nBitsLeft;
    return static_cast<std::uint32_t>(m_byCurrent >> m_nBitsLeft) & 1u;
  }

  std::uint32_t Bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i)
      value = value << 1 | Bit();
    return value;
  }

  // ue(v); a code longer than 32 bits fails.
  std::uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0) {
      if (m_bFailed || ++zeros > kMaxGolombZeros) {
        m_bFailed = true;
        return 0;
      }
    }
    const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + Bits(zeros);
    return static_cast<std::uint32_t>(value);
  }

  // se(v): 1, 2, 3, 4 ... stand for 1, -1, 2, -2 ...
  std::int64_t Se() {
    const std::int64_t code = Ue();
    return (code & 1) != 0 ? (code + 1) / 2 : -(code / 2);
  }

  // ue(v) that must not exceed max.
  std::uint32_t UeAtMost(std::uint32_t max) {
    const std::uint32_t value = Ue();
    if (value > max)
      Fail();
    return value;
  }

private:
  bool NextByte() {
    for (;;) {
      if (m_pPos == m_pEnd) {
        m_bFailed = true;
        return false;
      }
      const std::uint8_t byte = *m_pPos++;
      if (m_nZeros >= 2 && byte == 3) {
        m_nZeros = 0;
        continue;
      }
      m_nZeros = byte == 0 ? m_nZeros + 1 : 0;
      m_byCurrent = byte;
      m_nBitsLeft = 8;
      return true;
    }
  }

  const std::uint8_t *m_pPos;
  const std::uint8_t *m_pEnd;
  std::uint8_t m_byCurrent = 0;
  int m_nBitsLeft = 0;
  int m_nZeros = 0;
  bool m_bFailed = false;
};

// timing_info_present_flag and, when set, num_units_in_tick and time_scale.
std::optional<VuiTiming> ReadTimingInfo(RbspReader &r) {
  if (r.Bit() == 0)
    return std::nullopt;
  VuiTiming timing;
  timing.nNumUnitsInTick = r.Bits(32);
  timing.nTimeScale = r.Bits(32);
  if (r.Failed() || timing.nNumUnitsInTick == 0 || timing.nTimeScale == 0)
    return std::nullopt;
  return timing;
}

// The VUI fields that H.264 and H.265 share in front of their timing:
// aspect ratio, overscan, video signal type, chroma location.
void SkipVuiPictureFields(RbspReader &r) {
  if (r.Bit() != 0) {              // aspect_ratio_info_present_flag
    if (r.Bits(8) == kExtendedSar) // aspect_ratio_idc
      r.Bits(32);                  // sar_width, sar_height
  }
  if (r.Bit() != 0)   // overscan_info_present_flag
    r.Bit();          // overscan_appropriate_flag
  if (r.Bit() != 0) { // video_signal_type_present_flag
    r.Bits(4);        // video_format, video_full_range_flag
    if (r.Bit() != 0) // colour_description_present_flag
      r.Bits(24);     // primaries, transfer, matrix
  }
  if (r.Bit() != 0) { // chroma_loc_info_present_flag
    r.Ue();
    r.Ue();
  }
}

// The cropping of a picture of width x height luma samples: four offsets in
// units of unitX and unitY samples. False when it leaves no picture or a side
// above kMaxPictureSide; otherwise the cropped size goes to info.
bool ReadCropping(RbspReader &r, std::uint64_t width, std::uint64_t height, std::uint64_t unitX,
                  std::uint64_t unitY, SpsInfo &info) {
  std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (r.Bit() != 0) { // frame_cropping_flag, conformance_window_flag
    left = r.Ue();
    right = r.Ue();
    top = r.Ue();
    bottom = r.Ue();
  }
  const std::uint64_t cropX = unitX * (left + right);
  const std::uint64_t cropY = unitY * (top + bottom);
  if (r.Failed() || cropX >= width || cropY >= height || width - cropX > kMaxPictureSide ||
      height - cropY > kMaxPictureSide)
    return false;
  info.nWidth = static_cast<std::uint32_t>(width - cropX);
  info.nHeight = static_cast<std::uint32_t>(height - cropY);
  return true;
}

void SkipScalingList(RbspReader &reader, int size) {
  std::int64_t last = 8;
  std::int64_t next = 8;
  for (int j = 0; j < size && !reader.Failed(); ++j) {
    if (next != 0) {
      const std::int64_t delta = reader.Se();
      if (delta < kMinDeltaScale || delta > kMaxDeltaScale) {
        reader.Fail();
        return;
      }
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

std::uint8_t HevcType(const std::uint8_t *header) { return (header[0] >> 1) & 0x3F; }

std::uint8_t HevcLayerId(const std::uint8_t *header) {
  return static_cast<std::uint8_t>((header[0] & 1) << 5 | header[1] >> 3);
}

// Offset of the NAL header behind the start code at the payload's start, 0
// when it begins with none.
std::size_t FirstNalHeader(const std::uint8_t *payload, std::size_t size) {
  if (size >= 5 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 1)
    return 4;
  if (size >= 4 && IsStartCode(payload))
    return 3;
  return 0;
}

// The next start code at or after from, or size when there is none.
std::size_t NextStartCode(const std::uint8_t *p, std::size_t from, std::size_t size) {
  for (std::size_t i = from; i + 3 <= size; ++i) {
    const auto *one = static_cast<const std::uint8_t *>(std::memchr(p + i + 2, 1, size - i - 2));
    if (one == nullptr)
      return size;
    i = static_cast<std::size_t>(one - p) - 2;
    if (IsStartCode(p + i))
      return i;
  }
  return size;
}

// The RBSP bytes of one NAL unit, read one by one or skipped in runs, with
// the emulation prevention bytes (the 03 of 00 00 03) left out on the way:
// a unit of any length is read in place.
class RbspBytes {
public:
  RbspBytes(const std::uint8_t *begin, const std::uint8_t *end)
      : m_pBegin(begin), m_pPos(begin), m_pEnd(end) {}

  bool AtEnd() {
    DropEmulationByte();
    return m_pPos == m_pEnd;
  }

  // The next byte; false at the end.
  bool Next(std::uint8_t &byte) {
    if (AtEnd())
      return false;
    byte = *m_pPos++;
    return true;
  }

  // Passes over n bytes; false when fewer are left.
  bool Skip(std::uint64_t n) {
    while (n > 0) {
      if (AtEnd())
        return false;
      // Every byte up to the next 03 counts; memchr crosses them fast.
      const std::size_t run = static_cast<std::size_t>(
          std::min<std::uint64_t>(n, static_cast<std::uint64_t>(m_pEnd - m_pPos)));
      const auto *three = static_cast<const std::uint8_t *>(std::memchr(m_pPos, 3, run));
      if (three == nullptr) {
        m_pPos += run;
        n -= run;
        continue;
      }
      n -= static_cast<std::size_t>(three - m_pPos);
      m_pPos = three;
      // An emulation prevention byte is dropped by AtEnd; any other 03 counts.
      if (!IsEmulationByte()) {
        ++m_pPos;
        --n;
      }
    }
    return true;
  }

private:
  // A 03 behind two zero bytes of the unit: no zero byte is ever dropped, so
  // the two bytes before it tell.
  bool IsEmulationByte() const {
    return *m_pPos == 3 && m_pPos - m_pBegin >= 2 && m_pPos[-1] == 0 && m_pPos[-2] == 0;
  }
  void DropEmulationByte() {
    if (m_pPos != m_pEnd && IsEmulationByte())
      ++m_pPos;
  }

  const std::uint8_t *m_pBegin;
  const std::uint8_t *m_pPos;
  const std::uint8_t *m_pEnd;
};

} // namespace

VideoCodec DetectVideoCodec(const std::uint8_t *payload, std::size_t size) {
  const std::size_t at = FirstNalHeader(payload, size);
  if (at == 0 || at + 2 > size)
    return VideoCodec::kH264;
  const std::uint8_t *header = payload + at;
  const std::uint8_t type = HevcType(header);
  const bool bKnown = (type >= kHevcVps && type <= kHevcAud) /* VPS, SPS, PPS, AUD */ ||
                      type == kHevcPrefixSei || (type >= kHevcFirstIrap && type <= kHevcLastIrap);
  return (header[0] & 0x80) == 0 && bKnown && HevcLayerId(header) == 0 ? VideoCodec::kH265
                                                                       : VideoCodec::kH264;
}

bool SeiHasRecoveryPoint(const std::uint8_t *rbsp, std::size_t size) {
  // The trailing bits, and the zero bytes of a following 4-byte start code,
  // are no message's.
  std::size_t n = size;
  while (n > 0 && rbsp[n - 1] == 0)
    --n;
  if (n > 0 && rbsp[n - 1] == kRbspStopByte)
    --n;

  RbspBytes bytes(rbsp, rbsp + n);
  const auto readValue = [&](std::uint64_t &value) {
    value = 0;
    std::uint8_t byte = 0;
    while (bytes.Next(byte)) {
      value += byte;
      if (byte != kSeiRunByte)
        return true;
    }
    return false;
  };
  while (!bytes.AtEnd()) {
    std::uint64_t type = 0;
    std::uint64_t payloadSize = 0;
    if (!readValue(type))
      return false;
    if (type == kSeiRecoveryPoint)
      return true;
    if (!readValue(payloadSize) || !bytes.Skip(payloadSize))
      return false;
  }
  return false;
}

std::optional<SliceKind> SliceKindOf(VideoCodec codec, const std::uint8_t *header,
                                     std::size_t size) {
  if (codec == VideoCodec::kH265) {
    const std::uint8_t type = HevcType(header);
    if (type >= kHevcFirstNonVcl)
      return std::nullopt;
    return type >= kHevcFirstIrap && type <= kHevcLastIrap ? SliceKind::kKeyPicture
                                                           : SliceKind::kOther;
  }
  const std::uint8_t type = header[0] & kNalTypeMask;
  if (type < kNalTypeSlice || type > kNalTypeIdr)
    return std::nullopt;
  if (type == kNalTypeIdr)
    return SliceKind::kKeyPicture;
  // Partitions B and C carry no slice header and come behind the partition A
  // of their slice: one met first has lost its header, and its picture is no
  // place to start decoding.
  if (type == kNalTypePartitionB || type == kNalTypePartitionC)
    return SliceKind::kOther;
  // first_mb_in_slice, then slice_type. They are read from the bytes at hand,
  // not up to the unit's end: finding that would take a scan of the slice
  // data, and no slice header ends before these two fields.
  RbspReader r(header + 1, header + size);
  r.Ue();
  const std::uint32_t sliceType = r.UeAtMost(kMaxSliceType);
  if (r.Failed())
    return SliceKind::kUnreadable;
  const std::uint32_t kind = sliceType % kSliceTypeKinds;
  return kind == kSliceTypeI || kind == kSliceTypeSi ? SliceKind::kIntra : SliceKind::kOther;
}

std::optional<bool> AccessUnitKeyFrame(VideoCodec codec, const std::uint8_t *payload,
                                       std::size_t size) {
  std::size_t header = FirstNalHeader(payload, size);
  if (header == 0)
    return std::nullopt;
  const std::size_t headerBytes = codec == VideoCodec::kH265 ? 2 : 1;
  while (header + headerBytes <= size) {
    // A slice decides at once: the next start code, which would take a scan
    // of the slice data to find, is looked for only behind other units.
    if (const std::optional<SliceKind> kind = SliceKindOf(codec, payload + header, size - header)) {
      if (*kind == SliceKind::kUnreadable)
        return std::nullopt;
      return *kind != SliceKind::kOther;
    }
    const std::size_t next = NextStartCode(payload, header + headerBytes, size);
    if (codec == VideoCodec::kH264 && (payload[header] & kNalTypeMask) == kNalTypeSei &&
        SeiHasRecoveryPoint(payload + header + 1, next - header - 1))
      return true;
    if (next == size)
      break;
    header = next + 3;
  }
  return std::nullopt;
}

bool IsKeyFramePayload(VideoCodec codec, const std::uint8_t *payload, std::size_t size) {
  if (const std::optional<bool> key = AccessUnitKeyFrame(codec, payload, size))
    return *key;
  return (KeyFrameByte(payload, size) & kKeyFrameBit) != 0;
}

std::uint8_t KeyFrameByte(const std::uint8_t *payload, std::size_t size) {
  const std::size_t n = size < kKeyFrameScanBytes ? size : kKeyFrameScanBytes;
  std::size_t header = 0;
  if (payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 1)
    header = 4;
  else if (IsStartCode(payload))
    header = 3;
  else
    return payload[kKeyFrameByteOffset];
  if ((payload[header] & kNalTypeMask) != kNalTypeAud)
    return payload[header];
  // The unit behind the delimiter; its header byte must lie within the bytes
  // looked at.
  for (std::size_t i = header + 1; i + 3 < n; ++i)
    if (IsStartCode(payload + i))
      return payload[i + 3];
  return payload[kKeyFrameByteOffset];
}

std::optional<std::uint8_t> VideoChunkKeyByte(const std::uint8_t *bytes, std::size_t available,
                                              std::uint32_t payloadSize) {
  if (available < kMinKeyPayload)
    return std::nullopt;
  if (payloadSize < kMinKeyPayload)
    return bytes[kKeyFrameByteOffset];
  return KeyFrameByte(bytes, available < payloadSize ? available : payloadSize);
}

bool IsKeyFrameChunk(VideoCodec codec, const std::uint8_t *bytes, std::size_t available,
                     std::uint32_t payloadSize, bool &lastKey) {
  if (payloadSize >= kMinKeyPayload && available >= kMinKeyPayload)
    lastKey = IsKeyFramePayload(codec, bytes, available < payloadSize ? available : payloadSize);
  else if (const std::optional<std::uint8_t> byte =
               VideoChunkKeyByte(bytes, available, payloadSize))
    lastKey = (*byte & kKeyFrameBit) != 0;
  return lastKey;
}

bool operator==(const VuiTiming &a, const VuiTiming &b) {
  return a.nNumUnitsInTick == b.nNumUnitsInTick && a.nTimeScale == b.nTimeScale;
}

bool operator==(const SpsInfo &a, const SpsInfo &b) {
  return a.nWidth == b.nWidth && a.nHeight == b.nHeight && a.byProfileIdc == b.byProfileIdc &&
         a.byLevelIdc == b.byLevelIdc && a.timing == b.timing;
}

std::optional<SpsInfo> ParseSps(const std::uint8_t *nal, std::size_t size) {
  if (size < 1 || (nal[0] & kNalTypeMask) != kNalTypeSps)
    return std::nullopt;
  RbspReader r(nal + 1, nal + size);
  SpsInfo info;
  info.byProfileIdc = static_cast<std::uint8_t>(r.Bits(8));
  r.Bits(8); // constraint flags and reserved bits
  info.byLevelIdc = static_cast<std::uint8_t>(r.Bits(8));
  r.UeAtMost(kMaxSpsId);

  std::uint32_t chromaFormatIdc = 1; // 4:2:0 unless the profile says otherwise
  std::uint32_t separateColourPlanes = 0;
  if (HasChromaFields(info.byProfileIdc)) {
    chromaFormatIdc = r.UeAtMost(kMaxChromaFormatIdc);
    if (chromaFormatIdc == kChroma444)
      separateColourPlanes = r.Bit();
    r.UeAtMost(kMaxBitDepthMinus8); // luma
    r.UeAtMost(kMaxBitDepthMinus8); // chroma
    r.Bit();                        // qpprime_y_zero_transform_bypass_flag
    if (r.Bit() != 0) {             // seq_scaling_matrix_present_flag
      const int lists = chromaFormatIdc != kChroma444 ? kScalingLists : kScalingLists444;
      for (int i = 0; i < lists && !r.Failed(); ++i)
        if (r.Bit() != 0)
          SkipScalingList(r, i < kScalingLists4x4 ? kScalingList4x4Size : kScalingList8x8Size);
    }
  }

  r.UeAtMost(kMaxLog2Minus4); // log2_max_frame_num_minus4
  const std::uint32_t pocType = r.UeAtMost(kMaxPocType);
  if (pocType == 0) {
    r.UeAtMost(kMaxLog2Minus4); // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    r.Bit(); // delta_pic_order_always_zero_flag
    r.Se();  // offset_for_non_ref_pic
    r.Se();  // offset_for_top_to_bottom_field
    const std::uint32_t cycle = r.UeAtMost(kMaxPocCycle);
    for (std::uint32_t i = 0; i < cycle && !r.Failed(); ++i)
      r.Se(); // offset_for_ref_frame[i]
  }
  r.UeAtMost(kMaxRefFrames); // max_num_ref_frames
  r.Bit();                   // gaps_in_frame_num_value_allowed_flag
  const std::uint64_t widthMbs = std::uint64_t{r.Ue()} + 1;
  const std::uint64_t heightMapUnits = std::uint64_t{r.Ue()} + 1;
  const std::uint32_t frameMbsOnly = r.Bit();
  if (frameMbsOnly == 0)
    r.Bit(); // mb_adaptive_frame_field_flag
  r.Bit();   // direct_8x8_inference_flag
  if (r.Failed())
    return std::nullopt;
  // Cropping counts in chroma samples, and in field lines of interlaced frames.
  const std::uint32_t chromaArrayType = separateColourPlanes != 0 ? 0 : chromaFormatIdc;
  const std::uint64_t frameFactor = 2 - frameMbsOnly;
  const std::uint64_t cropUnitX = chromaArrayType == 1 || chromaArrayType == 2 ? 2 : 1;
  const std::uint64_t cropUnitY = (chromaArrayType == 1 ? 2 : 1) * frameFactor;
  if (!ReadCropping(r, widthMbs * kMbSide, frameFactor * heightMapUnits * kMbSide, cropUnitX,
                    cropUnitY, info))
    return std::nullopt;
  if (r.Bit() != 0) { // vui_parameters_present_flag
    SkipVuiPictureFields(r);
    info.timing = ReadTimingInfo(r);
  }
  return info;
}

const std::uint8_t *FindSpsNal(const std::uint8_t *payload, std::size_t size,
                               std::size_t &nalSize) {
  // Start codes found by their 01 byte: memchr crosses the slice data fast.
  for (std::size_t i = 0; i + 3 < size; ++i) {
    const auto *one =
        static_cast<const std::uint8_t *>(std::memchr(payload + i + 2, 1, size - i - 3));
    if (one == nullptr)
      break;
    i = static_cast<std::size_t>(one - payload) - 2;
    if (!IsStartCode(payload + i) || (payload[i + 3] & kNalTypeMask) != kNalTypeSps)
      continue;
    const std::size_t begin = i + 3;
    std::size_t end = begin + 1;
    while (end + 2 < size && !IsStartCode(payload + end))
      ++end;
    if (end + 2 >= size)
      end = size;
    // The zero byte of a 4-byte start code, and trailing zeros, are not the SPS's.
    while (end > begin + 1 && payload[end - 1] == 0)
      --end;
    nalSize = end - begin;
    return payload + begin;
  }
  nalSize = 0;
  return nullptr;
}

namespace {

// Field limits of the H.265 SPS.
constexpr std::uint32_t kHevcMaxSubLayers = 7;
constexpr std::uint32_t kHevcMaxSpsId = 15;
constexpr std::uint32_t kHevcMaxShortTermRps = 64;
constexpr std::uint32_t kHevcMaxDeltaPocs = 32;
constexpr std::uint32_t kHevcMaxLongTermRefs = 32;
constexpr std::uint32_t kHevcMaxLog2Block = 6; // log2 sizes and differences
constexpr std::uint32_t kHevcMaxHierarchyDepth = 4;
constexpr int kHevcScalingSizes = 4;
constexpr int kHevcScalingMatrices = 6;
constexpr int kHevcMaxScalingCoefs = 64;

// profile_tier_level(1, maxSubLayersMinus1): the general profile and level,
// the sub-layers' passed over.
void ReadHevcProfileTierLevel(RbspReader &r, std::uint32_t maxSubLayersMinus1, SpsInfo &info) {
  r.Bits(3); // general_profile_space, tier_flag
  info.byProfileIdc = static_cast<std::uint8_t>(r.Bits(5));
  r.Bits(32); // compatibility flags
  r.Bits(32); // 48 bits of constraint flags
  r.Bits(16);
  info.byLevelIdc = static_cast<std::uint8_t>(r.Bits(8));
  bool profilePresent[kHevcMaxSubLayers] = {};
  bool levelPresent[kHevcMaxSubLayers] = {};
  for (std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.Bit() != 0;
    levelPresent[i] = r.Bit() != 0;
  }
  if (maxSubLayersMinus1 > 0)
    for (std::uint32_t i = maxSubLayersMinus1; i < 8; ++i)
      r.Bits(2); // reserved_zero_2bits
  for (std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) {
      r.Bits(32); // 88 bits of the sub-layer's profile
      r.Bits(32);
      r.Bits(24);
    }
    if (levelPresent[i])
      r.Bits(8);
  }
}

void SkipHevcScalingListData(RbspReader &r) {
  for (int sizeId = 0; sizeId < kHevcScalingSizes && !r.Failed(); ++sizeId) {
    for (int matrixId = 0; matrixId < kHevcScalingMatrices; matrixId += sizeId == 3 ? 3 : 1) {
      if (r.Bit() == 0) {                                 // scaling_list_pred_mode_flag
        r.UeAtMost(static_cast<std::uint32_t>(matrixId)); // pred_matrix_id_delta
        continue;
      }
      const int coefs = std::min(kHevcMaxScalingCoefs, 1 << (4 + (sizeId << 1)));
      if (sizeId > 1)
        r.Se(); // scaling_list_dc_coef_minus8
      for (int i = 0; i < coefs && !r.Failed(); ++i)
        r.Se(); // scaling_list_delta_coef
    }
  }
}

// st_ref_pic_set(idx) of an SPS; deltaPocs holds the NumDeltaPocs of the
// sets before.
std::uint32_t ReadHevcShortTermRps(RbspReader &r, std::uint32_t idx,
                                   const std::uint32_t *deltaPocs) {
  if (idx != 0 && r.Bit() != 0) { // inter_ref_pic_set_prediction_flag
    r.Bit();                      // delta_rps_sign
    r.Ue();                       // abs_delta_rps_minus1
    std::uint32_t count = 0;
    for (std::uint32_t j = 0; j <= deltaPocs[idx - 1] && !r.Failed(); ++j) {
      const std::uint32_t used = r.Bit(); // used_by_curr_pic_flag
      if (used != 0 || r.Bit() != 0)      // use_delta_flag
        ++count;
    }
    if (count > kHevcMaxDeltaPocs)
      r.Fail();
    return count;
  }
  const std::uint32_t negative = r.UeAtMost(kHevcMaxDeltaPocs / 2);
  const std::uint32_t positive = r.UeAtMost(kHevcMaxDeltaPocs / 2);
  for (std::uint32_t i = 0; i < negative + positive && !r.Failed(); ++i) {
    r.Ue();  // delta_poc_sN_minus1
    r.Bit(); // used_by_curr_pic_sN_flag
  }
  return negative + positive;
}

// The H.265 VUI up to and with its timing.
std::optional<VuiTiming> ReadHevcVuiTiming(RbspReader &r) {
  SkipVuiPictureFields(r);
  r.Bits(3);          // neutral_chroma, field_seq, frame_field_info_present
  if (r.Bit() != 0) { // default_display_window_flag
    r.Ue();
    r.Ue();
    r.Ue();
    r.Ue();
  }
  return ReadTimingInfo(r); // vui_timing_info_present_flag, then the two fields
}

} // namespace

std::optional<SpsInfo> ParseHevcSps(const std::uint8_t *nal, std::size_t size) {
  if (size < 2 || HevcType(nal) != kHevcSps)
    return std::nullopt;
  RbspReader r(nal + 2, nal + size);
  SpsInfo info;
  r.Bits(4); // sps_video_parameter_set_id
  const std::uint32_t maxSubLayersMinus1 = r.Bits(3);
  if (maxSubLayersMinus1 >= kHevcMaxSubLayers)
    return std::nullopt;
  r.Bit(); // sps_temporal_id_nesting_flag
  ReadHevcProfileTierLevel(r, maxSubLayersMinus1, info);
  r.UeAtMost(kHevcMaxSpsId);
  const std::uint32_t chromaFormatIdc = r.UeAtMost(kMaxChromaFormatIdc);
  std::uint32_t separateColourPlanes = 0;
  if (chromaFormatIdc == kChroma444)
    separateColourPlanes = r.Bit();
  const std::uint64_t width = r.Ue();
  const std::uint64_t height = r.Ue();
  if (r.Failed())
    return std::nullopt;
  const std::uint32_t chromaArrayType = separateColourPlanes != 0 ? 0 : chromaFormatIdc;
  const std::uint64_t unitX = chromaArrayType == 1 || chromaArrayType == 2 ? 2 : 1;
  const std::uint64_t unitY = chromaArrayType == 1 ? 2 : 1;
  if (!ReadCropping(r, width, height, unitX, unitY, info))
    return std::nullopt;

  // The rest, read only for the VUI at its end: a unit that breaks off or
  // leaves its ranges before it gives the picture without timing.
  r.UeAtMost(kMaxBitDepthMinus8); // luma
  r.UeAtMost(kMaxBitDepthMinus8); // chroma
  const std::uint32_t log2MaxPocLsb = r.UeAtMost(kMaxLog2Minus4) + 4;
  const std::uint32_t orderingAll = r.Bit(); // sps_sub_layer_ordering_info_present_flag
  for (std::uint32_t i = orderingAll != 0 ? 0 : maxSubLayersMinus1;
       i <= maxSubLayersMinus1 && !r.Failed(); ++i) {
    r.Ue(); // sps_max_dec_pic_buffering_minus1
    r.Ue(); // sps_max_num_reorder_pics
    r.Ue(); // sps_max_latency_increase_plus1
  }
  r.UeAtMost(kHevcMaxLog2Block);      // log2_min_luma_coding_block_size_minus3
  r.UeAtMost(kHevcMaxLog2Block);      // log2_diff_max_min_luma_coding_block_size
  r.UeAtMost(kHevcMaxLog2Block);      // log2_min_luma_transform_block_size_minus2
  r.UeAtMost(kHevcMaxLog2Block);      // log2_diff_max_min_luma_transform_block_size
  r.UeAtMost(kHevcMaxHierarchyDepth); // max_transform_hierarchy_depth_inter
  r.UeAtMost(kHevcMaxHierarchyDepth); // max_transform_hierarchy_depth_intra
  if (r.Bit() != 0 && r.Bit() != 0)   // scaling_list_enabled, sps_scaling_list_data_present
    SkipHevcScalingListData(r);
  r.Bit();            // amp_enabled_flag
  r.Bit();            // sample_adaptive_offset_enabled_flag
  if (r.Bit() != 0) { // pcm_enabled_flag
    r.Bits(8);        // pcm sample bit depths
    r.Ue();           // log2_min_pcm_luma_coding_block_size_minus3
    r.Ue();           // log2_diff_max_min_pcm_luma_coding_block_size
    r.Bit();          // pcm_loop_filter_disabled_flag
  }
  const std::uint32_t sets = r.UeAtMost(kHevcMaxShortTermRps);
  std::uint32_t deltaPocs[kHevcMaxShortTermRps] = {};
  for (std::uint32_t i = 0; i < sets && !r.Failed(); ++i)
    deltaPocs[i] = ReadHevcShortTermRps(r, i, deltaPocs);
  if (r.Bit() != 0) { // long_term_ref_pics_present_flag
    const std::uint32_t longTerm = r.UeAtMost(kHevcMaxLongTermRefs);
    for (std::uint32_t i = 0; i < longTerm && !r.Failed(); ++i) {
      r.Bits(static_cast<int>(log2MaxPocLsb)); // lt_ref_pic_poc_lsb_sps
      r.Bit();                                 // used_by_curr_pic_lt_sps_flag
    }
  }
  r.Bit();                           // sps_temporal_mvp_enabled_flag
  r.Bit();                           // strong_intra_smoothing_enabled_flag
  if (!r.Failed() && r.Bit() != 0) { // vui_parameters_present_flag
    std::optional<VuiTiming> timing = ReadHevcVuiTiming(r);
    if (!r.Failed())
      info.timing = timing;
  }
  return info;
}

std::optional<SpsInfo> FindHevcSpsInfo(const std::uint8_t *payload, std::size_t size) {
  for (std::size_t at = NextStartCode(payload, 0, size); at + 5 <= size;
       at = NextStartCode(payload, at + 3, size)) {
    const std::uint8_t *nal = payload + at + 3;
    if (HevcType(nal) != kHevcSps)
      continue;
    std::size_t end = NextStartCode(payload, at + 3, size);
    while (end > at + 4 && payload[end - 1] == 0)
      --end;
    return ParseHevcSps(nal, end - at - 3);
  }
  return std::nullopt;
}

std::optional<SpsInfo> FindFirstSps(VideoCodec codec, const std::uint8_t *payload, std::size_t size,
                                    bool &bFound) {
  if (codec == VideoCodec::kH265) {
    std::optional<SpsInfo> sps = FindHevcSpsInfo(payload, size);
    bFound = sps.has_value();
    return sps;
  }
  std::size_t nalSize = 0;
  const std::uint8_t *nal = FindSpsNal(payload, size, nalSize);
  bFound = nal != nullptr;
  return nal != nullptr ? ParseSps(nal, nalSize) : std::nullopt;
}

std::optional<SpsInfo> FindSpsInfo(const std::uint8_t *payload, std::size_t size) {
  std::size_t nalSize = 0;
  const std::uint8_t *nal = FindSpsNal(payload, size, nalSize);
  return nal != nullptr ? ParseSps(nal, nalSize) : std::nullopt;
}

} // namespace velmora
