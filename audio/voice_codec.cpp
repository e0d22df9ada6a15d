#include "audio/voice_codec.h"

#include <cstring>

#include "platform/debug.h"
#include "platform/library.h"
#include "platform/once.h"

namespace velmora {

namespace {

constexpr char kLibraryStem[] = "AudioDecV33";

VoiceCodecEntries g_Entries;
int g_nLoadResult = kVoiceLibraryMissing;
// Loads the codec library for the first caller alone, whichever thread it is on.
platform::Once g_VoiceLoad;

template <typename Fn> bool Resolve(platform::LibraryHandle library, const char *name, Fn &entry) {
  void *address = platform::LibrarySymbol(library, name);
  if (address == nullptr)
    return false;
  entry = reinterpret_cast<Fn>(address);
  return true;
}

int LoadOnce() {
  const std::string file = platform::LibraryFileName(kLibraryStem);
  platform::LibraryHandle library = nullptr;
  const std::string own = platform::ModuleDirectory();
  // The path is joined without adding a separator, so own must already end in one.
  if (!own.empty())
    library = platform::LibraryLoad(own + file);
  if (library == nullptr)
    library = platform::LibraryLoad(file);
  if (library == nullptr)
    return kVoiceLibraryMissing;
  // Never unloaded. The first entry missing leaves the rest unset.
  VoiceCodecEntries found;
  if (!Resolve(library, "HI_VOICE_EncReset", found.pEncReset) ||
      !Resolve(library, "HI_VOICE_DecReset", found.pDecReset) ||
      !Resolve(library, "HI_VOICE_EncodeFrame", found.pEncodeFrame) ||
      !Resolve(library, "HI_VOICE_DecodeFrame", found.pDecodeFrame)) {
    // Publishes the partial table: if HI_VOICE_EncodeFrame is missing, both resets are usable but
    // pDecodeFrame stays null, so decoding fails.
    g_Entries = found;
    return kVoiceEntryMissing;
  }
  g_Entries = found;
  return kVoiceLoaded;
}

// Loads the codec, and sets the flag that first points at, so that the
// caller whose call ran the load returns its result.
void LoadFirst(void *first) {
  *static_cast<bool *>(first) = true;
  g_nLoadResult = LoadOnce();
}

} // namespace

int LoadVoiceCodec() {
  bool first = false;
  g_VoiceLoad.Run(LoadFirst, &first);
  return first ? g_nLoadResult : kVoiceLoaded;
}

const VoiceCodecEntries &VoiceCodec() { return g_Entries; }

void SetVoiceCodecEntries(const VoiceCodecEntries &entries) {
  LoadVoiceCodec(); // a later first load must not overwrite them
  g_Entries = entries;
}

void ResetVoiceDecoder(VoiceDecoder &decoder, int mode) {
  if (g_Entries.pDecReset != nullptr && g_Entries.pDecReset(decoder.m_DecState, mode) == 0)
    decoder.m_nDecMode = mode;
}

int DecodeVoiceFrame(VoiceDecoder &decoder, const std::uint8_t *subFrame, int type,
                     std::int16_t *pcm, std::int16_t &count) {
  // A failed reset keeps the old mode, so the next sub-frame tries again.
  if (decoder.m_nDecMode != type)
    ResetVoiceDecoder(decoder, type);
  std::memset(pcm, 0, kMaxDecodedSamples * sizeof(std::int16_t));
  count = 0;
  // The count is tested only after the entry reports success. After -1, count may hold a rejected
  // value, so callers check the result first.
  if (g_Entries.pDecodeFrame == nullptr ||
      g_Entries.pDecodeFrame(decoder.m_DecState, subFrame, pcm, &count) != 0 || count < 0 ||
      count > kMaxDecodedSamples) {
    platform::DebugOutput(L"HI_VOICE_DecodeFrame decode error\n");
    return -1;
  }
  return 0;
}

} // namespace velmora
