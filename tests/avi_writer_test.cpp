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
#include "support/avi_reader.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::Bytes;

// --- Sinks ---------------------------------------------------------------------

// Appends, rewrites, flushes and cuts in random order: the buffered file
// holds what the memory sink holds, and a read of the file behind a flush
// sees the bytes written before it.
TEST(ByteSinks, BufferedFileEqualsMemory) {
  for (const std::size_t buffer :
       {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096}}) {
    SCOPED_TRACE(buffer);
    std::minstd_rand rng(static_cast<std::uint32_t>(buffer));
    testing::TempDir dir;
    const std::string path = dir.File("sink.bin");
    auto file = std::make_shared<platform::File>(platform::OpenOutputFile(path.c_str()));
    ASSERT_TRUE(file->IsOpen());
    FileSink sink(file, buffer);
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
        sink.Flush();
        ASSERT_EQ(file->ReadAt(at, a.data(), a.size()),
                  static_cast<std::int64_t>(memory.ReadAt(at, b.data(), b.size())));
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
  std::uint32_t U32At(std::int64_t at) const {
    std::uint8_t b[4];
    ReadAt(at, b, 4);
    return ReadLe32(b);
  }
  // The kept bytes from begin to end move up by shift, as a file's would.
  bool MoveUp(std::int64_t begin, std::int64_t end, std::int64_t shift) {
    std::map<std::int64_t, std::uint8_t> moved;
    for (auto it = m_Bytes.lower_bound(begin); it != m_Bytes.end() && it->first < end;)
      moved[it->first + shift] = it->second, it = m_Bytes.erase(it);
    m_Bytes.erase(m_Bytes.lower_bound(begin + shift), m_Bytes.lower_bound(end + shift));
    m_Bytes.insert(moved.begin(), moved.end());
    m_nLength = std::max(m_nLength, end + shift);
    return true;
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
  bool DoTruncate(std::int64_t length) override {
    m_Bytes.erase(m_Bytes.lower_bound(length), m_Bytes.end());
    m_nLength = length;
    return true;
  }
  bool DoFlush() override { return true; }
  bool DoClose() override { return true; }

private:
  std::size_t ReadAt(std::int64_t position, void *out, std::size_t size) const {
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

class SparseMover final : public ByteMover {
public:
  explicit SparseMover(SparseSink &sink) : m_Sink(sink) {}
  bool MoveUp(std::int64_t begin, std::int64_t end, std::int64_t shift) override {
    return m_Sink.MoveUp(begin, end, shift);
  }

private:
  SparseSink &m_Sink;
};

class SizeGuard : public ::testing::Test {
protected:
  void SetUp() override {
    LoadVoiceCodec();
    ResetVoiceDecoder(m_Voice, 1);
    m_Writer.Open(std::make_unique<BorrowedSink>(m_Sink), AviStreamInfo{}, 0,
                  std::make_unique<SparseMover>(m_Sink));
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
  m_Writer.Open(std::make_unique<BorrowedSink>(m_Sink), AviStreamInfo{0, 0, 0, true, {}}, 0,
                std::make_unique<SparseMover>(m_Sink));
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

// --- The stop's move and the key bytes that the writer is given ------------------

AudioStages KeepAudio(VoiceDecoder &voice, AacEncoder &aac, AacStaging &staging) {
  return AudioStages{RZ_AUDIO_MODE_KEEP, voice, aac, staging};
}

// A file whose audio came after its first packet: its chunks move up behind
// the audio headers at the stop, by the file's mover. A memory file moves to
// the bytes that a file on disk moves to; without a mover, or with one that
// fails, the stop fails: never a complete file with chunks left in place.
TEST(StopMove, TheChunksMoveByTheFilesMoverOrTheStopFails) {
  LoadVoiceCodec();
  const std::vector<Bytes> packets = {Packet(3000, 0), Packet(2001, 0),
                                      Packet(1500, testing::kAudioTypeAlaw, 2),
                                      Packet(1200, testing::kAudioTypeAlaw, 1)};
  const auto record = [&packets](AviWriter &writer) {
    VoiceDecoder voice;
    ResetVoiceDecoder(voice, 1);
    AacEncoder aac;
    AacStaging staging;
    for (const Bytes &packet : packets)
      EXPECT_EQ(
          PutFrame(writer, KeepAudio(voice, aac, staging), packet.data(), PacketFlush::kAtStop),
          RZ_OK);
    EXPECT_TRUE(writer.State().MovesAtStop());
    return writer.Finish();
  };

  testing::TempDir dir;
  const std::string path = dir.File("moved.avi");
  {
    OutputFile output = MakeOutput(platform::OpenOutputFile(path.c_str()), kConvertSinkBuffer);
    AviWriter writer;
    writer.Open(std::move(output.pSink), AviStreamInfo{25, 0, 0, false, {}}, 0,
                std::move(output.pMover));
    ASSERT_EQ(record(writer), AviWriter::Finished::kComplete);
  }
  EXPECT_EQ(testing::CheckAviStructure(path), std::vector<std::string>{});
  const Bytes onDisk = testing::ReadFileBytes(path);

  class FailingMover final : public ByteMover {
  public:
    bool MoveUp(std::int64_t, std::int64_t, std::int64_t) override { return false; }
  };
  enum class Mover { kMemory, kNone, kFailing };
  for (const Mover mover : {Mover::kMemory, Mover::kNone, Mover::kFailing}) {
    SCOPED_TRACE(static_cast<int>(mover));
    MemorySink memory;
    std::unique_ptr<ByteMover> byMover;
    if (mover == Mover::kMemory)
      byMover = std::make_unique<MemoryMover>(memory);
    else if (mover == Mover::kFailing)
      byMover = std::make_unique<FailingMover>();
    AviWriter writer;
    writer.Open(std::make_unique<BorrowedSink>(memory), AviStreamInfo{25, 0, 0, false, {}}, 0,
                std::move(byMover));
    const AviWriter::Finished finished = record(writer);
    if (mover == Mover::kMemory) {
      EXPECT_EQ(finished, AviWriter::Finished::kComplete);
      EXPECT_TRUE(memory.Bytes() == onDisk);
    } else {
      EXPECT_EQ(finished, AviWriter::Finished::kFailed);
    }
  }
}

// A video chunk under five bytes is judged by the byte at the place of its
// fifth; where a gap follows it (a file taken up with Resume), that byte is
// one of the gap's first bytes, as given, for every length and pad.
TEST(ShortChunkBeforeAGap, IsJudgedByTheGapsBytes) {
  for (std::uint32_t length = 0; length <= 4; ++length) {
    for (const bool bKey : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (bKey ? " key" : " not key"));
      MemorySink memory;
      AviWriter writer;
      writer.Resume(std::make_unique<BorrowedSink>(memory), AviStreamInfo{25, 0, 0, false, {}},
                    AviLayout::kVideoOnly, 0);
      const Bytes tiny(length, 0xFF);
      writer.TakeChunk(kVideoChunkId, tiny.data(), tiny.size(), length);
      // The fifth byte's place lies this far into the gap.
      const std::size_t at = 4 - (length + (length & 1));
      Bytes gap(12, 0);
      ByteWriter(gap.data(), gap.size()).Fcc(FourCC("JUNK")).U32(4);
      gap[at] = bKey ? 0x04 : 0xFB;
      writer.TakeGap(gap.data(), gap.size(), static_cast<std::uint32_t>(gap.size()));
      const Bytes slice = {0, 0, 0, 1, 0x41, 0x9A, 0, 0};
      writer.TakeChunk(kVideoChunkId, slice.data(), slice.size(), 8);
      const std::int64_t indexAt = writer.State().nDataEnd;
      ASSERT_EQ(writer.Finish(), AviWriter::Finished::kComplete);
      const Bytes &file = memory.Bytes();
      ASSERT_GE(file.size(), static_cast<std::size_t>(indexAt) + 8 + 32);
      const auto flags = [&](std::size_t entry) {
        return ReadLe32(&file[static_cast<std::size_t>(indexAt) + 8 + 16 * entry + 4]);
      };
      EXPECT_EQ(flags(0), bKey ? AVIIF_KEYFRAME : 0u);
      EXPECT_EQ(flags(1), 0u);
    }
  }
}

// --- A live packet goes out as one gathered write ------------------------------

// Logs the writes; the gathered ones with their pieces.
class GatherLog final : public ByteSink {
public:
  int nWrites = 0;
  std::vector<std::vector<SinkPiece>> m_Gathers;

protected:
  bool DoWrite(std::int64_t, const void *, std::size_t) override {
    ++nWrites;
    return true;
  }
  bool DoWriteGather(std::int64_t, const SinkPiece *pieces, std::size_t count) override {
    m_Gathers.emplace_back(pieces, pieces + count);
    return true;
  }
  bool DoTruncate(std::int64_t) override { return true; }
  bool DoFlush() override { return true; }
  bool DoClose() override { return true; }
};

// The packet's chunks, its audio included, in one write, whose video is the
// packet's own bytes, not a copy.
TEST(LivePacket, GoesOutInOneGatheredWriteWithTheVideoInPlace) {
  LoadVoiceCodec();
  GatherLog log;
  AviWriter writer;
  writer.Open(std::make_unique<BorrowedSink>(log), AviStreamInfo{25, 0, 0, false, {}}, 0);
  VoiceDecoder voice;
  ResetVoiceDecoder(voice, 1);
  AacEncoder aac;
  AacStaging staging;
  for (const std::uint32_t videoLen : {3001u, 180000u}) {
    SCOPED_TRACE(videoLen);
    const Bytes packet = Packet(videoLen, testing::kAudioTypeAlaw, 2);
    const std::int64_t before = writer.State().nDataEnd;
    log.m_Gathers.clear();
    log.nWrites = 0;
    ASSERT_EQ(
        PutFrame(writer, KeepAudio(voice, aac, staging), packet.data(), PacketFlush::kEachPacket),
        RZ_OK);
    EXPECT_EQ(log.nWrites, 0);
    ASSERT_EQ(log.m_Gathers.size(), 1u);
    std::int64_t bytes = 0;
    bool bVideoInPlace = false;
    for (const SinkPiece &piece : log.m_Gathers[0]) {
      bytes += static_cast<std::int64_t>(piece.nSize);
      bVideoInPlace = bVideoInPlace || (piece.pData == packet.data() + packet.size() - videoLen &&
                                        piece.nSize == videoLen);
    }
    EXPECT_EQ(bytes, writer.State().nDataEnd - (before > 0 ? before : kVideoAudioFirstChunk));
    EXPECT_TRUE(bVideoInPlace);
  }
}

} // namespace
} // namespace velmora
