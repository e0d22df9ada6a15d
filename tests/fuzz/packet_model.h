// The chunks that one frame packet must give in the keep audio mode, worked
// out from the packet's bytes alone (voice sub-frames through the stand-in
// codec, the one beside the fuzz programs): the live and the conversion
// targets compare the AVI files they get with this.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "audio/standin/voice_standin.h"
#include "audio/voice_codec.h"
#include "avi/avi_writer.h"
#include "avi/frame_rate.h"
#include "avi/h264.h"
#include "fuzz_support.h"
#include "velmora.h"

namespace velmora::fuzz {

using Chunk = std::pair<std::uint32_t, std::uint32_t>; // id, length

constexpr std::size_t kOffPacketLen = 4;
constexpr std::size_t kOffIndexMark = 12;
constexpr std::size_t kOffVideoLen = 20;
constexpr std::size_t kOffAudioAfter = 24;
constexpr std::size_t kOffAudioBefore = 25;
constexpr std::size_t kOffSubFrameLen = 26;
constexpr std::size_t kOffAudioType = 28;
constexpr std::uint8_t kTypeVoice = 3;
constexpr std::uint64_t kSubFrameHeader = 4;

// Call after a creator is made: without the stand-in beside the program,
// voice audio would be dropped, not decoded.
inline void RequireVoiceCodec() {
  if (VoiceCodec().pDecodeFrame == nullptr)
    Fail("libAudioDecV33.so was not loaded from beside the program");
}

// One creator per audio mode, kept from input to input as a caller keeps it.
inline int &CreatorSlot(int mode) {
  static std::array<int, 2> s_hCreators = {-1, -1};
  return s_hCreators[static_cast<std::size_t>(mode)];
}

inline int CreatorFor(int mode) {
  int &handle = CreatorSlot(mode);
  if (handle < 0) {
    // The creators go before the leak check at exit, which cannot follow
    // libfaac's pointers into an open encoder.
    static const bool s_bCleanup = std::atexit([] { RZ_AVICreatorCleanup(); }) == 0;
    (void)s_bCleanup;
    handle = RZ_AVICreatorCreateEx(mode);
  }
  if (handle < 0)
    Fail("RZ_AVICreatorCreateEx(%d) gives %d", mode, handle);
  RequireVoiceCodec();
  return handle;
}

// Deletes the mode's creator (which waits for its worker); the next input
// gets a new one.
inline void ForgetCreator(int mode) {
  int &handle = CreatorSlot(mode);
  RZ_AVICreatorDelete(handle);
  handle = -1;
}

inline bool SubFrameAccepted(const std::uint8_t *sub, std::uint64_t subFrameLen) {
  return subFrameLen >= kSubFrameHeader && sub[0] == 0 && sub[1] == 1 && sub[3] == 0 &&
         sub[2] == (subFrameLen - kSubFrameHeader) / 2;
}

// Samples of a voice sub-frame as the stand-in decodes it, -1 when it refuses.
inline int VoiceSamples(const std::uint8_t *sub) {
  std::array<std::uint8_t, standin::kStateBytes> state{};
  std::array<std::int16_t, standin::kMaxOutputSamples> pcm;
  std::int16_t count = 0;
  if (standin::DecReset(state.data(), kTypeVoice) != standin::kOk ||
      standin::DecodeFrame(state.data(), sub, pcm.data(), &count) != standin::kOk)
    return -1;
  return count;
}

// What the model keeps of a file from packet to packet: audio that lags the
// video (at the file's rate, which the codec and SPS readers give) by more
// than 1600 samples at a packet's start gets a silence chunk for the gap in
// front of its first chunk in that packet, when no audio has come yet or the
// packet before did not get all its sub-frames into the file.
struct FileModel {
  std::uint16_t wHeaderRate = 0;
  std::uint64_t nVideoFrames = 0;
  std::uint64_t nAudioSamples = 0;
  bool bVideoSeen = false;
  VideoCodec codec = VideoCodec::kH264;
  std::optional<StreamTiming> timing;
  bool bAudioMissing = true;
};

constexpr std::uint64_t kMaxLagSamples = 1600;
constexpr std::uint64_t kMaxSilence = std::uint64_t{1} << 30;

// Appends the chunks of the packet at h, in file order: accepted G.711
// sub-frames as the 2N bytes their header announces, voice sub-frames as PCM (a refused decode ends
// its run, and so does an empty one behind the video), the video in between.
inline void ExpectChunks(const std::uint8_t *h, std::vector<Chunk> &chunks, FileModel &file) {
  const std::uint8_t type = h[kOffAudioType];
  const bool hasAudio = type >= 1 && type <= kTypeVoice;
  const std::uint64_t subFrameLen = Le16At(h, kOffSubFrameLen);
  const auto videoLen = static_cast<std::uint32_t>(Le32At(h, kOffVideoLen));
  const std::uint8_t *video = h + kPacketHeaderBytes + h[kOffAudioBefore] * subFrameLen;

  // The lag at the start of the packet, filled before its first audio chunk.
  const FrameRate rate = FileFrameRate(file.wHeaderRate, file.timing);
  const std::uint64_t videoSamples = rate.SamplesAt(file.nVideoFrames, 8000);
  std::uint64_t silence = 0;
  if (hasAudio && file.bAudioMissing && videoSamples > file.nAudioSamples + kMaxLagSamples)
    silence = std::min(videoSamples - file.nAudioSamples, kMaxSilence);
  const auto audioChunk = [&](std::uint32_t samples) {
    if (silence > 0) {
      chunks.emplace_back(kAudioChunkId,
                          static_cast<std::uint32_t>(silence * (type == kTypeVoice ? 2 : 1)));
      file.nAudioSamples += silence;
      silence = 0;
    }
    chunks.emplace_back(kAudioChunkId, samples * (type == kTypeVoice ? 2 : 1));
    file.nAudioSamples += samples;
  };
  unsigned written = 0;
  auto run = [&](const std::uint8_t *first, unsigned count, bool trailing) {
    for (unsigned i = 0; hasAudio && i < count; ++i) {
      const std::uint8_t *sub = first + i * subFrameLen;
      if (!SubFrameAccepted(sub, subFrameLen))
        continue;
      if (type != kTypeVoice) {
        // The 2N bytes that byte 2 of the sub-frame announces.
        audioChunk(2u * sub[2]);
        ++written;
        continue;
      }
      const int samples = VoiceSamples(sub);
      if (samples < 0 || (trailing && samples == 0))
        return;
      audioChunk(static_cast<std::uint32_t>(samples));
      ++written;
    }
  };
  run(h + kPacketHeaderBytes, h[kOffAudioBefore], false);
  chunks.emplace_back(kVideoChunkId, videoLen);
  // The codec from the file's first video chunk, the rate from the first SPS
  // with timing when the header has none.
  if (!file.bVideoSeen)
    file.codec = DetectVideoCodec(video, videoLen);
  file.bVideoSeen = true;
  if (file.wHeaderRate == 0 && !file.timing)
    file.timing = FindStreamTiming(file.codec, video, videoLen);
  ++file.nVideoFrames;
  run(video + videoLen, h[kOffAudioAfter], true);
  const unsigned subFrames = unsigned{h[kOffAudioBefore]} + h[kOffAudioAfter];
  file.bAudioMissing = !hasAudio || subFrames == 0 || written < subFrames;
}

inline std::vector<Chunk> ChunksOf(const testing::AviFile &avi) {
  std::vector<Chunk> chunks;
  for (const testing::AviChunk &chunk : avi.m_Chunks)
    chunks.emplace_back(chunk.dwId, chunk.dwLength);
  return chunks;
}

} // namespace velmora::fuzz
