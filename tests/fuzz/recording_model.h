// What a conversion of a recording file must give, worked out from the
// file's bytes alone: the header rule, the walk from packet to packet and the
// chunks of each packet. The conversion's two fuzz targets compare the
// library with it: fuzz_convert in memory, fuzz_convert_exports through the
// exports, files and the worker thread.
//
// Their input: one control byte, then the recording file. Bit 0 of the
// control byte picks the audio mode (0 keep, 1 AAC); bit 1 is read by
// fuzz_convert_exports alone (see there).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "packet_model.h"
#include "velmora.h"

namespace velmora::fuzz {

constexpr std::uint8_t kAacModeBit = 0x01;
constexpr std::uint8_t kDeleteBit = 0x02;

inline int AudioModeOf(std::uint8_t control) {
  return (control & kAacModeBit) != 0 ? RZ_AUDIO_MODE_AAC : RZ_AUDIO_MODE_KEEP;
}

// The worker's search windows: 32,768 bytes each; the first search steps
// 32,736 bytes so that its windows overlap by one header, the later searches
// step a whole window. A read shorter than the first step ends a search.
constexpr std::int64_t kWindowBytes = 0x8000;
constexpr std::int64_t kFirstStep = 0x7FE0;
constexpr std::int32_t kModeAny = 0;
constexpr std::int32_t kModeEntry = 1;

// The recording file header rule: frame rate at most 30, five type codes.
constexpr std::size_t kFileHeaderBytes = 88;
constexpr std::uint64_t kMaxFrameRate = 30;
constexpr std::array<std::uint64_t, 5> kTypeCodes = {11, 21, 31, 32, 41};

inline bool ReferenceHeaderAccepted(const std::uint8_t *file, std::size_t size) {
  std::array<std::uint8_t, kFileHeaderBytes> h{};
  std::copy_n(file, std::min(size, h.size()), h.begin());
  const std::uint64_t code = Le16At(h.data(), 6);
  return Le16At(h.data(), 0) <= kMaxFrameRate &&
         std::find(kTypeCodes.begin(), kTypeCodes.end(), code) != kTypeCodes.end();
}

// One search over the file in windows from position on.
inline std::optional<std::int64_t> ReferenceSearch(const std::uint8_t *file, std::int64_t size,
                                                   std::int64_t position, std::int64_t step,
                                                   std::int32_t mode) {
  for (std::int64_t window = position;; window += step) {
    const std::int64_t got = window < size ? std::min(kWindowBytes, size - window) : 0;
    const std::int64_t found =
        got > 0 ? ReferenceFind(file + window, static_cast<std::size_t>(got), mode) : -1;
    if (found >= 0)
      return window + found;
    if (got < kFirstStep)
      return std::nullopt;
  }
}

struct Outcome {
  bool m_bStarts = false;              // a packet to begin with was found
  std::vector<std::uint32_t> m_Videos; // dwVideoLen of each packet converted, in order
  std::vector<Chunk> m_Chunks;         // what they give in the keep mode
};

// The conversion's walk: the first header whose entry flag is 0, then packet
// after packet, index frames read and skipped without a search, a header that
// fails the rule searched past, until a read comes back short or a search
// finds nothing.
inline Outcome ReferenceConversion(const std::uint8_t *file, std::int64_t size) {
  Outcome out;
  const std::optional<std::int64_t> first = ReferenceSearch(file, size, 0, kFirstStep, kModeEntry);
  if (!first)
    return out;
  out.m_bStarts = true;
  FileModel model;
  model.wHeaderRate = static_cast<std::uint16_t>(Le16At(file, 0)); // wFrameRate
  std::int64_t position = *first;
  for (;;) {
    if (position + static_cast<std::int64_t>(kPacketHeaderBytes) > size)
      break;
    const std::uint8_t *h = file + position;
    std::int64_t searchFrom = position + 1;
    if (ReferencePacketRule(h, kModeAny)) {
      const auto packetLen = static_cast<std::int64_t>(Le32At(h, kOffPacketLen));
      if (position + packetLen > size)
        break;
      if (Le32At(h, kOffIndexMark) == 0) { // an index frame
        position += packetLen;
        continue;
      }
      out.m_Videos.push_back(static_cast<std::uint32_t>(Le32At(h, kOffVideoLen)));
      ExpectChunks(h, out.m_Chunks, model);
      searchFrom = position + packetLen;
    }
    const std::optional<std::int64_t> next =
        ReferenceSearch(file, size, searchFrom, kWindowBytes, kModeAny);
    if (!next)
      break;
    position = *next;
  }
  return out;
}

// A run converts something when a packet to begin with was found and is
// whole in the file.
inline bool ConvertsAPacket(const Outcome &expected) {
  return expected.m_bStarts && !expected.m_Videos.empty();
}

// The converted file's chunks must be the packets' of the walk: their video
// lengths in any mode, every chunk in the keep mode.
inline void CheckConvertedChunks(const testing::AviFile &avi, const Outcome &expected, int mode) {
  const std::vector<std::uint32_t> videos = ChunkLengths(avi, kVideoChunkId);
  if (videos != expected.m_Videos)
    Fail("%zu video chunks written, %zu packets in the file (or their lengths differ)",
         videos.size(), expected.m_Videos.size());
  if (mode == RZ_AUDIO_MODE_KEEP && ChunksOf(avi) != expected.m_Chunks)
    Fail("the %zu chunks differ from the %zu that the packets carry", avi.m_Chunks.size(),
         expected.m_Chunks.size());
}

} // namespace velmora::fuzz
