// The voice codec binding with libAudioDecV33.so beside the program: loading,
// the decoder mode of a creator, decoding, mode changes and failures.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/creator.h"
#include "audio/voice_codec.h"
#include "support/debug_capture.h"
#include "support/voice_frames.h"

namespace velmora {
namespace {

using testing::DebugCapture;
using testing::MakeSubFrame;

constexpr wchar_t kDecodeError[] = L"HI_VOICE_DecodeFrame decode error\n";
// Neither zero nor a value these tests expect, so a sample that a decode left untouched stands
// out.
constexpr std::int16_t kSentinel = 0x5A5A;
constexpr std::int32_t kPlainAudioMode = 0;

TEST(VoiceBindingLoad, FindsAllFourEntriesInTheProgramsDirectory) {
  // A repeated load must report success as well.
  EXPECT_EQ(LoadVoiceCodec(), kVoiceLoaded);
  EXPECT_EQ(LoadVoiceCodec(), kVoiceLoaded);
  const VoiceCodecEntries &entries = VoiceCodec();
  ASSERT_NE(entries.pEncReset, nullptr);
  ASSERT_NE(entries.pDecReset, nullptr);
  ASSERT_NE(entries.pEncodeFrame, nullptr);
  ASSERT_NE(entries.pDecodeFrame, nullptr);

  // Every entry comes from the stand-in built next to this program.
  const std::filesystem::path expected =
      std::filesystem::path(VELMORA_BIN_DIR) / "libAudioDecV33.so";
  const void *addresses[] = {reinterpret_cast<const void *>(entries.pEncReset),
                             reinterpret_cast<const void *>(entries.pDecReset),
                             reinterpret_cast<const void *>(entries.pEncodeFrame),
                             reinterpret_cast<const void *>(entries.pDecodeFrame)};
  // dladdr names the file that holds each address; equivalent compares the files themselves, so a
  // different spelling of the same path passes.
  for (const void *address : addresses) {
    Dl_info info{};
    ASSERT_NE(dladdr(address, &info), 0);
    EXPECT_TRUE(std::filesystem::equivalent(info.dli_fname, expected)) << info.dli_fname;
  }
}

class VoiceBinding : public ::testing::Test {
protected:
  // Declared before the creator, so it is constructed first and is in place while the creator is
  // set up.
  DebugCapture m_Capture;
  AVICreator m_Creator{kPlainAudioMode};
  std::int16_t m_Pcm[kMaxDecodedSamples];
  std::int16_t m_nCount = -1;

  void SetUp() override { FillPcm(); }
  void FillPcm() { std::fill(std::begin(m_Pcm), std::end(m_Pcm), kSentinel); }

  int Decode(const std::vector<std::uint8_t> &subFrame, int type) {
    return DecodeVoiceFrame(m_Creator.m_Voice, subFrame.data(), type, m_Pcm, m_nCount);
  }
  // Only for use after a decode has set the count: the initial -1 would put the end before the
  // beginning.
  std::vector<std::int16_t> Decoded() const { return {m_Pcm, m_Pcm + m_nCount}; }
  bool AllClear() const {
    return std::all_of(std::begin(m_Pcm), std::end(m_Pcm), [](std::int16_t s) { return s == 0; });
  }
};

TEST_F(VoiceBinding, NewCreatorDecodesAlaw) {
  EXPECT_EQ(m_Creator.m_Voice.m_nDecMode, 1);
  // Six payload bytes make N 3 and give one sample each. A-law inverts every other bit with 0x55:
  // 0xD5 becomes 0x80, the smallest positive value, 8, and 0xAA becomes 0xFF, the largest, 32256.
  // Clearing the top bit negates a value.
  ASSERT_EQ(Decode(MakeSubFrame({0xD5, 0x55, 0xAA, 0x2A, 0x00, 0x80}), 1), 0);
  EXPECT_EQ(Decoded(), (std::vector<std::int16_t>{8, -8, 32256, -32256, -5504, 5504}));
  EXPECT_EQ(m_Creator.m_Voice.m_nDecMode, 1);
  EXPECT_TRUE(m_Capture.Texts().empty());
}

TEST_F(VoiceBinding, TypeChangeResetsTheDecoderToTheNewMode) {
  // 0xFF is 848 in A-law and 0 in µ-law, so the decoded value shows the mode.
  const std::vector<std::uint8_t> alaw = MakeSubFrame({0xFF, 0xD5});
  const std::vector<std::uint8_t> ulaw = MakeSubFrame({0xFF, 0x80, 0x00, 0xFE});

  // The creator starts in mode 1, so the order 2, 3, 1 makes each decode here change the mode.
  ASSERT_EQ(Decode(ulaw, 2), 0);
  EXPECT_EQ(m_Creator.m_Voice.m_nDecMode, 2);
  EXPECT_EQ(Decoded(), (std::vector<std::int16_t>{0, 32124, -32124, 8}));

  // A 40 ms ADPCM frame: 168 bytes give 320 samples only in mode 3 (164 in G.711).
  testing::VoiceState encoder{};
  ASSERT_EQ(standin::EncReset(encoder.data(), standin::kModeAdpcm), 0);
  const std::vector<std::int16_t> sine = testing::Sine(testing::kVoiceFrame40ms, 697.0, 12000.0);
  const std::vector<std::uint8_t> adpcm =
      testing::EncodeSubFrame(encoder, standin::kModeAdpcm, sine);
  // A 4-byte header and 164 payload bytes, so N is 82.
  ASSERT_EQ(adpcm.size(), 168u);
  ASSERT_EQ(Decode(adpcm, 3), 0);
  EXPECT_EQ(m_Creator.m_Voice.m_nDecMode, 3);
  ASSERT_EQ(m_nCount, 320);
  // ADPCM is lossy, so the samples are compared by noise: above 10 dB the error has less than a
  // tenth of the signal's power. All-zero output would score 0 dB.
  EXPECT_GT(testing::SnrDb(sine.data(), m_Pcm, sine.size()), 10.0);

  ASSERT_EQ(Decode(alaw, 1), 0);
  EXPECT_EQ(m_Creator.m_Voice.m_nDecMode, 1);
  EXPECT_EQ(Decoded(), (std::vector<std::int16_t>{848, 8}));
  EXPECT_TRUE(m_Capture.Texts().empty());
}

struct BadFrame {
  const char *szName;
  int nType;
  std::vector<std::uint8_t> frame;
};

TEST_F(VoiceBinding, FailedDecodeWritesTheTextAndClearsTheSamples) {
  // The first three frames each spoil one header byte and are otherwise well formed; the last two
  // have a good header and a payload that ADPCM cannot accept.
  const BadFrame cases[] = {
      {"byte 0 not 00", 1, {0x01, 0x01, 0x01, 0x00, 0xD5, 0xD5}},
      {"byte 1 not 01", 2, {0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF}},
      {"byte 3 not 00", 1, {0x00, 0x01, 0x01, 0x02, 0xD5, 0xD5}},
      {"ADPCM step index out of range", 3, {0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x60, 0x00}},
      {"ADPCM payload too short", 3, {0x00, 0x01, 0x01, 0x00, 0x00, 0x00}},
  };
  for (const BadFrame &c : cases) {
    SCOPED_TRACE(c.szName);
    m_Capture.Clear();
    // The previous case left the buffer zeroed; without a refill AllClear would pass even if this
    // decode touched nothing.
    FillPcm();
    EXPECT_EQ(Decode(c.frame, c.nType), -1);
    EXPECT_EQ(m_Capture.Texts(), std::vector<std::wstring>{kDecodeError});
    EXPECT_EQ(m_nCount, 0);
    EXPECT_TRUE(AllClear());
    // The mode was still switched: only the frame was bad.
    EXPECT_EQ(m_Creator.m_Voice.m_nDecMode, c.nType);
  }
}

TEST_F(VoiceBinding, EveryDecodeStartsFromAClearBuffer) {
  ASSERT_EQ(Decode(MakeSubFrame(std::vector<std::uint8_t>(200, 0xAA)), 1), 0);
  ASSERT_EQ(m_nCount, 200);
  EXPECT_EQ(m_Pcm[199], 32256);
  // SetUp filled the whole buffer with the sentinel, so a zero just past the 200 samples shows
  // that the decode cleared it.
  EXPECT_EQ(m_Pcm[200], 0);

  // No refill before this call: samples 2 to 199 still hold 32256 unless the decode clears them.
  ASSERT_EQ(Decode(MakeSubFrame({0xAA, 0xAA}), 1), 0);
  ASSERT_EQ(m_nCount, 2);
  EXPECT_EQ(m_Pcm[1], 32256);
  EXPECT_TRUE(std::all_of(m_Pcm + 2, std::end(m_Pcm), [](std::int16_t s) { return s == 0; }))
      << "samples of the earlier, longer frame are left over";
}

} // namespace
} // namespace velmora
