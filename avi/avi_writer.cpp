#include "avi/avi_writer.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>

#include "avi/h264.h"

namespace velmora {

namespace {

// Index entry kinds.
constexpr std::uint8_t kEntryAudio = 1;
constexpr std::uint8_t kEntryKey = 2;

constexpr auto kKeyByteOffset = static_cast<std::uint32_t>(kKeyFrameByteOffset);

// Entries go out in batches of this many bytes.
constexpr std::size_t kIndexBatchBytes = std::size_t{256} << 10;

// A later segment opens with "RIFF", length, "AVIX", then its movi list
// header; its "movi" code lies this far in.
constexpr std::int64_t kSegmentMoviCode = static_cast<std::int64_t>(kListHeaderSize) + 8;
constexpr std::int64_t kStdIndexHeaderBytes = static_cast<std::int64_t>(kStdIndexHeaderChunkSize);
constexpr std::int64_t kStdIndexEntryBytes = static_cast<std::int64_t>(kStdIndexEntrySize);
// A standard index entry points at the chunk data, past the chunk header.
constexpr std::uint32_t kStdIndexDataOffset = static_cast<std::uint32_t>(kChunkHeaderSize);
// A list's length field lies this far in front of its type code.
constexpr std::int64_t kListLengthBeforeType = 4;
// The length of a list that holds its type code alone: a segment's movi list
// as it opens.
constexpr std::uint32_t kEmptyListLength = 4;

// The length of a closed OpenDML segment of dataBytes up to its data end with
// chunks chunks: both standard indexes and, in the first, the idx1 index. An
// upper bound as long as the segment may still get an index it has none of.
std::int64_t ClosedSegmentBytes(std::int64_t dataBytes, std::int64_t chunks, bool bFirst) {
  std::int64_t bytes = dataBytes + 2 * kStdIndexHeaderBytes + kStdIndexEntryBytes * chunks;
  if (bFirst)
    bytes += kChunkHeaderBytes + kIndexEntryBytes * chunks;
  return bytes;
}

// Where the first chunk of a file laid out this way lies: behind the head of
// the layout, or of an OpenDML file.
std::int64_t FirstChunkOf(AviLayout layout, bool bOdml) {
  return bOdml ? kOdmlFirstChunk : LayoutOffsets(layout).nFirstChunk;
}

// The state of a file that its first packet has just laid out: nothing but
// the room for the head. A file of many segments keeps room for the audio
// headers from the start, so that none of its chunks ever moves.
AviFileState LaidOut(AviLayout layout, bool bOdml) {
  AviFileState state;
  state.bLaidOut = true;
  state.layout = bOdml ? AviLayout::kVideoAudio : layout;
  state.nDataEnd = FirstChunkOf(state.layout, bOdml);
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
  m_Segments = AviSegments{};
  m_Closed.clear();
  m_Index.clear();
}

void AviWriter::Resume(std::unique_ptr<ByteSink> sink, const AviStreamInfo &info, AviLayout layout,
                       std::int32_t audioType, std::int64_t nSegmentBytes) {
  Open(std::move(sink), info, 0);
  m_State = LaidOut(layout, nSegmentBytes > 0);
  m_Segments.nBytes = nSegmentBytes;
  m_State.nFileAudioType = audioType;
  m_State.nLastAudioType = audioType;
}

void AviWriter::TakeChunk(std::uint32_t id, const std::uint8_t *payload, std::size_t available,
                          std::uint32_t length) {
  Count(id, payload, std::min<std::size_t>(available, length), length);
  // The samples of a chunk as the file holds it: a G.711 byte or a 16-bit
  // PCM sample each, or an AAC frame.
  if (id == kAudioChunkId)
    m_State.nAudioSamples += m_Info.bAac                                 ? kAacSamplesPerFrame
                             : m_State.nFileAudioType == kAudioTypeVoice ? length / 2
                                                                         : length;
}

FrameRate AviWriter::Rate() const {
  return m_Info.rate ? *m_Info.rate : FileFrameRate(m_Info.wFrameRate, m_State.timing);
}

FrameRate AviWriter::FinishedRate() const {
  if (m_Info.rate)
    return *m_Info.rate;
  return FinishedFrameRate(
      {m_Info.wFrameRate, m_State.timing, m_State.VideoFrames(), m_State.nAudioSamples});
}

void AviWriter::TakeGap(const std::uint8_t *first, std::size_t available, std::uint32_t nBytes) {
  SettleKeyByte(m_State.nDataEnd, first, std::min<std::size_t>(available, nBytes));
  m_State.nDataEnd += nBytes;
}

void AviWriter::TakeSegmentBreak() {
  OpenSegment();
  // As at the commit of a packet that opened a segment.
  m_Index.erase(m_Index.begin(),
                m_Index.begin() + static_cast<std::ptrdiff_t>(m_Segments.nFirstEntry));
  m_Segments.nFirstEntry = 0;
}

void AviWriter::CountSegmentChunks(std::uint32_t &nVideo, std::uint32_t &nAudio,
                                   std::uint64_t &nAudioBytes) const {
  nVideo = 0;
  nAudio = 0;
  nAudioBytes = 0;
  for (std::size_t i = m_Segments.nFirstEntry; i < m_Index.size(); ++i) {
    const Entry &entry = m_Index[i];
    const bool bAudio = (entry.byKind & kEntryAudio) != 0;
    ++(bAudio ? nAudio : nVideo);
    nAudioBytes += bAudio ? entry.dwLength : 0;
  }
}

std::int64_t AviWriter::ClosedSegmentEnd() const {
  std::uint32_t nVideo = 0;
  std::uint32_t nAudio = 0;
  std::uint64_t nAudioBytes = 0;
  CountSegmentChunks(nVideo, nAudio, nAudioBytes);
  std::int64_t end = m_State.nDataEnd;
  for (const std::uint32_t n : {nVideo, nAudio}) {
    if (n > 0)
      end += kStdIndexHeaderBytes + kStdIndexEntryBytes * std::int64_t{n};
  }
  if (m_Segments.nClosed == 0)
    end += kChunkHeaderBytes + kIndexEntryBytes * static_cast<std::int64_t>(m_Index.size());
  return end;
}

std::int64_t AviWriter::MoviCode() const {
  if (m_Segments.nClosed > 0)
    return m_Segments.nStart + kSegmentMoviCode;
  return m_Segments.IsOdml() ? kOdmlMoviCode : LayoutOffsets(m_State.layout).nMoviOffset;
}

void AviWriter::BeginChunks() { m_Before = Mark(); }

bool AviWriter::BeginPacket(std::int32_t audioType, const PacketBound &bound) {
  BeginChunks();
  if (m_pSink == nullptr)
    return false;
  bool laidOut = false;
  if (!m_State.bLaidOut) {
    const bool bOdml = m_nSegmentBytes > 0;
    m_State = LaidOut(audioType == 0 ? AviLayout::kVideoOnly : AviLayout::kVideoAudio, bOdml);
    m_Segments = AviSegments{};
    m_Segments.nBytes = m_nSegmentBytes;
    m_Closed.clear();
    m_Index.clear();
    m_Before.nEntries = 0;
    // A restarted chunk area keeps nothing of an earlier recording behind
    // it; a live file gets its head with this packet.
    m_pSink->Truncate(m_State.nDataEnd);
    m_bHeadDue = true;
    laidOut = true;
  } else if (m_Segments.IsOdml() &&
             SegmentBytesAfter(bound.nBytes, bound.nChunks) > m_Segments.nBytes) {
    OpenSegment();
  }
  m_State.nLastAudioType = audioType;
  if (audioType != 0)
    m_State.nFileAudioType = audioType;
  return laidOut;
}

void AviWriter::Gather(std::int64_t at, const std::uint8_t *data, std::size_t size,
                       ChunkData kind) {
  if (size == 0)
    return;
  if (m_pGathered == nullptr)
    m_pGathered.reset(new (std::nothrow) Gathered);
  Gathered *g = m_pGathered.get();
  const bool bCopied = kind == ChunkData::kCopied;
  if (g != nullptr && g->nPieces > 0 &&
      (at != g->nEnd || g->nPieces == kMaxPieces || (bCopied && size > kStagedBytes - g->nStaged)))
    SendGathered();
  // Without room to gather them, the bytes go out at once.
  if (g == nullptr || (bCopied && size > kStagedBytes)) {
    m_pSink->Write(at, data, size);
    return;
  }
  if (bCopied) {
    std::copy(data, data + size, g->staged + g->nStaged);
    data = g->staged + g->nStaged;
    g->nStaged += size;
  }
  if (g->nPieces == 0)
    g->nAt = at;
  g->pieces[g->nPieces++] = SinkPiece{data, size};
  g->nEnd = at + static_cast<std::int64_t>(size);
}

void AviWriter::SendGathered() {
  Gathered *g = m_pGathered.get();
  if (g == nullptr || g->nPieces == 0)
    return;
  m_pSink->WriteGather(g->nAt, g->pieces, g->nPieces);
  g->nPieces = 0;
  g->nStaged = 0;
}

void AviWriter::PutChunk(std::uint32_t id, const std::uint8_t *data, std::uint32_t length,
                         ChunkData kind) {
  if (m_pSink == nullptr)
    return;
  std::uint8_t header[kChunkHeaderSize];
  ByteWriter(header, sizeof header).Fcc(id).U32(length);
  const std::int64_t at = m_State.nDataEnd;
  Gather(at, header, sizeof header, ChunkData::kCopied);
  Gather(at + kChunkHeaderBytes, data, length, kind);
  if ((length & 1) != 0) {
    const std::uint8_t pad = 0;
    Gather(at + kChunkHeaderBytes + length, &pad, 1, ChunkData::kCopied);
  }
  Count(id, data, length, length);
}

void AviWriter::PutFilledChunk(std::uint32_t id, std::uint8_t value, std::uint32_t length) {
  if (m_pSink == nullptr)
    return;
  // Written at once, in blocks, behind what the packet gathered before it.
  SendGathered();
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

  Entry entry{static_cast<std::uint32_t>(at - MoviCode()), length, 0};
  if (id == kAudioChunkId) {
    ++m_State.nAudioChunks;
    m_State.nAudioBytes += length;
    entry.byKind = kEntryAudio | kEntryKey; // every audio chunk is a key frame
  } else {
    if (m_State.VideoFrames() == 1)
      m_State.codec = DetectVideoCodec(data, available);
    m_State.nMaxVideo = std::max(m_State.nMaxVideo, length);
    // A chunk shorter than five bytes is judged by the byte at the place of
    // its fifth: in the bytes that the file gets behind it next.
    if (length > kKeyByteOffset && available > kKeyByteOffset &&
        IsKeyFramePayload(m_State.codec, data, available))
      entry.byKind = kEntryKey;
    // The picture size of the file's first SPS, for a head that has none.
    const bool bSearched = !m_State.bSpsFound;
    const std::optional<SpsInfo> sps =
        bSearched ? NoteFirstSps(data, available) : std::optional<SpsInfo>{};
    // The stream's timing: from the SPS just looked for, where the chunk was
    // searched for one; for a head without a rate, from the first SPS that
    // carries timing, looked for in every chunk until one has come.
    if (!m_State.timing) {
      if (bSearched && sps && sps->timing)
        m_State.timing = StreamTiming{m_State.codec, *sps->timing};
      else if (!bSearched && m_Info.wFrameRate == 0)
        m_State.timing = FindStreamTiming(m_State.codec, data, available);
    }
  }
  // Without memory for its entry the chunk cannot be indexed: the packet
  // fails as a write that the disk refused.
  try {
    m_Index.push_back(entry);
    m_State.nKeyByteAt = id != kAudioChunkId && length <= kKeyByteOffset
                             ? at + kChunkHeaderBytes + kKeyByteOffset
                             : 0;
  } catch (const std::bad_alloc &) {
    if (m_pSink != nullptr)
      m_pSink->Fail();
  }
}

std::optional<SpsInfo> AviWriter::NoteFirstSps(const std::uint8_t *data, std::size_t available) {
  std::optional<SpsInfo> sps = FindFirstSps(m_State.codec, data, available, m_State.bSpsFound);
  if (sps) {
    m_State.nSpsWidth = sps->nWidth;
    m_State.nSpsHeight = sps->nHeight;
  }
  return sps;
}

bool AviWriter::CommitPacket(bool flush) {
  if (m_pSink == nullptr)
    return true;
  // A live file keeps a head that describes it up to a recent packet, so
  // that a crash leaves a file that players open.
  SendGathered();
  const bool bHead = flush && m_nHeadEvery > 0 && (m_bHeadDue || m_nSinceHead + 1 >= m_nHeadEvery);
  // With each head (once a second) the packets and the head that describes
  // them reach the disk: a power cut loses the packets after it at most,
  // which a repair finds behind that head as far as the disk kept them.
  if (bHead) {
    WriteHead(false);
    m_pSink->Sync(platform::FileSync::kData);
  } else if (flush) {
    m_pSink->Flush();
  }
  if (!m_pSink->Failed()) {
    if (bHead) {
      m_bHeadDue = false;
      m_nSinceHead = 0;
    } else if (flush) {
      ++m_nSinceHead;
    }
    // The segment that this packet closed is indexed in the file.
    if (m_Segments.nFirstEntry > 0) {
      m_Index.erase(m_Index.begin(),
                    m_Index.begin() + static_cast<std::ptrdiff_t>(m_Segments.nFirstEntry));
      m_Segments.nFirstEntry = 0;
    }
    return true;
  }
  AbortPacket();
  // The head in the file may be the one of this packet: the next one
  // writes its own.
  m_bHeadDue = true;
  return false;
}

void AviWriter::Undo(const PacketMark &mark) {
  m_State = mark.state;
  m_Segments = mark.segments;
  m_Index.resize(mark.nEntries);
  m_Closed.resize(std::min<std::size_t>(m_Closed.size(), m_Segments.nClosed));
  // The short chunk before the packet waits for its byte again.
  if (m_State.nKeyByteAt != 0 && !m_Index.empty())
    m_Index.back().byKind &= static_cast<std::uint8_t>(~kEntryKey);
}

void AviWriter::AbortPacket() {
  // What the packet gathered and did not send goes with it.
  if (m_pGathered != nullptr)
    m_pGathered->nPieces = m_pGathered->nStaged = 0;
  Undo(m_Before);
  if (m_pSink == nullptr)
    return;
  // Cut back to the end of the packet before, or to nothing when the packet
  // was the first of the file; later packets are judged by their own writes.
  m_pSink->Truncate(m_State.bLaidOut ? m_State.nDataEnd : 0);
  m_pSink->ClearError();
}

bool AviWriter::Fits(const PacketBound &bound) const {
  const std::int64_t nBytes = bound.nBytes;
  const std::int64_t nChunks = bound.nChunks;
  const bool bAudio = bound.bAudio;
  const std::int64_t segmentBytes = m_State.bLaidOut ? m_Segments.nBytes : m_nSegmentBytes;
  if (segmentBytes > 0) {
    if (!m_State.bLaidOut)
      return ClosedSegmentBytes(kOdmlFirstChunk + nBytes, nChunks, true) <= segmentBytes;
    if (SegmentBytesAfter(nBytes, nChunks) <= segmentBytes)
      return true;
    // A new segment, which the super indexes must have room for.
    return m_Segments.nClosed + 2 <= kSuperIndexEntries &&
           ClosedSegmentBytes(static_cast<std::int64_t>(kSegmentHeaderSize) + nBytes, nChunks,
                              false) <= segmentBytes;
  }
  AviFileState after =
      m_State.bLaidOut ? m_State
                       : LaidOut(bAudio ? AviLayout::kVideoAudio : AviLayout::kVideoOnly, false);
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
  // A file without a packet says 0; otherwise the first segment's RIFF list:
  // as closed, or as it will close, or its chunk data so far.
  if (!m_Closed.empty())
    fields.riffSize = static_cast<std::uint32_t>(m_Closed.front().nEnd - 8);
  else if (s.bLaidOut)
    fields.riffSize = static_cast<std::uint32_t>(
        (bFinished && !m_Segments.IsOdml() ? FinishedFileBytes(s) : s.nDataEnd) - 8);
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
  fields.rate = bFinished ? FinishedRate() : Rate();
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

void AviWriter::WriteHead(bool bFinished) {
  ByteSink &sink = *m_pSink;
  // The head, and behind it the first segment's movi list header: to its
  // end as closed, or to the data end as it stands.
  std::array<std::uint8_t, static_cast<std::size_t>(kOdmlHeaderEnd) + kMoviListHeaderSize> head{};
  std::size_t headBytes = 0;
  if (m_Segments.IsOdml()) {
    std::array<OdmlSuperEntry, kSuperIndexEntries> video{};
    std::array<OdmlSuperEntry, kSuperIndexEntries> audio{};
    OdmlHeaderFields fields;
    fields.avi = HeaderFields(bFinished);
    fields.firstSegmentFrames = m_Closed.empty() ? m_State.VideoFrames() : m_Closed.front().nVideo;
    fields.bAudioStream = m_State.nAudioChunks > 0;
    for (const ClosedSegment &segment : m_Closed) {
      if (segment.video.dwSize > 0 && fields.nVideo < video.size())
        video[fields.nVideo++] = segment.video;
      if (segment.audio.dwSize > 0 && fields.nAudio < audio.size())
        audio[fields.nAudio++] = segment.audio;
    }
    fields.pVideo = video.data();
    fields.pAudio = audio.data();
    OdmlHeaderBuffer odml;
    BuildOdmlHeaders(fields, odml);
    std::copy(odml.begin(), odml.end(), head.begin());
    headBytes = odml.size();
  } else {
    AviHeaderBuffer avi{};
    headBytes = BuildHead(bFinished, avi);
    std::copy(avi.begin(), avi.begin() + static_cast<std::ptrdiff_t>(headBytes), head.begin());
  }
  // A file without a packet is the head alone.
  if (!m_State.bLaidOut) {
    sink.Write(0, head.data(), headBytes);
    return;
  }
  const std::int64_t moviEnd = m_Closed.empty() ? m_State.nDataEnd : m_Closed.front().nMoviEnd;
  const auto moviCode = static_cast<std::int64_t>(headBytes + kChunkHeaderSize);
  ByteWriter(head.data() + headBytes, kMoviListHeaderSize)
      .Fcc(kListId)
      .U32(static_cast<std::uint32_t>(moviEnd - moviCode))
      .Fcc(kMoviType);
  if (bFinished) {
    sink.Write(0, head.data(), headBytes);
    sink.Write(static_cast<std::int64_t>(headBytes), head.data() + headBytes, kMoviListHeaderSize);
    return;
  }
  // A live file's refresh goes out in one write.
  sink.Write(0, head.data(), headBytes + kMoviListHeaderSize);
  // A later segment still open: its lists reach to the data end, so that a
  // file cut short is walked to there.
  if (m_Segments.nClosed > 0) {
    const std::int64_t start = m_Segments.nStart;
    WriteU32At(sink, start + 4, m_State.nDataEnd - start - kChunkHeaderBytes);
    WriteU32At(sink, start + kSegmentMoviCode - kListLengthBeforeType,
               m_State.nDataEnd - start - kSegmentMoviCode);
  }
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

void AviWriter::WriteStdIndex(std::int64_t at, std::int64_t moviCode, bool bAudio,
                              std::uint32_t count) {
  std::uint8_t header[kStdIndexHeaderChunkSize];
  BuildStdIndexHeader(header, bAudio ? kAudioIndexId : kVideoIndexId,
                      bAudio ? kAudioChunkId : kVideoChunkId, count,
                      static_cast<std::uint64_t>(moviCode));
  // A short last chunk is judged by a byte of the index header behind it.
  SettleKeyByte(at, header, sizeof header);
  m_pSink->Write(at, header, sizeof header);
  at += kStdIndexHeaderBytes;
  std::vector<std::uint8_t> batch(
      std::min(kIndexBatchBytes, std::size_t{count} * kStdIndexEntrySize));
  std::size_t filled = 0;
  for (std::size_t i = m_Segments.nFirstEntry; i < m_Index.size(); ++i) {
    const Entry &entry = m_Index[i];
    if (((entry.byKind & kEntryAudio) != 0) != bAudio)
      continue;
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
  m_pSink->Write(at, batch.data(), filled);
}

void AviWriter::CloseSegment() {
  ByteSink &sink = *m_pSink;
  const bool bFirst = m_Segments.nClosed == 0;
  const std::int64_t moviCode = MoviCode();
  ClosedSegment segment;
  std::int64_t at = m_State.nDataEnd;
  if (m_Segments.IsOdml()) {
    std::uint32_t nVideo = 0;
    std::uint32_t nAudio = 0;
    std::uint64_t nAudioBytes = 0;
    CountSegmentChunks(nVideo, nAudio, nAudioBytes);
    segment.nVideo = nVideo;
    if (nVideo > 0) {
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
    WriteU32At(sink, moviCode - kListLengthBeforeType, at - moviCode);
  }
  segment.nMoviEnd = at;
  // The idx1 index of the first segment: that of an AVI 1.0 file, and for
  // players of those in an OpenDML file. An AVI 1.0 file without a chunk
  // has none.
  if (bFirst && (m_Segments.IsOdml() || !m_Index.empty())) {
    std::uint8_t header[kChunkHeaderSize];
    const auto entries = static_cast<std::int64_t>(m_Index.size());
    ByteWriter(header, sizeof header)
        .Fcc(kIdx1Id)
        .U32(static_cast<std::uint32_t>(kIndexEntryBytes * entries));
    SettleKeyByte(at, header, sizeof header);
    sink.Write(at, header, sizeof header);
    WriteIndex(at + kChunkHeaderBytes);
    at += kChunkHeaderBytes + kIndexEntryBytes * entries;
  } else if (!bFirst) {
    WriteU32At(sink, m_Segments.nStart + 4, at - m_Segments.nStart - kChunkHeaderBytes);
  }
  segment.nEnd = at;
  m_Closed.push_back(segment);
  m_State.nDataEnd = at;
}

std::int64_t AviWriter::SegmentBytesAfter(std::int64_t nBytes, std::int64_t nChunks) const {
  const auto chunks = static_cast<std::int64_t>(m_Index.size() - m_Segments.nFirstEntry) + nChunks;
  return ClosedSegmentBytes(m_State.nDataEnd + nBytes - m_Segments.nStart, chunks,
                            m_Segments.nClosed == 0);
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
      .U32(kEmptyListLength)
      .Fcc(kMoviType);
  m_pSink->Write(start, header, sizeof header);
  ++m_Segments.nClosed;
  m_Segments.nStart = start;
  m_Segments.nFirstEntry = m_Index.size();
  m_State.nDataEnd = start + static_cast<std::int64_t>(kSegmentHeaderSize);
  // A live file's super indexes list the closed segment with this packet.
  m_bHeadDue = true;
}

AviWriter::Finished AviWriter::Finish() {
  if (m_pSink == nullptr)
    return Finished::kComplete;
  SendGathered();
  ByteSink &sink = *m_pSink;
  bool intact = true;
  bool bFinished = true;
  if (!m_State.bLaidOut) {
    // A file without a packet gets the head alone (of an AVI 1.0 file),
    // whatever an earlier recording into the same file left behind it.
    m_State = AviFileState{};
    m_Segments = AviSegments{};
    m_Closed.clear();
    m_Index.clear();
    sink.Truncate(0);
  } else if (m_State.MovesAtStop()) {
    intact = MoveUpBehindAudioHeaders();
  }
  // The head of an AVI 1.0 file follows from the state alone and goes
  // first; an OpenDML head lists the standard indexes that the close of the
  // last segment writes.
  const bool bHeadFirst = !m_Segments.IsOdml();
  if (bHeadFirst)
    WriteHead(true);
  if (m_State.bLaidOut) {
    const PacketMark open = Mark();
    CloseSegment();
    if (sink.Failed() && m_Segments.IsOdml()) {
      // The last segment stays without its indexes: the head lists the
      // others, and the rest of the file is still written.
      Undo(open);
      sink.ClearError();
      sink.Truncate(m_State.nDataEnd);
      intact = false;
      bFinished = false;
    }
  }
  if (!bHeadFirst)
    WriteHead(bFinished);
  const bool bIndexed = m_Segments.IsOdml() || m_State.nChunks > 0;

  // The finished file reaches the disk before the stop reports it: a power
  // cut after a stop, or after the rename of a converted file, finds it
  // whole. The close sends out what is still buffered: it decides as much
  // as any write.
  sink.Sync(platform::FileSync::kAll);
  intact = sink.Close() && intact;
  m_pSink.reset();
  m_pMover.reset();
  m_pGathered.reset();
  if (!intact)
    return Finished::kFailed;
  return bIndexed ? Finished::kComplete : Finished::kEmpty;
}

} // namespace velmora
