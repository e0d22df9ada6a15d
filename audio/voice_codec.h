// Binding to the vendor's voice codec library, loaded at run time. Its decoder
// turns audio sub-frames (4-byte header 00 01 N 00, then the payload) into
// 16-bit PCM.
#pragma once

#include <cstdint>

namespace velmora {

constexpr int kDecStateBytes = 1024;
constexpr int kMaxDecodedSamples = 2048; // one decode's sample buffer

// The library's four entries.
using VoiceResetFn = int (*)(void *state, int mode);
using VoiceDecodeFn = int (*)(void *state, const unsigned char *subFrame, short *pcm, short *count);
using VoiceEncodeFn = int (*)(void *state, const short *pcm, unsigned char *subFrame,
                              short samples);

struct VoiceCodecEntries {
  VoiceResetFn pEncReset = nullptr;
  VoiceResetFn pDecReset = nullptr;
  VoiceEncodeFn pEncodeFrame = nullptr;
  VoiceDecodeFn pDecodeFrame = nullptr;
};

// Results of LoadVoiceCodec.
constexpr int kVoiceLoaded = 0;
constexpr int kVoiceEntryMissing = -1;
constexpr int kVoiceLibraryMissing = -2;

// Loads the library once per process: first from the directory of the Velmora
// library itself, then from the system's standard search path, never from the
// current directory. The first call tells how it went; later calls return 0.
int LoadVoiceCodec();

// The entries found (null where missing).
const VoiceCodecEntries &VoiceCodec();

// Replaces the entries, as a library that provides them would (tests feed
// the decoder through a codec of their own with it).
void SetVoiceCodecEntries(const VoiceCodecEntries &entries);

// One creator's decoder: the state block that the library keeps its state in,
// and the mode it was last reset to with success (0 for none).
struct VoiceDecoder {
  std::uint8_t m_DecState[kDecStateBytes] = {};
  std::int32_t m_nDecMode = 0;
};

// Resets the decoder to mode; m_nDecMode follows when the library agrees.
void ResetVoiceDecoder(VoiceDecoder &decoder, int mode);

// Decodes one sub-frame of audio type 1..3 into pcm (kMaxDecodedSamples
// samples, cleared first). Returns 0 and the sample count, or -1 after
// writing the decode error text: the entry is missing, the decoder failed, or
// it reported a count outside 0..kMaxDecodedSamples.
int DecodeVoiceFrame(VoiceDecoder &decoder, const std::uint8_t *subFrame, int type,
                     std::int16_t *pcm, std::int16_t &count);

} // namespace velmora
