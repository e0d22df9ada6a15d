#include "tools/kvfinfo_probe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "audio/aac_encoder.h"
#include "audio/voice_codec.h"
#include "avi/avi_writer.h"
#include "avi/byte_sink.h"
#include "avi/bytestream.h"
#include "avi/frame_packet.h"
#include "avi/h264.h"
#include "avi/put_frame.h"
#include "convert/convert_worker.h"
#include "convert/kvf_file.h"
#include "convert/recording_reader.h"
#include "convert/recording_set.h"
#include "convert/recording_walk.h"
#include "velmora.h"

namespace velmora::kvfinfo {

namespace {

constexpr std::uint32_t kPcmSampleBytes = 2;
constexpr std::int64_t kFileHeaderBytes = static_cast<std::int64_t>(kKvfFileHeaderSize);
// A creator's voice decoder starts reset to this mode.
constexpr int kFreshDecoderMode = 1;
// Windows of the scan for packets ahead of the first entry packet.
constexpr std::int64_t kScanWindow = 0x10000;
constexpr std::int64_t kHeaderBytes = static_cast<std::int64_t>(kFramePacketHeaderSize);

// The kind of the payload's first slice, over the whole payload; none when
// it holds no slice.
std::optional<SliceKind> FirstSliceKind(VideoCodec codec, const std::uint8_t *p, std::size_t size) {
  const std::size_t headerBytes = codec == VideoCodec::kH265 ? 2 : 1;
  for (std::size_t i = 0; i + 2 + headerBytes < size; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1)
      continue;
    if (const std::optional<SliceKind> kind = SliceKindOf(codec, p + i + 3, size - i - 3))
      return kind;
    i += 2;
  }
  return std::nullopt;
}

// The chunk headers that the writer puts down, as the sink sees them.
struct ChunkHeader {
  std::uint32_t dwId;
  std::uint32_t dwLength;
};

struct ChunkLog {
  std::vector<ChunkHeader> m_Chunks; // of the packet being written
  // Where the next chunk header goes: the writer lays the file out with a
  // cut to its first chunk, and every chunk follows the one before.
  std::int64_t nNextHeader = -1;
};

// Counts the file's length and notes every chunk header written where the
// next chunk begins.
class ChunkSink final : public CountingSink {
public:
  ChunkSink(std::int64_t &length, ChunkLog &log) : CountingSink(length), m_Log(log) {}

protected:
  bool DoWrite(std::int64_t position, const void *data, std::size_t size) override {
    if (size == kChunkHeaderSize && position == m_Log.nNextHeader) {
      const auto *bytes = static_cast<const std::uint8_t *>(data);
      const ChunkHeader chunk{ReadLe32(bytes), ReadLe32(bytes + 4)};
      m_Log.m_Chunks.push_back(chunk);
      m_Log.nNextHeader = position + ChunkFileBytes(chunk.dwLength);
    }
    return CountingSink::DoWrite(position, data, size);
  }
  bool DoTruncate(std::int64_t length) override {
    m_Log.nNextHeader = length;
    return CountingSink::DoTruncate(length);
  }

private:
  ChunkLog &m_Log;
};

// The chunks of a file that keeps no bytes move without a byte to move: the
// writes behind them give its length.
class LengthOnlyMover final : public ByteMover {
public:
  bool MoveUp(std::int64_t, std::int64_t, std::int64_t) override { return true; }
};

class Probe final : public RecordingVisitor {
public:
  Probe(FileReport &report, std::int64_t fileLength,
        const std::function<void(const PacketLine &)> &onLine)
      : m_Report(report), m_nFileLength(fileLength),
        m_OnLine(onLine), m_Audio{RZ_AUDIO_MODE_KEEP, m_Voice, m_Aac, m_Staging} {
    // As a creator starts: the codec looked for, then its decoder reset.
    VoiceCodecFound();
    ResetVoiceDecoder(m_Voice, kFreshDecoderMode);
    // The head of a conversion is written at the stop only.
    AviStreamInfo info;
    info.wFrameRate = report.wFrameRate;
    info.wWidth = report.wWidth;
    info.wHeight = report.wHeight;
    m_Writer.Open(std::make_unique<ChunkSink>(m_nAviLength, m_Log), info, 0,
                  std::make_unique<LengthOnlyMover>());
    // An OpenDML output has no 4 GiB limit: the probe counts on.
    if (report.bOpenDml)
      m_Writer.SetSizeLimit(std::numeric_limits<std::int64_t>::max());
  }

  bool OnPacket(std::int64_t offset, const std::uint8_t *packet,
                const FramePacketHeader &h) override {
    const AviFileState before = m_Writer.State();
    NoteAudioLag(PacketAudioType(h) != kAudioTypeNone);
    m_Log.m_Chunks.clear();
    const std::int32_t result = PutFrame(m_Writer, m_Audio, packet, PacketFlush::kAtStop);
    if (result == RZ_ERR_TOO_LARGE) {
      m_Report.nSizeLimitAt = offset;
      m_bSizeLimit = true;
      return false;
    }
    const AviFileState &after = m_Writer.State();
    if (result != RZ_OK || m_Log.nNextHeader != after.nDataEnd ||
        m_Log.m_Chunks.size() != after.nChunks - before.nChunks)
      throw std::logic_error("the chunks of the packet at offset " + std::to_string(offset) +
                             " could not be followed");

    NoteItem(offset, h.dwPacketLen);
    ++m_Report.nPackets;
    CountAudio(packet, h);
    // The lead is measured at the end, at the file's rate.
    const AviFileState &state = m_Writer.State();
    m_LeadPoints.push_back({state.VideoFrames(), state.nAudioSamples});

    m_Queued.push_back(LineOf(offset, h));
    const std::size_t line = m_Queued.size() - 1;
    const std::int32_t audioType = PacketAudioType(h);
    bool bVideo = false;
    for (const ChunkHeader &chunk : m_Log.m_Chunks) {
      ResolvePending(chunk);
      if (chunk.dwId == kAudioChunkId) {
        ++m_Report.nAudioChunks;
        m_Report.nAudioSamples +=
            audioType == kAudioTypeVoice ? chunk.dwLength / kPcmSampleBytes : chunk.dwLength;
        continue;
      }
      if (chunk.dwId != kVideoChunkId || chunk.dwLength != h.dwVideoLen || bVideo)
        throw std::logic_error("unexpected chunk in the packet at offset " +
                               std::to_string(offset));
      bVideo = true;
      CountVideo(packet + VideoOffset(h), h.dwVideoLen, line);
    }
    Flush();
    return true;
  }

  void OnIndexFrame(std::int64_t offset, const FramePacketHeader &h) override {
    NoteItem(offset, h.dwPacketLen);
    ++m_Report.nIndexFrames;
    Queue(LineOf(offset, h));
  }

  bool WantsSeamHeaders() const override { return true; }
  void OnSeamHeader(std::int64_t) override { ++m_Report.nLostAtSeam; }

  void OnCutShort(std::int64_t offset, const FramePacketHeader &h, std::size_t have) override {
    NoteItem(offset, 0);
    m_nCursor = m_nFileLength;
    m_Report.bTruncatedTail = true;
    m_Report.nCutShortAt = offset;
    m_Report.dwCutShortLen = h.dwPacketLen;
    m_Report.nCutShortHave = have;
    PacketLine line = LineOf(offset, h);
    line.bCutShort = true;
    line.nHave = have;
    Queue(line);
  }

  // After the walk: the bytes behind the last packet, the key frame that
  // the index header decides, the finished file.
  void Finish(WalkEnd end, RecordingReader &reader) {
    if (!m_bSizeLimit)
      NoteItem(m_nFileLength, 0);
    const std::int64_t firstEntry =
        m_Report.nFirstPacket >= 0 ? m_Report.nFirstPacket : m_nFileLength;
    m_Report.nPacketsBeforeEntry = CountPacketsBefore(reader, firstEntry);

    m_Report.rate = FileFrameRate(m_Report.wFrameRate, std::nullopt);
    if (end == WalkEnd::kNoEntryPacket || m_Report.nPackets == 0) {
      // The conversion removes its output.
      m_Report.outcome = WalkOutcome::kNoPacket;
      Flush();
      return;
    }
    const AviFileState &state = m_Writer.State();
    ResolvePending(
        ChunkHeader{kIdx1Id, static_cast<std::uint32_t>(kIndexEntryBytes * state.nChunks)});
    Flush();
    m_Report.outcome = m_bSizeLimit ? WalkOutcome::kSizeLimit : WalkOutcome::kComplete;
    NoteAudioLag(false);
    m_Report.codec = state.codec;
    m_Report.rate = m_Writer.FinishedRate();
    if (state.timing)
      m_Report.spsRate = TimingFrameRate(*state.timing);
    m_Report.dAudioRate = AudioFrameRate(state.VideoFrames(), state.nAudioSamples);
    m_Report.nSilenceSamples = static_cast<std::int64_t>(state.nSilenceSamples);
    const FrameRate &rate = m_Report.rate;
    const auto videoSamples = [&rate](std::uint64_t frames) {
      return static_cast<std::int64_t>(rate.SamplesAt(frames, kAudioSampleRate));
    };
    for (const AudioPoint &point : m_LagPoints)
      m_Report.nMaxAudioLag =
          std::max(m_Report.nMaxAudioLag,
                   videoSamples(point.nFrames) - static_cast<std::int64_t>(point.nSamples));
    for (const AudioPoint &point : m_LeadPoints)
      m_Report.nMaxAudioLead =
          std::max(m_Report.nMaxAudioLead,
                   static_cast<std::int64_t>(point.nSamples) - videoSamples(point.nFrames));
    m_Writer.Finish();
    if (!m_Report.bVoiceUnknown && !m_Report.bOpenDml)
      m_Report.nAviBytes = m_nAviLength;
  }

private:
  // Where the file's audio stands against its video, for its lag at the
  // file's rate, which the end of the walk decides; a file with no audio yet
  // (nor in the packet to come) has none to lag.
  void NoteAudioLag(bool bAudioComes) {
    const AviFileState &state = m_Writer.State();
    if (!bAudioComes && m_Report.m_AudioTypes.empty())
      return;
    m_LagPoints.push_back({state.VideoFrames(), state.nAudioSamples});
  }

  // An item of the walk at offset, length bytes long: the bytes since the
  // one before were passed over.
  void NoteItem(std::int64_t offset, std::int64_t length) {
    if (m_Report.nFirstPacket < 0 && offset < m_nFileLength)
      m_Report.nFirstPacket = offset;
    const std::int64_t from = std::max(m_nCursor, kFileHeaderBytes);
    if (offset > from) {
      const std::int64_t run = offset - from;
      m_Report.nSkippedBytes += run;
      ++m_Report.nSkippedRuns;
      m_Report.nLargestRun = std::max(m_Report.nLargestRun, run);
    }
    m_nCursor = std::max(m_nCursor, offset + length);
  }

  static PacketLine LineOf(std::int64_t offset, const FramePacketHeader &h) {
    PacketLine line;
    line.nOffset = offset;
    line.dwPacketLen = h.dwPacketLen;
    line.byEntryFlag = h.byEntryFlag;
    line.dwIndexMark = h.dwIndexMark;
    line.dwVideoLen = h.dwVideoLen;
    line.byAudioBefore = h.byAudioBefore;
    line.byAudioAfter = h.byAudioAfter;
    line.nAudioType = PacketAudioType(h);
    return line;
  }

  void CountAudio(const std::uint8_t *packet, const FramePacketHeader &h) {
    const std::int32_t type = PacketAudioType(h);
    const unsigned total = unsigned{h.byAudioBefore} + h.byAudioAfter;
    if (type == kAudioTypeNone) {
      // Left out unlooked at.
      m_Report.nSubFramesRejected += total;
      return;
    }
    std::vector<std::int32_t> &types = m_Report.m_AudioTypes;
    if (std::find(types.begin(), types.end(), type) == types.end())
      types.push_back(type);
    std::int64_t accepted = 0;
    for (unsigned i = 0; i < total; ++i) {
      const std::uint64_t at =
          i < h.byAudioBefore
              ? kFramePacketHeaderSize + std::uint64_t{i} * h.wSubFrameLen
              : TrailingAudioOffset(h) + std::uint64_t{i - h.byAudioBefore} * h.wSubFrameLen;
      if (IsSubFrameAccepted(packet + at, h.wSubFrameLen, type))
        ++accepted;
    }
    m_Report.nSubFramesAccepted += accepted;
    m_Report.nSubFramesRejected += total - accepted;
    if (type == kAudioTypeVoice && accepted > 0 && !VoiceCodecFound())
      m_Report.bVoiceUnknown = true;
  }

  void CountVideo(const std::uint8_t *payload, std::uint32_t size, std::size_t lineIndex) {
    PacketLine &line = m_Queued[lineIndex];
    ++m_Report.nVideoFrames;
    const std::int64_t frame = m_Report.nVideoFrames - 1;
    // At the rate the file gets, known from the first packet on (its SPS).
    line.dTime = static_cast<double>(frame) / m_Writer.Rate().FramesPerSecond();
    const std::optional<SliceKind> slice = FirstSliceKind(m_Writer.State().codec, payload, size);
    line.bIdr = slice == SliceKind::kKeyPicture;
    line.bIntra = slice == SliceKind::kIntra;
    m_Report.nIntraFrames += line.bIntra ? 1 : 0;
    if (line.bIdr) {
      ++m_Report.nIdrFrames;
      if (m_Report.nFirstIdr < 0)
        m_Report.nFirstIdr = frame;
      m_Report.nLastIdr = frame;
    }
    if (!m_Report.bSps) {
      const std::optional<SpsInfo> sps = m_Writer.State().codec == VideoCodec::kH265
                                             ? FindHevcSpsInfo(payload, size)
                                             : FindSpsInfo(payload, size);
      if (sps) {
        m_Report.bSps = true;
        m_Report.byProfileIdc = sps->byProfileIdc;
        m_Report.byLevelIdc = sps->byLevelIdc;
        m_Report.nSpsWidth = sps->nWidth;
        m_Report.nSpsHeight = sps->nHeight;
      }
    }
    if (size >= kKeyFrameByteOffset + 1) {
      line.bKey = IsKeyFrameChunk(m_Writer.State().codec, payload, size, size, m_bLastKey);
      m_Report.nKeyFrames += line.bKey ? 1 : 0;
      return;
    }
    // Decided by the AVI file's byte behind the payload: in the pad byte or
    // the header that follows, which the next chunk or the index brings.
    m_bPending = true;
    m_nPendingLine = lineIndex;
    m_nPendingSize = size;
    std::copy(payload, payload + size, m_PendingBytes);
  }

  void ResolvePending(const ChunkHeader &next) {
    if (!m_bPending)
      return;
    std::uint8_t bytes[kKeyFrameByteOffset + 1 + kChunkHeaderSize] = {};
    std::size_t n = std::size_t{m_nPendingSize} + (m_nPendingSize & 1u);
    std::copy(m_PendingBytes, m_PendingBytes + m_nPendingSize, bytes);
    ByteWriter(bytes + n, kChunkHeaderSize).Fcc(next.dwId).U32(next.dwLength);
    n += kChunkHeaderSize;
    const bool bKey = IsKeyFrameChunk(m_Writer.State().codec, bytes, n, m_nPendingSize, m_bLastKey);
    m_Report.nKeyFrames += bKey ? 1 : 0;
    m_Queued[m_nPendingLine].bKey = bKey;
    m_bPending = false;
  }

  // Lines wait behind a packet whose key frame is not decided yet.
  void Queue(const PacketLine &line) {
    m_Queued.push_back(line);
    Flush();
  }
  void Flush() {
    if (m_bPending)
      return;
    if (m_OnLine)
      for (const PacketLine &line : m_Queued)
        m_OnLine(line);
    m_Queued.clear();
  }

  // Media packets in [88, end) that the first search passed over: valid
  // headers, each packet whole before end.
  static std::int64_t CountPacketsBefore(RecordingReader &reader, std::int64_t end) {
    std::int64_t count = 0;
    std::int64_t at = kFileHeaderBytes;
    while (at + kHeaderBytes <= end) {
      const auto want = static_cast<std::size_t>(std::min(kScanWindow, end - at));
      std::size_t got = 0;
      const std::uint8_t *bytes = reader.Span(at, want, got);
      std::int32_t found = 0;
      if (bytes == nullptr ||
          !FindFrameHeader(bytes, static_cast<std::int32_t>(got), found, kSearchAnyPacket)) {
        if (got < static_cast<std::size_t>(kHeaderBytes))
          break;
        at += static_cast<std::int64_t>(got) - kHeaderBytes + 1;
        continue;
      }
      const FramePacketHeader h = ReadFramePacketHeader(bytes + found);
      const std::int64_t packet = at + found;
      if (packet + h.dwPacketLen <= end) {
        count += h.dwIndexMark != 0 ? 1 : 0;
        at = packet + h.dwPacketLen;
      } else {
        at = packet + 1;
      }
    }
    return count;
  }

  FileReport &m_Report;
  std::int64_t m_nFileLength;
  const std::function<void(const PacketLine &)> &m_OnLine;

  VoiceDecoder m_Voice;
  AacEncoder m_Aac; // never opened: the audio is kept
  AacStaging m_Staging;
  AudioStages m_Audio;
  ChunkLog m_Log;
  std::int64_t m_nAviLength = 0;
  AviWriter m_Writer;
  bool m_bSizeLimit = false;

  std::int64_t m_nCursor = 0; // end of the last item of the walk
  bool m_bLastKey = false;    // the verdict of the last video chunk decided
  bool m_bPending = false;    // a video chunk of under 5 bytes waits for its key byte
  std::uint8_t m_PendingBytes[kKeyFrameByteOffset] = {};
  std::uint32_t m_nPendingSize = 0;
  std::size_t m_nPendingLine = 0; // its line in m_Queued
  std::vector<PacketLine> m_Queued;
  // Video frames and audio samples of the file where its lag and its lead
  // are measured.
  struct AudioPoint {
    std::uint64_t nFrames;
    std::uint64_t nSamples;
  };
  std::vector<AudioPoint> m_LagPoints;
  std::vector<AudioPoint> m_LeadPoints;
};

std::string HeaderRefusal(const KvfFileHeader &header) {
  std::string reason;
  if (header.wFrameRate > kKvfMaxFrameRate)
    reason = "frame rate " + std::to_string(header.wFrameRate) + " above " +
             std::to_string(kKvfMaxFrameRate);
  if (std::find(kKvfAcceptedTypeCodes.begin(), kKvfAcceptedTypeCodes.end(), header.wTypeCode) ==
      kKvfAcceptedTypeCodes.end()) {
    if (!reason.empty())
      reason += "; ";
    reason += "type code " + std::to_string(header.wTypeCode) + " not one of";
    for (std::size_t i = 0; i < kKvfAcceptedTypeCodes.size(); ++i)
      reason += (i == 0                                  ? " "
                 : i + 1 == kKvfAcceptedTypeCodes.size() ? " or "
                                                         : ", ") +
                std::to_string(kKvfAcceptedTypeCodes[i]);
  }
  return reason;
}

} // namespace

double FileReport::FrameRate() const { return rate.FramesPerSecond(); }

double FileReport::DurationSeconds() const {
  return static_cast<double>(nVideoFrames) / FrameRate();
}

double FileReport::AudioSeconds() const {
  return static_cast<double>(nAudioSamples) / kAudioSampleRate;
}

bool VoiceCodecFound() {
  static const bool s_bFound = [] {
    LoadVoiceCodec();
    return VoiceCodec().pDecodeFrame != nullptr;
  }();
  return s_bFound;
}

FileReport ProbeRecording(const std::string &path,
                          const std::function<void(const PacketLine &)> &onLine) {
  FileReport report;
  report.m_szPath = path;
  RecordingReader reader;
  // As the conversion opens it.
  switch (reader.Open(path.c_str())) {
  case platform::FileOpen::kOpened:
    break;
  case platform::FileOpen::kNotRegular:
    report.refusal = Refusal::kUnreadable;
    report.m_szReason = "not a regular file";
    return report;
  case platform::FileOpen::kCannotOpen:
    report.refusal = Refusal::kUnreadable;
    report.m_szReason = std::strerror(errno);
    return report;
  }
  if (!reader.Allocate(kMaxPacketLen)) {
    report.refusal = Refusal::kUnreadable;
    report.m_szReason = "out of memory";
    return report;
  }
  report.nFileBytes = reader.Length();

  // A short file leaves the rest of the header zero.
  std::uint8_t bytes88[kKvfFileHeaderSize] = {};
  std::size_t got = 0;
  if (const std::uint8_t *bytes = reader.Span(0, sizeof bytes88, got))
    std::copy(bytes, bytes + got, bytes88);
  const KvfFileHeader header = ReadKvfFileHeader(bytes88);
  report.wFrameRate = header.wFrameRate;
  report.wWidth = header.wWidth;
  report.wHeight = header.wHeight;
  report.wTypeCode = header.wTypeCode;
  if (!IsKvfFileHeaderAccepted(header)) {
    report.refusal = Refusal::kHeader;
    report.m_szReason = HeaderRefusal(header);
    return report;
  }
  // A recording this large converts to an OpenDML file, whose size the
  // probe's AVI 1.0 writer does not give.
  report.bOpenDml = report.nFileBytes >= kLargeRecordingBytes;

  report.bWalked = true;
  Probe probe(report, report.nFileBytes, onLine);
  const WalkEnd end = WalkRecording(reader, probe);
  probe.Finish(end, reader);
  return report;
}

} // namespace velmora::kvfinfo
