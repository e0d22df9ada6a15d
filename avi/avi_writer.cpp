#include "avi/avi_writer.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>

#include "avi/h264.h"
#include "platform/fault.h"

namespace velmora {

namespace {

// Index entry kinds.
constexpr std::uint8_t kEntryAudio = 1;
constexpr std::uint8_t kEntryKey = 2;

constexpr auto kKeyByteOffset = static_cast<std::uint32_t>(kKeyFrameByteOffset);

// Entries go out in batches of this many bytes.
constexpr std::size_t kIndexBatchBytes = std::size_t{256} << 10;

// OpenDML segments: a later one opens with "RIFF", length, "AVIX", then its
// movi list header; its "movi" code lies this far in.
constexpr std::int64_t kSegmentMoviCode = static_cast<std::int64_t>(kListHeaderSize) + 8;
constexpr std::int64_t kStdIndexHeaderBytes = static_cast<std::int64_t>(kStdIndexHeaderChunkSize);
constexpr std::int64_t kStdIndexEntryBytes = static_cast<std::int64_t>(kStdIndexEntrySize);
// A standard index entry points at the chunk data, past the chunk header.
constexpr std::uint32_t kStdIndexDataOffset = static_cast<std::uint32_t>(kChunkHeaderSize);

// The length of a closed segment of dataBytes up to its data end with chunks
// chunks: both standard indexes and, in the first, the idx1 index. An upper
// bound as long as the segment may still get an index it has none of.
std::int64_t ClosedSegmentBytes(std::int64_t dataBytes, std::int64_t chunks, bool bFirst) {
  std::int64_t bytes = dataBytes + 2 * kStdIndexHeaderBytes + kStdIndexEntryBytes * chunks;
  if (bFirst)
    bytes += kChunkHeaderBytes + kIndexEntryBytes * chunks;
  return bytes;
}

// Where the "movi" code of the open segment lies: index offsets count from it.
std::int64_t MoviCodeOf(const AviFileState &state) {
  if (state.nClosedSegments > 0)
    return state.nSegmentStart + kSegmentMoviCode;
  return state.nSegmentBytes > 0 ? kOdmlMoviCode : LayoutOffsets(state.layout).nMoviOffset;
}

// The state of a file that its first packet has just laid out: nothing but
// the room for the head. A file of many segments keeps room for the audio
// headers from the start, so that none of its chunks ever moves.
AviFileState LaidOut(AviLayout layout, std::int64_t nSegmentBytes) {
  AviFileState state;
  state.bReserved = true;
  state.nSegmentBytes = nSegmentBytes;
  state.layout = nSegmentBytes > 0 ? AviLayout::kVideoAudio : layout;
  state.nDataEnd = nSegmentBytes > 0 ? kOdmlFirstChunk : LayoutOffsets(state.layout).nFirstChunk;
  return state;
}

void WriteU32At(ByteSink &sink, std::int64_t at, std::int64_t value) {
  std::uint8_t bytes[4];
  WriteLe32(bytes, static_cast<std::uint32_t>(value));
  sink.Write(at, bytes, sizeof bytes);
}

} // namespace

std::int64_t FinishedFileBytes(const AviFileState &state) {
  const std::int64_t dataEnd = state.nDataEnd + (state.MovesAtStop() ? kAudioHeadersShift : 0);
  return dataEnd + kChunkHeaderBytes + kIndexEntryBytes * static_cast<std::int64_t>(state.nChunks);
}

void AviWriter::Open(std::unique_ptr<ByteSink> sink, const AviStreamInfo &info,
                     std::uint32_t nHeadEvery, std::unique_ptr<ByteMover> mover) {
  m_pSink = std::move(sink);
  m_pMover = std::move(mover);
  m_Info = info;
  m_nHeadEvery = nHeadEvery;
  m_State = AviFileState{};
  m_Index.clear();
  m_Segments.clear();
}

void AviWriter::Resume(std::unique_ptr<ByteSink> sink, const AviStreamInfo &info, AviLayout layout,
                       std::int32_t audioType, std::int64_t nSegmentBytes) {
  Open(std::move(sink), info, 0);
  m_State = LaidOut(layout, nSegmentBytes);
  m_State.nFileAudioType = audioType;
  m_State.nLastAudioType = audioType;
}

void AviWriter::TakeChunk(std::uint32_t id, const std::uint8_t *payload, std::size_t available,
                          std::uint32_t length) {
  Count(id, payload, std::min<std::size_t>(available, length), length);
}

void AviWriter::TakeGap(const std::uint8_t *first, std::size_t available, std::uint32_t nBytes) {
  SettleKeyByte(m_State.nDataEnd, first, std::min<std::size_t>(available, nBytes));
  m_State.nDataEnd += nBytes;
}

void AviWriter::TakeSegmentBreak() {
  OpenSegment();
  // As at the commit of a packet that opened a segment.
  m_Index.erase(m_Index.begin(),
                m_Index.begin() + static_cast<std::ptrdiff_t>(m_State.nSegmentEntry));
  m_State.nSegmentEntry = 0;
}

void AviWriter::CountSegmentChunks(std::uint32_t &nVideo, std::uint32_t &nAudio,
                                   std::uint64_t *pAudioBytes) const {
  nVideo = 0;
  nAudio = 0;
  std::uint64_t nAudioBytes = 0;
  for (std::size_t i = m_State.nSegmentEntry; i < m_Index.size(); ++i) {
    const Entry &entry = m_Index[i];
    const bool bAudio = (entry.byKind & kEntryAudio) != 0;
    ++(bAudio ? nAudio : nVideo);
    nAudioBytes += bAudio ? entry.dwLength : 0;
  }
  if (pAudioBytes != nullptr)
    *pAudioBytes = nAudioBytes;
}

std::int64_t AviWriter::ClosedSegmentEnd() const {
  std::uint32_t nVideo = 0;
  std::uint32_t nAudio = 0;
  CountSegmentChunks(nVideo, nAudio);
  std::int64_t end = m_State.nDataEnd;
  for (const std::uint32_t n : {nVideo, nAudio}) {
    if (n > 0)
      end += kStdIndexHeaderBytes + kStdIndexEntryBytes * std::int64_t{n};
  }
  if (m_State.nClosedSegments == 0)
    end += kChunkHeaderBytes + kIndexEntryBytes * static_cast<std::int64_t>(ChunkEntries(0));
  return end;
}

std::size_t AviWriter::ChunkEntries(std::size_t first) const { return m_Index.size() - first; }

void AviWriter::BeginChunks() {
  m_Before = m_State;
  m_nIndexBefore = m_Index.size();
}

bool AviWriter::BeginPacket(std::int32_t audioType, const PacketBound &bound) {
  BeginChunks();
  if (m_pSink == nullptr)
    return false;
  bool laidOut = false;
  if (!m_State.bReserved) {
    const AviFileState fresh =
        LaidOut(audioType == 0 ? AviLayout::kVideoOnly : AviLayout::kVideoAudio, m_nSegmentBytes);
    m_State = fresh;
    m_Index.clear();
    m_Segments.clear();
    m_nIndexBefore = 0;
    // A restarted chunk area keeps nothing of an earlier recording behind
    // it; a live file gets its head with this packet.
    m_pSink->Truncate(fresh.nDataEnd);
    m_bHeadDue = true;
    laidOut = true;
  } else if (m_State.nSegmentBytes > 0 &&
             SegmentBytesAfter(bound.nBytes, bound.nChunks) > m_State.nSegmentBytes) {
    OpenSegment();
  }
  m_State.nLastAudioType = audioType;
  if (audioType != 0)
    m_State.nFileAudioType = audioType;
  return laidOut;
}

void AviWriter::PutChunk(std::uint32_t id, const std::uint8_t *data, std::uint32_t length) {
  if (m_pSink == nullptr)
    return;
  std::uint8_t header[kChunkHeaderSize];
  ByteWriter(header, sizeof header).Fcc(id).U32(length);
  const std::int64_t at = m_State.nDataEnd;
  m_pSink->Write(at, header, sizeof header);
  m_pSink->Write(at + kChunkHeaderBytes, data, length);
  if ((length & 1) != 0) {
    const std::uint8_t pad = 0;
    m_pSink->Write(at + kChunkHeaderBytes + length, &pad, 1);
  }
  Count(id, data, length, length);
}

void AviWriter::PutFilledChunk(std::uint32_t id, std::uint8_t value, std::uint32_t length) {
  if (m_pSink == nullptr)
    return;
  std::uint8_t block[4096];
  std::fill(std::begin(block), std::end(block), value);
  std::uint8_t header[kChunkHeaderSize];
  ByteWriter(header, sizeof header).Fcc(id).U32(length);
  std::int64_t at = m_State.nDataEnd;
  m_pSink->Write(at, header, sizeof header);
  at += kChunkHeaderBytes;
  for (std::uint32_t left = length; left > 0;) {
    const std::uint32_t n = std::min<std::uint32_t>(left, sizeof block);
    m_pSink->Write(at, block, n);
    at += n;
    left -= n;
  }
  if ((length & 1) != 0) {
    const std::uint8_t pad = 0;
    m_pSink->Write(at, &pad, 1);
  }
  Count(id, block, std::min<std::size_t>(length, sizeof block), length);
}

void AviWriter::SettleKeyByte(std::int64_t at, const std::uint8_t *bytes, std::size_t n) {
  const std::int64_t i = m_State.nKeyByteAt - at;
  if (m_State.nKeyByteAt == 0 || i >= static_cast<std::int64_t>(n))
    return;
  m_State.nKeyByteAt = 0;
  if (i >= 0 && !m_Index.empty() && (bytes[i] & kKeyFrameBit) != 0)
    m_Index.back().byKind |= kEntryKey;
}

void AviWriter::Count(std::uint32_t id, const std::uint8_t *data, std::size_t available,
                      std::uint32_t length) {
  const std::int64_t at = m_State.nDataEnd;
  std::uint8_t header[kChunkHeaderSize];
  ByteWriter(header, sizeof header).Fcc(id).U32(length);
  SettleKeyByte(at, header, sizeof header);
  m_State.nDataEnd += ChunkFileBytes(length);
  ++m_State.nChunks;

  Entry entry{static_cast<std::uint32_t>(at - MoviCodeOf(m_State)), length, 0};
  if (id == kAudioChunkId) {
    ++m_State.nAudioChunks;
    m_State.nAudioBytes += length;
    entry.byKind = kEntryAudio | kEntryKey; // every audio chunk is a key frame
  } else {
    if (m_State.VideoFrames() == 1)
      m_State.codec = DetectVideoCodec(data, available);
    m_State.nMaxVideo = std::max(m_State.nMaxVideo, length);
    // A chunk shorter than five bytes is judged by the byte at the place of
    // its fifth: in the bytes that the writer puts behind it next.
    if (length > kKeyByteOffset && available > kKeyByteOffset &&
        IsKeyFramePayload(m_State.codec, data, available))
      entry.byKind = kEntryKey;
    // The picture size of the file's first SPS, for a head that has none.
    if (!m_State.bSpsFound)
      NoteFirstSps(data, available);
    // The frame rate of the first SPS with timing, for a head without a rate.
    if (m_Info.wFrameRate == 0 && !m_State.timing)
      m_State.timing = FindStreamTiming(m_State.codec, data, available);
  }
  // Without memory for its entry the chunk cannot be indexed: the packet
  // fails as a write that the disk refused.
  try {
    if (platform::FaultHit(platform::FaultPoint::kIndexAlloc))
      throw std::bad_alloc();
    m_Index.push_back(entry);
    // The fifth byte of a shorter chunk lies in the bytes behind it.
    m_State.nKeyByteAt = id != kAudioChunkId && length <= kKeyByteOffset
                             ? at + kChunkHeaderBytes + kKeyByteOffset
                             : 0;
  } catch (const std::bad_alloc &) {
    if (m_pSink != nullptr)
      m_pSink->Fail();
  }
}

void AviWriter::NoteFirstSps(const std::uint8_t *data, std::size_t available) {
  std::optional<SpsInfo> sps;
  if (m_State.codec == VideoCodec::kH265) {
    sps = FindHevcSpsInfo(data, available);
    m_State.bSpsFound = sps.has_value();
  } else {
    std::size_t nalSize = 0;
    const std::uint8_t *nal = FindSpsNal(data, available, nalSize);
    m_State.bSpsFound = nal != nullptr;
    if (nal != nullptr)
      sps = ParseSps(nal, nalSize);
  }
  if (sps) {
    m_State.nSpsWidth = sps->nWidth;
    m_State.nSpsHeight = sps->nHeight;
  }
}

bool AviWriter::CommitPacket(bool flush) {
  if (m_pSink == nullptr)
    return true;
  // A live file keeps a head that describes it up to a recent packet, so
  // that a crash leaves a file that players open.
  const bool bHead = flush && m_nHeadEvery > 0 && (m_bHeadDue || m_nSinceHead + 1 >= m_nHeadEvery);
  if (bHead)
    WriteHead(false);
  if (flush)
    m_pSink->Flush();
  if (!m_pSink->Failed()) {
    if (bHead) {
      m_bHeadDue = false;
      m_nSinceHead = 0;
    } else if (flush) {
      ++m_nSinceHead;
    }
    // The segment that this packet closed is indexed in the file.
    if (m_State.nSegmentEntry > 0) {
      m_Index.erase(m_Index.begin(),
                    m_Index.begin() + static_cast<std::ptrdiff_t>(m_State.nSegmentEntry));
      m_State.nSegmentEntry = 0;
    }
    return true;
  }
  AbortPacket();
  // The head in the file may be the one of this packet: the next one
  // writes its own.
  m_bHeadDue = true;
  return false;
}

void AviWriter::WriteHead(bool bFinished) {
  if (m_State.nSegmentBytes > 0) {
    WriteOdmlHead(!bFinished);
    return;
  }
  std::uint8_t head[kMaxHeaderSize + kMoviListHeaderSize] = {};
  AviHeaderBuffer block{};
  const std::size_t headBytes = BuildHead(bFinished, block);
  std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(headBytes), head);
  // The movi list header follows the head directly.
  const std::int64_t moviLength = m_State.nDataEnd - LayoutOffsets(m_State.layout).nMoviOffset;
  ByteWriter(head + headBytes, kMoviListHeaderSize)
      .Fcc(kListId)
      .U32(static_cast<std::uint32_t>(moviLength))
      .Fcc(kMoviType);
  m_pSink->Write(0, head, headBytes + kMoviListHeaderSize);
}

void AviWriter::AbortPacket() {
  m_State = m_Before;
  m_Index.resize(m_nIndexBefore);
  // The short chunk before the packet waits for its byte again.
  if (m_State.nKeyByteAt != 0 && !m_Index.empty())
    m_Index.back().byKind &= static_cast<std::uint8_t>(~kEntryKey);
  if (m_Segments.size() > m_State.nClosedSegments)
    m_Segments.resize(m_State.nClosedSegments);
  if (m_pSink == nullptr)
    return;
  // Cut back to the end of the packet before, or to nothing when the packet
  // was the first of the file; later packets are judged by their own writes.
  m_pSink->Truncate(m_State.bReserved ? m_State.nDataEnd : 0);
  m_pSink->ClearError();
}

bool AviWriter::Fits(const PacketBound &bound) const {
  const std::int64_t nBytes = bound.nBytes;
  const std::int64_t nChunks = bound.nChunks;
  const bool bAudio = bound.bAudio;
  const std::int64_t segmentBytes = m_State.bReserved ? m_State.nSegmentBytes : m_nSegmentBytes;
  if (segmentBytes > 0) {
    if (!m_State.bReserved)
      return ClosedSegmentBytes(kOdmlFirstChunk + nBytes, nChunks, true) <= segmentBytes;
    if (SegmentBytesAfter(nBytes, nChunks) <= segmentBytes)
      return true;
    // A new segment, which the super indexes must have room for.
    return m_State.nClosedSegments + 2 <= kSuperIndexEntries &&
           ClosedSegmentBytes(static_cast<std::int64_t>(kSegmentHeaderSize) + nBytes, nChunks,
                              false) <= segmentBytes;
  }
  AviFileState after = m_State.bReserved
                           ? m_State
                           : LaidOut(bAudio ? AviLayout::kVideoAudio : AviLayout::kVideoOnly, 0);
  after.nDataEnd += nBytes;
  after.nChunks += static_cast<std::uint32_t>(nChunks);
  // Audio in a file laid out for video only moves the chunks at the stop.
  if (bAudio)
    after.nAudioChunks = std::max(after.nAudioChunks, 1u);
  return FinishedFileBytes(after) <= m_nSizeLimit;
}

AviHeaderFields AviWriter::HeaderFields(bool bFinished) const {
  const AviStreamInfo &info = m_Info;
  const AviFileState &s = m_State;
  AviHeaderFields fields;
  // A file without a packet says 0; an open one its chunk data so far; an
  // OpenDML file the length of its first segment.
  if (s.bReserved && s.nSegmentBytes > 0)
    fields.riffSize =
        static_cast<std::uint32_t>((m_Segments.empty() ? s.nDataEnd : m_Segments[0].nEnd) - 8);
  else if (s.bReserved)
    fields.riffSize =
        static_cast<std::uint32_t>((bFinished ? FinishedFileBytes(s) : s.nDataEnd) - 8);
  fields.videoFrames = s.VideoFrames();
  fields.audioChunks = s.nAudioChunks;
  fields.audioBytes = s.nAudioBytes;
  fields.maxVideoChunk = s.nMaxVideo;
  fields.width = info.wWidth;
  fields.height = info.wHeight;
  // Without a picture size of its own, the stream's.
  if ((fields.width == 0 || fields.height == 0) && s.nSpsWidth > 0) {
    fields.width = s.nSpsWidth;
    fields.height = s.nSpsHeight;
  }
  fields.rate = Rate();
  fields.codec = s.codec;
  fields.bAac = info.bAac;
  // The file's audio decides the format; then that of the last packet.
  fields.nAudioType = s.nFileAudioType != 0 ? s.nFileAudioType : s.nLastAudioType;
  return fields;
}

std::size_t AviWriter::BuildHead(bool bFinished, AviHeaderBuffer &head) const {
  const AviHeaderFields fields = HeaderFields(bFinished);
  if (m_State.layout == AviLayout::kVideoOnly || m_State.nAudioChunks > 0)
    return BuildAviHeaders(m_State.layout, fields, head);
  // Room kept for an audio stream that got no chunk: the head of the video
  // alone, and a JUNK chunk of zeros over the rest, so that no player meets
  // an audio stream without data.
  const std::size_t videoHead = BuildAviHeaders(AviLayout::kVideoOnly, fields, head);
  const std::size_t end = static_cast<std::size_t>(kVideoAudioHeaderEnd);
  std::fill(head.begin() + static_cast<std::ptrdiff_t>(videoHead),
            head.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0});
  ByteWriter(head.data() + videoHead, kChunkHeaderSize)
      .Fcc(kJunkId)
      .U32(static_cast<std::uint32_t>(end - videoHead - kChunkHeaderSize));
  return end;
}

bool AviWriter::MoveUpBehindAudioHeaders() {
  // The chunks are in the file before the file's owner moves them there;
  // the sink's buffer holds nothing that the move could miss.
  m_pSink->Flush();
  const bool moved = !m_pSink->Failed() && m_pMover != nullptr &&
                     m_pMover->MoveUp(LayoutOffsets(AviLayout::kVideoOnly).nFirstChunk,
                                      m_State.nDataEnd, kAudioHeadersShift);
  m_State.nDataEnd += kAudioHeadersShift;
  m_State.layout = AviLayout::kVideoAudio;
  return moved;
}

void AviWriter::WriteIndex(std::int64_t at) {
  std::vector<std::uint8_t> batch(
      std::min(kIndexBatchBytes, m_Index.size() * static_cast<std::size_t>(kIndexEntryBytes)));
  std::size_t filled = 0;
  for (const Entry &entry : m_Index) {
    const bool bAudio = (entry.byKind & kEntryAudio) != 0;
    ByteWriter(batch.data() + filled, static_cast<std::size_t>(kIndexEntryBytes))
        .Fcc(bAudio ? kAudioChunkId : kVideoChunkId)
        .U32((entry.byKind & kEntryKey) != 0 ? AVIIF_KEYFRAME : 0u)
        .U32(entry.dwOffset)
        .U32(entry.dwLength);
    filled += static_cast<std::size_t>(kIndexEntryBytes);
    if (filled == batch.size()) {
      m_pSink->Write(at, batch.data(), filled);
      at += static_cast<std::int64_t>(filled);
      filled = 0;
    }
  }
  m_pSink->Write(at, batch.data(), filled);
}

AviWriter::Finished AviWriter::Finish() {
  if (m_pSink == nullptr)
    return Finished::kComplete;
  if (m_State.bReserved && m_State.nSegmentBytes > 0)
    return FinishOdml();
  ByteSink &sink = *m_pSink;
  bool intact = true;
  if (!m_State.bReserved) {
    // A file without a packet gets the head alone, whatever an earlier
    // recording into the same file left behind it.
    m_State = AviFileState{};
    m_Index.clear();
    sink.Truncate(0);
  } else if (m_State.MovesAtStop()) {
    intact = MoveUpBehindAudioHeaders();
  }

  const AviLayout layout = m_State.layout;
  const AviLayoutOffsets offsets = LayoutOffsets(layout);
  const std::int64_t dataEnd = m_State.bReserved ? m_State.nDataEnd : 0;

  AviHeaderBuffer head{};
  const std::size_t headBytes = BuildHead(true, head);
  sink.Write(0, head.data(), headBytes);

  const std::int64_t moviLength = dataEnd - offsets.nMoviOffset;
  if (moviLength > 0) {
    std::uint8_t list[kMoviListHeaderSize];
    ByteWriter(list, sizeof list)
        .Fcc(kListId)
        .U32(static_cast<std::uint32_t>(moviLength))
        .Fcc(kMoviType);
    sink.Write(offsets.nHeaderEnd, list, sizeof list);
  }

  const bool bIndexed = m_State.nChunks > 0;
  if (bIndexed) {
    std::uint8_t header[kChunkHeaderSize];
    ByteWriter(header, sizeof header)
        .Fcc(kIdx1Id)
        .U32(static_cast<std::uint32_t>(kIndexEntryBytes *
                                        static_cast<std::int64_t>(m_State.nChunks)));
    sink.Write(dataEnd, header, sizeof header);
    SettleKeyByte(dataEnd, header, sizeof header);
    WriteIndex(dataEnd + kChunkHeaderBytes);
  }

  // The close sends out what is still buffered: it decides as much as any write.
  intact = sink.Close() && intact;
  m_pSink.reset();
  if (!intact)
    return Finished::kFailed;
  return bIndexed ? Finished::kComplete : Finished::kEmpty;
}

std::int64_t AviWriter::SegmentBytesAfter(std::int64_t nBytes, std::int64_t nChunks) const {
  const auto chunks = static_cast<std::int64_t>(m_Index.size() - m_State.nSegmentEntry) + nChunks;
  return ClosedSegmentBytes(m_State.nDataEnd + nBytes - m_State.nSegmentStart, chunks,
                            m_State.nClosedSegments == 0);
}

void AviWriter::OpenSegment() {
  CloseSegment();
  const std::int64_t start = m_State.nDataEnd;
  std::uint8_t header[kSegmentHeaderSize];
  ByteWriter(header, sizeof header)
      .Fcc(kRiffId)
      .U32(static_cast<std::uint32_t>(kSegmentHeaderSize - kChunkHeaderSize))
      .Fcc(kAvixType)
      .Fcc(kListId)
      .U32(4)
      .Fcc(kMoviType);
  m_pSink->Write(start, header, sizeof header);
  ++m_State.nClosedSegments;
  m_State.nSegmentStart = start;
  m_State.nDataEnd = start + static_cast<std::int64_t>(kSegmentHeaderSize);
  m_State.nSegmentEntry = m_Index.size();
  // A live file's super indexes list the closed segment with this packet.
  m_bHeadDue = true;
}

void AviWriter::WriteStdIndex(std::int64_t at, std::int64_t moviCode, bool bAudio,
                              std::uint32_t count) {
  std::uint8_t header[kStdIndexHeaderChunkSize];
  BuildStdIndexHeader(header, bAudio ? kAudioIndexId : kVideoIndexId,
                      bAudio ? kAudioChunkId : kVideoChunkId, count,
                      static_cast<std::uint64_t>(moviCode));
  m_pSink->Write(at, header, sizeof header);
  at += kStdIndexHeaderBytes;
  std::vector<std::uint8_t> batch(
      std::min(kIndexBatchBytes, std::size_t{count} * kStdIndexEntrySize));
  std::size_t filled = 0;
  for (std::size_t i = m_State.nSegmentEntry; i < m_Index.size(); ++i) {
    const Entry &entry = m_Index[i];
    const bool bEntryAudio = (entry.byKind & kEntryAudio) != 0;
    if (bEntryAudio == bAudio) {
      const bool bKey = (entry.byKind & kEntryKey) != 0;
      ByteWriter(batch.data() + filled, kStdIndexEntrySize)
          .U32(entry.dwOffset + kStdIndexDataOffset)
          .U32(entry.dwLength | (bKey ? 0u : kStdIndexNonKey));
      filled += kStdIndexEntrySize;
      if (filled == batch.size()) {
        m_pSink->Write(at, batch.data(), filled);
        at += static_cast<std::int64_t>(filled);
        filled = 0;
      }
    }
  }
  m_pSink->Write(at, batch.data(), filled);
}

void AviWriter::CloseSegment() {
  ByteSink &sink = *m_pSink;
  const bool bFirst = m_State.nClosedSegments == 0;
  const std::int64_t moviCode = MoviCodeOf(m_State);
  std::uint32_t nVideo = 0;
  std::uint32_t nAudio = 0;
  std::uint64_t nAudioBytes = 0;
  CountSegmentChunks(nVideo, nAudio, &nAudioBytes);

  Segment segment;
  segment.nVideo = nVideo;
  std::int64_t at = m_State.nDataEnd;
  if (nVideo > 0) {
    // A short last chunk is judged by a byte of the index header behind it.
    std::uint8_t header[kStdIndexHeaderChunkSize];
    BuildStdIndexHeader(header, kVideoIndexId, kVideoChunkId, nVideo,
                        static_cast<std::uint64_t>(moviCode));
    SettleKeyByte(at, header, sizeof header);
    WriteStdIndex(at, moviCode, false, nVideo);
    segment.video = {
        static_cast<std::uint64_t>(at),
        static_cast<std::uint32_t>(kStdIndexHeaderBytes + kStdIndexEntryBytes * nVideo), nVideo};
    at += segment.video.dwSize;
  }
  if (nAudio > 0) {
    WriteStdIndex(at, moviCode, true, nAudio);
    segment.audio = {
        static_cast<std::uint64_t>(at),
        static_cast<std::uint32_t>(kStdIndexHeaderBytes + kStdIndexEntryBytes * nAudio),
        AudioStreamUnits(HeaderFields(false), nAudio, nAudioBytes)};
    at += segment.audio.dwSize;
  }
  segment.nMoviEnd = at;
  WriteU32At(sink, moviCode - 4, at - moviCode);
  if (bFirst) {
    // The idx1 index of the first segment, for players of AVI 1.0 files.
    std::uint8_t header[kChunkHeaderSize];
    const auto entries = static_cast<std::int64_t>(ChunkEntries(0));
    ByteWriter(header, sizeof header)
        .Fcc(kIdx1Id)
        .U32(static_cast<std::uint32_t>(kIndexEntryBytes * entries));
    sink.Write(at, header, sizeof header);
    WriteIndex(at + kChunkHeaderBytes);
    at += kChunkHeaderBytes + kIndexEntryBytes * entries;
  } else {
    WriteU32At(sink, m_State.nSegmentStart + 4, at - m_State.nSegmentStart - kChunkHeaderBytes);
  }
  segment.nEnd = at;
  m_Segments.push_back(segment);
  m_State.nDataEnd = at;
}

void AviWriter::WriteOdmlHead(bool bOpen) {
  std::array<OdmlSuperEntry, kSuperIndexEntries> video{};
  std::array<OdmlSuperEntry, kSuperIndexEntries> audio{};
  OdmlHeaderFields fields;
  fields.avi = HeaderFields(!bOpen);
  fields.firstSegmentFrames = m_Segments.empty() ? m_State.VideoFrames() : m_Segments[0].nVideo;
  fields.bAudioStream = m_State.nAudioChunks > 0;
  for (const Segment &segment : m_Segments) {
    if (segment.video.dwSize > 0 && fields.nVideo < video.size())
      video[fields.nVideo++] = segment.video;
    if (segment.audio.dwSize > 0 && fields.nAudio < audio.size())
      audio[fields.nAudio++] = segment.audio;
  }
  fields.pVideo = video.data();
  fields.pAudio = audio.data();
  OdmlHeaderBuffer head;
  BuildOdmlHeaders(fields, head);
  m_pSink->Write(0, head.data(), head.size());

  const std::int64_t moviEnd = m_Segments.empty() ? m_State.nDataEnd : m_Segments[0].nMoviEnd;
  std::uint8_t list[kMoviListHeaderSize];
  ByteWriter(list, sizeof list)
      .Fcc(kListId)
      .U32(static_cast<std::uint32_t>(moviEnd - kOdmlMoviCode))
      .Fcc(kMoviType);
  m_pSink->Write(kOdmlHeaderEnd, list, sizeof list);
  // A later segment still open: its lists reach to the data end, so that a
  // file cut short is walked to there.
  if (bOpen && m_State.nClosedSegments > 0) {
    const std::int64_t start = m_State.nSegmentStart;
    WriteU32At(*m_pSink, start + 4, m_State.nDataEnd - start - kChunkHeaderBytes);
    WriteU32At(*m_pSink, start + kSegmentMoviCode - 4, m_State.nDataEnd - start - kSegmentMoviCode);
  }
}

AviWriter::Finished AviWriter::FinishOdml() {
  ByteSink &sink = *m_pSink;
  bool intact = true;
  const AviFileState open = m_State;
  CloseSegment();
  bool bOpen = false;
  if (sink.Failed()) {
    // The last segment stays without its indexes: the head lists the others,
    // and the rest of the file is still written.
    m_State = open;
    m_Segments.resize(open.nClosedSegments);
    sink.ClearError();
    sink.Truncate(m_State.nDataEnd);
    intact = false;
    bOpen = true;
  }
  WriteOdmlHead(bOpen);
  // The close sends out what is still buffered: it decides as much as any write.
  intact = sink.Close() && intact;
  m_pSink.reset();
  return intact ? Finished::kComplete : Finished::kFailed;
}

} // namespace velmora
