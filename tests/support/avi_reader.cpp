/*
 * Turns the bytes of an AVI file into an AviFile and tests whether its parts agree with each
 * other. ParseAvi goes over the top-level chunks once and sends the hdrl and movi lists through
 * WalkChunks, whose callback stores each complete chunk; a strl list inside hdrl starts a further
 * walk. Damage is put into words in m_Problems rather than thrown, and what was read before it is
 * kept. CheckAviStructure starts from that parse and its problems, then compares the recorded
 * lengths, offsets and index entries with the bytes. Offsets count from the start of the file
 * throughout, so chunks from nested walks and index targets compare directly.
 */
#include "support/avi_reader.h"

#include <algorithm>
#include <cstdio>

#include "avi/bytestream.h"
#include "support/media_fixture.h"

namespace velmora::testing {
namespace {

// These are compared with values from Le32, so the first character of a code sits in its lowest
// byte.
constexpr std::uint32_t kFccRiff = FourCC("RIFF");
constexpr std::uint32_t kFccAvi = FourCC("AVI ");
constexpr std::uint32_t kFccList = FourCC("LIST");
constexpr std::uint32_t kFccHdrl = FourCC("hdrl");
constexpr std::uint32_t kFccAvih = FourCC("avih");
constexpr std::uint32_t kFccStrl = FourCC("strl");
constexpr std::uint32_t kFccStrh = FourCC("strh");
constexpr std::uint32_t kFccStrf = FourCC("strf");
constexpr std::uint32_t kFccMovi = FourCC("movi");
constexpr std::uint32_t kFccIdx1 = FourCC("idx1");

constexpr std::uint64_t kRiffHeaderSize = 12; // "RIFF", length, "AVI "
constexpr std::uint64_t kListTypeSize = 4;
// ParseHdrl takes fields only from the first 40 of these bytes; the rest matters to the length
// check alone.
constexpr std::uint32_t kAvihSize = 56;    // AVIMAINHEADER without its chunk header
// The last field ParseStrl takes starts at offset 44 and is 4 bytes long, hence 48.
constexpr std::uint32_t kStrhMinSize = 48; // AVISTREAMHEADER up to rcFrame
constexpr std::uint8_t kFirstPrintable = 0x20;
constexpr std::uint8_t kLastPrintable = 0x7E;
// A damaged index can have a problem per entry; a few dozen say enough.
constexpr std::size_t kMaxProblems = 64;

// Bounds-checked little-endian reads; reads outside the data give 0.
class Reader {
public:
  // Keeps the pointer and copies nothing, so the buffer must outlive the Reader.
  Reader(const std::uint8_t *data, std::size_t size) : m_pData(data), m_nSize(size) {}

  bool Has(std::uint64_t offset, std::uint64_t length) const {
    // Compares length with what is left behind offset, since offset + length could wrap and pass.
    // Of 100 bytes, offset 96 with length 4 fits and length 5 does not.
    return offset <= m_nSize && length <= m_nSize - offset;
  }
  std::uint32_t Le32(std::uint64_t offset) const {
    return Has(offset, 4) ? ReadLe32(m_pData + offset) : 0;
  }
  std::uint8_t At(std::uint64_t offset) const { return Has(offset, 1) ? m_pData[offset] : 0; }
  std::vector<std::uint8_t> Slice(std::uint64_t offset, std::uint64_t length) const {
    // An empty result means either a range outside the data or a length of 0; the caller cannot
    // tell them apart.
    if (!Has(offset, length))
      return {};
    return std::vector<std::uint8_t>(m_pData + offset, m_pData + offset + length);
  }
  std::uint64_t Size() const { return m_nSize; }

private:
  const std::uint8_t *m_pData;
  std::size_t m_nSize;
};

// Writes into a vector the caller owns. The cap is judged by the vector's size, not by a counter,
// so a second Problems over a partly filled vector goes on where the first stopped. With 64 texts
// present the next one becomes the closing notice, and after that nothing is added.
class Problems {
public:
  explicit Problems(std::vector<std::string> &out) : m_Out(out) {}

  void Add(const std::string &text) {
    if (m_Out.size() < kMaxProblems)
      m_Out.push_back(text);
    else if (m_Out.size() == kMaxProblems)
      m_Out.push_back("further problems not listed");
  }

private:
  std::vector<std::string> &m_Out;
};

std::string Num(std::uint64_t value) { return std::to_string(value); }

// A 32-bit field at fieldOffset inside a chunk's data of dataLength bytes; 0
// when the chunk is too short to hold it.
std::uint32_t Field(const Reader &reader, std::uint64_t data, std::uint32_t dataLength,
                    std::uint64_t fieldOffset) {
  // The limit is the chunk's own length, not the file's; otherwise a short chunk would take its
  // missing fields from the chunk behind it. In a strh of 46 bytes the field at 44 would need 48,
  // so it reads as 0.
  return fieldOffset + 4 <= dataLength ? reader.Le32(data + fieldOffset) : 0;
}

// Walks the chunks that tile [begin, end) and hands each complete one to
// onChunk(id, offset, length). Stops at a chunk that does not fit and reports
// it. Returns where the walk ended: end when the chunks fill the range
// exactly, end + 1 when the last chunk's pad byte is missing.
template <typename OnChunk>
std::uint64_t WalkChunks(const Reader &reader, std::uint64_t begin, std::uint64_t end,
                         const std::string &where, Problems &problems, OnChunk &&onChunk) {
  std::uint64_t offset = begin;
  while (offset < end) {
    // Without this the header would be read partly from beyond the range, where the bytes belong
    // to the next chunk of the enclosing level.
    if (end - offset < kAviChunkHeaderSize) {
      problems.Add(where + ": " + Num(end - offset) + " bytes at " + Num(offset) +
                   " are too few for a chunk header");
      return offset;
    }
    const std::uint32_t dwId = reader.Le32(offset);
    const std::uint32_t dwLength = reader.Le32(offset + 4);
    // The sum is done in 64 bits, so a length near 0xFFFFFFFF cannot wrap round to a small end and
    // pass the next test.
    const std::uint64_t chunkEnd = offset + kAviChunkHeaderSize + dwLength;
    if (chunkEnd > end) {
      problems.Add(where + ": chunk " + FourCCText(dwId) + " at " + Num(offset) + " of length " +
                   Num(dwLength) + " runs past its end at " + Num(end));
      // The walk cannot resume, because the start of the next chunk is known only from this
      // length.
      return offset;
    }
    onChunk(dwId, offset, dwLength);
    // Chunks start on even boundaries, and the pad byte is not part of the length: length 5 at
    // offset 112 ends at 125, and the next chunk starts at 126. If end is 125, the loop stops with
    // 126, which is the end + 1 case.
    offset = chunkEnd + (dwLength & 1);
  }
  return offset;
}

// The range starts behind the list's type code. A strl without strh leaves dwStrhLength at 0,
// which CheckAviStructure then reports as too short.
AviStream ParseStrl(const Reader &reader, std::uint64_t begin, std::uint64_t end,
                    Problems &problems) {
  AviStream stream;
  WalkChunks(reader, begin, end, "LIST strl", problems,
             [&](std::uint32_t dwId, std::uint64_t offset, std::uint32_t dwLength) {
               const std::uint64_t data = offset + kAviChunkHeaderSize;
               if (dwId == kFccStrh) {
                 stream.dwStrhLength = dwLength;
                 stream.fccType = Field(reader, data, dwLength, 0);
                 stream.fccHandler = Field(reader, data, dwLength, 4);
                 stream.dwFlags = Field(reader, data, dwLength, 8);
                 // Offset 12 is passed over; AVISTREAMHEADER has its priority and language words
                 // there.
                 stream.dwInitialFrames = Field(reader, data, dwLength, 16);
                 stream.dwScale = Field(reader, data, dwLength, 20);
                 stream.dwRate = Field(reader, data, dwLength, 24);
                 stream.dwStart = Field(reader, data, dwLength, 28);
                 stream.dwLength = Field(reader, data, dwLength, 32);
                 stream.dwSuggestedBufferSize = Field(reader, data, dwLength, 36);
                 stream.dwQuality = Field(reader, data, dwLength, 40);
                 stream.dwSampleSize = Field(reader, data, dwLength, 44);
               } else if (dwId == kFccStrf) {
                 stream.m_Format = reader.Slice(data, dwLength);
               }
             });
  return stream;
}

void ParseHdrl(const Reader &reader, std::uint64_t begin, std::uint64_t end, AviFile &avi,
               Problems &problems) {
  WalkChunks(reader, begin, end, "LIST hdrl", problems,
             [&](std::uint32_t dwId, std::uint64_t offset, std::uint32_t dwLength) {
               const std::uint64_t data = offset + kAviChunkHeaderSize;
               if (dwId == kFccAvih) {
                 // The first avih wins; a later one is reported and leaves the fields as they are.
                 if (avi.m_bHasMainHeader) {
                   problems.Add("second avih at " + Num(offset));
                   return;
                 }
                 avi.m_bHasMainHeader = true;
                 avi.dwMainHeaderLength = dwLength;
                 AviMainHeader &h = avi.m_MainHeader;
                 h.dwMicroSecPerFrame = Field(reader, data, dwLength, 0);
                 h.dwMaxBytesPerSec = Field(reader, data, dwLength, 4);
                 h.dwPaddingGranularity = Field(reader, data, dwLength, 8);
                 h.dwFlags = Field(reader, data, dwLength, 12);
                 h.dwTotalFrames = Field(reader, data, dwLength, 16);
                 h.dwInitialFrames = Field(reader, data, dwLength, 20);
                 h.dwStreams = Field(reader, data, dwLength, 24);
                 h.dwSuggestedBufferSize = Field(reader, data, dwLength, 28);
                 h.dwWidth = Field(reader, data, dwLength, 32);
                 h.dwHeight = Field(reader, data, dwLength, 36);
               } else if (dwId == kFccList && dwLength >= kListTypeSize &&
                          reader.Le32(data) == kFccStrl) {
                 // WalkChunks passes on only chunks that fit, so this inner range lies inside
                 // hdrl. Streams are appended in file order, which makes the position in m_Streams
                 // the stream number.
                 avi.m_Streams.push_back(
                     ParseStrl(reader, data + kListTypeSize, data + dwLength, problems));
               }
             });
}

} // namespace

std::uint16_t AviStream::FormatLe16(std::size_t offset) const {
  return offset + 2 <= m_Format.size() ? ReadLe16(m_Format.data() + offset) : 0;
}

std::uint32_t AviStream::FormatLe32(std::size_t offset) const {
  return offset + 4 <= m_Format.size() ? ReadLe32(m_Format.data() + offset) : 0;
}

// Counts what the movi walk recorded, so chunks behind a point where it stopped are not included.
std::size_t AviFile::CountChunks(std::uint32_t dwId) const {
  return static_cast<std::size_t>(std::count_if(m_Chunks.begin(), m_Chunks.end(),
                                                [&](const AviChunk &c) { return c.dwId == dwId; }));
}

std::size_t AviFile::CountEntries(std::uint32_t dwCkid) const {
  return static_cast<std::size_t>(std::count_if(
      m_Index.begin(), m_Index.end(), [&](const AviIndexEntry &e) { return e.dwCkid == dwCkid; }));
}

std::string FourCCText(std::uint32_t fcc) {
  std::string text = "\"";
  for (int i = 0; i < 4; ++i) {
    // Takes the lowest byte first, which is the order of the characters in the file.
    const auto c = static_cast<std::uint8_t>(fcc >> (8 * i));
    // Quotes and backslashes are escaped too, so that the quoted text stays unambiguous: a quote
    // comes out as \x22.
    if (c >= kFirstPrintable && c <= kLastPrintable && c != '"' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      // Backslash, x, two digits and the terminating zero; c is a single byte, so two digits are
      // enough.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    }
  }
  return text + "\"";
}

AviFile ParseAvi(const std::uint8_t *data, std::size_t size) {
  AviFile avi;
  avi.m_nFileLength = size;
  Problems problems(avi.m_Problems);
  // A null pointer counts as no data whatever size says, and so fails the header test below.
  const Reader reader(data, data != nullptr ? size : 0);
  if (!reader.Has(0, kRiffHeaderSize) || reader.Le32(0) != kFccRiff || reader.Le32(8) != kFccAvi) {
    problems.Add("not a RIFF \"AVI \" file");
    return avi;
  }
  avi.m_bRiff = true;
  avi.dwRiffLength = reader.Le32(4);

  // The top level is walked to the end of the file rather than of the RIFF
  // length, so that a wrong RIFF length does not hide what follows.
  std::uint64_t offset = kRiffHeaderSize;
  while (reader.Has(offset, kAviChunkHeaderSize)) {
    const std::uint32_t dwId = reader.Le32(offset);
    const std::uint32_t dwLength = reader.Le32(offset + 4);
    const std::uint64_t data0 = offset + kAviChunkHeaderSize;
    const std::uint64_t chunkEnd = data0 + dwLength;
    const bool bOverrun = chunkEnd > reader.Size();
    // A chunk cut off by the end of the file is still read as far as its bytes go, so a truncated
    // movi list yields its complete chunks.
    const std::uint64_t readEnd = std::min<std::uint64_t>(chunkEnd, reader.Size());
    if (bOverrun)
      problems.Add("chunk " + FourCCText(dwId) + " at " + Num(offset) + " of length " +
                   Num(dwLength) + " runs past the end of the file at " + Num(reader.Size()));

    if (dwId == kFccList) {
      const std::uint32_t dwType = reader.Le32(data0);
      // Both tests are needed: the list may declare fewer than 4 bytes, or the file may end before
      // them. The read of dwType above is harmless then, as it gives 0.
      if (dwLength < kListTypeSize || !reader.Has(data0, kListTypeSize)) {
        problems.Add("LIST at " + Num(offset) + " is too short to hold its type");
      } else if (dwType == kFccHdrl) {
        if (avi.m_bHasHdrl) {
          problems.Add("second LIST hdrl at " + Num(offset));
        } else {
          avi.m_bHasHdrl = true;
          ParseHdrl(reader, data0 + kListTypeSize, readEnd, avi, problems);
        }
      } else if (dwType == kFccMovi) {
        if (avi.m_bHasMovi) {
          problems.Add("second LIST movi at " + Num(offset));
        } else {
          avi.m_bHasMovi = true;
          avi.m_nMoviListOffset = offset;
          avi.dwMoviListLength = dwLength;
          // Where this walk ends is kept, so that CheckAviStructure can hold it against the
          // declared list length.
          avi.m_nMoviWalkEnd = WalkChunks(
              reader, data0 + kListTypeSize, readEnd, "LIST movi", problems,
              [&](std::uint32_t dwChunkId, std::uint64_t chunkOffset, std::uint32_t dwChunkLen) {
                avi.m_Chunks.push_back({dwChunkId, chunkOffset, dwChunkLen});
              });
        }
      }
    } else if (dwId == kFccIdx1) {
      if (avi.m_bHasIndex) {
        problems.Add("second idx1 at " + Num(offset));
      } else {
        avi.m_bHasIndex = true;
        avi.m_nIndexOffset = offset;
        avi.dwIndexLength = dwLength;
        // Only whole entries are taken: a length of 40 gives two, and CheckAviStructure reports
        // the remainder of 8.
        for (std::uint64_t e = data0; e + kAviIndexEntrySize <= readEnd; e += kAviIndexEntrySize)
          avi.m_Index.push_back(
              {reader.Le32(e), reader.Le32(e + 4), reader.Le32(e + 8), reader.Le32(e + 12)});
      }
    }
    // The chunk reaches past the end of the file, so nothing can follow it, and the overrun is
    // already reported.
    if (bOverrun)
      return avi;
    offset = chunkEnd + (dwLength & 1);
  }
  // Only the pad step can carry offset past the size, and by one byte at most, since a chunk that
  // overruns has returned above.
  if (offset > reader.Size())
    problems.Add("the last chunk of the file lacks its pad byte");
  else if (offset < reader.Size())
    problems.Add(Num(reader.Size() - offset) + " bytes at " + Num(offset) +
                 " after the last chunk are too few for a chunk header");
  return avi;
}

AviFile ReadAviFile(const std::string &path) {
  const Bytes bytes = ReadFileBytes(path);
  AviFile avi = ParseAvi(bytes.data(), bytes.size());
  // Put at the front so that the cause comes before the "not a RIFF" text that ParseAvi adds for
  // empty data.
  if (bytes.empty())
    avi.m_Problems.insert(avi.m_Problems.begin(), "cannot read " + path + " or it is empty");
  return avi;
}

std::vector<std::string> CheckAviStructure(const std::uint8_t *data, std::size_t size) {
  const AviFile avi = ParseAvi(data, size);
  std::vector<std::string> out = avi.m_Problems;
  // Without the RIFF header nothing further was parsed, and the checks below would only report
  // things as absent. Past this point data is not null and size is at least 12, so size less 8
  // cannot wrap.
  if (!avi.m_bRiff)
    return out;
  // Continues on the texts copied from the parse, so both share one cap.
  Problems problems(out);
  const Reader reader(data, size);

  if (avi.dwRiffLength != size - kAviChunkHeaderSize)
    problems.Add("RIFF length " + Num(avi.dwRiffLength) + ", but the file length less 8 is " +
                 Num(size - kAviChunkHeaderSize));

  if (!avi.m_bHasHdrl) {
    problems.Add("no LIST hdrl");
  } else if (!avi.m_bHasMainHeader) {
    problems.Add("no avih in LIST hdrl");
  } else {
    if (avi.dwMainHeaderLength < kAvihSize)
      problems.Add("avih is " + Num(avi.dwMainHeaderLength) + " bytes, fewer than " +
                   Num(kAvihSize));
    if (avi.m_MainHeader.dwStreams != avi.m_Streams.size())
      problems.Add("avih dwStreams " + Num(avi.m_MainHeader.dwStreams) + ", but there are " +
                   Num(avi.m_Streams.size()) + " LIST strl");
  }
  for (std::size_t i = 0; i < avi.m_Streams.size(); ++i) {
    if (avi.m_Streams[i].dwStrhLength < kStrhMinSize)
      problems.Add("strh of stream " + Num(i) + " is " + Num(avi.m_Streams[i].dwStrhLength) +
                   " bytes, fewer than " + Num(kStrhMinSize));
    if (avi.m_Streams[i].m_Format.empty())
      problems.Add("stream " + Num(i) + " has no strf");
  }

  if (!avi.m_bHasMovi) {
    problems.Add("no LIST movi");
  } else {
    // The list length counts the type code and the pad bytes. For a LIST at 100 with one chunk of
    // length 5 it is 4 + 8 + 5 + 1 = 18, so the list ends at 126, just where the walk does.
    const std::uint64_t listEnd =
        avi.m_nMoviListOffset + kAviChunkHeaderSize + avi.dwMoviListLength;
    if (avi.m_nMoviWalkEnd != listEnd)
      problems.Add("movi list length " + Num(avi.dwMoviListLength) + " ends it at " + Num(listEnd) +
                   ", but its chunks end at " + Num(avi.m_nMoviWalkEnd));
    for (const AviChunk &chunk : avi.m_Chunks) {
      if ((chunk.dwLength & 1) == 0)
        continue;
      const std::uint64_t pad = chunk.m_nOffset + kAviChunkHeaderSize + chunk.dwLength;
      // A pad byte must lie inside the list as well as inside the file; a byte at listEnd already
      // belongs to what follows the list.
      if (pad >= listEnd || !reader.Has(pad, 1))
        problems.Add("chunk " + FourCCText(chunk.dwId) + " at " + Num(chunk.m_nOffset) +
                     " has an odd length and no pad byte");
      else if (reader.At(pad) != 0)
        problems.Add("pad byte after chunk " + FourCCText(chunk.dwId) + " at " +
                     Num(chunk.m_nOffset) + " is " + Num(reader.At(pad)) + ", not 0");
    }
  }

  if (!avi.m_bHasIndex) {
    problems.Add("no idx1");
    return out;
  }
  if (avi.dwIndexLength % kAviIndexEntrySize != 0)
    problems.Add("idx1 length " + Num(avi.dwIndexLength) + " is not a multiple of 16");
  // Index offsets count from the "movi" code, so without that list there is nothing to resolve
  // them against.
  if (!avi.m_bHasMovi)
    return out;

  // The walk yields the chunk offsets in increasing order.
  std::vector<std::uint64_t> chunkOffsets;
  chunkOffsets.reserve(avi.m_Chunks.size());
  for (const AviChunk &chunk : avi.m_Chunks)
    chunkOffsets.push_back(chunk.m_nOffset);

  for (std::size_t i = 0; i < avi.m_Index.size(); ++i) {
    const AviIndexEntry &e = avi.m_Index[i];
    const std::string name = "idx1 entry " + Num(i) + " (" + FourCCText(e.dwCkid) + ", offset " +
                             Num(e.dwChunkOffset) + ", length " + Num(e.dwChunkLength) + ")";
    // An equal offset is reported too, so two entries for the same chunk do not pass.
    if (i > 0 && e.dwChunkOffset <= avi.m_Index[i - 1].dwChunkOffset)
      problems.Add(name + " is not behind the entry before it");
    // With the "movi" code at 108, the first chunk header is at 112 and its entry holds offset 4.
    const std::uint64_t at = avi.MoviCodeOffset() + e.dwChunkOffset;
    if (!reader.Has(at, kAviChunkHeaderSize)) {
      problems.Add(name + " points at " + Num(at) + ", outside the file");
      continue;
    }
    const std::uint32_t dwId = reader.Le32(at);
    const std::uint32_t dwLength = reader.Le32(at + 4);
    // The header must match first; the search below then catches a target whose bytes happen to
    // look like the right header but lie inside another chunk's data. The search relies on
    // chunkOffsets being sorted.
    if (dwId != e.dwCkid || dwLength != e.dwChunkLength)
      problems.Add(name + " points at " + Num(at) + ", where chunk " + FourCCText(dwId) +
                   " of length " + Num(dwLength) + " stands");
    else if (!std::binary_search(chunkOffsets.begin(), chunkOffsets.end(), at))
      problems.Add(name + " points at " + Num(at) + ", which is no chunk of the movi list");
  }
  // A JUNK chunk in the movi list (where a repair passed over damaged
  // bytes) is padding, which no entry indexes.
  const std::size_t nIndexed = avi.m_Chunks.size() - avi.CountChunks(FourCC("JUNK"));
  // The loop above tests only the entries that exist, so a chunk without an entry shows up only in
  // this count.
  if (avi.m_Index.size() != nIndexed)
    problems.Add("idx1 has " + Num(avi.m_Index.size()) + " entries for " + Num(nIndexed) +
                 " chunks in the movi list");
  return out;
}

std::vector<std::string> CheckAviStructure(const std::string &path) {
  const Bytes bytes = ReadFileBytes(path);
  // Returns here so that an unreadable file gives one clear text and not the parser's complaint
  // about missing RIFF data.
  if (bytes.empty())
    return {"cannot read " + path + " or it is empty"};
  return CheckAviStructure(bytes.data(), bytes.size());
}

} // namespace velmora::testing
