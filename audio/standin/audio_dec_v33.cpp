// libAudioDecV33.so: the stand-in codec behind the vendor library's four C
// entries. The version script (exports.map) keeps every other symbol local.
#include <type_traits>

#include "audio/standin/voice_standin.h"
#include "audio/voice_codec.h"

#define VELMORA_VOICE_EXPORT __attribute__((visibility("default")))

extern "C" {

VELMORA_VOICE_EXPORT int HI_VOICE_EncReset(void *state, int mode) {
  return velmora::standin::EncReset(state, mode);
}

VELMORA_VOICE_EXPORT int HI_VOICE_DecReset(void *state, int mode) {
  return velmora::standin::DecReset(state, mode);
}

VELMORA_VOICE_EXPORT int HI_VOICE_EncodeFrame(void *state, const short *pcm,
                                              unsigned char *subFrame, short samples) {
  return velmora::standin::EncodeFrame(state, pcm, subFrame, samples);
}

VELMORA_VOICE_EXPORT int HI_VOICE_DecodeFrame(void *state, const unsigned char *subFrame,
                                              short *pcm, short *count) {
  return velmora::standin::DecodeFrame(state, subFrame, pcm, count);
}

} // extern "C"

// The binding calls these entries through its own pointer types and buffers.
static_assert(std::is_same_v<decltype(&HI_VOICE_EncReset), velmora::VoiceResetFn>);
static_assert(std::is_same_v<decltype(&HI_VOICE_DecReset), velmora::VoiceResetFn>);
static_assert(std::is_same_v<decltype(&HI_VOICE_EncodeFrame), velmora::VoiceEncodeFn>);
static_assert(std::is_same_v<decltype(&HI_VOICE_DecodeFrame), velmora::VoiceDecodeFn>);
static_assert(velmora::standin::kStateBytes == velmora::kDecStateBytes);
static_assert(velmora::standin::kMaxOutputSamples == velmora::kMaxDecodedSamples);
