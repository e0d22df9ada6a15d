// The AVI writer below the exports: its sinks, and the size guard at the
// 4 GiB limit of the 32-bit sizes, written through a sink that keeps only the
// small writes so that no 4 GiB file is made.
#include "avi/avi_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "audio/aac_encoder.h"
#include "audio/voice_codec.h"
#include "avi/byte_sink.h"
#include "avi/bytestream.h"
#include "avi/put_frame.h"
#include "platform/file.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::Bytes;

// --- Sinks ---------------------------------------------------------------------

// Appends, rewrites, reads and cuts in random order: the buffered file holds
// what the memory sink holds, and every read sees the bytes written before it.
TEST(ByteSinks, BufferedFileEqualsMemory) {
  for (const std::size_t buffer :
       {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096}}) {
    SCOPED_TRACE(buffer);
    std::minstd_rand rng(static_cast<std::uint32_t>(buffer));
    testing::TempDir dir;
    const std::string path = dir.File("sink.bin");
    platform::File file = platform::OpenOutputFile(path.c_str());
    ASSERT_TRUE(file.IsOpen());
    FileSink sink(std::move(file), buffer);
    MemorySink memory;
    std::int64_t end = 0;
    for (int step = 0; step < 2000; ++step) {
      const auto op = rng() % 10;
      if (op < 6 || end == 0) {
        // Mostly appends, as the chunks come.
        const std::int64_t at =
            op < 5 ? end : static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(end + 1));
        Bytes data(rng() % 200);
        for (auto &b : data)
          b = static_cast<std::uint8_t>(rng());
        sink.Write(at, data.data(), data.size());
        memory.Write(at, data.data(), data.size());
        end = std::max(end, at + static_cast<std::int64_t>(data.size()));
      } else if (op < 9) {
        const auto at = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(end));
        Bytes a(rng() % 100), b(a.size());
        ASSERT_EQ(sink.Read(at, a.data(), a.size()), memory.Read(at, b.data(), b.size()));
        EXPECT_EQ(a, b);
      } else {
        end = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(end + 1));
        sink.Truncate(end);
        memory.Truncate(end);
      }
    }
    sink.Flush();
    ASSERT_FALSE(sink.Failed());
    EXPECT_EQ(testing::ReadFileBytes(path), memory.Bytes());
  }
}

// --- The size guard at the limit ---------------------------------------------------

// Keeps the writes of up to 1 KiB (chunk headers, the head, the list headers)
// and only the length of the rest; reads give the kept bytes, zeros elsewhere.
class SparseSink final : public ByteSink {
public:
  std::int64_t Length() const { return m_nLength; }
  std::uint32_t U32At(std::int64_t at) {
    std::uint8_t b[4];
    Read(at, b, 4);
    return ReadLe32(b);
  }

protected:
  bool DoWrite(std::int64_t position, const void *data, std::size_t size) override {
    const auto *p = static_cast<const std::uint8_t *>(data);
    const std::int64_t end = position + static_cast<std::int64_t>(size);
    m_Bytes.erase(m_Bytes.lower_bound(position), m_Bytes.lower_bound(end));
    if (size <= kKeptWrite)
      for (std::size_t i = 0; i < size; ++i)
        m_Bytes[position + static_cast<std::int64_t>(i)] = p[i];
    m_nLength = std::max(m_nLength, position + static_cast<std::int64_t>(size));
    return true;
  }
  std::size_t DoRead(std::int64_t position, void *out, std::size_t size) override {
    if (position >= m_nLength)
      return 0;
    const auto n =
        static_cast<std::size_t>(std::min(m_nLength - position, static_cast<std::int64_t>(size)));
    auto *p = static_cast<std::uint8_t *>(out);
    std::fill(p, p + n, std::uint8_t{0});
    const std::int64_t end = position + static_cast<std::int64_t>(n);
    for (auto it = m_Bytes.lower_bound(position); it != m_Bytes.end() && it->first < end; ++it)
      p[it->first - position] = it->second;
    return n;
  }
  bool DoTruncate(std::int64_t length) override {
    m_Bytes.erase(m_Bytes.lower_bound(length), m_Bytes.end());
    m_nLength = length;
    return true;
  }
  bool DoFlush() override { return true; }
  bool DoClose() override { return true; }

private:
  static constexpr std::size_t kKeptWrite = 1024;
  std::map<std::int64_t, std::uint8_t> m_Bytes;
  std::int64_t m_nLength = 0;
};

// The video of the packets that fill a file.
constexpr std::uint32_t kBigVideo = std::uint32_t{64} << 20;

Bytes Packet(std::uint32_t videoLen, std::uint8_t audioType, unsigned subFrames = 0) {
  testing::PacketSpec spec;
  spec.m_Video.assign(videoLen, 0x41);
  spec.m_Video[0] = spec.m_Video[1] = spec.m_Video[2] = 0;
  spec.m_Video[3] = 1;
  spec.m_Video[4] = 0x65;
  if (audioType != 0) {
    spec.byAudioType = audioType;
    spec.wSubFrameLen = 164;
    for (unsigned i = 0; i < subFrames; ++i)
      spec.m_Before.push_back(
          testing::MakeSubFrame(Bytes(160, static_cast<std::uint8_t>(0x55 + i))));
  }
  return testing::BuildFramePacket(spec);
}

class SizeGuard : public ::testing::Test {
protected:
  void SetUp() override {
    LoadVoiceCodec();
    ResetVoiceDecoder(m_Voice, 1);
    m_Writer.Open(std::make_unique<BorrowedSink>(m_Sink), AviStreamInfo{}, 0);
    m_Writer.Restart();
  }
  AudioStages Audio() { return AudioStages{m_nAudioMode, m_Voice, m_Aac, m_Staging}; }
  std::int32_t Put(const Bytes &packet) {
    return PutFrame(m_Writer, Audio(), packet.data(), PacketFlush::kAtStop);
  }
  // Big video packets until the guard refuses one; the count written.
  int FillUpToTheLimit() {
    const Bytes big = Packet(kBigVideo, 0);
    int written = 0;
    while (Put(big) == RZ_OK)
      ++written;
    return written;
  }
  // The finished file holds together: the RIFF length is the length less
  // 8, the movi list ends where idx1 begins, idx1 ends the file.
  void ExpectCompleteFile(std::int64_t length, std::uint32_t moviAt) {
    EXPECT_LE(length, kMaxAviFileBytes);
    EXPECT_EQ(m_Sink.U32At(4), static_cast<std::uint32_t>(length - 8));
    const std::int64_t moviEnd = moviAt + 8 + m_Sink.U32At(moviAt + 4);
    EXPECT_EQ(m_Sink.U32At(moviEnd), FourCC("idx1"));
    EXPECT_EQ(moviEnd + 8 + m_Sink.U32At(moviEnd + 4), length);
  }

  std::int32_t m_nAudioMode = RZ_AUDIO_MODE_KEEP;
  VoiceDecoder m_Voice;
  AacEncoder m_Aac;
  AacStaging m_Staging;
  SparseSink m_Sink;
  AviWriter m_Writer;
};

// A video-only file that later got audio moves up at the stop by the audio
// headers: the guard keeps room for the move from then on, for every packet.
TEST_F(SizeGuard, VideoOnlyFileWithLaterAudioStopsWithinTheLimit) {
  ASSERT_EQ(Put(Packet(1000, 0)), RZ_OK);
  ASSERT_EQ(Put(Packet(1000, testing::kAudioTypeAlaw, 1)), RZ_OK);
  EXPECT_GT(FillUpToTheLimit(), 60);

  // What is left: exactly one video chunk and its index entry more.
  const std::int64_t room = kMaxAviFileBytes - FinishedFileBytes(m_Writer.State());
  const auto fitting = static_cast<std::uint32_t>(room - kChunkHeaderBytes - kIndexEntryBytes);
  ASSERT_EQ(fitting % 2, 0u);
  EXPECT_EQ(Put(Packet(fitting + 2, 0)), RZ_ERR_TOO_LARGE);
  const AviFileState before = m_Writer.State();
  EXPECT_EQ(Put(Packet(fitting, 0)), RZ_OK);
  EXPECT_EQ(FinishedFileBytes(m_Writer.State()), kMaxAviFileBytes);
  EXPECT_EQ(m_Writer.State().nChunks, before.nChunks + 1);

  ASSERT_EQ(m_Writer.Finish(), AviWriter::Finished::kComplete);
  EXPECT_EQ(m_Sink.Length(), kMaxAviFileBytes);
  ExpectCompleteFile(m_Sink.Length(), 320);
}

// In the AAC mode, audio that the encoder still holds comes out at the stop,
// possibly as the file's first: the guard keeps room for it.
TEST_F(SizeGuard, AacDrainBringingTheFirstAudioStopsWithinTheLimit) {
  if (VoiceCodec().pDecodeFrame == nullptr)
    GTEST_SKIP() << "the stand-in voice codec is not beside the test";
  m_nAudioMode = RZ_AUDIO_MODE_AAC;
  if (m_Aac.AacOpen() != 0)
    GTEST_SKIP() << "this build has no AAC encoder";
  m_Writer.Open(std::make_unique<BorrowedSink>(m_Sink), AviStreamInfo{0, 0, 0, true}, 0);
  m_Writer.Restart();
  ASSERT_EQ(Put(Packet(1000, 0)), RZ_OK);
  // Less than one encoder block: no frame comes out before the stop.
  ASSERT_EQ(Put(Packet(1000, testing::kAudioTypeAlaw, 1)), RZ_OK);
  ASSERT_EQ(m_Writer.State().nAudioChunks, 0u);
  EXPECT_GT(FillUpToTheLimit(), 60);

  ASSERT_TRUE(DrainAac(m_Writer, Audio()));
  EXPECT_GT(m_Writer.State().nAudioChunks, 0u);
  ASSERT_EQ(m_Writer.Finish(), AviWriter::Finished::kComplete);
  ExpectCompleteFile(m_Sink.Length(), 320);
}

// A file reserved for audio from its first packet on.
TEST_F(SizeGuard, AudioFileStopsWithinTheLimit) {
  ASSERT_EQ(Put(Packet(1000, testing::kAudioTypeMulaw, 2)), RZ_OK);
  EXPECT_GT(FillUpToTheLimit(), 60);
  const std::int64_t room = kMaxAviFileBytes - FinishedFileBytes(m_Writer.State());
  const auto fitting = static_cast<std::uint32_t>(room - kChunkHeaderBytes - kIndexEntryBytes);
  EXPECT_EQ(Put(Packet(fitting + 2, 0)), RZ_ERR_TOO_LARGE);
  EXPECT_EQ(Put(Packet(fitting, 0)), RZ_OK);
  ASSERT_EQ(m_Writer.Finish(), AviWriter::Finished::kComplete);
  EXPECT_EQ(m_Sink.Length(), kMaxAviFileBytes);
  ExpectCompleteFile(m_Sink.Length(), 320);
}

} // namespace
} // namespace velmora
