// fuzz_avirepair: the repair of a file in memory, as avirepair repairs one on
// disk: live recordings cut short, complete ones, ones whose chunks must move,
// files of other writers, each mutated. No input may crash or hang it; a
// refused file is left byte for byte as it was; a repaired one is left as it
// is by a second repair, and its index points at no fewer video chunks than a
// plain walk from the first chunk up to the first damage finds (an OpenDML
// file's through its standard indexes or its idx1 index: where damage left
// the first segment's chunk data at an odd distance in front of the next
// segment, no idx1 index stands where a reader of AVI 1.0 files looks).
//
// Input: one control byte, then the file. The control byte modulo 6 is what
// --audio says: unsaid, none, alaw, mulaw, pcm, aac.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "avi/avi_writer.h"
#include "avi/bytestream.h"
#include "avi/odml_headers.h"
#include "fuzz_support.h"
#include "tools/avirepair_head.h"
#include "tools/avirepair_repair.h"

namespace velmora::fuzz {
namespace {

constexpr repair::Audio kAudioOfControl[] = {repair::Audio::kUnsaid, repair::Audio::kNone,
                                             repair::Audio::kAlaw,   repair::Audio::kMulaw,
                                             repair::Audio::kPcm,    repair::Audio::kAac};
// Small blocks, so that a move of a small file passes many points.
constexpr std::size_t kMoveBlockBytes = 256;

// The video chunks in a row from the head's first chunk, up to the first
// bytes that are no whole chunk of a stream.
std::size_t PlainWalkVideoChunks(const std::vector<std::uint8_t> &file) {
  std::uint8_t head[repair::kHeadBytes] = {};
  std::copy_n(file.begin(), std::min(file.size(), sizeof head), head);
  const repair::Head parsed = repair::ReadHead(head, static_cast<std::int64_t>(file.size()));
  if (parsed.kind == repair::Head::Kind::kUnknown)
    return 0;
  std::size_t count = 0;
  auto at = static_cast<std::size_t>(repair::FirstChunkOf(parsed));
  while (at + kChunkHeaderSize <= file.size()) {
    const std::uint32_t id = ReadLe32(&file[at]);
    const auto next = static_cast<std::uint64_t>(at) +
                      static_cast<std::uint64_t>(ChunkFileBytes(ReadLe32(&file[at + 4])));
    if (!repair::IsChunkId(id) || next > file.size())
      break;
    count += id == kVideoChunkId ? 1 : 0;
    at = static_cast<std::size_t>(next);
  }
  return count;
}

// A file in the middle of a move of its chunks, which ends in the move's
// mark: it holds chunks twice, before and behind the point the move reached.
bool InTheMiddleOfAMove(const std::vector<std::uint8_t> &file) {
  constexpr std::size_t kMarkBytes = 32;
  return file.size() >= kMarkBytes && ReadLe32(&file[file.size() - kMarkBytes]) == FourCC("JUNK") &&
         ReadLe32(&file[file.size() - kMarkBytes + 8]) == FourCC("AVRM");
}

// The idx1 entries of video chunks that point at a video chunk of their
// length: what a player reads through the index.
std::size_t IndexedVideoChunks(const std::vector<std::uint8_t> &file) {
  const testing::AviFile avi = testing::ParseAvi(file.data(), file.size());
  std::size_t count = 0;
  for (const testing::AviIndexEntry &entry : avi.m_Index) {
    const std::uint64_t at = avi.MoviCodeOffset() + entry.dwChunkOffset;
    if (entry.dwCkid == kVideoChunkId && at + kChunkHeaderSize <= file.size() &&
        ReadLe32(&file[at]) == kVideoChunkId && ReadLe32(&file[at + 4]) == entry.dwChunkLength)
      ++count;
  }
  return count;
}

// The video chunks that an OpenDML player reads: the entries of the video
// stream's standard indexes, reached through the super index in its stream
// list, that point at a video chunk of their length. 0 for a file without
// that super index.
std::size_t StdIndexedVideoChunks(const std::vector<std::uint8_t> &file) {
  constexpr std::size_t kSuperIndex = kHdrlBlockSize + kVideoStreamListSize;
  constexpr std::size_t kIndexHeader = kChunkHeaderSize + kIndexHeaderSize; // of both kinds
  constexpr std::size_t kEntriesInUse = kChunkHeaderSize + 4;
  constexpr std::size_t kBaseOffset = kChunkHeaderSize + 12;
  const auto has = [&file](std::uint64_t at, std::uint64_t n) { return at + n <= file.size(); };
  if (!has(kSuperIndex, kIndexHeader) || ReadLe32(&file[kSuperIndex]) != kIndxId)
    return 0;
  const std::uint32_t segments =
      std::min<std::uint32_t>(ReadLe32(&file[kSuperIndex + kEntriesInUse]), kSuperIndexEntries);
  std::size_t count = 0;
  for (std::uint32_t i = 0; i < segments; ++i) {
    const std::size_t entry = kSuperIndex + kIndexHeader + i * kSuperIndexEntrySize;
    const std::uint64_t ix = ReadLe32(&file[entry]) | std::uint64_t{ReadLe32(&file[entry + 4])}
                                                          << 32;
    if (!has(ix, kIndexHeader) || ReadLe32(&file[ix]) != FourCC("ix00"))
      continue;
    const std::uint64_t base = ReadLe32(&file[ix + kBaseOffset]) |
                               std::uint64_t{ReadLe32(&file[ix + kBaseOffset + 4])} << 32;
    const std::uint32_t entries = ReadLe32(&file[ix + kEntriesInUse]);
    for (std::uint32_t k = 0;
         k < entries && has(ix + kIndexHeader + (k + 1) * kStdIndexEntrySize, 0); ++k) {
      const std::uint64_t at = ix + kIndexHeader + k * kStdIndexEntrySize;
      const std::uint64_t data = base + ReadLe32(&file[at]);
      const std::uint32_t length = ReadLe32(&file[at + 4]) & ~kStdIndexNonKey;
      if (data >= kChunkHeaderSize && has(data - kChunkHeaderSize, kChunkHeaderSize) &&
          ReadLe32(&file[data - kChunkHeaderSize]) == kVideoChunkId &&
          ReadLe32(&file[data - 4]) == length)
        ++count;
    }
  }
  return count;
}

} // namespace
} // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace velmora;
  if (size < 1)
    return 0;
  const std::vector<std::uint8_t> input(data + 1, data + size);
  repair::RepairOptions options;
  options.audio = fuzz::kAudioOfControl[data[0] % 6];
  options.nMoveBlockBytes = fuzz::kMoveBlockBytes;

  repair::MemoryRepairFile first(input.data(), input.size());
  const int result = repair::Repair(first, options);
  if (result == repair::kExitRefused) {
    if (first.Bytes() != input)
      fuzz::Fail("a refused file was changed");
    return 0;
  }
  if (result != repair::kExitOk)
    fuzz::Fail("the repair of a file in memory ended with %d", result);
  const std::vector<std::uint8_t> repaired = first.Bytes();

  repair::MemoryRepairFile second(repaired.data(), repaired.size());
  const int again = repair::Repair(second, options);
  if ((again != repair::kExitOk && again != repair::kExitRefused) || second.Bytes() != repaired)
    fuzz::Fail("a second repair (%d) changed the repaired file", again);

  // A file left as it was may hold what no index points at (it was complete
  // in another way); a changed one holds at least what the plain walk found,
  // unless it held chunks twice.
  if (repaired != input && !fuzz::InTheMiddleOfAMove(input)) {
    const std::size_t before = fuzz::PlainWalkVideoChunks(input);
    const std::size_t after =
        std::max(fuzz::IndexedVideoChunks(repaired), fuzz::StdIndexedVideoChunks(repaired));
    if (after < before)
      fuzz::Fail("the repaired file indexes %zu video chunks, the plain walk found %zu", after,
                 before);
  }
  return 0;
}
