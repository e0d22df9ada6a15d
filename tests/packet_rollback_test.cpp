// A packet that fails leaves no trace: a failed packet and then a different
// one give, byte for byte, the file of the packets without the failed one, in
// every audio mode, with a voice decoder that keeps state, and in OpenDML
// files also where the failed packet would have opened a segment behind a
// video chunk too short to judge on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/aac_encoder.h"
#include "audio/voice_codec.h"
#include "avi/avi_writer.h"
#include "avi/byte_sink.h"
#include "avi/put_frame.h"
#include "platform/file.h"
#include "support/avi_reader.h"
#include "support/media_fixture.h"
#include "support/odml_reader.h"
#include "support/temp_dir.h"
#include "support/test_sink.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::Bytes;

// --- A voice decoder that keeps state ------------------------------------------

// Each decode adds the count of decodes since the reset to every sample, so
// that a decode made twice gives other PCM the second time.
int CountingReset(void *state, int) {
  std::memset(state, 0, kDecStateBytes);
  return 0;
}

int CountingDecode(void *state, const unsigned char *subFrame, short *pcm, short *count) {
  std::uint32_t decodes = 0;
  std::memcpy(&decodes, state, sizeof decodes);
  ++decodes;
  std::memcpy(state, &decodes, sizeof decodes);
  const int words = subFrame[2];
  for (int i = 0; i < 2 * words; ++i)
    pcm[i] = static_cast<short>(subFrame[4 + i] * 64 + static_cast<int>(decodes));
  *count = static_cast<short>(2 * words);
  return 0;
}

// --- Modes and packets ------------------------------------------------------------

enum class Audio { kG711, kVoicePcm, kAacFromVoice, kAacFromG711 };

struct Mode {
  const char *name;
  Audio audio;
  bool bOpenDml;
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

bool IsAac(Audio a) { return a == Audio::kAacFromVoice || a == Audio::kAacFromG711; }

// Segments of the OpenDML files: a few packets each.
constexpr std::int64_t kSegment = 32 << 10;

// Packet i of the recording: audio ahead of the video, so that the video is
// the packet's last chunk, and every third video shorter than five bytes,
// judged by what comes behind it.
Bytes Packet(const Mode &mode, int i, std::size_t videoLen) {
  testing::PacketSpec spec;
  spec.m_Video.assign(videoLen, static_cast<std::uint8_t>(0x30 + i));
  if (videoLen >= 5) {
    spec.m_Video[0] = spec.m_Video[1] = spec.m_Video[2] = 0;
    spec.m_Video[3] = 1;
    spec.m_Video[4] = i % 4 == 0 ? 0x65 : 0x41;
  }
  const bool bVoice = mode.audio == Audio::kVoicePcm || mode.audio == Audio::kAacFromVoice;
  spec.byAudioType = bVoice ? testing::kAudioTypeVoice : testing::kAudioTypeAlaw;
  Bytes payload(320);
  for (std::size_t k = 0; k < payload.size(); ++k)
    payload[k] = static_cast<std::uint8_t>(0x50 + static_cast<std::size_t>(i) * 7 + k);
  spec.m_Before = {testing::MakeSubFrame(payload)};
  spec.wSubFrameLen = static_cast<std::uint16_t>(spec.m_Before[0].size());
  return testing::BuildFramePacket(spec);
}

std::size_t VideoLength(int i) {
  static const std::size_t kShort[] = {2, 1, 3, 4};
  return i % 3 == 2 ? kShort[(i / 3) % 4] : static_cast<std::size_t>(1500 + 97 * i);
}

constexpr int kPackets = 24;

std::vector<Bytes> Recording(const Mode &mode) {
  std::vector<Bytes> packets;
  for (int i = 0; i < kPackets; ++i)
    packets.push_back(Packet(mode, i, VideoLength(i)));
  return packets;
}

// The packet that fails: larger than any of the recording, so that in an
// OpenDML file it opens a segment where the next packet still fits.
Bytes FailingPacket(const Mode &mode) { return Packet(mode, 99, 6001); }

// One writer with its audio stages over a TestSink.
class WriterRun {
public:
  explicit WriterRun(const Mode &mode) : m_Mode(mode) {
    ResetVoiceDecoder(m_Voice, 1);
    if (IsAac(mode.audio))
      m_Aac.AacOpen();
    m_Writer.SetSegmentBytes(mode.bOpenDml ? kSegment : 0);
    m_Writer.Open(std::make_unique<testing::TestSink>(m_Log),
                  AviStreamInfo{25, 0, 0, IsAac(mode.audio), {}}, 25);
  }
  AudioStages Stages() {
    return AudioStages{IsAac(m_Mode.audio) ? RZ_AUDIO_MODE_AAC : RZ_AUDIO_MODE_KEEP, m_Voice, m_Aac,
                       m_Staging};
  }
  std::int32_t Put(const Bytes &packet) {
    return PutFrame(m_Writer, Stages(), packet.data(), PacketFlush::kEachPacket);
  }
  Bytes Stop() {
    if (IsAac(m_Mode.audio)) {
      EXPECT_TRUE(DrainAac(m_Writer, Stages()));
    }
    EXPECT_EQ(m_Writer.Finish(), AviWriter::Finished::kComplete);
    return m_Log.m_Bytes;
  }
  testing::TestSinkLog &Log() { return m_Log; }
  const AviWriter &Writer() const { return m_Writer; }

private:
  Mode m_Mode;
  testing::TestSinkLog m_Log;
  VoiceDecoder m_Voice;
  AacEncoder m_Aac;
  AacStaging m_Staging;
  AviWriter m_Writer;
};

class PacketRollback : public ::testing::TestWithParam<Mode> {
protected:
  void SetUp() override {
    LoadVoiceCodec();
    m_Saved = VoiceCodec();
    VoiceCodecEntries counting = m_Saved;
    counting.pDecReset = CountingReset;
    counting.pDecodeFrame = CountingDecode;
    SetVoiceCodecEntries(counting);
  }
  void TearDown() override { SetVoiceCodecEntries(m_Saved); }

  // The file is whole as the structure readers see it.
  void ExpectWhole(const Bytes &bytes) {
    const std::string path = m_Dir.File("whole.avi");
    ASSERT_TRUE(testing::WriteFileBytes(path, bytes));
    if (GetParam().bOpenDml) {
      const testing::OdmlFile odml = testing::ReadOdmlFile(path, kSegment);
      EXPECT_TRUE(odml.m_Problems.empty()) << odml.m_Problems.front();
      EXPECT_GE(odml.m_Segments.size(), 2u);
    } else {
      EXPECT_EQ(testing::CheckAviStructure(path), std::vector<std::string>{});
    }
  }

  testing::TempDir m_Dir;
  VoiceCodecEntries m_Saved;
};

// Before every packet of the recording, the failing packet fails at each of
// its writes in turn and at its flush; the rest of the recording follows.
TEST_P(PacketRollback, FailedPacketThenAnotherGivesTheFileWithoutIt) {
  const Mode mode = GetParam();
  const std::vector<Bytes> packets = Recording(mode);
  const Bytes failing = FailingPacket(mode);
  Bytes reference;
  {
    WriterRun run(mode);
    for (const Bytes &packet : packets)
      ASSERT_EQ(run.Put(packet), RZ_OK);
    reference = run.Stop();
  }
  ASSERT_NO_FATAL_FAILURE(ExpectWhole(reference));

  int cases = 0;
  int segmentOpened = 0;    // cases whose failed packet had opened a segment
  int shortChunkBefore = 0; // of those, behind a video chunk under five bytes
  for (int k = 1; k < kPackets; ++k) {
    if (mode.bOpenDml) {
      // Whether the failing packet, written, opens a segment here.
      WriterRun trial(mode);
      for (int i = 0; i < k; ++i)
        ASSERT_EQ(trial.Put(packets[static_cast<std::size_t>(i)]), RZ_OK);
      const std::uint32_t closed = trial.Writer().Segments().nClosed;
      ASSERT_EQ(trial.Put(failing), RZ_OK);
      if (trial.Writer().Segments().nClosed > closed) {
        ++segmentOpened;
        shortChunkBefore += VideoLength(k - 1) < 5 ? 1 : 0;
      }
    }
    // fault < 0: the flush fails; else the write fault of the packet.
    for (int fault = -1;; ++fault) {
      SCOPED_TRACE("before packet " + std::to_string(k) + ", fault " + std::to_string(fault));
      WriterRun run(mode);
      for (int i = 0; i < k; ++i)
        ASSERT_EQ(run.Put(packets[static_cast<std::size_t>(i)]), RZ_OK);
      testing::TestSinkLog &log = run.Log();
      if (fault < 0)
        log.nFailFlush = log.nFlushes;
      else
        log.nFailWrite = log.nWrites + fault;
      const std::uint32_t closed = run.Writer().Segments().nClosed;
      const std::int32_t result = run.Put(failing);
      if (result == RZ_OK) {
        // The fault lay past the packet's writes: all its positions are done.
        ASSERT_GE(fault, 0);
        break;
      }
      ASSERT_EQ(result, RZ_ERR_WRITE_FAILED);
      EXPECT_EQ(run.Writer().Segments().nClosed, closed);
      log.nFailWrite = log.nFailFlush = -1;
      for (int i = k; i < kPackets; ++i)
        ASSERT_EQ(run.Put(packets[static_cast<std::size_t>(i)]), RZ_OK) << "packet " << i;
      const Bytes bytes = run.Stop();
      ASSERT_EQ(bytes.size(), reference.size());
      ASSERT_TRUE(bytes == reference);
      ++cases;
    }
  }
  EXPECT_GT(cases, 3 * (kPackets - 1));
  if (mode.bOpenDml) {
    EXPECT_GT(segmentOpened, 0);
    EXPECT_GT(shortChunkBefore, 0);
  }
  ::testing::Test::RecordProperty("cases", cases);
}

// Every index entry gets its key flag from bytes that the writer made itself,
// the short chunks' included: the stop reads nothing back from the file, so
// no failed read can turn into a complete file.
TEST_P(PacketRollback, StopReadsNothingBack) {
  WriterRun run(GetParam());
  for (const Bytes &packet : Recording(GetParam()))
    ASSERT_EQ(run.Put(packet), RZ_OK);
  const Bytes bytes = run.Stop();
  ASSERT_NO_FATAL_FAILURE(ExpectWhole(bytes));
  // The short chunks are judged as the byte at the place of their fifth says.
  const std::string path = m_Dir.File("keys.avi");
  ASSERT_TRUE(testing::WriteFileBytes(path, bytes));
  if (GetParam().bOpenDml)
    return; // the OpenDML reader checks each ix00 flag against the chunk itself
  const testing::AviFile avi = testing::ReadAviFile(path);
  std::size_t shortChunks = 0;
  std::size_t keys = 0;
  for (const testing::AviIndexEntry &entry : avi.m_Index) {
    if (entry.dwCkid != FourCC("00dc") || entry.dwChunkLength >= 5)
      continue;
    const auto fifth = static_cast<std::size_t>(avi.MoviCodeOffset() + entry.dwChunkOffset + 8 + 4);
    ASSERT_LT(fifth, bytes.size());
    const bool bKey = (bytes[fifth] & 0x04) != 0;
    EXPECT_EQ((entry.dwFlags & 0x10) != 0, bKey) << "chunk at " << entry.dwChunkOffset;
    ++shortChunks;
    keys += bKey ? 1 : 0;
  }
  EXPECT_GT(shortChunks, 3u);
  EXPECT_GT(keys, 0u);
  EXPECT_LT(keys, shortChunks);
}

// A flush that loses the buffered bytes it had to send out fails the sink:
// nothing after it may count as written.
TEST(FileSinkFlush, LostBufferedBytesFailTheSink) {
  platform::File full = platform::OpenUpdateFile("/dev/full");
  if (!full.IsOpen())
    GTEST_SKIP() << "no /dev/full";
  FileSink sink(std::move(full), 4096);
  const Bytes data(100, 0x5A);
  sink.Write(0, data.data(), data.size()); // waits in the buffer
  ASSERT_FALSE(sink.Failed());
  sink.Flush();
  EXPECT_TRUE(sink.Failed());
}

INSTANTIATE_TEST_SUITE_P(Modes, PacketRollback,
                         ::testing::Values(Mode{"G711", Audio::kG711, false},
                                           Mode{"VoicePcm", Audio::kVoicePcm, false},
                                           Mode{"AacFromVoice", Audio::kAacFromVoice, false},
                                           Mode{"AacFromG711", Audio::kAacFromG711, false},
                                           Mode{"G711OpenDml", Audio::kG711, true},
                                           Mode{"VoicePcmOpenDml", Audio::kVoicePcm, true},
                                           Mode{"AacFromVoiceOpenDml", Audio::kAacFromVoice, true},
                                           Mode{"AacFromG711OpenDml", Audio::kAacFromG711, true}),
                         [](const ::testing::TestParamInfo<Mode> &param) {
                           return param.param.name;
                         });

} // namespace
} // namespace velmora
