// A structural reader for the OpenDML (AVI 2.0) files we write: RIFF "AVI "
// with hdrl (avih, per stream strh, strf and the super index indx, LIST
// odml with dmlh), movi and idx1, then RIFF "AVIX" segments of one movi list
// each; every movi list ends in standard indexes (ix00, ix01). It reads the
// file through a window, so files of many gigabytes are checked in little
// memory, and checks every indx, ix## and idx1 entry against the chunk it
// names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

struct OdmlStream {
  std::uint32_t fccType = 0;
  std::uint32_t dwScale = 0;
  std::uint32_t dwRate = 0;
  std::uint32_t dwLength = 0;
  std::uint32_t dwSampleSize = 0;
  std::uint32_t nSuperEntries = 0; // the super index's nEntriesInUse
  std::uint64_t nChunks = 0;       // data chunks in all segments
  std::uint64_t nBytes = 0;        // their payload bytes
};

struct OdmlSegment {
  std::uint64_t nOffset = 0; // of the RIFF header
  std::uint64_t nLength = 0; // the RIFF list, header and pad byte included
  std::uint64_t nVideoChunks = 0;
  std::uint64_t nAudioChunks = 0;
};

struct OdmlFile {
  // Every way in which the file is not an OpenDML file as we write it.
  std::vector<std::string> m_Problems;
  std::uint64_t m_nFileLength = 0;
  std::uint32_t dwAvihTotalFrames = 0;
  std::uint32_t dwAvihStreams = 0;
  std::uint32_t dwDmlhTotalFrames = 0;
  std::vector<OdmlStream> m_Streams;
  std::vector<OdmlSegment> m_Segments;
  std::uint64_t m_nIdx1Entries = 0;
  std::vector<bool> m_VideoKeys; // per video chunk in file order, from the ix00 entries
};

// Reads and checks the file. nMaxSegmentBytes, when not 0, bounds every RIFF
// list, its header included.
OdmlFile ReadOdmlFile(const std::string &path, std::uint64_t nMaxSegmentBytes = 0);

} // namespace velmora::testing
