// The head of an OpenDML (AVI 2.0) file: the blocks of the AVI 1.0 head, each
// stream list extended by its super index (indx) with room for
// kSuperIndexEntries segments, then the odml list with the total frame count
// (dmlh). The head keeps room for the audio stream list whether or not audio
// comes, so no chunk ever moves; without audio that room is a JUNK chunk. And
// the standard index chunks (ix00, ix01) that end each segment's movi list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "avi/avi_headers.h"

namespace velmora {

// Segments a file can have: one super index entry per stream and segment.
constexpr std::size_t kSuperIndexEntries = 256;

// AVIMETAINDEX bIndexType.
constexpr std::uint8_t AVI_INDEX_OF_INDEXES = 0x00;
constexpr std::uint8_t AVI_INDEX_OF_CHUNKS = 0x01;
// A standard index entry's dwSize with this bit set is no key frame.
constexpr std::uint32_t kStdIndexNonKey = 0x80000000u;

// Both index kinds: wLongsPerEntry, bIndexSubType, bIndexType,
// nEntriesInUse, dwChunkId and 12 more bytes (reserved, or the base offset).
constexpr std::size_t kIndexHeaderSize = 24;
constexpr std::size_t kSuperIndexEntrySize = 16; // qwOffset, dwSize, dwDuration
constexpr std::size_t kStdIndexEntrySize = 8;    // dwOffset, dwSize
constexpr std::size_t kSuperIndexChunkSize =
    kChunkHeaderSize + kIndexHeaderSize + kSuperIndexEntries * kSuperIndexEntrySize;
constexpr std::size_t kStdIndexHeaderChunkSize = kChunkHeaderSize + kIndexHeaderSize;
constexpr std::size_t kDmlhLength = 248;
constexpr std::size_t kOdmlListSize = kListHeaderSize + kChunkHeaderSize + kDmlhLength;
static_assert(kSuperIndexChunkSize == 4128 && kOdmlListSize == 268);

// The head of every OpenDML file ends here; the first segment's movi list
// follows.
constexpr std::int32_t kOdmlHeaderEnd =
    kVideoAudioHeaderEnd + static_cast<std::int32_t>(2 * kSuperIndexChunkSize + kOdmlListSize);
constexpr std::int32_t kOdmlMoviCode = kOdmlHeaderEnd + static_cast<std::int32_t>(kChunkHeaderSize);
constexpr std::int32_t kOdmlFirstChunk =
    kOdmlHeaderEnd + static_cast<std::int32_t>(kMoviListHeaderSize);
static_assert(kOdmlHeaderEnd == 8844);

// A later segment: "RIFF", length, "AVIX", then its movi list header.
constexpr std::size_t kSegmentHeaderSize = kListHeaderSize + kMoviListHeaderSize;

// One standard index chunk, as the super index lists it.
struct OdmlSuperEntry {
  std::uint64_t qwOffset = 0;   // of the ix## chunk header
  std::uint32_t dwSize = 0;     // of the ix## chunk, header included
  std::uint32_t dwDuration = 0; // in the stream's strh units
};

struct OdmlHeaderFields {
  AviHeaderFields avi;                  // totals of the file; riffSize of the first segment
  std::uint32_t firstSegmentFrames = 0; // avih.dwTotalFrames
  bool bAudioStream = false;            // the head describes an audio stream
  const OdmlSuperEntry *pVideo = nullptr;
  std::size_t nVideo = 0;
  const OdmlSuperEntry *pAudio = nullptr;
  std::size_t nAudio = 0;
};

using OdmlHeaderBuffer = std::array<std::uint8_t, static_cast<std::size_t>(kOdmlHeaderEnd)>;

// Fills the whole head into buffer (kOdmlHeaderEnd bytes). At most
// kSuperIndexEntries entries per stream are written.
void BuildOdmlHeaders(const OdmlHeaderFields &fields, OdmlHeaderBuffer &buffer);

// The chunk header and index header of a standard index chunk (32 bytes):
// nEntries entries of chunks with dwChunkId, their offsets counted from
// qwBaseOffset to the chunk data.
void BuildStdIndexHeader(std::uint8_t *out, std::uint32_t fcc, std::uint32_t dwChunkId,
                         std::uint32_t nEntries, std::uint64_t qwBaseOffset);

} // namespace velmora
