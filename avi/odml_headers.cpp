#include "avi/odml_headers.h"

#include <algorithm>

#include "avi/bytestream.h"

namespace velmora {

namespace {

// Where the AVI 1.0 head holds what the OpenDML head changes.
constexpr std::size_t kRiffHeaderSize = 12;
constexpr std::size_t kHdrlLengthAt = kRiffHeaderSize + 4;
constexpr std::size_t kTotalFramesAt = kRiffHeaderSize + kListHeaderSize + kChunkHeaderSize + 16;
constexpr std::size_t kVideoStrlAt = kHdrlBlockSize;
constexpr std::size_t kAudioStrlAt = kVideoStrlAt + kVideoStreamListSize;
static_assert(kTotalFramesAt == 48 && kAudioStrlAt == 212);

constexpr std::uint16_t kSuperIndexLongs = 4;
constexpr std::uint16_t kStdIndexLongs = 2;

void PutSuperIndex(ByteWriter &out, std::uint32_t chunkId, const OdmlSuperEntry *entries,
                   std::size_t count) {
  const std::size_t used = std::min(count, kSuperIndexEntries);
  out.Fcc(FourCC("indx"))
      .U32(static_cast<std::uint32_t>(kSuperIndexChunkSize - kChunkHeaderSize))
      .U16(kSuperIndexLongs)
      .U8(0) // bIndexSubType
      .U8(AVI_INDEX_OF_INDEXES)
      .U32(static_cast<std::uint32_t>(used))
      .Fcc(chunkId)
      .U32(0) // dwReserved[3]
      .U32(0)
      .U32(0);
  for (std::size_t i = 0; i < kSuperIndexEntries; ++i) {
    const OdmlSuperEntry entry = i < used ? entries[i] : OdmlSuperEntry{};
    out.U32(static_cast<std::uint32_t>(entry.qwOffset))
        .U32(static_cast<std::uint32_t>(entry.qwOffset >> 32))
        .U32(entry.dwSize)
        .U32(entry.dwDuration);
  }
}

// Adds grow to the 32-bit length at offset.
void Lengthen(std::uint8_t *head, std::size_t offset, std::size_t grow) {
  WriteLe32(head + offset, ReadLe32(head + offset) + static_cast<std::uint32_t>(grow));
}

} // namespace

void BuildOdmlHeaders(const OdmlHeaderFields &fields, OdmlHeaderBuffer &buffer) {
  AviHeaderBuffer avi{};
  const AviLayout layout = fields.bAudioStream ? AviLayout::kVideoAudio : AviLayout::kVideoOnly;
  BuildAviHeaders(layout, fields.avi, avi);
  WriteLe32(avi.data() + kTotalFramesAt, fields.firstSegmentFrames);

  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  ByteWriter out(buffer.data(), buffer.size());
  out.Bytes(avi.data(), kHdrlBlockSize);
  const std::size_t videoStrl = out.Offset();
  out.Bytes(avi.data() + kVideoStrlAt, kVideoStreamListSize);
  PutSuperIndex(out, FourCC("00dc"), fields.pVideo, fields.nVideo);
  Lengthen(buffer.data(), videoStrl + 4, kSuperIndexChunkSize);
  if (fields.bAudioStream) {
    const std::size_t audioStrl = out.Offset();
    out.Bytes(avi.data() + kAudioStrlAt, kAudioStreamListSize);
    PutSuperIndex(out, FourCC("01wb"), fields.pAudio, fields.nAudio);
    Lengthen(buffer.data(), audioStrl + 4, kSuperIndexChunkSize);
  }
  out.Fcc(FourCC("LIST"))
      .U32(static_cast<std::uint32_t>(kOdmlListSize - kChunkHeaderSize))
      .Fcc(FourCC("odml"))
      .Fcc(FourCC("dmlh"))
      .U32(static_cast<std::uint32_t>(kDmlhLength))
      .U32(fields.avi.videoFrames); // dwTotalFrames; the rest stays zero
  const std::size_t hdrlEnd = out.Offset() - 4 + kDmlhLength;
  WriteLe32(buffer.data() + kHdrlLengthAt, static_cast<std::uint32_t>(hdrlEnd - kHdrlLengthAt - 4));
  // The room of the audio stream list that got no audio.
  if (hdrlEnd < buffer.size()) {
    ByteWriter(buffer.data() + hdrlEnd, kChunkHeaderSize)
        .Fcc(FourCC("JUNK"))
        .U32(static_cast<std::uint32_t>(buffer.size() - hdrlEnd - kChunkHeaderSize));
  }
}

void BuildStdIndexHeader(std::uint8_t *out, std::uint32_t fcc, std::uint32_t dwChunkId,
                         std::uint32_t nEntries, std::uint64_t qwBaseOffset) {
  ByteWriter(out, kStdIndexHeaderChunkSize)
      .Fcc(fcc)
      .U32(static_cast<std::uint32_t>(kIndexHeaderSize + kStdIndexEntrySize * nEntries))
      .U16(kStdIndexLongs)
      .U8(0) // bIndexSubType
      .U8(AVI_INDEX_OF_CHUNKS)
      .U32(nEntries)
      .Fcc(dwChunkId)
      .U32(static_cast<std::uint32_t>(qwBaseOffset))
      .U32(static_cast<std::uint32_t>(qwBaseOffset >> 32))
      .U32(0); // dwReserved
}

} // namespace velmora
