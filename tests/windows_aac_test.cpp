// The AAC stage of a build without libfaac: it never opens, every call on it
// fails, and a creator in the AAC mode records as one whose stage failed to
// open: the video whole, the audio decoded and dropped at the encoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/creator.h"
#include "api/creator_table.h"
#include "audio/aac_encoder.h"
#include "avi/bytestream.h"
#include "support/avi_reader.h"
#include "support/debug_capture.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

constexpr wchar_t kEncodeError[] = L"AAC encode error\n";
constexpr std::size_t kAlawBytes = 320; // 40 ms

TEST(WindowsAacWithoutEncoder, StageNeverOpensAndEveryCallFails) {
  AacEncoder stage;
  std::int16_t pcm[kAlawBytes] = {};
  std::uint8_t out[kAacOutputRoom];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(stage.AacOpen(), kAacNoEncoder);
    EXPECT_FALSE(stage.IsOpen());
    EXPECT_FALSE(stage.IsFed());
    EXPECT_EQ(stage.BlockBytes(), 0u);
    EXPECT_EQ(stage.AacEncodePcm(pcm, sizeof pcm, out), kAacStageClosed);
    EXPECT_EQ(stage.AacEncodePcm(pcm, 0, out), kAacStageClosed);
    EXPECT_EQ(stage.AacDrain(out), kAacStageClosed);
    EXPECT_EQ(stage.m_pPcmBuf, nullptr);
    stage.AacClose();
  }
}

TEST(WindowsAacWithoutEncoder, AacModeRecordsTheVideoAndNoAudio) {
  constexpr int kPackets = 5;
  RZ_AVICreatorCleanup();
  testing::TempDir dir;
  const std::string path = dir.File("aac.avi");
  testing::DebugCapture capture;
  const int h = RZ_AVICreatorCreateEx(RZ_AUDIO_MODE_AAC);
  ASSERT_GE(h, 0);
  ASSERT_FALSE(LookupCreator(h)->m_AacEnc.IsOpen());
  ASSERT_EQ(RZ_AVIStartRecord(h, path.c_str()), 0);
  for (int i = 0; i < kPackets; ++i) {
    testing::PacketSpec spec;
    spec.m_Video = {0x00, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(i == 0 ? 0x65 : 0x41), 0x9A};
    spec.byEntryFlag = i == 0 ? 0 : 1;
    spec.byAudioType = testing::kAudioTypeAlaw;
    spec.m_Before = {testing::MakeSubFrame(testing::Bytes(kAlawBytes, 0xD5))};
    spec.wSubFrameLen = static_cast<std::uint16_t>(spec.m_Before.front().size());
    const testing::Bytes packet = testing::BuildFramePacket(spec);
    ASSERT_EQ(RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size())), 0);
  }
  EXPECT_EQ(RZ_AVIStopRecord(h), 0);
  RZ_AVICreatorCleanup();

  // Each sub-frame decoded through the voice codec, then refused by the
  // stage; once more when the stop drains it.
  EXPECT_EQ(capture.Count(kEncodeError), kPackets + 1);
  EXPECT_TRUE(testing::CheckAviStructure(path).empty());
  const testing::AviFile avi = testing::ReadAviFile(path);
  EXPECT_EQ(avi.CountChunks(FourCC("00dc")), static_cast<std::size_t>(kPackets));
  EXPECT_EQ(avi.CountChunks(FourCC("01wb")), 0u);
  // No audio stream without audio: the room kept for its headers is JUNK.
  EXPECT_EQ(avi.m_Streams.size(), 1u);
  EXPECT_EQ(avi.m_nMoviListOffset, 320u);
}

} // namespace
} // namespace velmora
