// The head of the AVI file, compared byte for byte with vectors written out
// from the AVI structures.
#include "avi/avi_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "avi/bytestream.h"
#include "avi/odml_headers.h"

namespace velmora {
namespace {

constexpr std::uint8_t kFill = 0xCC; // buffer bytes that the build must not touch

// A recording of 704x576 at 25 frames per second: ten video chunks, the
// largest 30000 bytes. Video only, the chunk data ends at 50224: RIFF length
// 50224 + 16 * 10 = 50384.
constexpr std::uint32_t kWidth = 704;
constexpr std::uint32_t kHeight = 576;
constexpr std::int32_t kVideoChunks = 10;
constexpr std::uint32_t kMaxVideoChunk = 30000;
constexpr std::uint32_t kVideoOnlyRiffSize = 50384;
// The same with five audio chunks of 320 bytes: the chunk data starts at 332
// and ends at 332 + 50000 + 5 * 328 = 51972; RIFF length 51972 + 16 * 15.
constexpr std::int32_t kAudioChunks = 5;
// Each audio chunk of the recording: 20 ms of G.711, or the same bytes of PCM.
constexpr std::uint32_t kSubFrameBytes = 160;
constexpr std::uint32_t kVideoAudioRiffSize = 52212;

constexpr std::uint8_t kVideoOnlyHead[] = {
    // RIFF, 50384, "AVI ", LIST, 192, "hdrl"
    0x52, 0x49, 0x46, 0x46, 0xD0, 0xC4, 0x00, 0x00, 0x41, 0x56, 0x49, 0x20, //
    0x4C, 0x49, 0x53, 0x54, 0xC0, 0x00, 0x00, 0x00, 0x68, 0x64, 0x72, 0x6C, //
    // avih, 56
    0x61, 0x76, 0x69, 0x68, 0x38, 0x00, 0x00, 0x00, //
    0x40, 0x9C, 0x00, 0x00,                         // dwMicroSecPerFrame 40000
    0x40, 0x9C, 0x00, 0x00,                         // dwMaxBytesPerSec 40000
    0x00, 0x00, 0x00, 0x00,                         // dwPaddingGranularity
    0x10, 0x08, 0x00, 0x00,                         // dwFlags 0x810
    0x0A, 0x00, 0x00, 0x00,                         // dwTotalFrames 10
    0x00, 0x00, 0x00, 0x00,                         // dwInitialFrames
    0x01, 0x00, 0x00, 0x00,                         // dwStreams 1
    0x30, 0xC5, 0x00, 0x00,                         // dwSuggestedBufferSize 50480
    0xC0, 0x02, 0x00, 0x00,                         // dwWidth 704
    0x40, 0x02, 0x00, 0x00,                         // dwHeight 576
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // dwReserved
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, //
    // 88: LIST, 116, "strl", strh, 56
    0x4C, 0x49, 0x53, 0x54, 0x74, 0x00, 0x00, 0x00, 0x73, 0x74, 0x72, 0x6C, //
    0x73, 0x74, 0x72, 0x68, 0x38, 0x00, 0x00, 0x00,                         //
    0x76, 0x69, 0x64, 0x73,                                                 // fccType "vids"
    0x48, 0x32, 0x36, 0x34,                                                 // fccHandler "H264"
    0x00, 0x00, 0x00, 0x00,                                                 // dwFlags
    0x00, 0x00, 0x00, 0x00,                                                 // wPriority, wLanguage
    0x00, 0x00, 0x00, 0x00,                                                 // dwInitialFrames
    0x01, 0x00, 0x00, 0x00,                                                 // dwScale 1
    0x19, 0x00, 0x00, 0x00,                                                 // dwRate 25
    0x00, 0x00, 0x00, 0x00,                                                 // dwStart
    0x0A, 0x00, 0x00, 0x00,                                                 // dwLength 10
    0x30, 0xC5, 0x00, 0x00,                         // dwSuggestedBufferSize 50480
    0xFF, 0xFF, 0xFF, 0xFF,                         // dwQuality -1
    0x00, 0x00, 0x00, 0x00,                         // dwSampleSize
    0x00, 0x00, 0x00, 0x00, 0xC0, 0x02, 0x40, 0x02, // rcFrame 0, 0, 704, 576
    // 164: strf, 40
    0x73, 0x74, 0x72, 0x66, 0x28, 0x00, 0x00, 0x00, //
    0x28, 0x00, 0x00, 0x00,                         // biSize 40
    0xC0, 0x02, 0x00, 0x00,                         // biWidth 704
    0x40, 0x02, 0x00, 0x00,                         // biHeight 576
    0x01, 0x00, 0x00, 0x00,                         // biPlanes 1, biBitCount 0
    0x48, 0x32, 0x36, 0x34,                         // biCompression "H264"
    0x00, 0x90, 0x12, 0x00,                         // biSizeImage 1216512
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // biXPelsPerMeter, biYPelsPerMeter
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // biClrUsed, biClrImportant
};
static_assert(sizeof(kVideoOnlyHead) == 212);

constexpr std::uint8_t kVideoAudioALawHead[] = {
    // RIFF, 52212, "AVI ", LIST, 300, "hdrl"
    0x52, 0x49, 0x46, 0x46, 0xF4, 0xCB, 0x00, 0x00, 0x41, 0x56, 0x49, 0x20, //
    0x4C, 0x49, 0x53, 0x54, 0x2C, 0x01, 0x00, 0x00, 0x68, 0x64, 0x72, 0x6C, //
    // avih, 56
    0x61, 0x76, 0x69, 0x68, 0x38, 0x00, 0x00, 0x00, //
    0x40, 0x9C, 0x00, 0x00,                         // dwMicroSecPerFrame 40000
    0x40, 0x9C, 0x00, 0x00,                         // dwMaxBytesPerSec 40000
    0x00, 0x00, 0x00, 0x00,                         // dwPaddingGranularity
    0x10, 0x09, 0x00, 0x00,                         // dwFlags 0x910
    0x0A, 0x00, 0x00, 0x00,                         // dwTotalFrames 10
    0x00, 0x00, 0x00, 0x00,                         // dwInitialFrames
    0x02, 0x00, 0x00, 0x00,                         // dwStreams 2
    0x30, 0xC5, 0x00, 0x00,                         // dwSuggestedBufferSize 50480
    0xC0, 0x02, 0x00, 0x00,                         // dwWidth 704
    0x40, 0x02, 0x00, 0x00,                         // dwHeight 576
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // dwReserved
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, //
    // 88: LIST, 116, "strl", strh, 56
    0x4C, 0x49, 0x53, 0x54, 0x74, 0x00, 0x00, 0x00, 0x73, 0x74, 0x72, 0x6C, //
    0x73, 0x74, 0x72, 0x68, 0x38, 0x00, 0x00, 0x00,                         //
    0x76, 0x69, 0x64, 0x73,                                                 // fccType "vids"
    0x48, 0x32, 0x36, 0x34,                                                 // fccHandler "H264"
    0x00, 0x00, 0x00, 0x00,                                                 // dwFlags
    0x00, 0x00, 0x00, 0x00,                                                 // wPriority, wLanguage
    0x00, 0x00, 0x00, 0x00,                                                 // dwInitialFrames
    0x01, 0x00, 0x00, 0x00,                                                 // dwScale 1
    0x19, 0x00, 0x00, 0x00,                                                 // dwRate 25
    0x00, 0x00, 0x00, 0x00,                                                 // dwStart
    0x0A, 0x00, 0x00, 0x00,                                                 // dwLength 10
    0x30, 0xC5, 0x00, 0x00,                         // dwSuggestedBufferSize 50480
    0xFF, 0xFF, 0xFF, 0xFF,                         // dwQuality -1
    0x00, 0x00, 0x00, 0x00,                         // dwSampleSize
    0x00, 0x00, 0x00, 0x00, 0xC0, 0x02, 0x40, 0x02, // rcFrame 0, 0, 704, 576
    // 164: strf, 40
    0x73, 0x74, 0x72, 0x66, 0x28, 0x00, 0x00, 0x00, //
    0x28, 0x00, 0x00, 0x00,                         // biSize 40
    0xC0, 0x02, 0x00, 0x00,                         // biWidth 704
    0x40, 0x02, 0x00, 0x00,                         // biHeight 576
    0x01, 0x00, 0x00, 0x00,                         // biPlanes 1, biBitCount 0
    0x48, 0x32, 0x36, 0x34,                         // biCompression "H264"
    0x00, 0x90, 0x12, 0x00,                         // biSizeImage 1216512
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // biXPelsPerMeter, biYPelsPerMeter
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // biClrUsed, biClrImportant
    // 212: LIST, 100, "strl", strh, 56
    0x4C, 0x49, 0x53, 0x54, 0x64, 0x00, 0x00, 0x00, 0x73, 0x74, 0x72, 0x6C, //
    0x73, 0x74, 0x72, 0x68, 0x38, 0x00, 0x00, 0x00,                         //
    0x61, 0x75, 0x64, 0x73,                                                 // fccType "auds"
    0x01, 0x00, 0x00, 0x00,                                                 // fccHandler 1
    0x00, 0x00, 0x00, 0x00,                                                 // dwFlags
    0x00, 0x00, 0x00, 0x00,                                                 // wPriority, wLanguage
    0x00, 0x00, 0x00, 0x00,                                                 // dwInitialFrames
    0x01, 0x00, 0x00, 0x00,                                                 // dwScale 1
    0x40, 0x1F, 0x00, 0x00,                                                 // dwRate 8000
    0x00, 0x00, 0x00, 0x00,                                                 // dwStart
    0x20, 0x03, 0x00, 0x00,                         // dwLength 5 * 160 samples
    0x80, 0x3E, 0x00, 0x00,                         // dwSuggestedBufferSize 16000
    0xFF, 0xFF, 0xFF, 0xFF,                         // dwQuality -1
    0x01, 0x00, 0x00, 0x00,                         // dwSampleSize 1
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // rcFrame
    // 288: strf, 24
    0x73, 0x74, 0x72, 0x66, 0x18, 0x00, 0x00, 0x00, //
    // 296: A-law, mono, 8000 Hz, 8000 bytes/s, block 1, 8 bits, cbSize 0
    0x06, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x40, 0x1F, 0x00, 0x00, //
    0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, //
};
static_assert(sizeof(kVideoAudioALawHead) == 320);

// Audio stream list header and strh of the AAC mode, five audio chunks.
constexpr std::uint8_t kAacStrl[] = {
    0x4C, 0x49, 0x53, 0x54, 0x64, 0x00, 0x00, 0x00, 0x73, 0x74, 0x72, 0x6C, //
    0x73, 0x74, 0x72, 0x68, 0x38, 0x00, 0x00, 0x00,                         //
    0x61, 0x75, 0x64, 0x73,                                                 // fccType "auds"
    0x00, 0x00, 0x00, 0x00,                                                 // fccHandler 0
    0x00, 0x00, 0x00, 0x00,                                                 // dwFlags 0
    0x00, 0x00, 0x00, 0x00,                                                 // wPriority, wLanguage
    0x00, 0x00, 0x00, 0x00,                                                 // dwInitialFrames
    0x00, 0x04, 0x00, 0x00,                                                 // dwScale 1024
    0x40, 0x1F, 0x00, 0x00,                                                 // dwRate 8000
    0x00, 0x00, 0x00, 0x00,                                                 // dwStart
    0x05, 0x00, 0x00, 0x00,                                                 // dwLength 5
    0x00, 0x20, 0x00, 0x00,                         // dwSuggestedBufferSize 8192
    0xFF, 0xFF, 0xFF, 0xFF,                         // dwQuality -1
    0x00, 0x00, 0x00, 0x00,                         // dwSampleSize 0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // rcFrame
    0x73, 0x74, 0x72, 0x66, 0x18, 0x00, 0x00, 0x00, // strf, 24
};
static_assert(sizeof(kAacStrl) == 84);

using FormatBlock = std::uint8_t[24];
constexpr FormatBlock kALawFormat = {0x06, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00,
                                     0x40, 0x1F, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00};
constexpr FormatBlock kMuLawFormat = {0x07, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00,
                                      0x40, 0x1F, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00};
// PCM: 16000 bytes/s, block 2, 16 bits.
constexpr FormatBlock kPcmFormat = {0x01, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00,
                                    0x80, 0x3E, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00};
// Raw AAC, 1956 bytes/s, block 4096, cbSize 5, AudioSpecificConfig of AAC-LC
// 8000 Hz mono without SBR, one zero byte.
constexpr FormatBlock kAacFormat = {0xFF, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00,
                                    0xA4, 0x07, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
                                    0x05, 0x00, 0x15, 0x88, 0x56, 0xE5, 0x00, 0x00};

constexpr std::size_t kAudioStrlOffset = 212;
constexpr std::size_t kAudioFormatOffset = 296;
// In the audio stream list: strh dwLength and dwSampleSize.
constexpr std::size_t kStrhLengthAt = 52;
constexpr std::size_t kStrhSampleSizeAt = 64;

// The head's fields as the 704x576 recording leaves them.
AviHeaderFields Recording(AviLayout layout, std::uint32_t nAudioChunks) {
  AviHeaderFields fields;
  fields.riffSize = layout == AviLayout::kVideoOnly ? kVideoOnlyRiffSize : kVideoAudioRiffSize;
  fields.videoFrames = kVideoChunks;
  fields.audioChunks = nAudioChunks;
  fields.audioBytes = std::uint64_t{nAudioChunks} * kSubFrameBytes;
  fields.maxVideoChunk = kMaxVideoChunk;
  fields.width = kWidth;
  fields.height = kHeight;
  fields.rate = FileFrameRate(25, std::nullopt);
  fields.nAudioType = nAudioChunks > 0 ? 1 : 0;
  return fields;
}

std::size_t Build(AviLayout layout, const AviHeaderFields &fields, AviHeaderBuffer &buffer) {
  buffer.fill(kFill);
  return BuildAviHeaders(layout, fields, buffer);
}

std::vector<std::uint8_t> Bytes(const std::uint8_t *p, std::size_t n) { return {p, p + n}; }

TEST(AviHeaders, VideoOnlyHeadMatchesByteMap) {
  AviHeaderBuffer buffer;
  ASSERT_EQ(Build(AviLayout::kVideoOnly, Recording(AviLayout::kVideoOnly, 0), buffer), 212u);
  EXPECT_EQ(Bytes(buffer.data(), 212), Bytes(kVideoOnlyHead, sizeof(kVideoOnlyHead)));
  EXPECT_EQ(Bytes(buffer.data() + 212, 108), std::vector<std::uint8_t>(108, kFill));
}

TEST(AviHeaders, VideoAudioHeadMatchesByteMap) {
  AviHeaderBuffer buffer;
  ASSERT_EQ(Build(AviLayout::kVideoAudio, Recording(AviLayout::kVideoAudio, kAudioChunks), buffer),
            320u);
  EXPECT_EQ(Bytes(buffer.data(), 320), Bytes(kVideoAudioALawHead, sizeof(kVideoAudioALawHead)));
}

TEST(AviHeaders, LayoutOffsetsFollowTheBlocks) {
  constexpr AviLayoutOffsets video = LayoutOffsets(AviLayout::kVideoOnly);
  constexpr AviLayoutOffsets audio = LayoutOffsets(AviLayout::kVideoAudio);
  EXPECT_EQ(video.nHeaderEnd, 212);
  EXPECT_EQ(video.nMoviOffset, 220);
  EXPECT_EQ(video.nFirstChunk, 224);
  EXPECT_EQ(audio.nHeaderEnd, 320);
  EXPECT_EQ(audio.nMoviOffset, 328);
  EXPECT_EQ(audio.nFirstChunk, 332);
}

// A u32 (or two i16) at an offset of the video-only head that differs from
// kVideoOnlyHead.
using Patches = std::vector<std::pair<std::size_t, std::uint32_t>>;

std::vector<std::uint8_t> PatchedVideoOnlyHead(const Patches &patches) {
  std::vector<std::uint8_t> expected = Bytes(kVideoOnlyHead, sizeof(kVideoOnlyHead));
  for (const auto &[offset, value] : patches)
    WriteLe32(expected.data() + offset, value);
  return expected;
}

struct VideoCase {
  const char *szName;
  FrameRate rate;
  std::uint32_t width;
  std::uint32_t height;
  Patches patches;
  VideoCodec codec = VideoCodec::kH264;
};

constexpr std::size_t kMicroSecPerFrameAt = 32;
constexpr std::size_t kStrhScaleAt = 128;
constexpr std::size_t kStrhRateAt = 132;
constexpr std::size_t kFccHandlerAt = 112;
constexpr std::size_t kBiCompressionAt = 188;

FrameRate HeaderRate(std::uint16_t rate) { return FileFrameRate(rate, std::nullopt); }
FrameRate TimingRate(std::uint32_t numUnitsInTick, std::uint32_t timeScale, VideoCodec codec) {
  return FileFrameRate(0, StreamTiming{codec, {numUnitsInTick, timeScale}});
}

class VideoOnlyHead : public ::testing::TestWithParam<VideoCase> {};

TEST_P(VideoOnlyHead, DiffersOnlyWhereTheInputsDo) {
  const VideoCase &c = GetParam();
  AviHeaderFields fields = Recording(AviLayout::kVideoOnly, 0);
  fields.rate = c.rate;
  fields.width = c.width;
  fields.height = c.height;
  fields.codec = c.codec;
  AviHeaderBuffer buffer;
  ASSERT_EQ(Build(AviLayout::kVideoOnly, fields, buffer), 212u);
  EXPECT_EQ(Bytes(buffer.data(), 212), PatchedVideoOnlyHead(c.patches));
}

INSTANTIATE_TEST_SUITE_P(
    AviHeaders, VideoOnlyHead,
    ::testing::Values(
        // A nonzero rate is written as it stands, the
        // frame period follows from it.
        VideoCase{"FrameRate30",
                  HeaderRate(30),
                  kWidth,
                  kHeight,
                  {{kStrhRateAt, 30}, {kMicroSecPerFrameAt, 33333}}},
        VideoCase{"FrameRate12",
                  HeaderRate(12),
                  kWidth,
                  kHeight,
                  {{kStrhRateAt, 12}, {kMicroSecPerFrameAt, 83333}}},
        // No rate at all: 25 fps.
        VideoCase{"FrameRateZeroGives25", HeaderRate(0), kWidth, kHeight, {}},
        // The stream's timing: H.264 ticks are fields.
        VideoCase{"SpsTiming30000Over1001",
                  TimingRate(1001, 60000, VideoCodec::kH264),
                  kWidth,
                  kHeight,
                  {{kStrhScaleAt, 1001}, {kStrhRateAt, 30000}, {kMicroSecPerFrameAt, 33367}}},
        VideoCase{"SpsTiming15Reduced",
                  TimingRate(1000, 30000, VideoCodec::kH264),
                  kWidth,
                  kHeight,
                  {{kStrhRateAt, 15}, {kMicroSecPerFrameAt, 66667}}},
        // H.265 ticks are frames; the codec's FourCC.
        VideoCase{"H265Timing30",
                  TimingRate(1, 30, VideoCodec::kH265),
                  kWidth,
                  kHeight,
                  {{kStrhRateAt, 30},
                   {kMicroSecPerFrameAt, 33333},
                   {kFccHandlerAt, FourCC("H265")},
                   {kBiCompressionAt, FourCC("H265")}},
                  VideoCodec::kH265},
        // rcFrame keeps the low 16 bits; biSizeImage is computed in 32 bits.
        VideoCase{"LargestFrame",
                  HeaderRate(25),
                  0xFFFF,
                  0xFFFF,
                  {{64, 0xFFFF},
                   {68, 0xFFFF},
                   {160, 0xFFFFFFFF},
                   {176, 0xFFFF},
                   {180, 0xFFFF},
                   {192, 0xFFFA0003}}}),
    [](const ::testing::TestParamInfo<VideoCase> &param) { return param.param.szName; });

// A stop before any packet on a creator that never converted a file.
TEST(AviHeaders, FreshCreatorGivesZeroCountsAndDefaultRate) {
  AviHeaderBuffer buffer;
  ASSERT_EQ(Build(AviLayout::kVideoOnly, AviHeaderFields{}, buffer), 212u);
  const Patches patches = {
      {4, 0},       // RIFF length
      {48, 0},      // dwTotalFrames
      {60, 20480},  // dwSuggestedBufferSize
      {64, 0},      // dwWidth
      {68, 0},      // dwHeight
      {140, 0},     // strh dwLength
      {144, 20480}, // strh dwSuggestedBufferSize
      {160, 0},     // rcFrame right, bottom
      {176, 0},     // biWidth
      {180, 0},     // biHeight
      {192, 0},     // biSizeImage
  };
  EXPECT_EQ(Bytes(buffer.data(), 212), PatchedVideoOnlyHead(patches));
}

struct AudioCase {
  const char *szName;
  bool bAac;
  std::int32_t nFileAudioType;
  std::int32_t nAudioType; // of the last packet
  bool bAacStrl;
  const std::uint8_t *pFormat;
};

class AudioFormatColumn : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioFormatColumn, StreamHeaderAndFormatBlock) {
  const AudioCase &c = GetParam();
  // What the writer tells the head: the file's audio type, else that of
  // the last packet.
  AviHeaderFields fields = Recording(AviLayout::kVideoAudio, kAudioChunks);
  fields.bAac = c.bAac;
  fields.nAudioType = c.nFileAudioType != 0 ? c.nFileAudioType : c.nAudioType;
  AviHeaderBuffer buffer;
  ASSERT_EQ(Build(AviLayout::kVideoAudio, fields, buffer), 320u);

  EXPECT_EQ(Bytes(buffer.data(), kAudioStrlOffset), Bytes(kVideoAudioALawHead, kAudioStrlOffset))
      << "the head up to the audio stream list does not depend on the audio";
  const std::size_t nStrl = kAudioFormatOffset - kAudioStrlOffset;
  std::vector<std::uint8_t> strl = c.bAacStrl
                                       ? Bytes(kAacStrl, sizeof(kAacStrl))
                                       : Bytes(kVideoAudioALawHead + kAudioStrlOffset, nStrl);
  // PCM counts samples of 2 bytes: half the length, and dwSampleSize 2.
  if (c.pFormat == kPcmFormat) {
    WriteLe32(strl.data() + kStrhLengthAt, kAudioChunks * kSubFrameBytes / 2);
    WriteLe32(strl.data() + kStrhSampleSizeAt, 2);
  }
  EXPECT_EQ(Bytes(buffer.data() + kAudioStrlOffset, nStrl), strl);
  EXPECT_EQ(Bytes(buffer.data() + kAudioFormatOffset, sizeof(FormatBlock)),
            Bytes(c.pFormat, sizeof(FormatBlock)));
}

INSTANTIATE_TEST_SUITE_P(
    AviHeaders, AudioFormatColumn,
    ::testing::Values(AudioCase{"ALaw", false, 1, 1, false, kALawFormat},
                      AudioCase{"MuLaw", false, 2, 2, false, kMuLawFormat},
                      AudioCase{"Pcm", false, 3, 3, false, kPcmFormat},
                      // The file's audio type decides, not the last packet's.
                      AudioCase{"FileMuLawLastALaw", false, 2, 1, false, kMuLawFormat},
                      AudioCase{"FileALawLastPcm", false, 1, 3, false, kALawFormat},
                      AudioCase{"FilePcmLastWithoutAudio", false, 3, 0, false, kPcmFormat},
                      // No file audio type: the last packet's, then A-law.
                      AudioCase{"NoFileTypeLastMuLaw", false, 0, 2, false, kMuLawFormat},
                      AudioCase{"NoTypeAtAll", false, 0, 0, false, kALawFormat},
                      // The AAC mode wins over any type.
                      AudioCase{"Aac", true, 3, 3, true, kAacFormat},
                      AudioCase{"AacWithoutType", true, 0, 0, true, kAacFormat}),
    [](const ::testing::TestParamInfo<AudioCase> &param) { return param.param.szName; });

// The OpenDML head: the AVI 1.0 blocks, each stream list extended by its
// super index, the odml list closing the hdrl list, and in a video-only head
// the audio stream list's room as JUNK. Every block stays at a fixed offset.
struct OdmlCase {
  const char *szName;
  AviLayout layout;
  Patches patches;             // lengths, codes and counts, over zeros
  std::size_t nAudioStrlAt;    // where the AVI 1.0 audio stream list goes
  std::size_t nVideoEntriesAt; // first super index entry of each stream
  std::size_t nAudioEntriesAt;
};

constexpr std::uint32_t kFirstSegmentFrames = 7;
constexpr std::uint32_t kOdmlFrames = 0x12345;
// The first word of both super indexes: wLongsPerEntry 4, AVI_INDEX_OF_INDEXES.
constexpr std::uint32_t kSuperIndexKind = 4;

class OdmlHead : public ::testing::TestWithParam<OdmlCase> {};

TEST_P(OdmlHead, AviBlocksWithSuperIndexesOdmlListAndRoom) {
  const OdmlCase &c = GetParam();
  const bool bAudio = c.layout == AviLayout::kVideoAudio;
  // More video segments than the super index holds: the first 256 count.
  std::vector<OdmlSuperEntry> video(kSuperIndexEntries + 44);
  for (std::size_t i = 0; i < video.size(); ++i)
    video[i] = {(std::uint64_t{i} << 32) + 0x100 + i, 1000 + static_cast<std::uint32_t>(i),
                25 + static_cast<std::uint32_t>(i)};
  const OdmlSuperEntry audio[] = {{0x1122334455, 4000, 800}, {0x66778899AA, 4100, 960}};
  OdmlHeaderFields fields;
  fields.avi = Recording(c.layout, bAudio ? kAudioChunks : 0);
  fields.avi.videoFrames = kOdmlFrames;
  fields.firstSegmentFrames = kFirstSegmentFrames;
  fields.bAudioStream = bAudio;
  fields.pVideo = video.data();
  fields.nVideo = video.size();
  fields.pAudio = audio;
  fields.nAudio = std::size(audio);
  OdmlHeaderBuffer buffer;
  buffer.fill(kFill);
  BuildOdmlHeaders(fields, buffer);

  // The AVI 1.0 blocks, as pinned by the byte maps above.
  AviHeaderBuffer avi;
  const std::size_t aviEnd = Build(c.layout, fields.avi, avi);
  std::vector<std::uint8_t> expected(buffer.size(), 0);
  std::copy(avi.begin(), avi.begin() + kAudioStrlOffset, expected.begin());
  if (bAudio)
    std::copy(avi.begin() + kAudioStrlOffset, avi.begin() + static_cast<std::ptrdiff_t>(aviEnd),
              expected.begin() + static_cast<std::ptrdiff_t>(c.nAudioStrlAt));
  for (const auto &[offset, value] : c.patches)
    WriteLe32(expected.data() + offset, value);
  const auto putEntries = [&](std::size_t at, const OdmlSuperEntry *entries, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, at += kSuperIndexEntrySize) {
      WriteLe32(expected.data() + at, static_cast<std::uint32_t>(entries[i].qwOffset));
      WriteLe32(expected.data() + at + 4, static_cast<std::uint32_t>(entries[i].qwOffset >> 32));
      WriteLe32(expected.data() + at + 8, entries[i].dwSize);
      WriteLe32(expected.data() + at + 12, entries[i].dwDuration);
    }
  };
  putEntries(c.nVideoEntriesAt, video.data(), kSuperIndexEntries);
  if (bAudio)
    putEntries(c.nAudioEntriesAt, audio, std::size(audio));

  EXPECT_EQ(Bytes(buffer.data(), buffer.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    AviHeaders, OdmlHead,
    ::testing::Values(OdmlCase{"VideoOnly",
                               AviLayout::kVideoOnly,
                               {{16, 4588}, // hdrl length, to the end of the odml list
                                {48, kFirstSegmentFrames}, // avih dwTotalFrames
                                {92, 4244},                // video strl length, indx included
                                {212, kIndxId},
                                {216, 4120},
                                {220, kSuperIndexKind},
                                {224, 256}, // nEntriesInUse
                                {228, kVideoChunkId},
                                {4340, kListId},
                                {4344, 260},
                                {4348, kOdmlType},
                                {4352, kDmlhId},
                                {4356, 248},
                                {4360, kOdmlFrames}, // dmlh dwTotalFrames
                                {4608, kJunkId},     // the room of the audio stream list
                                {4612, 4228}},
                               0,
                               244,
                               0},
                      OdmlCase{"VideoAudio",
                               AviLayout::kVideoAudio,
                               {{16, 8824},
                                {48, kFirstSegmentFrames},
                                {92, 4244},
                                {212, kIndxId},
                                {216, 4120},
                                {220, kSuperIndexKind},
                                {224, 256},
                                {228, kVideoChunkId},
                                {4344, 4228}, // audio strl length, indx included
                                {4448, kIndxId},
                                {4452, 4120},
                                {4456, kSuperIndexKind},
                                {4460, 2},
                                {4464, kAudioChunkId},
                                {8576, kListId},
                                {8580, 260},
                                {8584, kOdmlType},
                                {8588, kDmlhId},
                                {8592, 248},
                                {8596, kOdmlFrames}},
                               4340,
                               244,
                               4480}),
    [](const ::testing::TestParamInfo<OdmlCase> &param) { return param.param.szName; });

TEST(FileFrameRate, HeaderThenStreamTimingThenDefault) {
  const auto timing = [](std::uint32_t units, std::uint32_t scale, VideoCodec codec) {
    return std::optional<StreamTiming>(StreamTiming{codec, {units, scale}});
  };
  const VideoCodec h264 = VideoCodec::kH264;
  const VideoCodec h265 = VideoCodec::kH265;
  struct Case {
    std::uint16_t wHeaderRate;
    std::optional<StreamTiming> timing;
    FrameRate expected;
  };
  const Case cases[] = {
      {20, timing(1, 60, h264), {20, 1, FrameRateSource::kHeader}},
      {0, timing(1, 60, h264), {30, 1, FrameRateSource::kSpsTiming}},
      {0, timing(1, 24, h264), {12, 1, FrameRateSource::kSpsTiming}},
      {0, timing(1001, 60000, h264), {30000, 1001, FrameRateSource::kSpsTiming}},
      {0, timing(1, 30, h265), {30, 1, FrameRateSource::kSpsTiming}},
      {0, timing(1001, 30000, h265), {30000, 1001, FrameRateSource::kSpsTiming}},
      // A scale that does not fit 32 bits once doubled and reduced.
      {0, timing(0xFFFFFFFF, 1, h264), {25, 1, FrameRateSource::kDefault}},
      // 1 to 240 frames a second; beyond, the timing counts as none.
      {0, timing(1, 2, h264), {1, 1, FrameRateSource::kSpsTiming}},
      {0, timing(2, 3, h264), {25, 1, FrameRateSource::kDefault}},
      {0, timing(1, 480, h264), {240, 1, FrameRateSource::kSpsTiming}},
      {0, timing(1, 241, h265), {25, 1, FrameRateSource::kDefault}},
      {0, timing(0xFFFFFFFF, 2, h264), {25, 1, FrameRateSource::kDefault}},
      {0, std::nullopt, {25, 1, FrameRateSource::kDefault}},
  };
  for (const Case &c : cases) {
    const FrameRate rate = FileFrameRate(c.wHeaderRate, c.timing);
    EXPECT_EQ(rate.dwRate, c.expected.dwRate);
    EXPECT_EQ(rate.dwScale, c.expected.dwScale);
    EXPECT_EQ(rate.source, c.expected.source);
  }
}

// At the stop the audio clock decides between the header's rate and the
// stream's: only when the two differ by more than 5 %, the file holds 4 s of
// audio or more, and the audio's rate lies within 2 % of the stream's.
TEST(FinishedFrameRate, TheAudioClockDecidesBetweenHeaderAndStream) {
  const auto timing = [](std::uint32_t units, std::uint32_t scale, VideoCodec codec) {
    return std::optional<StreamTiming>(StreamTiming{codec, {units, scale}});
  };
  const VideoCodec h264 = VideoCodec::kH264;
  const FrameRate header25{25, 1, FrameRateSource::kHeader};
  const FrameRate sps30{30, 1, FrameRateSource::kSpsTiming};
  struct Case {
    const char *szName;
    RateEvidence evidence;
    FrameRate expected;
  };
  // 8 s of a 30 fps camera: 240 frames, 64000 samples.
  const Case cases[] = {
      {"30 fps camera, header 25", {25, timing(1, 60, h264), 240, 64000}, sps30},
      {"12 fps camera, header 25",
       {25, timing(1, 24, h264), 96, 64000},
       {12, 1, FrameRateSource::kSpsTiming}},
      {"NTSC camera, header 25",
       {25, timing(1001, 60000, h264), 240, 64064},
       {30000, 1001, FrameRateSource::kSpsTiming}},
      {"the audio 2 % off the stream still agrees", {25, timing(1, 60, h264), 240, 62746}, sps30},
      {"the audio 3 % off the stream", {25, timing(1, 60, h264), 240, 62100}, header25},
      {"the audio follows the header", {25, timing(1, 60, h264), 200, 64000}, header25},
      {"the audio's rate between the two", {25, timing(1, 60, h264), 220, 64000}, header25},
      {"less than 4 s of audio", {25, timing(1, 60, h264), 119, 31999}, header25},
      {"exactly 4 s of audio", {25, timing(1, 60, h264), 120, 32000}, sps30},
      {"no audio", {25, timing(1, 60, h264), 240, 0}, header25},
      {"stream within 5 % of the header", {25, timing(1, 52, h264), 208, 64000}, header25},
      {"no timing in the stream", {25, std::nullopt, 240, 64000}, header25},
      {"a timing out of range", {25, timing(1, 1000, h264), 4000, 64000}, header25},
      {"no header rate: the stream's as ever", {0, timing(1, 60, h264), 200, 64000}, sps30},
      {"neither", {0, std::nullopt, 240, 64000}, {25, 1, FrameRateSource::kDefault}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.szName);
    const FrameRate rate = FinishedFrameRate(c.evidence);
    EXPECT_EQ(rate.dwRate, c.expected.dwRate);
    EXPECT_EQ(rate.dwScale, c.expected.dwScale);
    EXPECT_EQ(rate.source, c.expected.source);
  }
}

TEST(FileFrameRate, FramePeriodAndSamples) {
  const FrameRate ntsc{30000, 1001, FrameRateSource::kSpsTiming};
  EXPECT_EQ(ntsc.MicroSecPerFrame(), 33367u);
  EXPECT_EQ(ntsc.SamplesAt(30, 8000), 8008u);
  EXPECT_EQ(ntsc.SamplesAt(0, 8000), 0u);
  const FrameRate slow{1, 0xFFFFFFFF, FrameRateSource::kSpsTiming};
  EXPECT_EQ(slow.MicroSecPerFrame(), 0xFFFFFFFFu) << "clamped to the field";
  // The product passes 64 bits, the quotient does not.
  const FrameRate odd{0xFFFFFFFF, 0xFFFFFFFE, FrameRateSource::kSpsTiming};
  EXPECT_EQ(odd.SamplesAt(0xFFFFFFFF, 8000), std::uint64_t{0xFFFFFFFE} * 8000);
  // Both factors of 32 bits, their product just below 2^64.
  const FrameRate wide{7, (1u << 29) - 1, FrameRateSource::kSpsTiming};
  EXPECT_EQ(wide.SamplesAt(0xFFFFFFFF, 8), 2635249147864977994u);
  const FrameRate pal{25, 1, FrameRateSource::kDefault};
  EXPECT_EQ(pal.MicroSecPerFrame(), 40000u);
  EXPECT_EQ(pal.SamplesAt(3, 8000), 960u);
}

} // namespace
} // namespace velmora
