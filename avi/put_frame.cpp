#include "avi/put_frame.h"

#include <cstdio>

#include "api/creator.h"
#include "api/creator_table.h"
#include "audio/voice_codec.h"
#include "avi/avi_headers.h"
#include "avi/chunk_writer.h"
#include "avi/frame_packet.h"
#include "platform/debug.h"
#include "platform/file.h"

namespace velmora {

namespace {

// The encoder holds back a few frames that the stop writes out; room for them
// is kept below the size limit.
constexpr std::int64_t kAacDrainFrames = 8;

// Working buffers of one packet, on the stack: a packet costs no allocation.
struct PacketScratch {
  std::int16_t pcm[kMaxDecodedSamples];
  std::uint8_t aac[kAacOutputRoom];
};

enum class Run { kLeading, kTrailing };

bool IsAacMode(const AVICreator &creator) { return creator.m_nAudioMode == kAudioModeAac; }

// Upper bound of the file bytes and chunks one packet adds.
struct PacketCost {
  std::int64_t nBytes;
  std::int64_t nChunks;
};

PacketCost CostOf(const AVICreator &creator, const FramePacketHeader &h, std::int32_t audioType) {
  PacketCost cost{ChunkFileBytes(h.dwVideoLen), 1};
  if (audioType == kAudioTypeNone)
    return cost;
  const std::int64_t subFrames = std::int64_t{h.byAudioBefore} + h.byAudioAfter;
  std::int64_t perSubFrame = 0;
  if (IsAacMode(creator))
    perSubFrame = ChunkFileBytes(kAacOutputRoom);
  else if (audioType == kAudioTypeVoice)
    perSubFrame = ChunkFileBytes(2 * kMaxDecodedSamples);
  else if (h.wSubFrameLen >= kSubFrameHeaderSize)
    perSubFrame = ChunkFileBytes(h.wSubFrameLen - kSubFrameHeaderSize);
  cost.nBytes += subFrames * perSubFrame;
  cost.nChunks += subFrames;
  return cost;
}

// Whether the file, completed by the stop, would still fit the 32-bit sizes.
bool Fits(const AVICreator &creator, const FramePacketHeader &h, std::int32_t audioType) {
  std::int64_t dataEnd = creator.m_nDataEnd;
  std::int64_t chunks = creator.m_nChunkCount;
  bool videoOnly = creator.m_nMoviOffset == LayoutOffsets(AviLayout::kVideoOnly).nMoviOffset;
  if (!creator.m_bHeaderReserved) {
    videoOnly = audioType == kAudioTypeNone;
    dataEnd = LayoutOffsets(videoOnly ? AviLayout::kVideoOnly : AviLayout::kVideoAudio).nFirstChunk;
    chunks = 0;
  }
  const PacketCost cost = CostOf(creator, h, audioType);
  std::int64_t end = dataEnd + cost.nBytes;
  chunks += cost.nChunks;
  if (videoOnly && audioType != kAudioTypeNone) // the stop makes room for the audio headers
    end += LayoutOffsets(AviLayout::kVideoAudio).nFirstChunk -
           LayoutOffsets(AviLayout::kVideoOnly).nFirstChunk;
  if (IsAacMode(creator)) {
    end += kAacDrainFrames * ChunkFileBytes(kAacOutputRoom);
    chunks += kAacDrainFrames;
  }
  return end + kChunkHeaderBytes + kIndexEntryBytes * chunks <= kMaxAviFileBytes;
}

// The per-file state that one packet changes.
struct FileState {
  ChunkHeader m_AudioChunk;
  ChunkHeader m_VideoChunk;
  std::int32_t m_nChunkCount;
  std::int32_t m_nAudioChunkCount;
  std::int32_t m_nMoviOffset;
  std::int64_t m_nMaxChunkSize;
  std::int32_t m_bHeaderReserved;
  std::int32_t m_nAudioType;
  std::int32_t m_nFileAudioType;
  std::int64_t m_nDataEnd;
};

FileState SaveFileState(const AVICreator &c) {
  return {c.m_AudioChunk,     c.m_VideoChunk,    c.m_nChunkCount,     c.m_nAudioChunkCount,
          c.m_nMoviOffset,    c.m_nMaxChunkSize, c.m_bHeaderReserved, c.m_nAudioType,
          c.m_nFileAudioType, c.m_nDataEnd};
}

// A packet that could not be written leaves nothing behind: the state goes
// back to what it was, and the file is cut back to the end of the previous
// packet, or to nothing when the packet was the first of the file.
void CutBack(AVICreator &creator, const FileState &before) {
  creator.m_AudioChunk = before.m_AudioChunk;
  creator.m_VideoChunk = before.m_VideoChunk;
  creator.m_nChunkCount = before.m_nChunkCount;
  creator.m_nAudioChunkCount = before.m_nAudioChunkCount;
  creator.m_nMoviOffset = before.m_nMoviOffset;
  creator.m_nMaxChunkSize = before.m_nMaxChunkSize;
  creator.m_bHeaderReserved = before.m_bHeaderReserved;
  creator.m_nAudioType = before.m_nAudioType;
  creator.m_nFileAudioType = before.m_nFileAudioType;
  creator.m_nDataEnd = before.m_nDataEnd;
  const std::int64_t end = creator.m_bHeaderReserved ? creator.m_nDataEnd : 0;
  platform::FileTruncate(creator.m_pFile, end);
  platform::FileSeek(creator.m_pFile, end, SEEK_SET);
  // Later packets are judged by their own writes.
  std::clearerr(creator.m_pFile);
}

// The first packet of a file resets the per-file state and leaves room for
// the headers in front of the chunks. False when the chunk area could not be
// set up.
bool ReserveHeaderSpace(AVICreator &creator, std::int32_t audioType) {
  const AviLayout layout =
      audioType == kAudioTypeNone ? AviLayout::kVideoOnly : AviLayout::kVideoAudio;
  ResetFileCounters(creator, layout);
  // A restarted chunk area keeps nothing of the earlier recording behind it.
  const std::int64_t first = LayoutOffsets(layout).nFirstChunk;
  const bool placed = platform::FileTruncate(creator.m_pFile, first) == 0 &&
                      platform::FileSeek(creator.m_pFile, first, SEEK_SET) == 0;
  creator.m_nDataEnd = first;
  creator.m_bHeaderReserved = 1;
  // AAC audio belongs to one file: a stage that fed an earlier one starts over.
  if (IsAacMode(creator) && creator.m_AacEnc.IsFed())
    creator.m_AacEnc.AacOpen();
  return placed;
}

// What one sub-frame leaves the run to do.
enum class Step { kNext, kEndRun, kWriteFailed };

Step Written(bool written) { return written ? Step::kNext : Step::kWriteFailed; }

// One accepted sub-frame.
Step PutSubFrame(AVICreator &creator, const std::uint8_t *subFrame, std::uint16_t wSubFrameLen,
                 std::int32_t audioType, Run run, PacketScratch &scratch) {
  if (!IsAacMode(creator) && audioType != kAudioTypeVoice) {
    // G.711 goes in unchanged, without its sub-frame header.
    creator.m_AudioChunk.dwSize = wSubFrameLen - kSubFrameHeaderSize;
    return Written(
        WriteAudioChunk(creator, subFrame + kSubFrameHeaderSize, creator.m_AudioChunk.dwSize));
  }

  std::int16_t samples = 0;
  if (DecodeVoiceFrame(creator, subFrame, audioType, scratch.pcm, samples) != 0)
    return Step::kEndRun;
  const auto pcmBytes = static_cast<std::uint32_t>(samples) * 2u;

  if (IsAacMode(creator)) {
    const int produced = creator.m_AacEnc.AacEncodePcm(scratch.pcm, pcmBytes, scratch.aac);
    if (produced > 0)
      return Written(WriteAudioChunk(creator, scratch.aac, static_cast<std::uint32_t>(produced)));
    if (produced < 0)
      platform::DebugOutput(L"AAC encode error\n");
    return Step::kNext;
  }

  // A trailing run ends at a decode without samples; a leading one writes
  // the empty chunk.
  if (run == Run::kTrailing && samples <= 0)
    return Step::kEndRun;
  return Written(
      WriteAudioChunk(creator, reinterpret_cast<const std::uint8_t *>(scratch.pcm), pcmBytes));
}

// False when a write failed.
bool PutRun(AVICreator &creator, const std::uint8_t *first, unsigned count,
            const FramePacketHeader &h, std::int32_t audioType, Run run, PacketScratch &scratch) {
  for (unsigned i = 0; i < count; ++i) {
    const std::uint8_t *subFrame = first + std::size_t{i} * h.wSubFrameLen;
    if (!IsSubFrameAccepted(subFrame, h.wSubFrameLen, audioType))
      continue;
    const Step step = PutSubFrame(creator, subFrame, h.wSubFrameLen, audioType, run, scratch);
    if (step == Step::kWriteFailed)
      return false;
    if (step == Step::kEndRun)
      return true;
  }
  return true;
}

} // namespace

void ResetFileCounters(AVICreator &creator, AviLayout layout) {
  creator.m_VideoChunk = ChunkHeader{kVideoChunkId, 0};
  creator.m_AudioChunk = ChunkHeader{kAudioChunkId, 0};
  creator.m_nChunkCount = 0;
  creator.m_nAudioChunkCount = 0;
  creator.m_nMaxChunkSize = 0;
  creator.m_nFileAudioType = kAudioTypeNone;
  creator.m_nMoviOffset = LayoutOffsets(layout).nMoviOffset;
}

std::int32_t PutFrame(AVICreator &creator, const std::uint8_t *packet, PacketFlush flush) {
  const FramePacketHeader h = ReadFramePacketHeader(packet);
  const std::int32_t audioType = PacketAudioType(h);
  if (creator.m_pFile != nullptr && !Fits(creator, h, audioType))
    return kErrFileTooLarge;

  const FileState before = SaveFileState(creator);
  creator.m_nAudioType = audioType;
  bool written = true;
  if (!creator.m_bHeaderReserved && creator.m_pFile != nullptr)
    written = ReserveHeaderSpace(creator, audioType);
  if (audioType != kAudioTypeNone)
    creator.m_nFileAudioType = audioType;

  PacketScratch scratch;
  if (written && audioType != kAudioTypeNone) {
    creator.m_AudioChunk.dwSize =
        h.wSubFrameLen >= kSubFrameHeaderSize ? h.wSubFrameLen - kSubFrameHeaderSize : 0;
    written = PutRun(creator, packet + kFramePacketHeaderSize, h.byAudioBefore, h, audioType,
                     Run::kLeading, scratch);
  }

  creator.m_VideoChunk.dwSize = h.dwVideoLen;
  written = written && WriteChunk(creator, kVideoChunkId, packet + VideoOffset(h), h.dwVideoLen);

  if (written && audioType != kAudioTypeNone)
    written = PutRun(creator, packet + TrailingAudioOffset(h), h.byAudioAfter, h, audioType,
                     Run::kTrailing, scratch);

  // A full disk often shows only when the buffered bytes go out: a packet is
  // written once they are in the file.
  if (written && creator.m_pFile != nullptr && flush == PacketFlush::kEachPacket)
    written = platform::FileFlush(creator.m_pFile) == 0;
  if (!written) {
    CutBack(creator, before);
    return kErrWriteFailed;
  }

  ++creator.m_nChunkCount;
  if (h.dwVideoLen > creator.m_nMaxChunkSize)
    creator.m_nMaxChunkSize = h.dwVideoLen;
  return kOk;
}

} // namespace velmora
