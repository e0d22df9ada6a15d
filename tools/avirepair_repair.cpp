#include "tools/avirepair_repair.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "avi/avi_writer.h"
#include "avi/bytestream.h"
#include "avi/frame_packet.h"
#include "avi/h264.h"
#include "avi/odml_headers.h"
#include "platform/file.h"
#include "tools/avirepair_reader.h"
#include "tools/tool_output.h"

#ifndef _WIN32
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace velmora::repair {
namespace {

// The largest picture side that the head's 16-bit fields take.
constexpr std::uint32_t kMaxSide = 0xFFFF;

// How much of a video payload the walk reads with its header: once the
// writer has seen an SPS, enough to judge most chunks (the byte rule looks at
// no more, and the walk to the first slice mostly ends within it); a chunk
// whose walk it leaves open is read whole.
constexpr std::size_t kPayloadPrefix = 64;

// The zeros that claim the room of the move go out in blocks of this size.
constexpr std::size_t kMoveRoomBlock = std::size_t{64} << 10;

constexpr std::uint32_t kRecType = FourCC("rec ");

// One line of the report, behind the tool's and the file's names.
void Say(std::FILE *out, const RepairOptions &options, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void Say(std::FILE *out, const RepairOptions &options, const char *format, ...) {
  if (out == nullptr)
    return;
  tools::Print(out, "avirepair: %s: ", options.szName);
  std::va_list args;
  va_start(args, format);
  tools::PrintArgs(out, format, args);
  va_end(args);
  std::fflush(out);
}

// Where the walk over the chunks stopped.
enum class Stop {
  kFileEnd,    // the file ends behind the last whole chunk
  kCutHeader,  // in the middle of a chunk header
  kCutPayload, // the chunk's payload (or its pad byte) runs past the end
  kOtherId,    // an index, another RIFF file, or bytes with no chunk behind them
  kSizeLimit,  // the next chunk would carry the finished file past 4 GiB
  kReadFailed,
};

struct Chunk {
  std::uint32_t id;
  std::int64_t nOffset; // of the chunk header
  std::uint32_t dwLength;
  const std::uint8_t *prefix; // the first bytes of the payload
  std::size_t nPrefix;
};

// Bytes that the walk passed over: damage, left in the file as a JUNK chunk.
struct Stretch {
  std::int64_t nAt;
  std::int64_t nBytes;
};

// A chunk header to be written: a JUNK header over a stretch, or the header
// of a chunk that the index tells, over a damaged one.
struct HeaderFix {
  std::int64_t nAt;
  std::uint32_t id;
  std::uint32_t dwLength;
};

struct Walk {
  Stop stop = Stop::kFileEnd;
  std::int64_t nEnd = 0; // behind the last whole chunk
  std::uint32_t nVideo = 0;
  std::uint32_t nAudio = 0;
  std::uint32_t dwStopId = 0; // the code met at kOtherId
  // Where that code stands: at nEnd, or, in an OpenDML file, behind damage
  // that reaches up to it (from nEnd on).
  std::int64_t nStopAt = 0;
  bool bVisitorStopped = false;
  std::vector<Stretch> stretches;
  // Chunks passed over as JUNK because a segment's rebuilt indexes had no
  // room for their entries.
  std::vector<Stretch> dropped;
  // Damage in front of the index that ended the walk: room for the rebuilt
  // index. Those of closed OpenDML segments are reported; elsewhere they
  // are cut off with the index.
  std::vector<Stretch> reclaimed;
  std::vector<HeaderFix> fixes;   // JUNK headers and restored headers, in file order
  std::uint32_t nRestored = 0;    // chunk headers restored from the index
  std::uint32_t nRestoredIds = 0; // stream codes with a flipped bit restored
  // Chunks whose length was damaged, with the length that reaches to the
  // next chunk.
  std::vector<Stretch> lengthFixes;

  std::uint32_t Chunks() const { return nVideo + nAudio; }
  std::int64_t PassedBytes() const {
    std::int64_t n = 0;
    for (const Stretch &stretch : stretches)
      n += stretch.nBytes;
    return n;
  }
};

// The stream's code that id differs from in at most two bits, 0 for none.
std::uint32_t NearChunkId(std::uint32_t id) {
  constexpr int kMaxFlips = 2;
  for (std::uint32_t chunkId : {kVideoChunkId, kAudioChunkId}) {
    if (id != chunkId && std::bitset<32>(id ^ chunkId).count() <= kMaxFlips)
      return chunkId;
  }
  return 0;
}

bool IsStdIndexId(std::uint32_t id) {
  const auto c = [id](int i) { return static_cast<char>((id >> (8 * i)) & 0xFF); };
  return c(0) == 'i' && c(1) == 'x' && std::isdigit(static_cast<unsigned char>(c(2))) != 0 &&
         std::isdigit(static_cast<unsigned char>(c(3))) != 0;
}

// A RIFF chunk that may stand in a movi list beside the streams' chunks,
// and is passed over whole.
bool IsOtherChunkId(std::uint32_t id) { return id == kJunkId || IsStdIndexId(id); }

// Codes that may follow a chunk: a chunk's, an index's, a list's, a file's.
bool IsKnownId(std::uint32_t id) {
  return IsChunkId(id) || IsOtherChunkId(id) || id == kListId || id == kIdx1Id || id == kRiffId;
}

// The chunks of the file's own index (the idx1 index where the head says the
// movi list ends): where a chunk header is damaged, the index tells what the
// chunk was.
class IndexHints {
public:
  void Load(FileReader &reader, const Head &head) {
    if (head.kind != Head::Kind::kHead || head.bOdml)
      return;
    m_nMoviCode = LayoutOffsets(head.layout).nMoviOffset;
    const std::int64_t indexAt = m_nMoviCode + head.dwMoviLength;
    std::uint8_t header[kChunkHeaderSize];
    if (reader.Read(indexAt, header, sizeof header) != sizeof header || ReadLe32(header) != kIdx1Id)
      return;
    const std::int64_t bytes = ReadLe32(header + 4);
    if (bytes % kIndexEntryBytes != 0 || indexAt + kChunkHeaderBytes + bytes > reader.Length())
      return;
    std::vector<std::uint8_t> block(std::size_t{1} << 16);
    for (std::int64_t at = indexAt + kChunkHeaderBytes, end = at + bytes; at < end;) {
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), end - at));
      if (reader.Read(at, block.data(), want) != want)
        return;
      for (std::size_t i = 0; i + kIndexEntryBytes <= want; i += kIndexEntryBytes) {
        const std::uint8_t *entry = block.data() + i;
        if (IsChunkId(ReadLe32(entry)))
          m_Entries.push_back({ReadLe32(entry + 8), ReadLe32(entry), ReadLe32(entry + 12)});
      }
      at += static_cast<std::int64_t>(want);
    }
    // Entries out of order tell nothing reliable.
    if (!std::is_sorted(m_Entries.begin(), m_Entries.end(),
                        [](const Entry &a, const Entry &b) { return a.dwOffset < b.dwOffset; }))
      m_Entries.clear();
  }
  // The entry of a chunk whose header stands at position.
  bool Find(std::int64_t position, std::uint32_t &id, std::uint32_t &dwLength) const {
    const std::int64_t offset = position - m_nMoviCode;
    if (m_Entries.empty() || offset < 0 || offset > 0xFFFFFFFFll)
      return false;
    const auto it = std::lower_bound(
        m_Entries.begin(), m_Entries.end(), static_cast<std::uint32_t>(offset),
        [](const Entry &entry, std::uint32_t value) { return entry.dwOffset < value; });
    if (it == m_Entries.end() || it->dwOffset != offset)
      return false;
    id = it->id;
    dwLength = it->dwLength;
    return true;
  }

private:
  struct Entry {
    std::uint32_t dwOffset;
    std::uint32_t id;
    std::uint32_t dwLength;
  };
  std::int64_t m_nMoviCode = 0;
  std::vector<Entry> m_Entries;
};

// Walks the movi list as a tolerant reader does, from the layout's first
// chunk. A chunk is taken when its code is a stream's, it fits in the file
// and what follows it is plausible (another known code, or the end); JUNK
// chunks, standard indexes and the headers of LIST rec around chunks are
// passed over as what they are. Anything else is damage: the walk searches
// on, byte by byte, for the next plausible chunk and passes over the bytes
// between (or, where the index tells what the chunk at a damaged header was,
// takes that). It ends at an idx1 index, another RIFF header, a chunk cut
// short by the end of the file, or bytes with nothing plausible behind them.
// visit sees each chunk and may end the walk by returning false; gap sees
// the bytes passed over, in file order, with their first bytes as the
// repaired file holds them.
//
// In an OpenDML file the walk of a segment also ends at its standard
// indexes (its chunk data ends there), and damage that reaches up to them,
// or up to the next segment, ends the walk where it begins: those bytes are
// room for the segment's rebuilt indexes, not chunk data.
class Walker {
public:
  // The walk ends at limit, the end of the file or before it; it begins at
  // start, by default the file's first chunk. The chunks whose headers stand
  // at the positions in drops are passed over as JUNK.
  Walker(FileReader &reader, const Head &head, const IndexHints *hints, std::int64_t limit,
         std::int64_t start = -1, const std::set<std::int64_t> *drops = nullptr)
      : m_Reader(reader), m_Head(head), m_pHints(hints), m_pDrops(drops), m_nLength(limit),
        m_nStart(start >= 0 ? start : FirstChunkOf(head)) {}

  template <typename Visit, typename Gap> Walk Run(Visit &&visit, Gap &&gap) {
    Walk walk;
    std::int64_t at = m_nStart;
    walk.nEnd = at;
    std::uint8_t bytes[kChunkHeaderSize + kPayloadPrefix];
    // Whether the finished file, with data up to end and its chunks (moved
    // up when audio joins a video-only head) and one index entry for each,
    // stays within the 32-bit sizes.
    const auto fits = [&](std::int64_t end, bool bAudio, std::uint32_t chunks) {
      if (m_Head.bOdml)
        return true; // its segments keep within the 32-bit sizes
      const std::int64_t shift =
          m_Head.layout == AviLayout::kVideoOnly && (bAudio || walk.nAudio > 0) ? kAudioHeadersShift
                                                                                : 0;
      if (end + shift + kChunkHeaderBytes + kIndexEntryBytes * std::int64_t{chunks} <=
          kMaxAviFileBytes)
        return true;
      walk.stop = Stop::kSizeLimit;
      return false;
    };
    // Takes a stream's chunk, or passes over another whole one, from at up
    // to next.
    const auto take = [&](std::uint32_t id, std::uint32_t dwLength, std::size_t got,
                          std::int64_t next) {
      if (!fits(next, id == kAudioChunkId, walk.Chunks() + (IsChunkId(id) ? 1 : 0)))
        return false;
      if (!IsChunkId(id)) {
        gap(at, next - at, bytes, got);
        at = next;
        walk.nEnd = at;
        return true;
      }
      const Chunk chunk{id, at, dwLength, bytes + kChunkHeaderSize,
                        std::min<std::size_t>(got - kChunkHeaderSize, dwLength)};
      if (!visit(chunk)) {
        walk.bVisitorStopped = true;
        return false;
      }
      (id == kVideoChunkId ? walk.nVideo : walk.nAudio) += 1;
      at = next;
      walk.nEnd = at;
      return true;
    };
    // Lays a JUNK chunk over the bytes from from to to.
    const auto junk = [&](std::int64_t from, std::int64_t to) {
      if (!fits(to, false, walk.Chunks()))
        return false;
      const HeaderFix fix{from, kJunkId, static_cast<std::uint32_t>(to - from - kChunkHeaderBytes)};
      walk.fixes.push_back(fix);
      std::uint8_t header[kChunkHeaderSize];
      ByteWriter(header, sizeof header).Fcc(fix.id).U32(fix.dwLength);
      gap(from, to - from, header, sizeof header);
      at = to;
      walk.nEnd = at;
      return true;
    };
    // Passes over the damaged bytes from from to the plausible chunk at to.
    // Where the segment's indexes or the next segment stand at to, or an
    // idx1 index too close for a JUNK chunk in front of it, the walk ends at
    // from instead (false): the index is rebuilt there.
    const auto passOver = [&](std::int64_t from, std::int64_t to) {
      const std::uint32_t toId = IdAt(to);
      if ((m_Head.bOdml && IsSegmentEndId(toId)) ||
          (toId == kIdx1Id && to - from < kChunkHeaderBytes)) {
        walk.reclaimed.push_back({from, to - from});
        walk.stop = Stop::kOtherId;
        walk.dwStopId = toId;
        walk.nStopAt = to;
        return false;
      }
      walk.stretches.push_back({from, to - from});
      return junk(from, to);
    };
    for (;;) {
      walk.nStopAt = at;
      if (at == m_nLength) {
        walk.stop = Stop::kFileEnd;
        break;
      }
      const std::size_t got = m_Reader.Read(at, bytes, sizeof bytes);
      if (m_Reader.Failed()) {
        walk.stop = Stop::kReadFailed;
        break;
      }
      if (got < kChunkHeaderSize) {
        walk.stop = Stop::kCutHeader;
        break;
      }
      const std::uint32_t id = ReadLe32(bytes);
      const std::uint32_t dwLength = ReadLe32(bytes + 4);
      if (id == kListId && got >= kListHeaderSize && ReadLe32(bytes + 8) == kRecType) {
        // The chunks inside are walked as any others.
        if (!fits(at + static_cast<std::int64_t>(kListHeaderSize), false, walk.Chunks()))
          break;
        gap(at, static_cast<std::int64_t>(kListHeaderSize), bytes, got);
        at += static_cast<std::int64_t>(kListHeaderSize);
        walk.nEnd = at;
        continue;
      }
      if (id == kIdx1Id || id == kRiffId || (m_Head.bOdml && IsStdIndexId(id))) {
        walk.stop = Stop::kOtherId;
        walk.dwStopId = id;
        break;
      }
      const bool bChunk = IsChunkId(id) || IsOtherChunkId(id) || id == kListId;
      const std::int64_t next = at + ChunkFileBytes(dwLength);
      const std::int64_t end = bChunk ? PlausibleEnd(at, id, dwLength) : -1;
      if (end >= 0 && IsChunkId(id) && m_pDrops != nullptr && m_pDrops->count(at) != 0) {
        walk.dropped.push_back({at, end - at});
        if (!junk(at, end))
          break;
        continue;
      }
      if (end >= 0) {
        if (!take(IsChunkId(id) ? id : kJunkId, dwLength, got, end))
          break;
        continue;
      }
      // A stream's code with a bit or two flipped, in front of a chunk that
      // fits: that stream's chunk.
      const std::uint32_t nearId = NearChunkId(id);
      if (nearId != 0 && next <= m_nLength && FollowerPlausible(next)) {
        walk.fixes.push_back({at, nearId, dwLength});
        ++walk.nRestoredIds;
        if (!take(nearId, dwLength, got, next))
          break;
        continue;
      }
      if (IsPadBeforeIndex(at)) {
        gap(at, 1, bytes, 1);
        at += 1;
        walk.nEnd = at;
        continue;
      }
      // Damage, or a chunk cut short by the end of the file.
      std::uint32_t hintId = 0;
      std::uint32_t hintLength = 0;
      if (m_pHints != nullptr && m_pHints->Find(at, hintId, hintLength) &&
          at + ChunkFileBytes(hintLength) <= m_nLength &&
          FollowerPlausible(at + ChunkFileBytes(hintLength))) {
        walk.fixes.push_back({at, hintId, hintLength});
        ++walk.nRestored;
        WriteLe32(bytes, hintId);
        WriteLe32(bytes + 4, hintLength);
        if (!take(hintId, hintLength, got, at + ChunkFileBytes(hintLength)))
          break;
        continue;
      }
      const std::int64_t resync = Resync(at + kChunkHeaderBytes);
      if (m_Reader.Failed()) {
        walk.stop = Stop::kReadFailed;
        break;
      }
      if (resync < 0) {
        // Nothing plausible behind: a whole chunk of ours is kept, the rest
        // is cut off.
        if (IsChunkId(id) && next <= m_nLength) {
          if (!take(id, dwLength, got, next))
            break;
          continue;
        }
        walk.stop = bChunk && next > m_nLength ? Stop::kCutPayload : Stop::kOtherId;
        walk.dwStopId = id;
        break;
      }
      // The length that reaches from the chunk to the next one. A chunk of
      // odd length ends behind a pad byte, so where the next one stands an
      // odd number of bytes away no length reaches it: the chunk ends the
      // smallest JUNK chunk of odd length (its header and one byte) short of
      // it.
      const std::int64_t reaching = resync - at - kChunkHeaderBytes;
      const std::int64_t shortOf = reaching % 2 == 0 ? 0 : kChunkHeaderBytes + 1;
      const std::uint32_t resyncId = IdAt(resync);
      const bool bIndexAt = resyncId == kIdx1Id || (m_Head.bOdml && IsSegmentEndId(resyncId));
      if (IsChunkId(id) && (next + kChunkHeaderBytes <= resync || (bIndexAt && next <= resync))) {
        // A whole chunk, with damage behind it.
        if (!take(id, dwLength, got, next) || !passOver(next, resync))
          break;
      } else if (IsChunkId(id) && reaching >= shortOf) {
        // A chunk whose length is damaged: it reaches to the next one.
        const auto restored = static_cast<std::uint32_t>(reaching - shortOf);
        walk.fixes.push_back({at, id, restored});
        walk.lengthFixes.push_back({at, restored});
        WriteLe32(bytes + 4, restored);
        if (!take(id, restored, got, resync - shortOf) ||
            (shortOf > 0 && !passOver(resync - shortOf, resync)))
          break;
      } else if (!passOver(at, resync)) {
        break;
      }
    }
    return walk;
  }

private:
  // The segment's own indexes, or the next segment: where an OpenDML
  // segment's chunk data ends.
  static bool IsSegmentEndId(std::uint32_t id) {
    return IsStdIndexId(id) || id == kIdx1Id || id == kRiffId;
  }

  std::uint32_t IdAt(std::int64_t position) {
    std::uint8_t header[kChunkHeaderSize];
    return m_Reader.Read(position, header, sizeof header) == sizeof header ? ReadLe32(header) : 0;
  }

  // Whether a chunk header that may follow a chunk stands at position: a
  // known code (or a stream's with a flipped bit), or where the index has a
  // chunk.
  bool HeaderPlausible(std::int64_t position) {
    std::uint32_t id = 0;
    std::uint32_t dwLength = 0;
    if (m_pHints != nullptr && m_pHints->Find(position, id, dwLength))
      return true;
    std::uint8_t header[kChunkHeaderSize];
    return m_Reader.Read(position, header, sizeof header) == sizeof header &&
           (IsKnownId(ReadLe32(header)) || NearChunkId(ReadLe32(header)) != 0);
  }

  // Whether the byte at position is the pad byte that evens out the chunk
  // data of a movi list (it lies an odd number of bytes behind the walk's
  // start, as behind the movi code), with the index behind it; in an OpenDML
  // segment, or the JUNK chunk over the room that its rebuilt indexes left.
  bool IsPadBeforeIndex(std::int64_t position) {
    if ((position - m_nStart) % 2 == 0)
      return false;
    const std::uint32_t behind = IdAt(position + 1);
    return behind == kIdx1Id || (m_Head.bOdml && (IsStdIndexId(behind) || behind == kJunkId));
  }

  // Whether a chunk may end at position: at the end of the file, in front of
  // a header cut short by it, in front of a plausible header, or of the pad
  // byte in front of the index.
  bool FollowerPlausible(std::int64_t position) {
    return m_nLength - position < kChunkHeaderBytes || HeaderPlausible(position) ||
           IsPadBeforeIndex(position);
  }

  // Where the chunk at at ends when what follows it is plausible: behind its
  // pad byte, or, for a JUNK chunk of odd length (as the repair lays over
  // damage of an odd number of bytes), right behind its data where another
  // header stands; -1 for neither.
  std::int64_t PlausibleEnd(std::int64_t at, std::uint32_t id, std::uint32_t dwLength) {
    const std::int64_t next = at + ChunkFileBytes(dwLength);
    if (next <= m_nLength && FollowerPlausible(next))
      return next;
    const std::int64_t unpadded = at + kChunkHeaderBytes + dwLength;
    if (id == kJunkId && dwLength % 2 != 0 && unpadded + kChunkHeaderBytes <= m_nLength &&
        HeaderPlausible(unpadded))
      return unpadded;
    return -1;
  }

  // The first position from from on, byte by byte (damage may shift the
  // chunks behind it by any number of bytes), where a stream's chunk or a
  // JUNK chunk stands that fits in the file with a plausible follower, or an
  // idx1 index that fits; in an OpenDML file also a standard index that
  // fits, or the next segment. -1 for none.
  std::int64_t Resync(std::int64_t from) {
    constexpr std::size_t kBlock = std::size_t{64} << 10;
    std::vector<std::uint8_t> block(kBlock + kListHeaderSize);
    for (std::int64_t base = from; base + kChunkHeaderBytes <= m_nLength;
         base += static_cast<std::int64_t>(kBlock)) {
      const std::size_t got = m_Reader.Read(base, block.data(), block.size());
      if (m_Reader.Failed())
        return -1;
      for (std::size_t i = 0; i + kChunkHeaderSize <= got && i < kBlock; ++i) {
        const std::uint32_t id = ReadLe32(&block[i]);
        const bool bSegmentEnd = m_Head.bOdml && (IsStdIndexId(id) || id == kRiffId);
        if (!IsChunkId(id) && id != kJunkId && id != kIdx1Id && !bSegmentEnd)
          continue;
        const std::int64_t at = base + static_cast<std::int64_t>(i);
        const std::uint32_t dwLength = ReadLe32(&block[i + 4]);
        if (id == kRiffId) {
          if (i + kListHeaderSize <= got && ReadLe32(&block[i + 8]) == kAvixType)
            return at;
          continue;
        }
        if (id == kIdx1Id || bSegmentEnd) {
          if ((id != kIdx1Id || dwLength % kIndexEntryBytes == 0) &&
              at + kChunkHeaderBytes + std::int64_t{dwLength} <= m_nLength)
            return at;
          continue;
        }
        if (PlausibleEnd(at, id, dwLength) >= 0)
          return at;
      }
    }
    return -1;
  }

  FileReader &m_Reader;
  const Head &m_Head;
  const IndexHints *m_pHints;
  const std::set<std::int64_t> *m_pDrops;
  std::int64_t m_nLength;
  std::int64_t m_nStart;
};

// Whether the file is complete: an idx1 index right behind the movi list
// that the head describes, with the RIFF length ending behind it, and one
// entry per chunk that points at it; the walk from the first chunk to it
// meets no damage. Bytes behind the RIFF end (something appended) are left
// alone: trailing tells how many.
bool IsComplete(FileReader &reader, const Head &head, Walk &walk, std::int64_t &trailing) {
  if (head.kind != Head::Kind::kHead || head.bDamaged || head.bOdml)
    return false;
  const std::int64_t moviCode = LayoutOffsets(head.layout).nMoviOffset;
  const std::int64_t indexAt = moviCode + head.dwMoviLength;
  std::uint8_t header[kChunkHeaderSize];
  if (reader.Read(indexAt, header, sizeof header) != sizeof header || ReadLe32(header) != kIdx1Id)
    return false;
  const std::int64_t indexEnd = indexAt + kChunkHeaderBytes + ReadLe32(header + 4);
  if (indexEnd > reader.Length() || ReadLe32(header + 4) % kIndexEntryBytes != 0 ||
      static_cast<std::int64_t>(head.dwRiffLength) + 8 != indexEnd)
    return false;
  trailing = reader.Length() - indexEnd;

  // The entries are read in blocks beside the walk; those of codes other
  // than the streams' (LIST rec entries of other writers) are passed over.
  constexpr std::size_t kEntriesPerBlock = 4096;
  constexpr auto kEntry = static_cast<std::size_t>(kIndexEntryBytes);
  std::vector<std::uint8_t> block(kEntriesPerBlock * kEntry);
  std::size_t held = 0;
  std::size_t next = 0;
  std::int64_t blockAt = indexAt + kChunkHeaderBytes;
  bool bMatches = true;
  const auto nextEntry = [&]() -> const std::uint8_t * {
    for (;;) {
      if (next == held) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), indexEnd - blockAt));
        held = want == 0 ? 0 : reader.Read(blockAt, block.data(), want);
        blockAt += static_cast<std::int64_t>(held);
        next = 0;
        if (held < kEntry)
          return nullptr;
      }
      const std::uint8_t *entry = block.data() + next;
      next += kEntry;
      if (IsChunkId(ReadLe32(entry)))
        return entry;
    }
  };
  walk = Walker(reader, head, nullptr, reader.Length())
             .Run(
                 [&](const Chunk &chunk) {
                   const std::uint8_t *entry = nextEntry();
                   bMatches =
                       entry != nullptr && ReadLe32(entry) == chunk.id &&
                       static_cast<std::int64_t>(ReadLe32(entry + 8)) == chunk.nOffset - moviCode &&
                       ReadLe32(entry + 12) == chunk.dwLength;
                   return bMatches;
                 },
                 [](std::int64_t, std::int64_t, const std::uint8_t *, std::size_t) {});
  return bMatches && !walk.bVisitorStopped && walk.stop == Stop::kOtherId &&
         walk.nVideo == head.dwTotalFrames && walk.dwStopId == kIdx1Id && walk.nEnd == indexAt &&
         walk.fixes.empty() && nextEntry() == nullptr;
}

std::string StopText(const Walk &walk) {
  switch (walk.stop) {
  case Stop::kFileEnd:
    return "the file ends behind it";
  case Stop::kCutHeader:
    return "a chunk header cut short follows";
  case Stop::kCutPayload:
    return "a chunk cut short follows";
  case Stop::kOtherId:
    if (walk.dwStopId == kIdx1Id || IsStdIndexId(walk.dwStopId))
      return "an index follows, which is rebuilt";
    return walk.dwStopId == kRiffId ? "another RIFF list follows"
                                    : "bytes that are no chunk follow";
  case Stop::kSizeLimit:
    return "the next chunk would carry the file past 4 GiB";
  case Stop::kReadFailed:
    break;
  }
  return "reading failed";
}

// What the walk passed over and restored, for the report: empty for a file
// without damage, else ending in "; ".
std::string DamageText(const Walk &walk) {
  std::string text;
  if (walk.nRestored > 0)
    text += "restored " + std::to_string(walk.nRestored) +
            " damaged chunk headers from the file's index; ";
  if (walk.nRestoredIds > 0)
    text += "restored the damaged code of " + std::to_string(walk.nRestoredIds) + " chunks; ";
  if (!walk.lengthFixes.empty()) {
    text += "gave " + std::to_string(walk.lengthFixes.size()) +
            " chunks with a damaged length the length up to the next chunk (the first at " +
            std::to_string(walk.lengthFixes.front().nAt) + "); ";
  }
  if (!walk.dropped.empty()) {
    text += "left " + std::to_string(walk.dropped.size()) +
            " chunks in the file as JUNK, for which the rebuilt indexes of their OpenDML segment "
            "had no room (the first at " +
            std::to_string(walk.dropped.front().nAt) + "); ";
  }
  if (!walk.reclaimed.empty()) {
    std::int64_t bytes = 0;
    for (const Stretch &stretch : walk.reclaimed)
      bytes += stretch.nBytes;
    text += "rebuilt the indexes of " + std::to_string(walk.reclaimed.size()) +
            " OpenDML segments over " + std::to_string(bytes) +
            " damaged bytes in front of them (the first at " +
            std::to_string(walk.reclaimed.front().nAt) + "); ";
  }
  if (walk.stretches.empty())
    return text;
  // The places of the first few; a file full of damage would fill a screen.
  constexpr std::size_t kPlacesShown = 8;
  text += "passed over " + std::to_string(walk.PassedBytes()) + " damaged bytes in " +
          std::to_string(walk.stretches.size()) + " places, left in the file as JUNK (";
  for (std::size_t i = 0; i < walk.stretches.size() && i < kPlacesShown; ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(walk.stretches[i].nBytes) + " at " +
            std::to_string(walk.stretches[i].nAt);
  }
  if (walk.stretches.size() > kPlacesShown)
    text += ", ...";
  return text + "); ";
}

// The audio the repair goes by: what the head says, or --audio for a head
// that says nothing of it. Unsaid when neither tells; false, with a message,
// when the two disagree.
bool ChooseAudio(const Head &head, const RepairOptions &options, Audio &audio) {
  if (head.kind == Head::Kind::kHead && head.audio != Audio::kNone) {
    if (options.audio != Audio::kUnsaid && options.audio != head.audio) {
      Say(options.pErr, options,
          "the head describes %s audio, not %s; the file is left unchanged\n",
          AudioName(head.audio), AudioName(options.audio));
      return false;
    }
    audio = head.audio;
    return true;
  }
  audio = options.audio;
  return true;
}

std::string SecondsText(std::uint32_t packets, double fps) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f s at %g fps", static_cast<double>(packets) / fps, fps);
  return text;
}

// The header rate that the repaired file goes by, as a creator's would: a
// head that declares a whole number of frames per second within a camera's
// rates was written with it (or with a stream's timing of that rate, which
// decides the same); any other (a stream's timing such as 30000/1001, or a
// damaged head's nonsense) leaves the rate to the stream's timing, as a
// recording without a header rate does. Either way a second repair finds in
// the head the rate that the first declared, and declares it again.
std::uint16_t HeaderRateOf(const Head &head) {
  return head.dwScale == 1 && IsCameraRate(head.dwRate, 1) ? static_cast<std::uint16_t>(head.dwRate)
                                                           : 0;
}

// "P packets (S s at R fps)" as the report gives it, at the rate the head
// declares.
std::string DeclaredText(std::uint32_t packets, const Head &head) {
  if (head.dwRate == 0 || head.dwScale == 0)
    return std::to_string(packets) + " packets, the head declares no frame rate";
  return std::to_string(packets) + " packets, " +
         SecondsText(packets, static_cast<double>(head.dwRate) / head.dwScale);
}

AviStreamInfo InfoOf(const Head &head, Audio audio) {
  AviStreamInfo info;
  info.wFrameRate = HeaderRateOf(head);
  info.wWidth = static_cast<std::uint16_t>(std::min(head.dwWidth, kMaxSide));
  info.wHeight = static_cast<std::uint16_t>(std::min(head.dwHeight, kMaxSide));
  info.bAac = audio == Audio::kAac;
  return info;
}

// Walks the chunks up to limit into writer, which counts them as the stop
// would have; while it has seen no SPS it gets each video payload whole, to
// find the picture size, and after that each one whose prefix holds no slice
// header, so that the key-frame walk reaches the first slice. bRead false
// when reading failed. start, drops: as the walker's.
Walk CountChunks(FileReader &reader, const Head &head, const IndexHints *hints, std::int64_t limit,
                 AviWriter &writer, bool &bRead, std::int64_t start = -1,
                 const std::set<std::int64_t> *drops = nullptr) {
  std::vector<std::uint8_t> payload;
  bool bPayloadRead = true;
  const Walk walk =
      Walker(reader, head, hints, limit, start, drops)
          .Run(
              [&](const Chunk &chunk) {
                if (chunk.id == kAudioChunkId) {
                  writer.TakeChunk(chunk.id, nullptr, 0, chunk.dwLength);
                  return true;
                }
                if (chunk.nPrefix == chunk.dwLength ||
                    (writer.State().bSpsFound &&
                     AccessUnitKeyFrame(writer.State().codec, chunk.prefix, chunk.nPrefix))) {
                  writer.TakeChunk(chunk.id, chunk.prefix, chunk.nPrefix, chunk.dwLength);
                  return true;
                }
                payload.resize(chunk.dwLength);
                bPayloadRead = reader.Read(chunk.nOffset + kChunkHeaderBytes, payload.data(),
                                           payload.size()) == payload.size();
                if (bPayloadRead)
                  writer.TakeChunk(chunk.id, payload.data(), payload.size(), chunk.dwLength);
                return bPayloadRead;
              },
              [&writer](std::int64_t, std::int64_t bytes, const std::uint8_t *first,
                        std::size_t available) {
                writer.TakeGap(first, available, static_cast<std::uint32_t>(bytes));
              });
  bRead = walk.stop != Stop::kReadFailed && bPayloadRead && !reader.Failed();
  return walk;
}

// The headers over damage, before anything else is written: JUNK over the
// stretches passed over, the restored ones over chunks.
void WriteFixes(ByteSink &sink, const Walk &walk) {
  for (const HeaderFix &fix : walk.fixes) {
    std::uint8_t header[kChunkHeaderSize];
    ByteWriter(header, sizeof header).Fcc(fix.id).U32(fix.dwLength);
    sink.Write(fix.nAt, header, sizeof header);
  }
}

// Ends the chunk data of the open segment at an even distance from its
// movi code, with one byte more where damage of an odd number of bytes left
// it odd: a list of odd length is followed by a pad byte, and readers look
// for the index behind it.
void PadChunkData(FileReader &reader, const Head &head, AviWriter &writer) {
  constexpr std::int64_t kMoviCodeInSegment = kListHeaderSize + kChunkHeaderSize;
  const std::int64_t moviCode = writer.Segments().nClosed > 0
                                    ? writer.Segments().nStart + kMoviCodeInSegment
                                : head.bOdml ? kOdmlMoviCode
                                             : LayoutOffsets(writer.State().layout).nMoviOffset;
  const std::int64_t end = writer.State().nDataEnd;
  if ((end - moviCode) % 2 == 0)
    return;
  std::uint8_t pad = 0;
  reader.Read(end, &pad, 1);
  writer.TakeGap(&pad, 1, 1);
}

// The mark of a move of the chunks up behind the audio headers, in the last
// bytes of the room that the move claimed (where the index goes at the end):
// a JUNK chunk that says where the chunk data ended before the move, down to
// where it has moved, and which block stands in the journal, the room's
// first bytes, while it is written to its new place.
struct MoveMark {
  std::uint32_t dwDataEnd = 0; // before the move
  std::uint32_t dwDone = 0;    // every byte from here to dwDataEnd has moved
  std::uint32_t dwJournalBegin = 0;
  std::uint32_t dwJournalEnd = 0; // equal to dwJournalBegin: the journal holds nothing
  std::int32_t nAudioType = 0;
  bool bAac = false;
};
constexpr std::size_t kMoveMarkBytes = 32;
constexpr std::int64_t kMinJournalBytes = 8;
constexpr std::uint32_t kMoveMagic = FourCC("AVRM");
// The audio type's field also says whether the audio is AAC.
constexpr std::uint32_t kMarkAac = 0x100;

void WriteMoveMark(ByteSink &sink, std::int64_t at, const MoveMark &mark) {
  std::uint8_t bytes[kMoveMarkBytes];
  ByteWriter(bytes, sizeof bytes)
      .Fcc(kJunkId)
      .U32(static_cast<std::uint32_t>(kMoveMarkBytes - kChunkHeaderSize))
      .Fcc(kMoveMagic)
      .U32(static_cast<std::uint32_t>(mark.nAudioType) | (mark.bAac ? kMarkAac : 0u))
      .U32(mark.dwDataEnd)
      .U32(mark.dwDone)
      .U32(mark.dwJournalBegin)
      .U32(mark.dwJournalEnd);
  sink.Write(at, bytes, sizeof bytes);
  // The next step overwrites what the mark tells a rerun how to redo.
  sink.Sync(platform::FileSync::kData);
}

// The mark at the end of a file whose move was cut short; false when there
// is none, or what stands there does not fit the file.
bool ReadMoveMark(FileReader &reader, MoveMark &mark) {
  const std::int64_t length = reader.Length();
  if (length < kVideoAudioFirstChunk + static_cast<std::int64_t>(kMoveMarkBytes))
    return false;
  std::uint8_t bytes[kMoveMarkBytes];
  if (reader.Read(length - static_cast<std::int64_t>(kMoveMarkBytes), bytes, sizeof bytes) !=
          sizeof bytes ||
      ReadLe32(bytes) != kJunkId || ReadLe32(bytes + 4) != kMoveMarkBytes - kChunkHeaderSize ||
      ReadLe32(bytes + 8) != kMoveMagic)
    return false;
  const std::uint32_t audio = ReadLe32(bytes + 12);
  mark.nAudioType = static_cast<std::int32_t>(audio & ~kMarkAac);
  mark.bAac = (audio & kMarkAac) != 0;
  mark.dwDataEnd = ReadLe32(bytes + 16);
  mark.dwDone = ReadLe32(bytes + 20);
  mark.dwJournalBegin = ReadLe32(bytes + 24);
  mark.dwJournalEnd = ReadLe32(bytes + 28);
  const std::int64_t journal = std::int64_t{mark.dwDataEnd} + kAudioHeadersShift;
  const std::int64_t markAt = length - static_cast<std::int64_t>(kMoveMarkBytes);
  return (mark.nAudioType == kAudioTypeAlaw || mark.nAudioType == kAudioTypeMulaw ||
          mark.nAudioType == kAudioTypeVoice) &&
         mark.dwDataEnd >= kVideoOnlyFirstChunk && journal + kMinJournalBytes <= markAt &&
         mark.dwDone >= kVideoOnlyFirstChunk && mark.dwDone <= mark.dwDataEnd &&
         mark.dwJournalBegin <= mark.dwJournalEnd && mark.dwJournalEnd <= mark.dwDataEnd &&
         journal + (mark.dwJournalEnd - mark.dwJournalBegin) <= markAt;
}

// Holds off SIGINT, SIGTERM and SIGHUP while it lives, when asked to: one
// that comes meanwhile takes effect once the file is whole.
class SignalHold {
public:
  explicit SignalHold(bool bHold) {
#ifndef _WIN32
    if (!bHold)
      return;
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
      sigaddset(&set, signal);
    m_bHeld = sigprocmask(SIG_BLOCK, &set, &m_Old) == 0;
#else
    (void)bHold;
#endif
  }
  ~SignalHold() {
#ifndef _WIN32
    if (m_bHeld)
      sigprocmask(SIG_SETMASK, &m_Old, nullptr);
#endif
  }
  SignalHold(const SignalHold &) = delete;
  SignalHold &operator=(const SignalHold &) = delete;

private:
#ifndef _WIN32
  sigset_t m_Old{};
  bool m_bHeld = false;
#endif
};

// Moves the chunk data up by the audio headers' room, back to front, from
// where the mark says it has moved to. Each block goes to the journal first,
// the mark says so, then it goes to its place and the mark records the
// progress: a rerun after a kill or a power cut at any point writes the
// journal's block again and goes on. Each write reaches the disk before the
// next one that depends on it. The blocks are read from the file itself, behind a
// flush of everything written before. False when a read or write failed.
bool MoveChunks(ByteSink &sink, RepairFile &file, MoveMark &mark, std::int64_t markAt,
                const RepairOptions &options) {
  const std::int64_t journal = std::int64_t{mark.dwDataEnd} + kAudioHeadersShift;
  const std::size_t blockBytes = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(options.nMoveBlockBytes), markAt - journal));
  std::vector<std::uint8_t> block(std::max<std::size_t>(blockBytes, 1));
  const auto step = [&options](MoveStep done) {
    if (options.onMoveStep)
      options.onMoveStep(done);
  };
  const auto write = [&](std::uint32_t begin, std::uint32_t end) {
    sink.Write(begin + kAudioHeadersShift, block.data(), end - begin);
    // In its place on the disk before the mark says it moved.
    sink.Sync(platform::FileSync::kData);
    step(MoveStep::kBlockWritten);
    mark.dwDone = begin;
    mark.dwJournalBegin = mark.dwJournalEnd = 0;
    WriteMoveMark(sink, markAt, mark);
    step(MoveStep::kProgressMarked);
  };
  if (mark.dwJournalEnd > mark.dwJournalBegin) {
    const std::size_t n = mark.dwJournalEnd - mark.dwJournalBegin;
    block.resize(std::max(block.size(), n));
    if (file.ReadAt(journal, block.data(), n) != static_cast<std::int64_t>(n))
      return false;
    write(mark.dwJournalBegin, mark.dwJournalEnd);
  }
  const std::uint32_t first = kVideoOnlyFirstChunk;
  const std::uint32_t total = mark.dwDataEnd - first;
  while (mark.dwDone > first && !sink.Failed()) {
    const std::uint32_t end = mark.dwDone;
    const std::uint32_t begin =
        end - static_cast<std::uint32_t>(std::min<std::size_t>(end - first, blockBytes));
    const std::size_t n = end - begin;
    if (file.ReadAt(begin, block.data(), n) != static_cast<std::int64_t>(n))
      return false;
    sink.Write(journal, block.data(), n);
    // In the journal on the disk before the mark says it is there.
    sink.Sync(platform::FileSync::kData);
    mark.dwJournalBegin = begin;
    mark.dwJournalEnd = end;
    WriteMoveMark(sink, markAt, mark);
    step(MoveStep::kJournalled);
    write(begin, end);
    if (options.pProgress != nullptr && total > 0)
      tools::Print(options.pProgress, "\ravirepair: moving the chunks: %3u%%",
                   static_cast<unsigned>((std::uint64_t{mark.dwDataEnd - begin} * 100) / total));
  }
  if (options.pProgress != nullptr)
    tools::WriteText(options.pProgress, "\n");
  return !sink.Failed();
}

// Moves what is left to move, then completes the file as the stop would
// have: the chunks now stand behind the audio headers' room, and a walk of
// them there counts them into a writer of that layout.
int FinishMove(ByteSink &sink, RepairFile &file, FileReader &reader, const Head &head,
               MoveMark &mark, std::int64_t roomEnd, const RepairOptions &options) {
  const std::int64_t markAt = roomEnd - static_cast<std::int64_t>(kMoveMarkBytes);
  const SignalHold hold(options.bHoldSignals);
  if (head.layout == AviLayout::kVideoOnly) {
    if (mark.dwDone == mark.dwDataEnd)
      WriteMoveMark(sink, markAt, mark);
    Say(options.pOut, options,
        "audio began after the head was laid out: moving %lld bytes of chunks up behind the "
        "audio headers%s\n",
        static_cast<long long>(mark.dwDataEnd - kVideoOnlyFirstChunk),
        options.bHoldSignals ? "; Ctrl-C waits until the file is whole" : "");
    if (sink.Failed() || !MoveChunks(sink, file, mark, markAt, options)) {
      Say(options.pErr, options,
          "writing failed while the chunks moved; run it again once the cause is gone, and it "
          "goes on from where it stopped\n");
      return kExitWriteFailed;
    }
  }
  Head moved = head;
  moved.layout = AviLayout::kVideoAudio;
  AviWriter writer;
  AviStreamInfo info = InfoOf(head, Audio::kNone);
  info.bAac = mark.bAac;
  writer.Resume(std::make_unique<BorrowedSink>(sink), info, AviLayout::kVideoAudio,
                mark.nAudioType);
  reader.Resize(roomEnd);
  bool bRead = true;
  const Walk walk =
      CountChunks(reader, moved, nullptr, mark.dwDataEnd + kAudioHeadersShift, writer, bRead);
  if (!bRead) {
    Say(options.pErr, options, "cannot read: %s\n", std::strerror(errno));
    return kExitNoInput;
  }
  // Damage that came after the move began is passed over as anywhere else.
  // Without it the file keeps its length, and the mark, until the index
  // goes over it.
  PadChunkData(reader, moved, writer);
  if (walk.nEnd != std::int64_t{mark.dwDataEnd} + kAudioHeadersShift || !walk.fixes.empty()) {
    WriteFixes(sink, walk);
    sink.Truncate(writer.State().nDataEnd);
  }
  // The room held more than the index where it had to make room for the
  // mark.
  const std::int64_t finishedEnd = FinishedFileBytes(writer.State());
  if (writer.Finish() == AviWriter::Finished::kFailed ||
      (roomEnd > finishedEnd &&
       (sink.Truncate(finishedEnd), sink.Sync(platform::FileSync::kAll), sink.Failed())) ||
      !sink.Close()) {
    Say(options.pErr, options,
        "writing the head or the index failed; run it again once the cause is gone\n");
    return kExitWriteFailed;
  }
  return kExitOk;
}

// Why a walk leaves nothing to repair, before anything is written: the exit
// code, with a message; 0 when the repair goes on.
int Refusal(const Walk &walk, bool bRead, Audio audio, const RepairOptions &options) {
  if (!bRead) {
    Say(options.pErr, options, "cannot read: %s; the file is left unchanged\n",
        std::strerror(errno));
    return kExitNoInput;
  }
  if (walk.Chunks() == 0) {
    Say(options.pErr, options,
        "no whole chunk behind the head (%s); nothing to keep, the file is left unchanged\n",
        StopText(walk).c_str());
    return kExitRefused;
  }
  if (walk.nAudio > 0 && (audio == Audio::kUnsaid || audio == Audio::kNone)) {
    Say(options.pErr, options,
        "%u audio chunks, and %s: say what the audio is with --audio alaw|mulaw|pcm|aac; the "
        "file is left unchanged\n",
        walk.nAudio, audio == Audio::kNone ? "--audio none" : "the head describes no audio stream");
    return kExitRefused;
  }
  return 0;
}

// Compares what is written with the file's bytes instead of writing them: a
// writer that finishes into it tells whether the file holds exactly what
// the finisher would write. A write that differs may be written over later
// (a segment's lengths are written when it opens and again when it closes):
// what counts is the last write of each byte.
class ComparingSink final : public ByteSink {
public:
  explicit ComparingSink(FileReader &reader) : m_Reader(reader) {}
  // Nothing written differed from the file.
  bool Same() const { return !m_bDiffersMuch && m_Differing.empty(); }
  // Behind the last byte written.
  std::int64_t End() const { return m_nEnd; }

protected:
  bool DoWrite(std::int64_t position, const void *data, std::size_t size) override {
    const std::int64_t end = position + static_cast<std::int64_t>(size);
    m_nEnd = std::max(m_nEnd, end);
    m_Differing.erase(m_Differing.lower_bound(position), m_Differing.lower_bound(end));
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    std::uint8_t block[4096];
    for (std::size_t done = 0; done < size && !m_bDiffersMuch;) {
      const std::size_t n = std::min(sizeof block, size - done);
      const std::size_t got = m_Reader.Read(position + static_cast<std::int64_t>(done), block, n);
      for (std::size_t i = 0; i < n; ++i) {
        if (i >= got || block[i] != bytes[done + i])
          m_Differing.insert(position + static_cast<std::int64_t>(done + i));
      }
      // Too much to be written over later.
      m_bDiffersMuch = m_Differing.size() > kMaxDiffering;
      done += n;
    }
    return true;
  }
  bool DoTruncate(std::int64_t) override {
    m_bDiffersMuch = true;
    return true;
  }
  bool DoFlush() override { return true; }
  bool DoClose() override { return true; }

private:
  static constexpr std::size_t kMaxDiffering = 4096;
  FileReader &m_Reader;
  std::set<std::int64_t> m_Differing; // bytes whose last write differs from the file
  bool m_bDiffersMuch = false;
  std::int64_t m_nEnd = 0;
};

// The walk of an OpenDML file, segment by segment: the chunks of each go
// into writer, and where a segment's chunk data ends at its standard
// indexes (or at damage that reaches up to them) and a next segment follows,
// the writer closes the segment so that it ends where that next one opens.
// A segment cut short, or one with no next segment behind it, is the last:
// the walk ends at its chunk data.
struct OdmlWalk {
  Walk walk; // of the last segment, with the counts and the damage of all
  std::uint32_t nSegments = 1;
  // The walk ended where a segment's rebuilt indexes do not fit in front of
  // the next segment: a walk with these chunks passed over as well fits them.
  std::set<std::int64_t> moreDrops;
};

// Whether a later segment opens at at: its RIFF and movi list headers, and a
// chunk of a stream behind them that the walk takes (a segment opens with a
// packet's chunks), so that no segment is opened that would stay empty.
bool IsSegmentStart(FileReader &reader, const Head &head, std::int64_t at) {
  std::uint8_t bytes[kSegmentHeaderSize];
  if (reader.Read(at, bytes, sizeof bytes) != sizeof bytes || ReadLe32(bytes) != kRiffId ||
      ReadLe32(bytes + 8) != kAvixType || ReadLe32(bytes + 12) != kListId ||
      ReadLe32(bytes + 20) != kMoviType)
    return false;
  bool bChunk = false;
  Walker(reader, head, nullptr, reader.Length(), at + static_cast<std::int64_t>(sizeof bytes))
      .Run(
          [&bChunk](const Chunk &) {
            bChunk = true;
            return false;
          },
          [](std::int64_t, std::int64_t, const std::uint8_t *, std::size_t) {});
  return bChunk;
}

// Where the segment whose RIFF header stands at riffAt is followed by the
// next one, its chunk data having ended at dataEnd and its own indexes
// standing from indexAt on: where the writer would open it, behind the
// segment's own index chunks, or where the segment's RIFF length ends; -1
// when no segment opens at any of them.
std::int64_t NextSegmentAt(FileReader &reader, const Head &head, const AviWriter &writer,
                           std::int64_t riffAt, std::int64_t indexAt) {
  std::vector<std::int64_t> candidates = {writer.ClosedSegmentEnd()};
  std::int64_t at = indexAt;
  std::uint8_t header[kChunkHeaderSize];
  while (reader.Read(at, header, sizeof header) == sizeof header) {
    const std::uint32_t id = ReadLe32(header);
    if (!IsStdIndexId(id) && id != kIdx1Id && id != kJunkId)
      break;
    at += ChunkFileBytes(ReadLe32(header + 4));
  }
  candidates.push_back(at);
  if (reader.Read(riffAt, header, sizeof header) == sizeof header)
    candidates.push_back(riffAt + kChunkHeaderBytes + ReadLe32(header + 4));
  for (const std::int64_t candidate : candidates) {
    if (candidate >= writer.State().nDataEnd && IsSegmentStart(reader, head, candidate))
      return candidate;
  }
  return -1;
}

// Whether the payloads of two chunks of length bytes are the same.
bool SamePayload(FileReader &reader, std::int64_t a, std::int64_t b, std::uint32_t length) {
  constexpr std::size_t kBlock = 4096;
  std::uint8_t first[kBlock];
  std::uint8_t second[kBlock];
  for (std::uint32_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint32_t>(length - done, kBlock));
    if (reader.Read(a + kChunkHeaderBytes + done, first, n) != n ||
        reader.Read(b + kChunkHeaderBytes + done, second, n) != n ||
        std::memcmp(first, second, n) != 0)
      return false;
    done += static_cast<std::uint32_t>(n);
  }
  return true;
}

// The chunks of the segment from start on to pass over so that its rebuilt
// indexes need at least missing bytes fewer: a chunk that repeats the one in
// front of it byte for byte (a duplicate), one whose length damage made up,
// else the last ones; none where even those do not make room. Each chunk
// takes a standard index entry, and in the first segment an idx1 entry.
std::set<std::int64_t> DropsFor(FileReader &reader, const Head &head, std::int64_t start,
                                const std::set<std::int64_t> &drops, std::int64_t missing) {
  const std::int64_t entryBytes = static_cast<std::int64_t>(kStdIndexEntrySize) +
                                  (start == kOdmlFirstChunk ? kIndexEntryBytes : 0);
  struct Taken {
    std::int64_t nAt;
    std::uint32_t id;
    std::uint32_t dwLength;
  };
  std::vector<Taken> chunks;
  const Walk walk = Walker(reader, head, nullptr, reader.Length(), start, &drops)
                        .Run(
                            [&chunks](const Chunk &chunk) {
                              chunks.push_back({chunk.nOffset, chunk.id, chunk.dwLength});
                              return true;
                            },
                            [](std::int64_t, std::int64_t, const std::uint8_t *, std::size_t) {});
  // A segment that lacks room for more entries than this holds more than a
  // chunk or two too many: it is not made to fit, and stays the last.
  constexpr std::int64_t kMaxDrops = 8;
  std::set<std::int64_t> more;
  if (missing > kMaxDrops * entryBytes)
    return more;
  const auto enough = [&more, missing, entryBytes] {
    return static_cast<std::int64_t>(more.size()) * entryBytes >= missing;
  };
  for (std::size_t i = 1; i < chunks.size() && !enough(); ++i) {
    const Taken &before = chunks[i - 1];
    if (chunks[i].id == before.id && chunks[i].dwLength == before.dwLength &&
        SamePayload(reader, before.nAt, chunks[i].nAt, before.dwLength))
      more.insert(chunks[i].nAt);
  }
  // Then the chunks that damage hit, whose lengths were made up, then the
  // last ones; the first stays, as a segment opens with a chunk.
  for (std::size_t i = 0; i < walk.lengthFixes.size() && !enough(); ++i) {
    if (chunks.empty() || walk.lengthFixes[i].nAt != chunks.front().nAt)
      more.insert(walk.lengthFixes[i].nAt);
  }
  for (std::size_t i = chunks.size(); i-- > 1 && !enough();)
    more.insert(chunks[i].nAt);
  if (!enough())
    more.clear();
  return more;
}

OdmlWalk WalkSegments(FileReader &reader, const Head &head, AviWriter &writer, bool &bRead,
                      const std::set<std::int64_t> &drops) {
  OdmlWalk odml;
  std::int64_t start = kOdmlFirstChunk;
  std::int64_t riffAt = 0;
  for (;;) {
    const Walk segment =
        CountChunks(reader, head, nullptr, reader.Length(), writer, bRead, start, &drops);
    Walk &walk = odml.walk;
    walk.stop = segment.stop;
    walk.dwStopId = segment.dwStopId;
    walk.nStopAt = segment.nStopAt;
    walk.nEnd = segment.nEnd;
    walk.bVisitorStopped = segment.bVisitorStopped;
    walk.nVideo += segment.nVideo;
    walk.nAudio += segment.nAudio;
    walk.nRestoredIds += segment.nRestoredIds;
    walk.stretches.insert(walk.stretches.end(), segment.stretches.begin(), segment.stretches.end());
    walk.fixes.insert(walk.fixes.end(), segment.fixes.begin(), segment.fixes.end());
    walk.lengthFixes.insert(walk.lengthFixes.end(), segment.lengthFixes.begin(),
                            segment.lengthFixes.end());
    walk.dropped.insert(walk.dropped.end(), segment.dropped.begin(), segment.dropped.end());
    if (!bRead || segment.stop != Stop::kOtherId ||
        (!IsStdIndexId(segment.dwStopId) && segment.dwStopId != kIdx1Id &&
         segment.dwStopId != kRiffId) ||
        segment.Chunks() == 0 || writer.Segments().nClosed + 2 > kSuperIndexEntries)
      break;
    const std::int64_t next = NextSegmentAt(reader, head, writer, riffAt, segment.nStopAt);
    if (next < 0)
      break;
    // The segment's rebuilt indexes end where the next segment opens: bytes
    // to spare go in front of them as a JUNK chunk, which cannot be shorter
    // than its header; too few bytes, and chunks make way.
    const std::int64_t spare = next - writer.ClosedSegmentEnd();
    if (spare < 0 || (spare > 0 && spare < kChunkHeaderBytes)) {
      odml.moreDrops =
          DropsFor(reader, head, start, drops, spare < 0 ? -spare : kChunkHeaderBytes - spare);
      break;
    }
    if (spare > 0) {
      const HeaderFix fix{writer.State().nDataEnd, kJunkId,
                          static_cast<std::uint32_t>(spare - kChunkHeaderBytes)};
      std::uint8_t header[kChunkHeaderSize];
      ByteWriter(header, sizeof header).Fcc(fix.id).U32(fix.dwLength);
      walk.fixes.push_back(fix);
      writer.TakeGap(header, sizeof header, static_cast<std::uint32_t>(spare));
    }
    walk.reclaimed.insert(walk.reclaimed.end(), segment.reclaimed.begin(), segment.reclaimed.end());
    writer.TakeSegmentBreak();
    riffAt = next;
    start = next + static_cast<std::int64_t>(kSegmentHeaderSize);
    ++odml.nSegments;
  }
  PadChunkData(reader, head, writer);
  return odml;
}

// Whether bytes behind the end of a complete OpenDML file begin as a
// segment would (a segment whose first packet was cut short): those are no
// bytes appended, and the file is not complete.
bool SegmentBegins(FileReader &reader, std::int64_t at) {
  std::uint8_t bytes[kListHeaderSize] = {};
  const std::size_t got = reader.Read(at, bytes, sizeof bytes);
  std::uint8_t segment[kListHeaderSize];
  ByteWriter(segment, sizeof segment).Fcc(kRiffId).U32(0).Fcc(kAvixType);
  for (std::size_t i = 0; i < got; ++i) {
    if ((i < 4 || i >= 8) && bytes[i] != segment[i])
      return false;
  }
  return got > 0;
}

// An OpenDML file: left as it is when the finisher would write what it
// holds (bytes appended behind its end included); otherwise its segments
// are walked again into a writer that writes, and the stop's finisher
// closes the last one and writes the head.
int RepairOdml(RepairFile &file, FileReader &reader, const Head &head,
               const RepairOptions &options) {
  Audio audio = Audio::kUnsaid;
  if (!ChooseAudio(head, options, audio))
    return kExitRefused;
  const auto resume = [&](std::unique_ptr<ByteSink> sink, AviWriter &writer) {
    writer.Resume(std::move(sink), InfoOf(head, audio), AviLayout::kVideoAudio, AudioTypeOf(audio),
                  kOdmlSegmentBytes);
  };
  bool bRead = true;
  // A walk into a writer that compares what it would write with the file:
  // trailing is set to the bytes behind the end of what it writes when the
  // file holds all of it already, to -1 otherwise.
  const auto compareWalk = [&](const std::set<std::int64_t> &drops, std::int64_t &trailing) {
    ComparingSink compare(reader);
    AviWriter writer;
    resume(std::make_unique<BorrowedSink>(compare), writer);
    OdmlWalk walked = WalkSegments(reader, head, writer, bRead, drops);
    const bool bWhole = bRead && walked.walk.fixes.empty() &&
                        walked.walk.nEnd == writer.State().nDataEnd &&
                        writer.Finish() == AviWriter::Finished::kComplete && compare.Same();
    trailing = bWhole && compare.End() <= reader.Length() && !SegmentBegins(reader, compare.End())
                   ? reader.Length() - compare.End()
                   : -1;
    return walked;
  };
  // Each walk that ends for want of room for a segment's indexes names
  // chunks to pass over; where a walk with them closes that segment, they
  // stay, and where they do not make room, none of them does: the segment
  // is the last. At most this many walks.
  constexpr int kMaxWalks = 64;
  std::set<std::int64_t> drops;  // each made its segment fit
  std::set<std::int64_t> trying; // and those for the segment that lacks room
  std::int64_t trailing = -1;
  OdmlWalk odml = compareWalk(trying, trailing);
  for (int walks = 1; !odml.moreDrops.empty() && walks < kMaxWalks; ++walks) {
    const std::uint32_t lacking = odml.nSegments;
    trying.insert(odml.moreDrops.begin(), odml.moreDrops.end());
    odml = compareWalk(trying, trailing);
    if (odml.nSegments > lacking) {
      drops = trying;
    } else if (odml.moreDrops.empty() || walks + 1 == kMaxWalks) {
      trying = drops;
      odml = compareWalk(trying, trailing);
      break;
    }
  }
  if (trailing >= 0) {
    Say(options.pOut, options,
        "already complete (%s, %u audio chunks, OpenDML in %u segments); left unchanged%s\n",
        DeclaredText(odml.walk.nVideo, head).c_str(), odml.walk.nAudio, odml.nSegments,
        trailing > 0 ? (", and so are the " + std::to_string(trailing) +
                        " bytes behind its end, which players do not read")
                           .c_str()
                     : "");
    return kExitOk;
  }
  const Walk &walk = odml.walk;
  if (const int refused = Refusal(walk, bRead, audio, options))
    return refused;

  std::unique_ptr<ByteSink> sink = file.OpenForWriting();
  if (sink == nullptr) {
    Say(options.pErr, options, "cannot open for writing: %s\n", std::strerror(errno));
    return kExitNoInput;
  }
  AviWriter writer;
  resume(std::make_unique<BorrowedSink>(*sink), writer);
  const OdmlWalk again = WalkSegments(reader, head, writer, bRead, trying);
  if (!bRead) {
    Say(options.pErr, options, "cannot read: %s\n", std::strerror(errno));
    return kExitNoInput;
  }
  WriteFixes(*sink, again.walk);
  sink->Truncate(writer.State().nDataEnd);
  if (writer.Finish() != AviWriter::Finished::kComplete || !sink->Close()) {
    Say(options.pErr, options,
        "writing the indexes or the head failed; run it again once the cause is gone\n");
    return kExitWriteFailed;
  }
  // At the rate that the head now declares.
  Say(options.pOut, options,
      "kept %u packets (%s) and %u audio chunks in %u OpenDML segments; %scut %lld bytes (%s)\n",
      again.walk.nVideo,
      SecondsText(again.walk.nVideo, writer.FinishedRate().FramesPerSecond()).c_str(),
      again.walk.nAudio, again.nSegments, DamageText(again.walk).c_str(),
      static_cast<long long>(reader.Length() - again.walk.nEnd), StopText(again.walk).c_str());
  return kExitOk;
}
} // namespace

int Repair(RepairFile &file, const RepairOptions &options) {
  FileReader reader(file, file.Length());
  std::uint8_t headBytes[kHeadBytes] = {};
  reader.Read(0, headBytes, sizeof headBytes);
  if (reader.Failed()) {
    Say(options.pErr, options, "cannot read: %s\n", std::strerror(errno));
    return kExitNoInput;
  }
  const Head head = ReadHead(headBytes, reader.Length());
  if (head.kind == Head::Kind::kUnknown) {
    Say(options.pErr, options,
        "not a recording this tool repairs: neither the head of a live "
        "recording nor zeros in its place lie in front of its first chunk\n");
    return kExitRefused;
  }
  if (head.bUnknownFormat) {
    Say(options.pErr, options,
        "the head describes audio of format 0x%04X, which no recording has\n", head.wFormatTag);
    return kExitRefused;
  }
  if (head.bOdml)
    return RepairOdml(file, reader, head, options);

  // A move that was cut short: it goes on from where it stopped (the head,
  // or the zeros in its place, still stand as before it).
  MoveMark cutMove;
  if (ReadMoveMark(reader, cutMove)) {
    std::unique_ptr<ByteSink> sink = file.OpenForWriting();
    if (sink == nullptr) {
      Say(options.pErr, options, "cannot open for writing: %s\n", std::strerror(errno));
      return kExitNoInput;
    }
    Say(options.pOut, options, "the move of its chunks was cut short; it goes on\n");
    const int result = FinishMove(*sink, file, reader, head, cutMove, reader.Length(), options);
    if (result == kExitOk)
      Say(options.pOut, options, "complete\n");
    return result;
  }

  Walk whole;
  std::int64_t trailing = 0;
  if (IsComplete(reader, head, whole, trailing)) {
    Say(options.pOut, options, "already complete (%s, %u audio chunks); left unchanged%s\n",
        DeclaredText(whole.nVideo, head).c_str(), whole.nAudio,
        trailing > 0 ? (", and so are the " + std::to_string(trailing) +
                        " bytes behind its end, which players do not read")
                           .c_str()
                     : "");
    return kExitOk;
  }
  if (reader.Failed()) {
    Say(options.pErr, options, "cannot read: %s\n", std::strerror(errno));
    return kExitNoInput;
  }

  Audio audio = Audio::kUnsaid;
  if (!ChooseAudio(head, options, audio))
    return kExitRefused;
  if (head.kind == Head::Kind::kZeros && audio == Audio::kUnsaid) {
    Say(options.pErr, options,
        "the head is zeros (a file of an earlier version, or one cut before "
        "its first head): say what its audio is with --audio "
        "none|alaw|mulaw|pcm|aac; the file is left unchanged\n");
    return kExitRefused;
  }

  // The file is opened for writing only now, so that a complete file or one
  // that is refused needs no more than reading.
  std::unique_ptr<ByteSink> sink = file.OpenForWriting();
  if (sink == nullptr) {
    Say(options.pErr, options, "cannot open for writing: %s\n", std::strerror(errno));
    return kExitNoInput;
  }
  AviWriter writer;
  writer.Resume(std::make_unique<BorrowedSink>(*sink), InfoOf(head, audio), head.layout,
                AudioTypeOf(audio));
  IndexHints hints;
  hints.Load(reader, head);
  bool bRead = true;
  Walk walk = CountChunks(reader, head, &hints, reader.Length(), writer, bRead);
  walk.reclaimed.clear(); // cut off, where the index is written
  if (const int refused = Refusal(walk, bRead, audio, options))
    return refused;
  const std::int64_t fileLength = reader.Length();

  PadChunkData(reader, head, writer);
  WriteFixes(*sink, walk);
  sink->Truncate(writer.State().nDataEnd);
  const std::string report = "kept " + std::to_string(walk.nVideo) + " packets (" +
                             SecondsText(walk.nVideo, writer.FinishedRate().FramesPerSecond()) +
                             ") and " + std::to_string(walk.nAudio) + " audio chunks; " +
                             DamageText(walk) + "cut " + std::to_string(fileLength - walk.nEnd) +
                             " bytes (" + StopText(walk) + ")";

  if (!writer.State().MovesAtStop()) {
    const AviWriter::Finished finished = writer.Finish();
    if (finished != AviWriter::Finished::kComplete || !sink->Close()) {
      Say(options.pErr, options,
          "writing the head or the index failed; run it again once the cause "
          "is gone\n");
      return kExitWriteFailed;
    }
    Say(options.pOut, options, "%s\n", report.c_str());
    return kExitOk;
  }

  // A video-only head with audio behind it: the chunks move up behind the
  // audio headers, over the bytes they stand in. The room that the file
  // grows by is claimed first, with zeros (a rerun cuts them off), so that a
  // full disk shows before any chunk has moved; then the mark of the move
  // goes to its end, and from there on a rerun finishes the move.
  // The room holds the index at the end, and the mark and at least a small
  // journal meanwhile. The mark lies behind the index, so that the index
  // never overwrites it: until the head and the index are on the disk, a
  // rerun after a power cut still finds the mark and writes them again;
  // the cut to the finished length comes last.
  const std::int64_t roomEnd =
      std::max(FinishedFileBytes(writer.State()) + static_cast<std::int64_t>(kMoveMarkBytes),
               walk.nEnd + kAudioHeadersShift + kMinJournalBytes +
                   static_cast<std::int64_t>(kMoveMarkBytes));
  const std::vector<std::uint8_t> zeros(kMoveRoomBlock, 0);
  for (std::int64_t at = walk.nEnd; at < roomEnd;) {
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(roomEnd - at, static_cast<std::int64_t>(zeros.size())));
    sink->Write(at, zeros.data(), n);
    at += static_cast<std::int64_t>(n);
  }
  sink->Flush();
  if (sink->Failed()) {
    sink->ClearError();
    sink->Truncate(walk.nEnd);
    Say(options.pErr, options,
        "no room for the chunks to move up behind the audio headers and for "
        "the index; nothing has moved: run it again once there is room\n");
    return kExitWriteFailed;
  }
  MoveMark mark;
  mark.dwDataEnd = static_cast<std::uint32_t>(walk.nEnd);
  mark.dwDone = mark.dwDataEnd;
  mark.nAudioType = AudioTypeOf(audio);
  mark.bAac = audio == Audio::kAac;
  const int result = FinishMove(*sink, file, reader, head, mark, roomEnd, options);
  if (result == kExitOk)
    Say(options.pOut, options, "%s\n", report.c_str());
  return result;
}

MemoryRepairFile::MemoryRepairFile(const std::uint8_t *data, std::size_t size) {
  m_Sink.Write(0, data, size);
}

std::unique_ptr<ByteSink> MemoryRepairFile::OpenForWriting() {
  return std::make_unique<BorrowedSink>(m_Sink);
}

bool DiskRepairFile::Open(bool &bRegular) {
  // Refuses a FIFO, a device or a directory before anything waits on it.
  platform::File file;
  const platform::FileOpen opened = platform::OpenRecordingFile(m_szPath, file);
  bRegular = opened != platform::FileOpen::kNotRegular;
  if (opened != platform::FileOpen::kOpened)
    return false;
  m_nLength = file.Length();
  m_Reader = std::move(file);
  return m_nLength >= 0;
}

std::unique_ptr<ByteSink> DiskRepairFile::OpenForWriting() {
  platform::File file = platform::OpenUpdateFile(m_szPath);
  if (!file.IsOpen() || !file.IsRegular())
    return nullptr;
  return MakeOutputSink(std::move(file), kConvertSinkBuffer);
}

} // namespace velmora::repair
