// The stand-in voice codec: G.711 code points and quantisation, the ADPCM
// framing, sub-frame sizes, refusals, and the four C entries of
// libAudioDecV33.so.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "audio/standin/voice_standin.h"
#include "audio/voice_codec.h"
#include "avi/bytestream.h"
#include "support/voice_frames.h"

namespace velmora::standin {
namespace {

using testing::EncodeSubFrame;
using testing::MakeSubFrame;
using testing::Sine;
using testing::SnrDb;
using testing::VoiceState;

// Checks the voice codec from single G.711 code points up to whole sub-frames and the loaded
// shared library. Samples go through an encoder block into a sub-frame and back through a decoder
// block, and the tests compare sizes, counts and signal. The fixture holds both state blocks and a
// PCM buffer filled with this sentinel, so a write by a refused call, or one past the reported
// count, shows up. A block must be reset for one direction and a known mode before its first
// frame, and ADPCM state then carries over from frame to frame.
constexpr std::int16_t kSentinel = 0x5A5A;

struct CodePoint {
  std::uint8_t byCode;
  std::int16_t nLinear;
};

// A-law has no code for zero, since a code decodes to the middle of its step: 0 encodes as 0xD5
// and comes back as 8. At the top, 0xAA without the 0x55 mask is 0xFF, which means positive,
// segment 7, step 15, so (15 * 16 + 8 + 256) * 64 = 32256.
TEST(VoiceStandinG711, AlawKnownCodePoints) {
  // 0xD5 and 0x55 are the two smallest steps (silence on the line).
  const CodePoint points[] = {{0xD5, 8},      {0x55, -8},   {0xD4, 24},    {0xAA, 32256},
                              {0x2A, -32256}, {0x80, 5504}, {0x00, -5504}, {0xFF, 848}};
  for (const CodePoint &p : points)
    EXPECT_EQ(AlawToLinear(p.byCode), p.nLinear) << std::hex << int{p.byCode};
  EXPECT_EQ(LinearToAlaw(0), 0xD5);
  // The sign changes between 0 and -1, so the two codes differ in the top bit alone.
  EXPECT_EQ(LinearToAlaw(-1), 0x55);
  EXPECT_EQ(LinearToAlaw(32767), 0xAA);
  EXPECT_EQ(LinearToAlaw(-32768), 0x2A);
}

TEST(VoiceStandinG711, UlawKnownCodePoints) {
  // The bits of a µ-law code are stored inverted: 0x80 becomes 0x7F, segment 7 and step 15, so (15
  // * 8 + 132) * 128 - 132 = 32124. Subtracting the bias of 132 is what makes 0xFF come out as
  // exactly 0.
  const CodePoint points[] = {{0xFF, 0},     {0x7F, 0},      {0xFE, 8},      {0x7E, -8},
                              {0x80, 32124}, {0x00, -32124}, {0x01, -31100}, {0xEF, 132}};
  for (const CodePoint &p : points)
    EXPECT_EQ(UlawToLinear(p.byCode), p.nLinear) << std::hex << int{p.byCode};
  EXPECT_EQ(LinearToUlaw(0), 0xFF);
  // Full scale lies above the largest decodable value, 32124, so the encoder has to clip here; a
  // wrap would turn the loudest input into a quiet or negative code.
  EXPECT_EQ(LinearToUlaw(32767), 0x80);
  EXPECT_EQ(LinearToUlaw(-32768), 0x00);
}

TEST(VoiceStandinG711, EveryCodeDecodesToAValueThatEncodesBack) {
  for (int code = 0; code < 256; ++code) {
    const auto byCode = static_cast<std::uint8_t>(code);
    EXPECT_EQ(LinearToAlaw(AlawToLinear(byCode)), byCode) << "A-law " << code;
    // µ-law has two zeros; the negative one (0x7F) comes back as the positive.
    const std::uint8_t ulaw = byCode == 0x7F ? 0xFF : byCode;
    EXPECT_EQ(LinearToUlaw(UlawToLinear(byCode)), ulaw) << "u-law " << code;
  }
}

// Over every 16-bit input the round trip never goes backwards and stays
// within the step size of its segment (about 1/32 of the value).
TEST(VoiceStandinG711, RoundTripIsMonotonicAndWithinOneStep) {
  struct Law {
    const char *szName;
    std::uint8_t (*pEncode)(std::int16_t);
    std::int16_t (*pDecode)(std::uint8_t);
  };
  const Law laws[] = {{"A-law", LinearToAlaw, AlawToLinear}, {"u-law", LinearToUlaw, UlawToLinear}};
  for (const Law &law : laws) {
    // Starting at the lowest 16-bit value lets the first comparison pass whatever the law returns
    // for -32768.
    int previous = -32768;
    int worst = 0;
    // The counter is an int because a 16-bit one could not pass 32767 to end the loop. It also
    // keeps std::abs(-32768) in range below.
    for (int x = -32768; x <= 32767; ++x) {
      const int y = law.pDecode(law.pEncode(static_cast<std::int16_t>(x)));
      ASSERT_GE(y, previous) << law.szName << " at " << x;
      previous = y;
      const int error = std::abs(y - x);
      // The bound is about twice the expected error, with a floor of 16 for small inputs: x = 100
      // may be off by 16, x = 1600 by 100.
      const int allowed = std::max(16, std::abs(x) / 16);
      ASSERT_LE(error, allowed) << law.szName << " at " << x << " gives " << y;
      worst = std::max(worst, error);
    }
    // An encode and decode pair that returned its input unchanged would pass both checks above, so
    // some error is required.
    EXPECT_GT(worst, 0) << law.szName << " must quantise";
  }
}

// Shared setup for the sub-frame tests. GoogleTest builds a new object for each test, so the
// blocks begin zeroed and not reset, and no ADPCM history passes from one test to the next.
class VoiceStandinFrames : public ::testing::Test {
protected:
  VoiceState m_Enc{};
  VoiceState m_Dec{};
  std::int16_t m_Pcm[kMaxOutputSamples];
  // Begins at a value that is not a sample count, so a decode that leaves it unwritten is noticed.
  std::int16_t m_nCount = -1;

  void SetUp() override { FillPcm(); }
  // Tests that decode several times into the one buffer call this again, or samples of a longer
  // earlier frame would look like an overrun.
  void FillPcm() { std::fill(std::begin(m_Pcm), std::end(m_Pcm), kSentinel); }

  bool PcmUntouched() const {
    return std::all_of(std::begin(m_Pcm), std::end(m_Pcm),
                       [](std::int16_t s) { return s == kSentinel; });
  }
};

TEST_F(VoiceStandinFrames, AdpcmSineSurvivesConsecutiveFrames) {
  constexpr std::size_t kFrames = 10;
  constexpr std::size_t kFrame = testing::kVoiceFrame40ms;
  ASSERT_EQ(EncReset(m_Enc.data(), kModeAdpcm), kOk);
  ASSERT_EQ(DecReset(m_Dec.data(), kModeAdpcm), kOk);
  std::int16_t last = 0;
  for (std::size_t f = 0; f < kFrames; ++f) {
    // The last argument is the offset of the frame's first sample, so the tone runs on without a
    // phase jump that the predictor would have to chase.
    const std::vector<std::int16_t> sine = Sine(kFrame, 697.0, 12000.0, f * kFrame);
    const std::vector<std::uint8_t> frame = EncodeSubFrame(m_Enc, kModeAdpcm, sine);
    // 168 bytes are 4 of sub-frame header, 4 of block header and 320 samples at two to a byte.
    ASSERT_EQ(frame.size(), 168u);
    // The block header carries on where the previous frame ended.
    EXPECT_EQ(static_cast<std::int16_t>(ReadLe16(&frame[4])), last) << "frame " << f;
    if (f == 0) {
      EXPECT_EQ(frame[6], 0) << "a fresh encoder starts at step index 0";
    }
    ASSERT_EQ(DecodeFrame(m_Dec.data(), frame.data(), m_Pcm, &m_nCount), kOk);
    ASSERT_EQ(m_nCount, static_cast<std::int16_t>(kFrame));
    // The encoder has to predict from the decoded signal, not from its own input. That is why the
    // last decoded sample must equal the predictor in the next header; otherwise the two sides
    // would drift apart.
    last = m_Pcm[kFrame - 1];
    // The first frame still adapts its step size; later ones must not.
    const double snr = SnrDb(sine.data(), m_Pcm, kFrame);
    EXPECT_GT(snr, f == 0 ? 12.0 : 22.0) << "frame " << f;
  }
}

TEST_F(VoiceStandinFrames, AdpcmFollowsSilenceAndFullScale) {
  ASSERT_EQ(EncReset(m_Enc.data(), kModeAdpcm), kOk);
  ASSERT_EQ(DecReset(m_Dec.data(), kModeAdpcm), kOk);
  std::vector<std::int16_t> pcm(160, 0);
  // Half silence, then a jump to full scale: the step size has 80 samples in which to climb from
  // its smallest values.
  std::fill(pcm.begin() + 80, pcm.end(), std::int16_t{32767});
  const std::vector<std::uint8_t> frame = EncodeSubFrame(m_Enc, kModeAdpcm, pcm);
  ASSERT_EQ(frame.size(), 88u);
  ASSERT_EQ(DecodeFrame(m_Dec.data(), frame.data(), m_Pcm, &m_nCount), kOk);
  // The silent half must decode to exact zero up to its last sample, with no idle noise.
  EXPECT_EQ(m_Pcm[79], 0);
  EXPECT_GT(m_Pcm[159], 32000) << "the step size must grow to reach full scale";
}

struct SizeCase {
  int nMode;
  int nSamples;
  int nBytes; // negative: refused
};

TEST_F(VoiceStandinFrames, SubFrameSizesAndCounts) {
  // Byte 2 of the header counts the payload in units of two bytes, which sets the limits: an even
  // payload of at most 510 bytes. G.711 therefore takes 2 to 510 samples in steps of 2. ADPCM
  // loses 4 bytes to its block header and packs two samples a byte, so it takes 4 to 1012 in steps
  // of 4: 1012 / 2 + 4 = 510, while 6 samples would need 3 data bytes.
  const SizeCase cases[] = {
      {kModeAlaw, 320, 324}, {kModeUlaw, 160, 164},   {kModeAlaw, 2, 6},
      {kModeAlaw, 510, 514}, {kModeAdpcm, 320, 168},  {kModeAdpcm, 160, 88},
      {kModeAdpcm, 4, 10},   {kModeAdpcm, 1012, 514}, {kModeAlaw, 0, -1},
      {kModeAlaw, -2, -1},   {kModeAlaw, 3, -1},      {kModeUlaw, 512, -1},
      {kModeAdpcm, 2, -1},   {kModeAdpcm, 6, -1},     {kModeAdpcm, 1016, -1},
      {4, 160, -1},
  };
  const std::vector<std::int16_t> sine = Sine(kMaxOutputSamples, 400.0, 8000.0);
  for (const SizeCase &c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.nMode) + ", " + std::to_string(c.nSamples) +
                 " samples");
    EXPECT_EQ(SubFrameBytes(c.nMode, c.nSamples), c.nBytes);
    // An unknown mode has no size, and no block can be reset for it, so the encode and decode part
    // does not apply.
    if (c.nMode == 4)
      continue;
    std::uint8_t frame[600];
    // 0xEE differs from the 0x00 that opens a valid sub-frame, so the first byte tells whether a
    // refused call wrote its header.
    std::fill(std::begin(frame), std::end(frame), 0xEE);
    ASSERT_EQ(EncReset(m_Enc.data(), c.nMode), kOk);
    const int result = EncodeFrame(m_Enc.data(), sine.data(), frame, c.nSamples);
    if (c.nBytes < 0) {
      EXPECT_EQ(result, kErrBadSampleCount);
      EXPECT_EQ(frame[0], 0xEE) << "nothing written";
      continue;
    }
    ASSERT_EQ(result, kOk);
    EXPECT_EQ(frame[0], 0x00);
    EXPECT_EQ(frame[1], 0x01);
    EXPECT_EQ(frame[3], 0x00);
    EXPECT_EQ(4 + 2 * frame[2], c.nBytes);
    EXPECT_EQ(frame[c.nBytes], 0xEE) << "written past its length";
    ASSERT_EQ(DecReset(m_Dec.data(), c.nMode), kOk);
    // The cases differ in length: after 320 samples, index 160 holds old audio, and the check
    // behind the 160 samples of the next case would fail.
    FillPcm();
    ASSERT_EQ(DecodeFrame(m_Dec.data(), frame, m_Pcm, &m_nCount), kOk);
    EXPECT_EQ(m_nCount, c.nSamples);
    // The inverse of SubFrameBytes, taken from the length byte: for 160 ADPCM samples it is 42,
    // and (2 * 42 - 4) * 2 = 160.
    EXPECT_EQ(SubFrameSamples(c.nMode, frame[2]), c.nSamples);
    EXPECT_EQ(m_Pcm[c.nSamples], kSentinel) << "decoded past its count";
  }
}

// A zero length is valid for G.711, although the encoder refuses to produce it. The same four
// bytes in ADPCM mode are refused, because the block header is missing there.
TEST_F(VoiceStandinFrames, EmptyG711SubFrameDecodesToNothing) {
  ASSERT_EQ(DecReset(m_Dec.data(), kModeUlaw), kOk);
  const std::uint8_t frame[] = {0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(DecodeFrame(m_Dec.data(), frame, m_Pcm, &m_nCount), kOk);
  EXPECT_EQ(m_nCount, 0);
  EXPECT_TRUE(PcmUntouched());
}

struct MalformedCase {
  const char *szName;
  int nMode;
  std::vector<std::uint8_t> frame;
  int nResult;
};

TEST_F(VoiceStandinFrames, MalformedSubFramesAreRefused) {
  // Each case breaks one rule, so the result code shows which check fired. ADPCM step indexes run
  // from 0 to 88, which makes 89 the first bad one; 255 would be -1 in a signed byte and could
  // slip under a test of the upper limit alone.
  const MalformedCase cases[] = {
      {"byte 0 not 00", kModeAlaw, {0x01, 0x01, 0x01, 0x00, 0xD5, 0xD5}, kErrBadHeader},
      {"byte 1 not 01", kModeUlaw, {0x00, 0x02, 0x01, 0x00, 0xFF, 0xFF}, kErrBadHeader},
      {"byte 3 not 00", kModeAlaw, {0x00, 0x01, 0x01, 0x01, 0xD5, 0xD5}, kErrBadHeader},
      {"ADPCM header bytes wrong", kModeAdpcm, {0x00, 0x00, 0x02, 0x00, 0, 0, 0, 0}, kErrBadHeader},
      {"ADPCM without payload", kModeAdpcm, {0x00, 0x01, 0x00, 0x00}, kErrShortPayload},
      {"ADPCM payload shorter than its block header",
       kModeAdpcm,
       {0x00, 0x01, 0x01, 0x00, 0x00, 0x00},
       kErrShortPayload},
      {"ADPCM step index 89",
       kModeAdpcm,
       {0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 89, 0x00, 0x77, 0x77},
       kErrBadStepIndex},
      {"ADPCM step index 255",
       kModeAdpcm,
       {0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0xFF, 0x00},
       kErrBadStepIndex},
      {"ADPCM block header byte 3 not 0",
       kModeAdpcm,
       {0x00, 0x01, 0x03, 0x00, 0x10, 0x00, 0x05, 0x01, 0x77, 0x77},
       kErrBadBlockHeader},
  };
  for (const MalformedCase &c : cases) {
    SCOPED_TRACE(c.szName);
    ASSERT_EQ(DecReset(m_Dec.data(), c.nMode), kOk);
    // A refusal must set the count to 0 itself; the 99 makes a count left alone visible.
    m_nCount = 99;
    EXPECT_EQ(DecodeFrame(m_Dec.data(), c.frame.data(), m_Pcm, &m_nCount), c.nResult);
    EXPECT_EQ(m_nCount, 0);
    EXPECT_TRUE(PcmUntouched());
  }
}

TEST_F(VoiceStandinFrames, StateMustBeResetForItsDirectionAndAKnownMode) {
  const std::vector<std::uint8_t> alaw = MakeSubFrame({0xD5, 0xD5});
  const std::int16_t pcm[4] = {};
  std::uint8_t out[16];

  // A zeroed block was never reset.
  EXPECT_EQ(DecodeFrame(m_Dec.data(), alaw.data(), m_Pcm, &m_nCount), kErrNotReset);
  EXPECT_EQ(EncodeFrame(m_Enc.data(), pcm, out, 4), kErrNotReset);

  // Unknown modes are refused and leave the block as it was.
  for (int mode : {0, 4, -1, 256 + kModeAlaw}) {
    // 256 + kModeAlaw has a valid mode in its low byte, so the mode must be checked before it is
    // narrowed to a byte.
    EXPECT_NE(DecReset(m_Dec.data(), mode), kOk) << mode;
    EXPECT_NE(EncReset(m_Enc.data(), mode), kOk) << mode;
  }
  EXPECT_EQ(DecodeFrame(m_Dec.data(), alaw.data(), m_Pcm, &m_nCount), kErrNotReset);
  ASSERT_EQ(DecReset(m_Dec.data(), kModeAlaw), kOk);
  // A failed reset on a live block must not disturb it: the decode that follows still works in
  // A-law and gives 8 for 0xD5.
  EXPECT_NE(DecReset(m_Dec.data(), 9), kOk);
  EXPECT_EQ(DecodeFrame(m_Dec.data(), alaw.data(), m_Pcm, &m_nCount), kOk);
  EXPECT_EQ(m_Pcm[0], 8);

  // An encoder block does not decode, nor a decoder block encode.
  ASSERT_EQ(EncReset(m_Enc.data(), kModeAlaw), kOk);
  EXPECT_EQ(DecodeFrame(m_Enc.data(), alaw.data(), m_Pcm, &m_nCount), kErrNotReset);
  EXPECT_EQ(EncodeFrame(m_Dec.data(), pcm, out, 4), kErrNotReset);

  EXPECT_EQ(DecReset(nullptr, kModeAlaw), kErrNullArgument);
  EXPECT_EQ(DecodeFrame(m_Dec.data(), nullptr, m_Pcm, &m_nCount), kErrNullArgument);
  EXPECT_EQ(DecodeFrame(m_Dec.data(), alaw.data(), m_Pcm, nullptr), kErrNullArgument);
  EXPECT_EQ(EncodeFrame(m_Enc.data(), nullptr, out, 4), kErrNullArgument);
}

TEST_F(VoiceStandinFrames, StateBlockMayBeUnaligned) {
  // The creator's block is a byte array: nothing may assume its alignment.
  alignas(8) std::uint8_t storage[kStateBytes + 1] = {};
  // The array is aligned to 8, so one byte further on is certain to be an odd address.
  void *odd = storage + 1;
  ASSERT_EQ(EncReset(odd, kModeAdpcm), kOk);
  const std::vector<std::int16_t> sine = Sine(160, 500.0, 9000.0);
  std::uint8_t frame[88];
  ASSERT_EQ(EncodeFrame(odd, sine.data(), frame, 160), kOk);
  // The second call has to read back the ADPCM history that the first one stored at the odd
  // address; a single call would see only the reset values.
  ASSERT_EQ(EncodeFrame(odd, sine.data(), frame, 160), kOk);
  // A reset also turns the block from encoder to decoder, with no need to clear it first.
  ASSERT_EQ(DecReset(odd, kModeAdpcm), kOk);
  ASSERT_EQ(DecodeFrame(odd, frame, m_Pcm, &m_nCount), kOk);
  EXPECT_EQ(m_nCount, 160);
}

// The shared library, as the binding sees it: each entry must reach its own
// function, encoder and decoder alike.
TEST_F(VoiceStandinFrames, SharedLibraryEntriesMatchTheCodec) {
  const std::string path = std::string(VELMORA_BIN_DIR) + "/libAudioDecV33.so";
  // RTLD_NOW resolves the symbols at once, so a missing one fails here and not in the middle of a
  // call. RTLD_LOCAL keeps the library's names away from objects loaded later.
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // Both resets share one function type, so the compiler cannot notice if they are swapped. A swap
  // shows below, when encoding meets a decoder block.
  auto encReset = reinterpret_cast<VoiceResetFn>(dlsym(library, "HI_VOICE_EncReset"));
  auto decReset = reinterpret_cast<VoiceResetFn>(dlsym(library, "HI_VOICE_DecReset"));
  auto encode = reinterpret_cast<VoiceEncodeFn>(dlsym(library, "HI_VOICE_EncodeFrame"));
  auto decode = reinterpret_cast<VoiceDecodeFn>(dlsym(library, "HI_VOICE_DecodeFrame"));
  ASSERT_TRUE(encReset && decReset && encode && decode);

  const std::vector<std::int16_t> sine = Sine(320, 697.0, 12000.0);
  for (int mode : {kModeAlaw, kModeUlaw, kModeAdpcm}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    // Library and reference must start from equally fresh blocks, because ADPCM output depends on
    // history and the bytes are compared exactly.
    VoiceState libEnc{};
    VoiceState libDec{};
    ASSERT_EQ(EncReset(m_Enc.data(), mode), kOk);
    ASSERT_EQ(encReset(libEnc.data(), mode), 0);
    ASSERT_EQ(decReset(libDec.data(), mode), 0);
    std::vector<std::uint8_t> viaLibrary(static_cast<std::size_t>(SubFrameBytes(mode, 320)));
    ASSERT_EQ(encode(libEnc.data(), sine.data(), viaLibrary.data(), 320), 0);
    EXPECT_EQ(viaLibrary, EncodeSubFrame(m_Enc, mode, sine));

    short count = 0;
    std::int16_t reference[kMaxOutputSamples];
    ASSERT_EQ(decode(libDec.data(), viaLibrary.data(), m_Pcm, &count), 0);
    ASSERT_EQ(DecReset(m_Dec.data(), mode), kOk);
    ASSERT_EQ(DecodeFrame(m_Dec.data(), viaLibrary.data(), reference, &m_nCount), kOk);
    ASSERT_EQ(count, m_nCount);
    EXPECT_TRUE(std::equal(m_Pcm, m_Pcm + count, reference));
    // The library's decoder refuses an encoder block too.
    EXPECT_NE(decode(libEnc.data(), viaLibrary.data(), m_Pcm, &count), 0);
  }
  // Loaded for this test only; the library holds no process-wide state.
  dlclose(library);
}

} // namespace
} // namespace velmora::standin
