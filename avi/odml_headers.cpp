/*
 * Serialises two parts of an OpenDML AVI file: the head, delegated to WriteAviHead, and a standard
 * index chunk's header, without the entries it announces.
 */
#include "avi/odml_headers.h"

#include <cassert>

#include "avi/bytestream.h"

namespace velmora {

namespace {

// Entry length in 32-bit words.
constexpr std::uint16_t kStdIndexLongs = 2;

} // namespace

void BuildOdmlHeaders(const OdmlHeaderFields &fields, OdmlHeaderBuffer &buffer) {
  const AviLayout layout = fields.bAudioStream ? AviLayout::kVideoAudio : AviLayout::kVideoOnly;
  const std::size_t written =
      WriteAviHead(layout, fields.avi, &fields, buffer.data(), buffer.size());
  // The head must fill the buffer exactly; the cast below keeps written used when NDEBUG removes
  // the assert.
  assert(written == buffer.size());
  static_cast<void>(written);
}

void BuildStdIndexHeader(std::uint8_t *out, std::uint32_t fcc, std::uint32_t dwChunkId,
                         std::uint32_t nEntries, std::uint64_t qwBaseOffset) {
  // The chunk size already counts nEntries entries, so exactly that many must follow. The base
  // offset goes low half first: 0x123456789 becomes 0x23456789, then 0x1.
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
