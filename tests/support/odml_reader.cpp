/*
 * Checks the layout of an OpenDML AVI file in two phases and gathers what it finds in an OdmlFile.
 * The first phase walks the nested RIFF chunks once, front to back, and notes where the data
 * chunks, index chunks, super indexes and idx1 lie. The second phase compares the index entries
 * and header counts with those notes. The order matters: stream headers must be seen before a movi
 * list, and the standard indexes yield the key flags that idx1 is then compared with. Faults in
 * the file become lines of text in the result rather than exceptions, and most of them let
 * checking go on.
 */
#include "support/odml_reader.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>

#include "avi/bytestream.h"
#include "platform/file.h"
#include "support/avi_reader.h"

namespace velmora::testing {
namespace {

constexpr std::uint32_t kFccRiff = FourCC("RIFF");
constexpr std::uint32_t kFccAvi = FourCC("AVI ");
constexpr std::uint32_t kFccAvix = FourCC("AVIX");
constexpr std::uint32_t kFccList = FourCC("LIST");
constexpr std::uint32_t kFccHdrl = FourCC("hdrl");
constexpr std::uint32_t kFccAvih = FourCC("avih");
constexpr std::uint32_t kFccStrl = FourCC("strl");
constexpr std::uint32_t kFccStrh = FourCC("strh");
constexpr std::uint32_t kFccIndx = FourCC("indx");
constexpr std::uint32_t kFccOdml = FourCC("odml");
constexpr std::uint32_t kFccDmlh = FourCC("dmlh");
constexpr std::uint32_t kFccMovi = FourCC("movi");
constexpr std::uint32_t kFccIdx1 = FourCC("idx1");
constexpr std::uint32_t kFccJunk = FourCC("JUNK");
constexpr std::uint32_t kFccVids = FourCC("vids");

constexpr std::uint64_t kHeader = 8;
// Top bit of the size field in a standard index entry. Set means the chunk is not a key frame, so
// the length itself is the low 31 bits.
constexpr std::uint32_t kNonKey = 0x80000000u;
// 1 MiB, and the most that is held of the file at once. It must stay larger than the longest
// single read, which is 4 bytes here.
constexpr std::size_t kWindowBytes = std::size_t{1} << 20;
// Bounds the report for a badly broken file, where a fault could repeat for each of many thousands
// of chunks.
constexpr std::size_t kMaxProblems = 64;

// Random access to the file through a window; reads outside it give 0.
class Source {
public:
  // If the open fails the size stays 0, so Has refuses any read of a byte or more and the null
  // file is not touched.
  explicit Source(const std::string &path) : m_pFile(std::fopen(path.c_str(), "rb")) {
    if (m_pFile != nullptr && platform::FileSeek(m_pFile, 0, SEEK_END) == 0)
      m_nSize = static_cast<std::uint64_t>(platform::FileTell(m_pFile));
  }
  ~Source() {
    if (m_pFile != nullptr)
      std::fclose(m_pFile);
  }
  Source(const Source &) = delete;
  Source &operator=(const Source &) = delete;

  bool Open() const { return m_pFile != nullptr; }
  std::uint64_t Size() const { return m_nSize; }
  // Subtracts instead of adding offset and length, since offsets taken from a damaged file could
  // make the sum wrap around. With a size of 100, offset 96 and length 4 fit, and length 5 does
  // not.
  bool Has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= m_nSize && length <= m_nSize - offset;
  }
  std::uint8_t U8(std::uint64_t offset) {
    const std::uint8_t *p = At(offset, 1);
    return p != nullptr ? p[0] : 0;
  }
  std::uint16_t Le16(std::uint64_t offset) {
    const std::uint8_t *p = At(offset, 2);
    return p != nullptr ? ReadLe16(p) : 0;
  }
  std::uint32_t Le32(std::uint64_t offset) {
    const std::uint8_t *p = At(offset, 4);
    return p != nullptr ? ReadLe32(p) : 0;
  }
  // Two separate reads, low half first. Each half is range checked by itself, so a value cut off
  // by the file end keeps its low half and gets 0 for the high one.
  std::uint64_t Le64(std::uint64_t offset) {
    return Le32(offset) | std::uint64_t{Le32(offset + 4)} << 32;
  }

private:
  // Returns a pointer into the window, valid only until the next call, which may refill the
  // buffer. Callers decode the bytes at once and keep no pointer.
  const std::uint8_t *At(std::uint64_t offset, std::size_t length) {
    if (!Has(offset, length))
      return nullptr;
    // The new window starts at the wanted offset, not around it, which suits the mostly forward
    // walk. Near the file end it is shorter than kWindowBytes.
    if (offset < m_nWindowAt || offset + length > m_nWindowAt + m_Window.size()) {
      m_Window.resize(
          static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, m_nSize - offset)));
      m_nWindowAt = offset;
      if (platform::FileSeek(m_pFile, static_cast<std::int64_t>(offset), SEEK_SET) != 0 ||
          std::fread(m_Window.data(), 1, m_Window.size(), m_pFile) != m_Window.size()) {
        // An empty window contains no offset, so the next read tries the file again instead of
        // using half-filled bytes.
        m_Window.clear();
        return nullptr;
      }
    }
    return m_Window.data() + (offset - m_nWindowAt);
  }

  std::FILE *m_pFile;
  std::uint64_t m_nSize = 0;
  std::vector<std::uint8_t> m_Window;
  std::uint64_t m_nWindowAt = 0;
};

// A chunk as found by the walk. The length is the one in its header: payload only, without the 8
// header bytes and the pad byte.
struct Chunk {
  std::uint64_t nOffset; // of the header
  std::uint32_t dwLength;
};

// One movi list: its data chunks per stream and its index chunks.
struct Movi {
  // idx1 offsets count from here, not from the start of the LIST header 8 bytes earlier.
  std::uint64_t nCode = 0; // offset of the "movi" code
  std::uint64_t nEnd = 0;
  std::vector<std::vector<Chunk>> m_Data;   // per stream
  std::map<std::uint64_t, Chunk> m_Indexes; // ix## chunks by offset
  // Runs parallel to m_Indexes in key order. It is sized after the walk, when no more index chunks
  // can be added and shift the positions.
  std::vector<bool> m_Referenced;
};

// Holds the state of one check of one file. Results go straight into the caller's OdmlFile, which
// must outlive this object and also serves as working state: later steps read the streams and key
// flags back from it.
class Checker {
public:
  Checker(const std::string &path, std::uint64_t maxSegment, OdmlFile &out)
      : m_Source(path), m_nMaxSegment(maxSegment), m_Out(out) {}

  // The three checks index into the movi lists, hence the early return without one.
  // CheckSuperIndexes goes first because it fills m_VideoKeys, which both CheckIdx1 and
  // CheckCounts read.
  void Run() {
    if (!m_Source.Open()) {
      Problem("cannot be read");
      return;
    }
    m_Out.m_nFileLength = m_Source.Size();
    WalkSegments();
    if (m_Movis.empty()) {
      Problem("no movi list");
      return;
    }
    CheckSuperIndexes();
    CheckIdx1();
    CheckCounts();
  }

private:
  // Past the limit further problems are dropped silently, so a count of kMaxProblems means at
  // least that many.
  void Problem(const std::string &text) {
    if (m_Out.m_Problems.size() < kMaxProblems)
      m_Out.m_Problems.push_back(text);
  }
  static std::string Num(std::uint64_t v) { return std::to_string(v); }

  // The RIFF lists tile the file: "AVI " first, "AVIX" after it.
  void WalkSegments() {
    std::uint64_t at = 0;
    while (at < m_Source.Size()) {
      // 12 bytes are the RIFF code, the length and the list type. Without a valid header here the
      // start of the next segment is unknown, so the walk ends.
      if (!m_Source.Has(at, 12) || m_Source.Le32(at) != kFccRiff) {
        Problem("no RIFF list at " + Num(at));
        return;
      }
      const std::uint64_t length = m_Source.Le32(at + 4);
      const std::uint32_t type = m_Source.Le32(at + 8);
      const std::uint64_t end = at + kHeader + length;
      if (end > m_Source.Size()) {
        Problem("RIFF list at " + Num(at) + " runs past the file end");
        return;
      }
      const bool bFirst = m_Out.m_Segments.empty();
      // A wrong type is only reported; the length is still usable, so the segment is walked all
      // the same.
      if (type != (bFirst ? kFccAvi : kFccAvix))
        Problem("RIFF list at " + Num(at) + " of type " + FourCCText(type));
      OdmlSegment segment;
      segment.nOffset = at;
      // RIFF lengths leave out the header and the pad byte. A list at 0 with length 101 ends at
      // 109 and takes 110 bytes, so the next one starts at 110.
      segment.nLength = end + (length & 1) - at;
      if (m_nMaxSegment > 0 && segment.nLength > m_nMaxSegment)
        Problem("segment at " + Num(at) + " of " + Num(segment.nLength) + " bytes");
      // The count before the walk shows how many movi lists this segment adds. Exactly one is
      // wanted, so that a position in m_Movis is also a segment number.
      const std::size_t movis = m_Movis.size();
      WalkRiff(at + 12, end, bFirst);
      if (m_Movis.size() != movis + 1)
        Problem("segment at " + Num(at) + " has " + Num(m_Movis.size() - movis) + " movi lists");
      else
        for (std::size_t s = 0; s < m_Movis.back().m_Data.size(); ++s)
          (s == 0 ? segment.nVideoChunks : segment.nAudioChunks) += m_Movis.back().m_Data[s].size();
      m_Out.m_Segments.push_back(segment);
      at = end + (length & 1);
    }
  }

  // Calls onChunk with the code, header offset and payload length of the chunks that lie in [at,
  // end), in file order. It does not descend into lists; callbacks do that by calling Walk again
  // on the inner range. A chunk that runs past the end stops the walk, as no later header can be
  // located.
  template <typename OnChunk> void Walk(std::uint64_t at, std::uint64_t end, OnChunk &&onChunk) {
    while (at < end) {
      if (end - at < kHeader) {
        Problem("partial chunk header at " + Num(at));
        return;
      }
      const std::uint32_t id = m_Source.Le32(at);
      const std::uint32_t length = m_Source.Le32(at + 4);
      if (at + kHeader + length > end) {
        Problem("chunk " + FourCCText(id) + " at " + Num(at) + " runs past " + Num(end));
        return;
      }
      onChunk(id, at, length);
      if ((length & 1) != 0 && m_Source.U8(at + kHeader + length) != 0)
        Problem("pad byte after chunk at " + Num(at) + " is not 0");
      // Chunks start on even offsets. One at 100 with length 5 ends at 113, has its pad byte
      // there, and is followed by the next at 114.
      at += kHeader + length + (length & 1);
    }
  }

  void WalkRiff(std::uint64_t at, std::uint64_t end, bool bFirst) {
    Walk(at, end, [&](std::uint32_t id, std::uint64_t offset, std::uint32_t length) {
      const std::uint64_t data = offset + kHeader;
      // 0 for anything but a LIST, so the list type comparisons below can't match a plain chunk.
      // Headers and idx1 belong to the first segment only; in a later one they fall through to the
      // unexpected case.
      const std::uint32_t listType = id == kFccList ? m_Source.Le32(data) : 0;
      if (bFirst && listType == kFccHdrl) {
        Hdrl(data + 4, data + length);
      } else if (listType == kFccMovi) {
        MoviList(data, data + length);
      } else if (bFirst && id == kFccIdx1) {
        m_nIdx1 = offset;
      } else if (id != kFccJunk) {
        Problem("unexpected " + FourCCText(id) + " at " + Num(offset));
      }
    });
  }

  // Fills m_Out.m_Streams and m_Indx in step, one element per strl list, so the order of those
  // lists gives the stream numbers used in chunk ids.
  void Hdrl(std::uint64_t at, std::uint64_t end) {
    Walk(at, end, [&](std::uint32_t id, std::uint64_t offset, std::uint32_t length) {
      const std::uint64_t data = offset + kHeader;
      const std::uint32_t listType = id == kFccList ? m_Source.Le32(data) : 0;
      if (id == kFccAvih) {
        // Offsets into the avih payload: dwTotalFrames at 16 and dwStreams at 24.
        m_Out.dwAvihTotalFrames = m_Source.Le32(data + 16);
        m_Out.dwAvihStreams = m_Source.Le32(data + 24);
      } else if (listType == kFccStrl) {
        OdmlStream stream;
        std::uint64_t indx = 0;
        // Skips the 4-byte list type to reach the chunks inside. Others, such as strf, pass
        // without a report.
        Walk(data + 4, data + length, [&](std::uint32_t sid, std::uint64_t so, std::uint32_t) {
          if (sid == kFccStrh) {
            stream.fccType = m_Source.Le32(so + kHeader);
            stream.dwScale = m_Source.Le32(so + kHeader + 20);
            stream.dwRate = m_Source.Le32(so + kHeader + 24);
            stream.dwLength = m_Source.Le32(so + kHeader + 32);
            stream.dwSampleSize = m_Source.Le32(so + kHeader + 44);
          } else if (sid == kFccIndx) {
            indx = so;
          }
        });
        if (indx == 0)
          Problem("stream " + Num(m_Out.m_Streams.size()) + " has no indx");
        // Added even when there is no indx, with 0 as the mark, so that both vectors stay aligned.
        // 0 can't be a real position because the file starts with a RIFF header.
        m_Indx.push_back(indx);
        m_Out.m_Streams.push_back(stream);
      } else if (listType == kFccOdml) {
        Walk(data + 4, data + length, [&](std::uint32_t oid, std::uint64_t oo, std::uint32_t) {
          if (oid == kFccDmlh) {
            m_bDmlh = true;
            m_Out.dwDmlhTotalFrames = m_Source.Le32(oo + kHeader);
          }
        });
      }
    });
    if (!m_bDmlh)
      Problem("no LIST odml with dmlh");
  }

  // Stream number of a data chunk id ("00dc", "01wb"), or -1.
  static int StreamOf(std::uint32_t id) {
    // FourCC codes are read little endian, so the first character is the lowest byte. "01wb" gives
    // hi 0 and lo 1, thus stream 1. The last two characters are not looked at.
    const int hi = static_cast<int>(id & 0xFF) - '0';
    const int lo = static_cast<int>((id >> 8) & 0xFF) - '0';
    return hi >= 0 && hi <= 9 && lo >= 0 && lo <= 9 ? hi * 10 + lo : -1;
  }

  void MoviList(std::uint64_t code, std::uint64_t end) {
    Movi movi;
    movi.nCode = code;
    movi.nEnd = end;
    // One row per stream known so far, which is why hdrl has to come before movi. A chunk numbered
    // beyond the rows is reported and not stored.
    movi.m_Data.resize(m_Out.m_Streams.size());
    Walk(code + 4, end, [&](std::uint32_t id, std::uint64_t offset, std::uint32_t length) {
      // Only the "ix" half is compared, so index chunks of all streams match. They must be caught
      // before StreamOf, which would find no digits in them.
      if ((id & 0xFFFF) == (FourCC("ix00") & 0xFFFF)) {
        movi.m_Indexes[offset] = Chunk{offset, length};
        return;
      }
      const int stream = StreamOf(id);
      if (stream < 0 || static_cast<std::size_t>(stream) >= movi.m_Data.size()) {
        Problem("chunk " + FourCCText(id) + " at " + Num(offset) + " of no stream");
        return;
      }
      movi.m_Data[static_cast<std::size_t>(stream)].push_back(Chunk{offset, length});
      m_Out.m_Streams[static_cast<std::size_t>(stream)].nChunks++;
      m_Out.m_Streams[static_cast<std::size_t>(stream)].nBytes += length;
    });
    m_Movis.push_back(std::move(movi));
  }

  // The code that data chunks of a stream should carry, as the indexes repeat it: stream 0 as
  // video gives "00dc", stream 1 as audio "01wb". Two digits limit it to streams 0 to 99.
  std::uint32_t DataId(std::size_t stream) const {
    const bool video = m_Out.m_Streams[stream].fccType == kFccVids;
    return static_cast<std::uint32_t>('0' + stream / 10) |
           static_cast<std::uint32_t>('0' + stream % 10) << 8 |
           (video ? FourCC("\0\0dc") : FourCC("\0\0wb"));
  }

  // Follows each stream's super index to its standard indexes and has CheckStdIndex compare those
  // with the data chunks. Marks on both sides then reveal segments that no entry covers and index
  // chunks that no entry names.
  void CheckSuperIndexes() {
    for (Movi &movi : m_Movis)
      movi.m_Referenced.assign(movi.m_Indexes.size(), false);
    for (std::size_t s = 0; s < m_Indx.size(); ++s) {
      OdmlStream &stream = m_Out.m_Streams[s];
      const std::string where = "stream " + Num(s) + " indx";
      const std::uint64_t at = m_Indx[s];
      if (at == 0)
        continue;
      const std::uint32_t length = m_Source.Le32(at + 4);
      const std::uint64_t d = at + kHeader;
      const std::uint32_t used = m_Source.Le32(d + 4);
      stream.nSuperEntries = used;
      if (m_Source.Le16(d) != 4 || m_Source.U8(d + 2) != 0 || m_Source.U8(d + 3) != 0)
        Problem(where + ": not a super index of 4 longs per entry");
      if (m_Source.Le32(d + 8) != DataId(s))
        Problem(where + ": chunk id " + FourCCText(m_Source.Le32(d + 8)));
      // 24 bytes of fixed fields, then 16 per entry, so 2 entries need 56 bytes. The chunk may be
      // longer, as room for unused entries is allowed.
      if (24 + 16 * std::uint64_t{used} > length)
        Problem(where + ": " + Num(used) + " entries do not fit its " + Num(length) + " bytes");
      std::uint64_t duration = 0;
      std::size_t lastMovi = 0;
      std::vector<bool> covered(m_Movis.size(), false);
      // Bounded by the chunk length as well as by the stated count, so a count that is too large
      // does not make later bytes pass for entries.
      for (std::uint32_t e = 0; e < used && 24 + 16 * std::uint64_t{e + 1} <= length; ++e) {
        const std::uint64_t entry = d + 24 + 16 * std::uint64_t{e};
        const std::uint64_t offset = m_Source.Le64(entry);
        const std::uint32_t size = m_Source.Le32(entry + 8);
        const std::uint32_t entryDuration = m_Source.Le32(entry + 12);
        duration += entryDuration;
        std::size_t m = 0;
        // Finds the segment whose movi list has an index chunk starting exactly at this offset; m
        // reaches m_Movis.size() if there is none.
        while (m < m_Movis.size() && m_Movis[m].m_Indexes.count(offset) == 0)
          ++m;
        const std::string ew = where + " entry " + Num(e);
        if (m == m_Movis.size()) {
          Problem(ew + ": no index chunk at " + Num(offset));
          continue;
        }
        // Segment numbers must rise strictly, so two entries for the same segment are reported
        // too. This order is also what puts m_VideoKeys in file order.
        if (e > 0 && m <= lastMovi)
          Problem(ew + ": segments out of order");
        lastMovi = m;
        covered[m] = true;
        const Chunk &ix = m_Movis[m].m_Indexes[offset];
        m_Movis[m].m_Referenced[static_cast<std::size_t>(
            std::distance(m_Movis[m].m_Indexes.begin(), m_Movis[m].m_Indexes.find(offset)))] = true;
        // dwSize counts the 8 header bytes, unlike the chunk's own length. An index of 3 entries
        // has length 24 + 8 * 3 = 48 and dwSize 56.
        if (size != ix.dwLength + kHeader)
          Problem(ew + ": dwSize " + Num(size) + " for a chunk of " + Num(ix.dwLength + kHeader));
        const std::uint64_t entries = CheckStdIndex(ix, m_Movis[m], s, ew);
        // One chunk is one unit of duration for video and for audio with sample size 0. With a
        // fixed sample size the duration need not equal the chunk count, so only the sum is
        // checked, against dwLength below.
        const bool byCount = stream.fccType == kFccVids || stream.dwSampleSize == 0;
        if (byCount && entryDuration != entries)
          Problem(ew + ": dwDuration " + Num(entryDuration) + " for " + Num(entries) + " chunks");
      }
      // A segment without chunks of this stream needs no index for it.
      for (std::size_t m = 0; m < m_Movis.size(); ++m)
        if (!covered[m] && !m_Movis[m].m_Data[s].empty())
          Problem(where + ": segment " + Num(m) + " has chunks of the stream but no index");
      if (duration != stream.dwLength)
        Problem(where + ": durations add up to " + Num(duration) + ", strh dwLength " +
                Num(stream.dwLength));
    }
    for (std::size_t m = 0; m < m_Movis.size(); ++m)
      for (const bool referenced : m_Movis[m].m_Referenced)
        if (!referenced)
          Problem("segment " + Num(m) + " has an index chunk that no indx lists");
  }

  // Every entry names the next chunk of the stream in this movi list; they
  // are all named. Returns the entry count.
  std::uint64_t CheckStdIndex(const Chunk &ix, const Movi &movi, std::size_t s,
                              const std::string &where) {
    const std::uint64_t d = ix.nOffset + kHeader;
    const std::uint32_t fcc = m_Source.Le32(ix.nOffset);
    // Puts the stream digits into the third and fourth characters: stream 1 adds 1 << 24 and turns
    // "ix00" into "ix01".
    const std::uint32_t wanted = FourCC("ix00") + ((static_cast<std::uint32_t>(s / 10)) << 16) +
                                 ((static_cast<std::uint32_t>(s % 10)) << 24);
    if (fcc != wanted)
      Problem(where + ": names " + FourCCText(fcc));
    if (m_Source.Le16(d) != 2 || m_Source.U8(d + 2) != 0 || m_Source.U8(d + 3) != 1)
      Problem(where + ": not a standard index of 2 longs per entry");
    if (m_Source.Le32(d + 8) != DataId(s))
      Problem(where + ": chunk id " + FourCCText(m_Source.Le32(d + 8)));
    const std::uint32_t used = m_Source.Le32(d + 4);
    const std::uint64_t base = m_Source.Le64(d + 12);
    // Must match exactly, with no spare entries, unlike the super index.
    if (24 + 8 * std::uint64_t{used} != ix.dwLength)
      Problem(where + ": " + Num(used) + " entries in a chunk of " + Num(ix.dwLength));
    const std::vector<Chunk> &chunks = movi.m_Data[s];
    if (used != chunks.size())
      Problem(where + ": " + Num(used) + " entries for " + Num(chunks.size()) + " chunks");
    const bool video = m_Out.m_Streams[s].fccType == kFccVids;
    for (std::uint32_t e = 0; e < used && e < chunks.size(); ++e) {
      const std::uint64_t entry = d + 24 + 8 * std::uint64_t{e};
      // Entries point at the payload, relative to a 64-bit base, since 32 bits alone can't reach
      // beyond 4 GiB. With base 2000 and an entry of 20 the payload is at 2020 and the chunk
      // header must be at 2012.
      const std::uint64_t data = base + m_Source.Le32(entry);
      const std::uint32_t size = m_Source.Le32(entry + 4);
      if (data != chunks[e].nOffset + kHeader || (size & ~kNonKey) != chunks[e].dwLength) {
        Problem(where + ": entry " + Num(e) + " names " + Num(data) + "/" + Num(size & ~kNonKey) +
                ", the chunk is at " + Num(chunks[e].nOffset) + " of " + Num(chunks[e].dwLength));
        // One lost or extra entry shifts all that follow, so the first mismatch is reported alone.
        // The stated count is still returned for the dwDuration comparison.
        return used;
      }
      if (video)
        m_Out.m_VideoKeys.push_back((size & kNonKey) == 0);
      else if ((size & kNonKey) != 0)
        Problem(where + ": audio entry " + Num(e) + " is no key frame");
    }
    return used;
  }

  // idx1 lists the first segment's data chunks in file order, from its
  // "movi" code, with the key flags of the standard index.
  void CheckIdx1() {
    if (m_nIdx1 == 0) {
      Problem("no idx1 in the first segment");
      return;
    }
    const Movi &movi = m_Movis[0];
    // Merges the per-stream lists back into file order; the stream number travels along because
    // the chunk does not hold it.
    std::vector<std::pair<Chunk, std::size_t>> chunks;
    for (std::size_t s = 0; s < movi.m_Data.size(); ++s)
      for (const Chunk &c : movi.m_Data[s])
        chunks.emplace_back(c, s);
    std::sort(chunks.begin(), chunks.end(),
              [](const auto &a, const auto &b) { return a.first.nOffset < b.first.nOffset; });
    const std::uint32_t length = m_Source.Le32(m_nIdx1 + 4);
    m_Out.m_nIdx1Entries = length / 16;
    if (length % 16 != 0 || length / 16 != chunks.size())
      Problem("idx1 of " + Num(length) + " bytes for " + Num(chunks.size()) + " chunks");
    // Counts the video chunks passed so far. The flags of the first segment come first in
    // m_VideoKeys, so this is also the index of the matching flag.
    std::size_t videoAt = 0;
    for (std::size_t e = 0; e < chunks.size() && 16 * (e + 1) <= length; ++e) {
      const std::uint64_t entry = m_nIdx1 + kHeader + 16 * e;
      const Chunk &c = chunks[e].first;
      const std::size_t s = chunks[e].second;
      const std::uint32_t flags = m_Source.Le32(entry + 4);
      // Offsets here lead from the "movi" code to the chunk header, not to the payload as in ix00.
      // With the code at 2000, a chunk right behind it at 2004 has offset 4.
      if (m_Source.Le32(entry) != DataId(s) || movi.nCode + m_Source.Le32(entry + 8) != c.nOffset ||
          m_Source.Le32(entry + 12) != c.dwLength) {
        Problem("idx1 entry " + Num(e) + " does not name the chunk at " + Num(c.nOffset));
        return;
      }
      const bool key = (flags & kAviIndexKeyFrame) != 0;
      const bool video = m_Out.m_Streams[s].fccType == kFccVids;
      if (video && videoAt < m_Out.m_VideoKeys.size() && key != m_Out.m_VideoKeys[videoAt])
        Problem("idx1 entry " + Num(e) + ": key flag unlike that of ix00");
      if (!video && !key)
        Problem("idx1 entry " + Num(e) + ": audio without the key flag");
      videoAt += video ? 1 : 0;
    }
  }

  // Needs a video stream 0, because the frame totals are compared with its chunks. avih counts the
  // first segment only, while dmlh and strh count the whole file: with 100 and 40 frames in two
  // segments they hold 100, 140 and 140.
  void CheckCounts() {
    if (m_Out.m_Streams.empty() || m_Out.m_Streams[0].fccType != kFccVids) {
      Problem("stream 0 is no video stream");
      return;
    }
    const OdmlStream &video = m_Out.m_Streams[0];
    if (m_Out.dwAvihStreams != m_Out.m_Streams.size())
      Problem("avih dwStreams " + Num(m_Out.dwAvihStreams));
    if (m_Out.dwAvihTotalFrames != m_Movis[0].m_Data[0].size())
      Problem("avih dwTotalFrames " + Num(m_Out.dwAvihTotalFrames) + ", first segment " +
              Num(m_Movis[0].m_Data[0].size()));
    if (m_Out.dwDmlhTotalFrames != video.nChunks)
      Problem("dmlh dwTotalFrames " + Num(m_Out.dwDmlhTotalFrames) + ", video chunks " +
              Num(video.nChunks));
    if (video.dwLength != video.nChunks)
      Problem("video strh dwLength " + Num(video.dwLength));
    // Falls short when an index is absent or was abandoned at a mismatch, so incomplete key flags
    // don't go unnoticed.
    if (m_Out.m_VideoKeys.size() != video.nChunks)
      Problem(Num(m_Out.m_VideoKeys.size()) + " video entries in ix00 for " + Num(video.nChunks) +
              " chunks");
  }

  Source m_Source;
  std::uint64_t m_nMaxSegment;
  OdmlFile &m_Out;
  // Header offsets, parallel to m_Out.m_Streams.
  std::vector<std::uint64_t> m_Indx; // per stream, 0 for none
  std::vector<Movi> m_Movis;         // per segment
  std::uint64_t m_nIdx1 = 0;
  bool m_bDmlh = false;
};

} // namespace

OdmlFile ReadOdmlFile(const std::string &path, std::uint64_t nMaxSegmentBytes) {
  OdmlFile file;
  // The temporary closes the file at the end of this statement. An unreadable file gives a result
  // with one problem and no streams, so callers should look at m_Problems first.
  Checker(path, nMaxSegmentBytes, file).Run();
  return file;
}

} // namespace velmora::testing
