// The OpenDML writer at its limits: a super index that is full, write
// failures in the packet that opens a segment, inside a segment and at the
// stop, and the large-file bit of the creator's mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/aac_encoder.h"
#include "audio/voice_codec.h"
#include "avi/avi_writer.h"
#include "avi/byte_sink.h"
#include "avi/put_frame.h"
#include "support/avi_reader.h"
#include "support/media_fixture.h"
#include "support/odml_reader.h"
#include "support/temp_dir.h"
#include "support/test_sink.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::Bytes;

std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines)
    text += line + "\n";
  return text;
}

// A packet of an IDR slice of videoLen bytes and, for an audio type, one
// A-law sub-frame of 160 bytes.
Bytes Packet(std::size_t videoLen, std::uint8_t audioType, std::uint8_t fill = 0x41) {
  testing::PacketSpec spec;
  spec.m_Video.assign(videoLen, fill);
  spec.m_Video[0] = spec.m_Video[1] = spec.m_Video[2] = 0;
  spec.m_Video[3] = 1;
  spec.m_Video[4] = 0x65;
  if (audioType != testing::kAudioTypeNone) {
    spec.byAudioType = audioType;
    spec.m_Before = {testing::MakeSubFrame(Bytes(160, static_cast<std::uint8_t>(fill + 1)))};
    spec.wSubFrameLen = static_cast<std::uint16_t>(spec.m_Before[0].size());
  }
  return testing::BuildFramePacket(spec);
}

class OdmlWriter : public ::testing::Test {
protected:
  void SetUp() override {
    LoadVoiceCodec();
    ResetVoiceDecoder(m_Voice, 1);
  }
  void Open(std::unique_ptr<ByteSink> sink, std::int64_t segmentBytes) {
    m_Writer.SetSegmentBytes(segmentBytes);
    m_Writer.Open(std::move(sink), AviStreamInfo{25, 0, 0, false, {}}, 25);
  }
  std::int32_t Put(const Bytes &packet) {
    return PutFrame(m_Writer, AudioStages{RZ_AUDIO_MODE_KEEP, m_Voice, m_Aac, m_Staging},
                    packet.data(), PacketFlush::kEachPacket);
  }

  VoiceDecoder m_Voice;
  AacEncoder m_Aac;
  AacStaging m_Staging;
  AviWriter m_Writer;
  testing::TempDir m_Dir;
};

// 256 segments and no more: the packet that would need another is refused
// with nothing written, a smaller one still goes into the last segment, and
// the file is complete.
TEST_F(OdmlWriter, FullSuperIndexRefusesThePacketAndKeepsTheFileComplete) {
  constexpr std::int64_t kSegment = 24 << 10;
  const std::string path = m_Dir.File("full.avi");
  platform::File file = platform::OpenOutputFile(path.c_str());
  ASSERT_TRUE(file.IsOpen());
  Open(MakeOutputSink(std::move(file), kLiveSinkBuffer), kSegment);
  const Bytes packet = Packet(4000, testing::kAudioTypeAlaw);
  std::uint32_t accepted = 0;
  std::int32_t result = RZ_OK;
  while ((result = Put(packet)) == RZ_OK)
    ++accepted;
  EXPECT_EQ(result, RZ_ERR_TOO_LARGE);
  EXPECT_EQ(m_Writer.Segments().nClosed + 1, kSuperIndexEntries);
  const AviFileState before = m_Writer.State();
  EXPECT_EQ(Put(packet), RZ_ERR_TOO_LARGE);
  EXPECT_EQ(m_Writer.State().nDataEnd, before.nDataEnd);
  EXPECT_EQ(Put(Packet(100, testing::kAudioTypeNone)), RZ_OK);
  ++accepted;
  ASSERT_EQ(m_Writer.Finish(), AviWriter::Finished::kComplete);

  const testing::OdmlFile odml = testing::ReadOdmlFile(path, kSegment);
  ASSERT_TRUE(odml.m_Problems.empty()) << Joined(odml.m_Problems);
  EXPECT_EQ(odml.m_Segments.size(), kSuperIndexEntries);
  ASSERT_EQ(odml.m_Streams.size(), 2u);
  EXPECT_EQ(odml.m_Streams[0].nSuperEntries, kSuperIndexEntries);
  EXPECT_EQ(odml.m_Streams[1].nSuperEntries, kSuperIndexEntries);
  EXPECT_EQ(odml.dwDmlhTotalFrames, accepted);
}

// The packets of a recording over several segments of 8 KiB or so.
std::vector<Bytes> SegmentedRecording() {
  std::vector<Bytes> packets;
  for (int i = 0; i < 40; ++i)
    packets.push_back(Packet(static_cast<std::size_t>(900 + 37 * i + i % 3),
                             i % 5 == 4 ? testing::kAudioTypeNone : testing::kAudioTypeAlaw,
                             static_cast<std::uint8_t>(0x30 + i)));
  return packets;
}
constexpr std::int64_t kSmallSegment = 20 << 10;

struct Trace {
  Bytes m_Bytes;                      // the finished file
  std::vector<std::int64_t> m_Writes; // sink writes before each packet, and before the stop
  std::vector<bool> m_Opens;          // per packet: it opened a segment
};

// A failure at any write of a packet gives -6 and leaves the file as before
// the packet; the same packet again then gives the file that a run without
// the failure gives, byte for byte.
TEST_F(OdmlWriter, FailedWriteInAnySegmentIsUndoneAndTheRetryGivesTheSameFile) {
  const std::vector<Bytes> packets = SegmentedRecording();
  Trace reference;
  {
    testing::TestSinkLog log;
    Open(std::make_unique<testing::TestSink>(log), kSmallSegment);
    for (const Bytes &packet : packets) {
      reference.m_Writes.push_back(log.nWrites);
      const std::uint32_t closed = m_Writer.Segments().nClosed;
      ASSERT_EQ(Put(packet), RZ_OK);
      reference.m_Opens.push_back(m_Writer.Segments().nClosed > closed);
    }
    reference.m_Writes.push_back(log.nWrites);
    ASSERT_EQ(m_Writer.Finish(), AviWriter::Finished::kComplete);
    reference.m_Bytes = log.m_Bytes;
  }
  // The packets that open the second and third segments, one inside the
  // third, and the last.
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < packets.size() && chosen.size() < 2; ++i)
    if (reference.m_Opens[i])
      chosen.push_back(i);
  ASSERT_EQ(chosen.size(), 2u) << "the recording spans fewer than three segments";
  ASSERT_FALSE(reference.m_Opens[chosen[1] + 1]);
  chosen.push_back(chosen[1] + 1);
  chosen.push_back(packets.size() - 1);

  for (const std::size_t p : chosen) {
    for (std::int64_t w = reference.m_Writes[p]; w < reference.m_Writes[p + 1]; ++w) {
      SCOPED_TRACE("packet " + std::to_string(p) + ", write " + std::to_string(w));
      testing::TestSinkLog log;
      Open(std::make_unique<testing::TestSink>(log), kSmallSegment);
      for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i == p) {
          log.nFailWrite = w;
          const AviFileState before = m_Writer.State();
          const std::uint32_t closedBefore = m_Writer.Segments().nClosed;
          ASSERT_EQ(Put(packets[i]), RZ_ERR_WRITE_FAILED);
          EXPECT_EQ(m_Writer.Segments().nClosed, closedBefore);
          EXPECT_EQ(m_Writer.State().nDataEnd, before.nDataEnd);
          EXPECT_EQ(static_cast<std::int64_t>(log.m_Bytes.size()), before.nDataEnd);
        }
        ASSERT_EQ(Put(packets[i]), RZ_OK);
      }
      ASSERT_EQ(m_Writer.Finish(), AviWriter::Finished::kComplete);
      EXPECT_TRUE(log.m_Bytes == reference.m_Bytes);
    }
  }

  // At the stop every failure shows; when it hits the last segment's index,
  // the rest of the file is still written: every other segment stays indexed.
  const std::int64_t stop = reference.m_Writes.back();
  std::int64_t stopWrites = 0;
  {
    testing::TestSinkLog log;
    Open(std::make_unique<testing::TestSink>(log), kSmallSegment);
    for (const Bytes &packet : packets)
      ASSERT_EQ(Put(packet), RZ_OK);
    log.nFailWrite = stop;
    ASSERT_EQ(m_Writer.Finish(), AviWriter::Finished::kFailed);
    stopWrites = log.nWrites - stop;
    const std::string path = m_Dir.File("stop.avi");
    ASSERT_TRUE(testing::WriteFileBytes(path, log.m_Bytes));
    const testing::OdmlFile odml = testing::ReadOdmlFile(path, kSmallSegment);
    const testing::OdmlFile whole = [&] {
      const std::string full = m_Dir.File("whole.avi");
      EXPECT_TRUE(testing::WriteFileBytes(full, reference.m_Bytes));
      return testing::ReadOdmlFile(full, kSmallSegment);
    }();
    ASSERT_TRUE(whole.m_Problems.empty()) << Joined(whole.m_Problems);
    ASSERT_EQ(odml.m_Segments.size(), whole.m_Segments.size());
    EXPECT_EQ(odml.m_VideoKeys.size(),
              whole.dwDmlhTotalFrames - whole.m_Segments.back().nVideoChunks);
    EXPECT_EQ(odml.m_nIdx1Entries, whole.m_nIdx1Entries);
  }
  for (std::int64_t w = stop; w < stop + stopWrites; ++w) {
    testing::TestSinkLog log;
    Open(std::make_unique<testing::TestSink>(log), kSmallSegment);
    for (const Bytes &packet : packets)
      ASSERT_EQ(Put(packet), RZ_OK);
    log.nFailWrite = w;
    EXPECT_EQ(m_Writer.Finish(), AviWriter::Finished::kFailed) << "write " << w;
  }
}

// RZ_LARGE_FILES makes a creator's live recordings OpenDML files and leaves
// its audio mode as it is; without it a recording is an AVI 1.0 file.
TEST(OdmlCreator, LargeFileBitMakesOpenDmlRecordings) {
  testing::TempDir dir;
  struct ModeCase {
    int nMode;
    bool bOpenDml;
    std::uint32_t dwAudioSampleSize; // 1 for G.711, 0 for AAC
  };
  for (const ModeCase &c : {ModeCase{RZ_AUDIO_MODE_KEEP, false, 1},
                            ModeCase{RZ_AUDIO_MODE_KEEP | RZ_LARGE_FILES, true, 1},
                            ModeCase{RZ_AUDIO_MODE_AAC | RZ_LARGE_FILES, true, 0}}) {
    SCOPED_TRACE(c.nMode);
    const int handle = RZ_AVICreatorCreateEx(c.nMode);
    ASSERT_GE(handle, 0);
    const std::string path = dir.File("mode" + std::to_string(c.nMode) + ".avi");
    ASSERT_EQ(RZ_AVIStartRecord(handle, path.c_str()), RZ_OK);
    for (int i = 0; i < 60; ++i) {
      const Bytes packet = Packet(500, testing::kAudioTypeAlaw, static_cast<std::uint8_t>(i));
      ASSERT_EQ(RZ_AVIPutData(handle, packet.data(), static_cast<int>(packet.size())), RZ_OK);
    }
    EXPECT_EQ(RZ_AVIStopRecord(handle), RZ_OK);
    RZ_AVICreatorDelete(handle);
    if (!c.bOpenDml) {
      EXPECT_TRUE(testing::CheckAviStructure(path).empty());
      continue;
    }
    const testing::OdmlFile odml = testing::ReadOdmlFile(path, kOdmlSegmentBytes);
    ASSERT_TRUE(odml.m_Problems.empty()) << Joined(odml.m_Problems);
    EXPECT_EQ(odml.dwDmlhTotalFrames, 60u);
    ASSERT_EQ(odml.m_Streams.size(), 2u);
    EXPECT_EQ(odml.m_Streams[1].dwSampleSize, c.dwAudioSampleSize);
  }
}

} // namespace
} // namespace velmora
