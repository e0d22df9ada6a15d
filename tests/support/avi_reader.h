// A structural reader for the AVI 1.0 files we write: RIFF "AVI ", LIST hdrl
// (avih, one LIST strl per stream with strh and strf), LIST movi, idx1. Every
// read is bounds-checked, so any bytes at all may be handed to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

constexpr std::size_t kAviChunkHeaderSize = 8;
constexpr std::size_t kAviIndexEntrySize = 16;
constexpr std::uint32_t kAviIndexKeyFrame = 0x10; // AVIIF_KEYFRAME

struct AviMainHeader {
  std::uint32_t dwMicroSecPerFrame = 0;
  std::uint32_t dwMaxBytesPerSec = 0;
  std::uint32_t dwPaddingGranularity = 0;
  std::uint32_t dwFlags = 0;
  std::uint32_t dwTotalFrames = 0;
  std::uint32_t dwInitialFrames = 0;
  std::uint32_t dwStreams = 0;
  std::uint32_t dwSuggestedBufferSize = 0;
  std::uint32_t dwWidth = 0;
  std::uint32_t dwHeight = 0;
};

// One LIST strl: the strh fields (0 where the chunk is too short to hold
// them) and the strf bytes as they stand.
struct AviStream {
  std::uint32_t fccType = 0;
  std::uint32_t fccHandler = 0;
  std::uint32_t dwFlags = 0;
  std::uint32_t dwInitialFrames = 0;
  std::uint32_t dwScale = 0;
  std::uint32_t dwRate = 0;
  std::uint32_t dwStart = 0;
  std::uint32_t dwLength = 0;
  std::uint32_t dwSuggestedBufferSize = 0;
  std::uint32_t dwQuality = 0;
  std::uint32_t dwSampleSize = 0;
  std::uint32_t dwStrhLength = 0;
  std::vector<std::uint8_t> m_Format; // strf

  // Little-endian values inside strf (WAVEFORMATEX, BITMAPINFOHEADER); 0
  // when the chunk is too short.
  std::uint16_t FormatLe16(std::size_t offset) const;
  std::uint32_t FormatLe32(std::size_t offset) const;
};

struct AviChunk {
  std::uint32_t dwId = 0;
  std::uint64_t m_nOffset = 0; // file offset of the chunk header
  std::uint32_t dwLength = 0;  // without the pad byte
};

struct AviIndexEntry {
  std::uint32_t dwCkid = 0;
  std::uint32_t dwFlags = 0;
  std::uint32_t dwChunkOffset = 0; // from the "movi" code
  std::uint32_t dwChunkLength = 0;
};

struct AviFile {
  std::uint64_t m_nFileLength = 0;
  bool m_bRiff = false; // begins with "RIFF", length, "AVI "
  std::uint32_t dwRiffLength = 0;

  bool m_bHasHdrl = false;
  bool m_bHasMainHeader = false;
  std::uint32_t dwMainHeaderLength = 0;
  AviMainHeader m_MainHeader;
  std::vector<AviStream> m_Streams;

  bool m_bHasMovi = false;
  std::uint64_t m_nMoviListOffset = 0; // file offset of "LIST"; the "movi" code is 8 further
  std::uint32_t dwMoviListLength = 0;
  std::uint64_t m_nMoviWalkEnd = 0; // where the walk over the movi chunks stopped
  std::vector<AviChunk> m_Chunks;   // the movi list's chunks, in file order

  bool m_bHasIndex = false;
  std::uint64_t m_nIndexOffset = 0; // file offset of "idx1"
  std::uint32_t dwIndexLength = 0;
  std::vector<AviIndexEntry> m_Index; // the entries that lie inside the file

  // What the walk itself ran into: overruns, missing or repeated lists.
  std::vector<std::string> m_Problems;

  std::uint64_t MoviCodeOffset() const { return m_nMoviListOffset + kAviChunkHeaderSize; }
  std::size_t CountChunks(std::uint32_t dwId) const;
  std::size_t CountEntries(std::uint32_t dwCkid) const;
};

AviFile ParseAvi(const std::uint8_t *data, std::size_t size);
// An unreadable file gives an AviFile whose m_Problems say so.
AviFile ReadAviFile(const std::string &path);

// Every way in which the file is not a consistent AVI file as we write it;
// empty when it is: the RIFF length is the file length less 8, the movi list
// length covers its chunks exactly, odd chunks are followed by a zero pad
// byte, every idx1 entry points (from the "movi" code) at a chunk header with
// its id and length, the entries are in file order and there are as many as
// chunks.
std::vector<std::string> CheckAviStructure(const std::uint8_t *data, std::size_t size);
std::vector<std::string> CheckAviStructure(const std::string &path);

// The four characters of a code, non-printable ones as \xNN.
std::string FourCCText(std::uint32_t fcc);

} // namespace velmora::testing
