// The voice codec binding on Windows with AudioDecV33.dll beside the program:
// where the entries come from, and decoding through them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/windows_api.h"

#include "api/creator.h"
#include "audio/voice_codec.h"
#include "support/voice_frames.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kPlainAudioMode = 0;

// The file of the module that holds an address.
fs::path ModuleFileOf(const void *address) {
  HMODULE module = nullptr;
  // With the from-address flag the name parameter carries the address itself, and the unchanged
  // reference count leaves no handle to free here.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    return {};
  wchar_t path[MAX_PATH] = {};
  // A return of 0 means failure and becomes an empty path, which the caller asserts against.
  return GetModuleFileNameW(module, path, MAX_PATH) > 0 ? fs::path(path) : fs::path();
}

TEST(WindowsVoiceBinding, AllFourEntriesComeFromTheDllBesideTheProgram) {
  ASSERT_EQ(LoadVoiceCodec(), kVoiceLoaded);
  const VoiceCodecEntries &entries = VoiceCodec();
  const void *addresses[] = {reinterpret_cast<const void *>(entries.pEncReset),
                             reinterpret_cast<const void *>(entries.pDecReset),
                             reinterpret_cast<const void *>(entries.pEncodeFrame),
                             reinterpret_cast<const void *>(entries.pDecodeFrame)};
  const fs::path expected = fs::path(VELMORA_BIN_DIR) / "AudioDecV33.dll";
  for (const void *address : addresses) {
    // Null must stop the test here, since a null entry belongs to no module that could be looked
    // up.
    ASSERT_NE(address, nullptr);
    const fs::path file = ModuleFileOf(address);
    ASSERT_FALSE(file.empty());
    // Compares the files themselves, not the spelling of their paths, so a different letter case
    // or a short name still matches.
    EXPECT_TRUE(fs::equivalent(file, expected)) << file;
  }
}

// Sub-frames that the stand-in encodes decode through the DLL's entries to
// exactly what the stand-in itself decodes.
class WindowsVoiceDecode : public ::testing::TestWithParam<int> {};

TEST_P(WindowsVoiceDecode, SameSamplesAsTheStandInItself) {
  constexpr std::size_t kSamples = testing::kVoiceFrame40ms;
  const int mode = GetParam();
  testing::VoiceState encoder{};
  ASSERT_EQ(standin::EncReset(encoder.data(), mode), 0);
  AVICreator creator(kPlainAudioMode);
  testing::VoiceState reference{};
  ASSERT_EQ(standin::DecReset(reference.data(), mode), 0);

  // The encoder, the creator's decoder and the reference decoder keep their states over all three
  // frames, so a state lost between calls can show as differing samples from the second frame on.
  for (std::size_t frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    // The last argument is 0, then kSamples, then 2 * kSamples: the samples already used up by
    // earlier frames.
    const std::vector<std::uint8_t> subFrame = testing::EncodeSubFrame(
        encoder, mode, testing::Sine(kSamples, 440.0, 12000.0, frame * kSamples));
    ASSERT_FALSE(subFrame.empty());

    std::int16_t pcm[kMaxDecodedSamples];
    // No successful decode gives -1, so a count left unwritten fails the checks below.
    std::int16_t count = -1;
    ASSERT_EQ(DecodeVoiceFrame(creator.m_Voice, subFrame.data(), mode, pcm, count), 0);
    EXPECT_EQ(creator.m_Voice.m_nDecMode, mode);
    std::int16_t expected[standin::kMaxOutputSamples];
    std::int16_t expectedCount = -1;
    ASSERT_EQ(standin::DecodeFrame(reference.data(), subFrame.data(), expected, &expectedCount), 0);
    // Both counts must hold before the vectors are built, because they set the ends of the ranges
    // read from the two buffers.
    ASSERT_EQ(count, static_cast<std::int16_t>(kSamples));
    ASSERT_EQ(count, expectedCount);
    EXPECT_EQ(std::vector<std::int16_t>(pcm, pcm + count),
              std::vector<std::int16_t>(expected, expected + expectedCount));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowsVoiceDecode,
                         ::testing::Values(standin::kModeAlaw, standin::kModeUlaw,
                                           standin::kModeAdpcm));

} // namespace
} // namespace velmora
