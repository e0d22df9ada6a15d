// The chunks that one frame packet must give in the keep audio mode, worked
// out from the packet's bytes alone (voice sub-frames through the stand-in
// codec, the one beside the fuzz programs): the live and the conversion
// targets compare the AVI files they get with this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "audio/standin/voice_standin.h"
#include "audio/voice_codec.h"
#include "avi/avi_writer.h"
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

// Appends the chunks of the packet at h, in file order: accepted G.711
// sub-frames as the 2N bytes their header announces, voice sub-frames as PCM (a refused decode ends
// its run, and so does an empty one behind the video), the video in between.
inline void ExpectChunks(const std::uint8_t *h, std::vector<Chunk> &chunks) {
  const std::uint8_t type = h[kOffAudioType];
  const bool hasAudio = type >= 1 && type <= kTypeVoice;
  const std::uint64_t subFrameLen = Le16At(h, kOffSubFrameLen);
  const auto videoLen = static_cast<std::uint32_t>(Le32At(h, kOffVideoLen));
  const std::uint8_t *video = h + kPacketHeaderBytes + h[kOffAudioBefore] * subFrameLen;

  auto run = [&](const std::uint8_t *first, unsigned count, bool trailing) {
    for (unsigned i = 0; hasAudio && i < count; ++i) {
      const std::uint8_t *sub = first + i * subFrameLen;
      if (!SubFrameAccepted(sub, subFrameLen))
        continue;
      if (type != kTypeVoice) {
        // The 2N bytes that byte 2 of the sub-frame announces.
        chunks.emplace_back(kAudioChunkId, static_cast<std::uint32_t>(2 * sub[2]));
        continue;
      }
      const int samples = VoiceSamples(sub);
      if (samples < 0 || (trailing && samples == 0))
        return;
      chunks.emplace_back(kAudioChunkId, static_cast<std::uint32_t>(2 * samples));
    }
  };
  run(h + kPacketHeaderBytes, h[kOffAudioBefore], false);
  chunks.emplace_back(kVideoChunkId, videoLen);
  run(video + videoLen, h[kOffAudioAfter], true);
}

inline std::vector<Chunk> ChunksOf(const testing::AviFile &avi) {
  std::vector<Chunk> chunks;
  for (const testing::AviChunk &chunk : avi.m_Chunks)
    chunks.emplace_back(chunk.dwId, chunk.dwLength);
  return chunks;
}

} // namespace velmora::fuzz
