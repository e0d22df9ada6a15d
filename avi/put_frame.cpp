#include "avi/put_frame.h"

#include <algorithm>
#include <optional>

#include "avi/frame_packet.h"
#include "platform/debug.h"

namespace velmora {

namespace {

// The encoder holds back a few frames that the stop writes out; room for them
// is kept below the size limit.
constexpr std::int64_t kAacDrainFrames = 8;

// Working buffers of one packet, on the stack: a packet costs no allocation.
struct PacketScratch {
  std::int16_t pcm[kMaxDecodedSamples];
};

enum class Run { kLeading, kTrailing };

bool IsAacMode(const AudioStages &audio) { return audio.nAudioMode == kAudioModeAac; }

// Audio that is known to be missing (it began late, or sub-frames were lost)
// and falls behind the video by more than 200 ms gets silence for the gap.
constexpr std::uint64_t kMaxAudioLag = kAudioSampleRate / 5;
// One silence chunk stays well inside the 32-bit chunk length.
constexpr std::uint64_t kMaxSilenceSamples = std::uint64_t{1} << 30;
// Silence goes to the AAC stage in pieces of a sub-frame's 20 ms.
constexpr std::uint32_t kSilencePieceSamples = 160;
static_assert(kSilencePieceSamples <= kMaxDecodedSamples);

// Silence of the G.711 laws.
constexpr std::uint8_t kALawSilence = 0xD5;
constexpr std::uint8_t kMuLawSilence = 0xFF;

// The samples by which the file's audio lags the start of the packet's video,
// when that is more than kMaxAudioLag and audio is known to be missing before
// the packet; 0 otherwise. Audio that came whole with every packet is left as
// it is, however it drifts from the video clock: the camera's clock is then
// the audio's, and the finished file's rate follows it.
std::uint64_t AudioLagSamples(const AviWriter &writer) {
  const AviFileState &s = writer.State();
  if (!s.bLaidOut || !s.bAudioMissing)
    return 0;
  const std::uint64_t video = writer.Rate().SamplesAt(s.VideoFrames(), kAudioSampleRate);
  if (video <= s.nAudioSamples + kMaxAudioLag)
    return 0;
  return std::min(video - s.nAudioSamples, kMaxSilenceSamples);
}

// Bytes of one sample as the packet's audio is written: PCM decoded from the
// voice codec, else G.711.
std::uint32_t WrittenSampleBytes(std::int32_t audioType) {
  return audioType == kAudioTypeVoice ? 2 : 1;
}

// An upper bound of the bytes and chunks that the packet adds to the file,
// with room for what the stop may still add after it: the size guard and the
// segment that takes the packet go by it.
PacketBound PacketBoundOf(const AudioStages &audio, const FramePacketHeader &h,
                          std::int32_t audioType, std::uint64_t silence) {
  std::int64_t nBytes = ChunkFileBytes(h.dwVideoLen);
  std::int64_t nChunks = 1;
  if (audioType != kAudioTypeNone && silence > 0) {
    const auto samples = static_cast<std::int64_t>(silence);
    if (IsAacMode(audio)) {
      const std::int64_t frames = samples / kAacSamplesPerFrame + 2;
      nBytes += frames * ChunkFileBytes(kAacOutputRoom);
      nChunks += frames;
    } else {
      nBytes += ChunkFileBytes(silence * WrittenSampleBytes(audioType));
      nChunks += 1;
    }
  }
  if (audioType != kAudioTypeNone) {
    const std::int64_t subFrames = std::int64_t{h.byAudioBefore} + h.byAudioAfter;
    std::int64_t perSubFrame = 0;
    if (IsAacMode(audio))
      perSubFrame = ChunkFileBytes(kAacOutputRoom);
    else if (audioType == kAudioTypeVoice)
      perSubFrame = ChunkFileBytes(2 * kMaxDecodedSamples);
    else if (h.wSubFrameLen >= kSubFrameHeaderSize)
      perSubFrame = ChunkFileBytes(h.wSubFrameLen - kSubFrameHeaderSize);
    nBytes += subFrames * perSubFrame;
    nChunks += subFrames;
  }
  // The drain at the stop may bring audio too, the file's first included.
  bool bAudio = audioType != kAudioTypeNone;
  if (IsAacMode(audio)) {
    // The frames of the packets before, which go out with this one.
    nBytes += audio.aacStaging.FrameBytes();
    nChunks += static_cast<std::int64_t>(audio.aacStaging.Frames());
    nBytes += kAacDrainFrames * ChunkFileBytes(kAacOutputRoom);
    nChunks += kAacDrainFrames;
    bAudio = bAudio || audio.aac.IsFed();
  }
  return PacketBound{nBytes, nChunks, bAudio};
}

// What a packet's two audio runs share: the audio's lag at the start of the
// packet, whether the first audio that the packet writes has come, and how
// many of its sub-frames went into the file.
struct PacketAudio {
  std::uint64_t nSilence = 0; // the lag at the start of the packet
  bool bLagChecked = false;
  unsigned nWritten = 0;
};

// Silence for the audio's lag, as one chunk of the packet's audio format, or
// in the AAC mode as zero PCM for the encoder.
void PutSilence(AviWriter &writer, const AudioStages &audio, std::int32_t audioType,
                std::uint64_t samples) {
  if (IsAacMode(audio)) {
    audio.aacStaging.AddSilence(samples);
  } else {
    const std::uint8_t value = audioType == kAudioTypeVoice   ? 0
                               : audioType == kAudioTypeMulaw ? kMuLawSilence
                                                              : kALawSilence;
    writer.PutFilledChunk(kAudioChunkId, value,
                          static_cast<std::uint32_t>(samples * WrittenSampleBytes(audioType)));
  }
  writer.CountSilenceSamples(samples);
}

// What one sub-frame leaves the run to do.
enum class Step { kNext, kEndRun };

// One accepted sub-frame.
Step PutSubFrame(AviWriter &writer, const AudioStages &audio, const std::uint8_t *subFrame,
                 std::int32_t audioType, Run run, PacketAudio &packet, PacketScratch &scratch) {
  // The packet's first audio that goes into the file is preceded by the
  // silence of the lag, if any.
  const auto fillLag = [&] {
    if (packet.bLagChecked)
      return;
    packet.bLagChecked = true;
    if (packet.nSilence > 0)
      PutSilence(writer, audio, audioType, packet.nSilence);
  };
  if (!IsAacMode(audio) && audioType != kAudioTypeVoice) {
    fillLag();
    // G.711 goes in unchanged, without its sub-frame header: the 2N bytes
    // that the header announces.
    const std::uint32_t length = 2u * subFrame[2];
    writer.PutChunk(kAudioChunkId, subFrame + kSubFrameHeaderSize, length);
    writer.CountAudioSamples(length);
    return Step::kNext;
  }

  std::int16_t samples = 0;
  if (DecodeVoiceFrame(audio.voice, subFrame, audioType, scratch.pcm, samples) != 0)
    return Step::kEndRun;
  const auto pcmBytes = static_cast<std::uint32_t>(samples) * 2u;

  if (IsAacMode(audio)) {
    fillLag();
    audio.aacStaging.AddPcm(scratch.pcm, pcmBytes);
    writer.CountAudioSamples(pcmBytes / 2);
    return Step::kNext;
  }

  // A trailing run ends at a decode without samples; a leading one writes
  // the empty chunk.
  if (run == Run::kTrailing && samples <= 0)
    return Step::kEndRun;
  fillLag();
  writer.PutChunk(kAudioChunkId, reinterpret_cast<const std::uint8_t *>(scratch.pcm), pcmBytes);
  writer.CountAudioSamples(pcmBytes / 2);
  return Step::kNext;
}

void PutRun(AviWriter &writer, const AudioStages &audio, const std::uint8_t *first, unsigned count,
            const FramePacketHeader &h, std::int32_t audioType, Run run, PacketAudio &packet,
            PacketScratch &scratch) {
  for (unsigned i = 0; i < count && !writer.Failed(); ++i) {
    const std::uint8_t *subFrame = first + std::size_t{i} * h.wSubFrameLen;
    if (!IsSubFrameAccepted(subFrame, h.wSubFrameLen, audioType))
      continue;
    if (PutSubFrame(writer, audio, subFrame, audioType, run, packet, scratch) == Step::kEndRun)
      return;
    ++packet.nWritten;
  }
}

} // namespace

void AacStaging::BeginPacket() {
  m_nSilence = 0;
  m_Pcm.clear();
  m_Pieces.clear();
}

void AacStaging::AddPcm(const std::int16_t *pcm, std::uint32_t pcmBytes) {
  m_Pcm.insert(m_Pcm.end(), pcm, pcm + pcmBytes / 2);
  m_Pieces.push_back(pcmBytes);
}

void AacStaging::CommitPacket(AacEncoder &encoder) {
  m_nFrames = 0;
  std::uint8_t out[kAacOutputRoom];
  const auto encode = [&](const std::int16_t *pcm, std::uint32_t pcmBytes) {
    const int produced = encoder.AacEncodePcm(pcm, pcmBytes, out);
    if (produced < 0) {
      platform::DebugOutput(L"AAC encode error\n");
      return;
    }
    if (produced == 0)
      return;
    if (m_nFrames == m_Frames.size())
      m_Frames.emplace_back();
    m_Frames[m_nFrames++].assign(out, out + produced);
  };
  // Silence goes in pieces of a sub-frame's 20 ms.
  static constexpr std::int16_t kZeros[kSilencePieceSamples] = {};
  for (std::uint64_t left = m_nSilence; left > 0;) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kSilencePieceSamples));
    encode(kZeros, 2 * n);
    left -= n;
  }
  std::size_t at = 0;
  for (const std::uint32_t bytes : m_Pieces) {
    encode(m_Pcm.data() + at, bytes);
    at += bytes / 2;
  }
  BeginPacket();
}

std::int64_t AacStaging::FrameBytes() const {
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < m_nFrames; ++i)
    bytes += ChunkFileBytes(m_Frames[i].size());
  return bytes;
}

void AacStaging::Clear() {
  BeginPacket();
  m_nFrames = 0;
}

namespace {

// The frames that earlier packets gave the encoder, as chunks of the open
// packet or chunk transaction.
void PutWaitingFrames(AviWriter &writer, const AacStaging &staging) {
  for (std::size_t i = 0; i < staging.Frames() && !writer.Failed(); ++i) {
    const std::vector<std::uint8_t> &frame = staging.Frame(i);
    writer.PutChunk(kAudioChunkId, frame.data(), static_cast<std::uint32_t>(frame.size()));
  }
}

// One packet as a transaction: the writer undoes what it changed itself (its
// state, index, segments and pending key byte, one value), and this the
// rest that the packet changes, the voice decoder's state; the AAC stage
// gets the packet's PCM only once the packet is in the file.
class PacketTransaction {
public:
  PacketTransaction(AviWriter &writer, const AudioStages &audio)
      : m_Writer(writer), m_Audio(audio) {}
  // Returns whether the packet laid the file out.
  bool Begin(std::int32_t audioType, const PacketBound &bound) {
    const bool bAac = IsAacMode(m_Audio);
    const bool laidOut = m_Writer.BeginPacket(audioType, bound);
    // AAC audio belongs to one file: a stage that fed an earlier one starts over.
    if (laidOut && bAac) {
      if (m_Audio.aac.IsFed())
        m_Audio.aac.AacOpen();
      m_Audio.aacStaging.Clear();
    }
    if (audioType != kAudioTypeNone && (bAac || audioType == kAudioTypeVoice))
      m_VoiceBefore.emplace(m_Audio.voice);
    if (bAac)
      m_Audio.aacStaging.BeginPacket();
    return laidOut;
  }
  // False when the packet failed: everything is as before Begin.
  bool Commit(bool flush) {
    if (!m_Writer.CommitPacket(flush)) {
      if (m_VoiceBefore)
        m_Audio.voice = *m_VoiceBefore;
      return false;
    }
    if (IsAacMode(m_Audio))
      m_Audio.aacStaging.CommitPacket(m_Audio.aac);
    return true;
  }

private:
  AviWriter &m_Writer;
  const AudioStages &m_Audio;
  std::optional<VoiceDecoder> m_VoiceBefore; // when the packet decodes
};

} // namespace

std::int32_t PutFrame(AviWriter &writer, const AudioStages &audio, const std::uint8_t *packet,
                      PacketFlush flush) {
  const FramePacketHeader h = ReadFramePacketHeader(packet);
  const std::int32_t audioType = PacketAudioType(h);
  PacketAudio packetAudio;
  packetAudio.nSilence = audioType != kAudioTypeNone ? AudioLagSamples(writer) : 0;
  const PacketBound bound = PacketBoundOf(audio, h, audioType, packetAudio.nSilence);
  if (writer.IsOpen() && !writer.Fits(bound))
    return RZ_ERR_TOO_LARGE;

  PacketTransaction transaction(writer, audio);
  transaction.Begin(audioType, bound);
  if (IsAacMode(audio))
    PutWaitingFrames(writer, audio.aacStaging);

  PacketScratch scratch;
  if (audioType != kAudioTypeNone)
    PutRun(writer, audio, packet + kFramePacketHeaderSize, h.byAudioBefore, h, audioType,
           Run::kLeading, packetAudio, scratch);
  if (!writer.Failed())
    writer.PutChunk(kVideoChunkId, packet + VideoOffset(h), h.dwVideoLen,
                    AviWriter::ChunkData::kHeld);
  if (audioType != kAudioTypeNone)
    PutRun(writer, audio, packet + TrailingAudioOffset(h), h.byAudioAfter, h, audioType,
           Run::kTrailing, packetAudio, scratch);
  // A packet without sub-frames, or one that lost some, leaves audio missing.
  const unsigned subFrames = unsigned{h.byAudioBefore} + h.byAudioAfter;
  writer.NoteAudioMissing(audioType == kAudioTypeNone || subFrames == 0 ||
                          packetAudio.nWritten < subFrames);

  // A full disk often shows only when the buffered bytes go out: a packet is
  // written once they are in the file.
  return transaction.Commit(flush == PacketFlush::kEachPacket) ? RZ_OK : RZ_ERR_WRITE_FAILED;
}

bool DrainAac(AviWriter &writer, const AudioStages &audio) {
  if (audio.aacStaging.Frames() > 0) {
    writer.BeginChunks();
    PutWaitingFrames(writer, audio.aacStaging);
    if (!writer.CommitPacket(false))
      return false;
    audio.aacStaging.Clear();
  }
  AacEncoder &aac = audio.aac;
  std::uint8_t frame[kAacOutputRoom];
  for (;;) {
    const int produced = aac.AacDrain(frame);
    if (produced == 0)
      return true;
    if (produced == kAacFrameTooLarge) {
      platform::DebugOutput(L"AAC frame over the stage's limit: dropped\n");
      continue; // the encoder goes on with the frames after it
    }
    if (produced < 0) {
      platform::DebugOutput(L"AAC encode error\n");
      return true;
    }
    writer.BeginChunks();
    writer.PutChunk(kAudioChunkId, frame, static_cast<std::uint32_t>(produced));
    if (!writer.CommitPacket(false))
      return false;
  }
}

} // namespace velmora
