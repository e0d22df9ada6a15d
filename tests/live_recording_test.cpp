// Live recording through the exports: packet intake, finalisation and index,
// checked on the bytes of the files written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/creator.h"
#include "api/creator_table.h"
#include "avi/bytestream.h"
#include "avi/put_frame.h"
#include "support/avi_reader.h"
#include "support/debug_capture.h"
#include "support/media_fixture.h"
#include "support/output_faults.h"
#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::BuildFramePacket;
using testing::Bytes;
using testing::PacketSpec;
using testing::RecordLive;

Bytes Filled(std::size_t n, std::uint8_t first = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// A video payload that starts with a start code and the given NAL header.
Bytes Video(std::size_t n, std::uint8_t nalHeader) {
  Bytes b = Filled(n, 0x10);
  const std::uint8_t head[5] = {0, 0, 0, 1, nalHeader};
  std::memcpy(b.data(), head, n < 5 ? n : 5);
  return b;
}

Bytes SubFrame(std::uint16_t wSubFrameLen, std::uint8_t fill = 0x55) {
  Bytes b(wSubFrameLen, fill);
  if (wSubFrameLen >= 4) {
    b[0] = 0x00;
    b[1] = 0x01;
    b[2] = static_cast<std::uint8_t>((wSubFrameLen - 4) / 2);
    b[3] = 0x00;
  }
  return b;
}

PacketSpec G711Packet(Bytes video, std::uint8_t type, int before, int after,
                      std::uint16_t wSubFrameLen = 324) {
  PacketSpec spec;
  spec.m_Video = std::move(video);
  spec.byAudioType = type;
  spec.wSubFrameLen = wSubFrameLen;
  for (int i = 0; i < before; ++i)
    spec.m_Before.push_back(SubFrame(wSubFrameLen, static_cast<std::uint8_t>(0xA0 + i)));
  for (int i = 0; i < after; ++i)
    spec.m_After.push_back(SubFrame(wSubFrameLen, static_cast<std::uint8_t>(0xB0 + i)));
  return spec;
}

struct Chunk {
  std::string id;
  std::uint32_t offset; // in the file
  std::uint32_t length;
};

// Walks the chunks from a first position up to an end.
std::vector<Chunk> WalkChunks(const Bytes &file, std::size_t from, std::size_t to) {
  std::vector<Chunk> chunks;
  while (from + 8 <= to) {
    Chunk c{std::string(file.begin() + static_cast<std::ptrdiff_t>(from),
                        file.begin() + static_cast<std::ptrdiff_t>(from + 4)),
            static_cast<std::uint32_t>(from), ReadLe32(&file[from + 4])};
    chunks.push_back(c);
    from += 8 + c.length + (c.length & 1);
  }
  return chunks;
}

struct Entry {
  std::string id;
  std::uint32_t flags, offset, length;
  bool operator==(const Entry &o) const {
    return id == o.id && flags == o.flags && offset == o.offset && length == o.length;
  }
};

std::vector<Entry> IndexOf(const Bytes &file, std::size_t idx1) {
  std::vector<Entry> entries;
  const std::uint32_t length = ReadLe32(&file[idx1 + 4]);
  for (std::size_t p = idx1 + 8; p + 16 <= idx1 + 8 + length && p + 16 <= file.size(); p += 16)
    entries.push_back({std::string(file.begin() + static_cast<std::ptrdiff_t>(p),
                                   file.begin() + static_cast<std::ptrdiff_t>(p + 4)),
                       ReadLe32(&file[p + 4]), ReadLe32(&file[p + 8]), ReadLe32(&file[p + 12])});
  return entries;
}

class LiveRecording : public ::testing::Test {
protected:
  void SetUp() override {
    RZ_AVICreatorCleanup();
    m_hCreator = RZ_AVICreatorCreate();
    ASSERT_GE(m_hCreator, 0);
    m_szPath = m_Dir.File("out.avi");
  }
  void TearDown() override { RZ_AVICreatorCleanup(); }

  AVICreator &Creator() { return *LookupCreator(m_hCreator); }
  void Start() { ASSERT_EQ(RZ_AVIStartRecord(m_hCreator, m_szPath.c_str()), 0); }
  int Put(const PacketSpec &spec) {
    const Bytes packet = BuildFramePacket(spec);
    return RZ_AVIPutData(m_hCreator, packet.data(), static_cast<int>(packet.size()));
  }
  // A live packet is in the file when RZ_AVIPutData returns.
  Bytes Flushed() { return testing::ReadFileBytes(m_szPath); }

  testing::TempDir m_Dir;
  int m_hCreator = -1;
  std::string m_szPath;
};

TEST_F(LiveRecording, FirstPacketChoosesTheHeaderSpace) {
  struct Case {
    std::uint8_t type;
    std::int32_t movi;
    std::size_t firstChunk;
  } cases[] = {{0, 220, 224}, {1, 328, 332}, {2, 328, 332}, {5, 220, 224}};
  for (const Case &c : cases) {
    SCOPED_TRACE(int{c.type});
    Start();
    ASSERT_EQ(Put(G711Packet(Video(20, 0x41), c.type, 0, 0)), 0);
    EXPECT_EQ(LayoutOffsets(Creator().m_Writer.State().layout).nMoviOffset, c.movi);
    const Bytes file = Flushed();
    ASSERT_EQ(file.size(), c.firstChunk + 8 + 20);
    EXPECT_EQ(std::string(file.begin() + static_cast<std::ptrdiff_t>(c.firstChunk),
                          file.begin() + static_cast<std::ptrdiff_t>(c.firstChunk + 4)),
              "00dc");
    RZ_AVIStopRecord(m_hCreator);
  }
}

TEST_F(LiveRecording, OddVideoLengthIsFollowedByOnePadByte) {
  Start();
  ASSERT_EQ(Put(G711Packet(Filled(1001, 1), 0, 0, 0)), 0);
  ASSERT_EQ(Put(G711Packet(Filled(10, 2), 0, 0, 0)), 0);
  const Bytes file = Flushed();
  const auto chunks = WalkChunks(file, 224, file.size());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].length, 1001u);
  EXPECT_EQ(file[224 + 8 + 1001], 0);
  EXPECT_EQ(chunks[1].offset, 224u + 1010u);
  EXPECT_EQ(Creator().m_Writer.State().nMaxVideo, 1001u);
}

// Sub-frames of one packet: which are written and with which length.
TEST_F(LiveRecording, SubFrameAcceptanceAndPayloads) {
  struct Case {
    const char *name;
    std::uint16_t wSubFrameLen;
    std::uint8_t type;
    int headerN; // -1: the correct N
    std::uint32_t expectedAudioChunks;
    std::uint32_t expectedLength;
  } cases[] = {
      {"mu-law 164", 164, 2, -1, 2, 160},
      // The 2N bytes that the sub-frame header announces.
      {"mu-law 165 padded", 165, 2, 0x50, 2, 160},
      {"166 with N 80", 166, 2, 0x50, 0, 0},
      {"size 3", 3, 1, -1, 0, 0},
      {"type 0 skips", 164, 0, -1, 0, 0},
      {"type 5 is none", 164, 5, -1, 0, 0},
      {"A-law 324", 324, 1, -1, 2, 320},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    PacketSpec spec = G711Packet(Filled(30, 0x60), c.type, 0, 2, c.wSubFrameLen);
    if (c.headerN >= 0)
      for (Bytes &s : spec.m_After)
        s[2] = static_cast<std::uint8_t>(c.headerN);
    ASSERT_EQ(Put(spec), 0);
    EXPECT_EQ(Creator().m_Writer.State().nChunks, 1u + c.expectedAudioChunks);
    EXPECT_EQ(Creator().m_Writer.State().nAudioChunks, c.expectedAudioChunks);
    const Bytes file = Flushed();
    const std::size_t first = c.type == 1 || c.type == 2 ? 332 : 224;
    const auto chunks = WalkChunks(file, first, file.size());
    ASSERT_EQ(chunks.size(), 1u + static_cast<std::size_t>(c.expectedAudioChunks));
    EXPECT_EQ(chunks[0].id, "00dc");
    EXPECT_EQ(chunks[0].length, 30u); // the video is found behind the leading ones
    for (std::size_t i = 1; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].id, "01wb");
      EXPECT_EQ(chunks[i].length, c.expectedLength);
      // The payload without its sub-frame header.
      EXPECT_EQ(0, std::memcmp(&file[chunks[i].offset + 8], spec.m_After[i - 1].data() + 4,
                               c.expectedLength));
    }
    RZ_AVIStopRecord(m_hCreator);
  }
}

TEST_F(LiveRecording, ChunksFollowThePacketOrder) {
  Start();
  ASSERT_EQ(Put(G711Packet(Video(40, 0x65), 1, 2, 1)), 0);
  const Bytes file = Flushed();
  const auto chunks = WalkChunks(file, 332, file.size());
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].id, "01wb");
  EXPECT_EQ(file[chunks[0].offset + 8], 0xA0);
  EXPECT_EQ(file[chunks[1].offset + 8], 0xA1);
  EXPECT_EQ(chunks[2].id, "00dc");
  EXPECT_EQ(chunks[3].id, "01wb");
  EXPECT_EQ(file[chunks[3].offset + 8], 0xB0);
}

TEST_F(LiveRecording, PacketsWithoutAnOpenFileWriteNothing) {
  EXPECT_EQ(Put(G711Packet(Video(40, 0x65), 1, 1, 1)), 0);
  EXPECT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
  EXPECT_FALSE(m_Dir.Exists("out.avi"));
}

TEST_F(LiveRecording, NullPacketIsRefused) {
  Start();
  EXPECT_EQ(RZ_AVIPutData(m_hCreator, nullptr, 0), RZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Flushed().size(), 0u);
  EXPECT_EQ(RZ_AVIPutData(kMaxCreators, nullptr, 0), RZ_ERR_NO_CREATOR);
}

// The three-chunk file: 00dc of 101 (an SPS first), 01wb of 320, 00dc of 50.
TEST_F(LiveRecording, ThreeChunkFileIsCompletedByteForByte) {
  Start();
  ASSERT_EQ(Put(G711Packet(Video(101, 0x67), 1, 0, 1)), 0);
  ASSERT_EQ(Put(G711Packet(Video(50, 0x41), 1, 0, 0)), 0);
  ASSERT_EQ(RZ_AVIStopRecord(m_hCreator), 0);

  const Bytes file = testing::ReadFileBytes(m_szPath);
  ASSERT_EQ(file.size(), 884u);
  EXPECT_EQ(ReadLe32(&file[4]), 876u);
  const std::uint8_t movi[12] = {'L', 'I', 'S', 'T', 0xF4, 0x01, 0, 0, 'm', 'o', 'v', 'i'};
  EXPECT_EQ(0, std::memcmp(&file[320], movi, sizeof movi));
  const std::uint8_t idx1[8] = {'i', 'd', 'x', '1', 48, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(&file[828], idx1, sizeof idx1));
  const std::vector<Entry> expected = {
      {"00dc", 0x10, 4, 101}, {"01wb", 0x10, 114, 320}, {"00dc", 0, 442, 50}};
  EXPECT_EQ(IndexOf(file, 828), expected);
  EXPECT_EQ(RZ_AVIStopRecord(m_hCreator), 0); // a second stop writes nothing
  EXPECT_EQ(testing::ReadFileBytes(m_szPath), file);
}

TEST_F(LiveRecording, IndexEntriesAreAppendedInGroupsAndCountPadBytes) {
  for (int count : {4, 5, 9}) {
    SCOPED_TRACE(count);
    Start();
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(Put(G711Packet(Video(static_cast<std::size_t>(11 + i), i % 4 == 0 ? 0x65 : 0x41), 0,
                               0, 0)),
                0);
    ASSERT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
    const Bytes file = testing::ReadFileBytes(m_szPath);
    const std::size_t idx1 = file.size() - 8 - 16 * static_cast<std::size_t>(count);
    const auto entries = IndexOf(file, idx1);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(count));
    std::uint32_t offset = 4;
    for (int i = 0; i < count; ++i) {
      const auto length = static_cast<std::uint32_t>(11 + i);
      EXPECT_EQ(entries[static_cast<std::size_t>(i)],
                (Entry{"00dc", i % 4 == 0 ? 0x10u : 0u, offset, length}));
      offset += 8 + length + (length & 1);
    }
  }
}

TEST_F(LiveRecording, ShortVideoChunkIsJudgedByTheByteAtItsPlace) {
  // An empty video chunk followed by an audio chunk of 320: the byte read is
  // 0x40, the low byte of that length, so no key frame.
  Start();
  ASSERT_EQ(Put(G711Packet(Bytes{}, 1, 0, 1)), 0);
  ASSERT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
  const Bytes file = testing::ReadFileBytes(m_szPath);
  const auto entries = IndexOf(file, file.size() - 8 - 32);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (Entry{"00dc", 0, 4, 0}));
  EXPECT_EQ(entries[1], (Entry{"01wb", 0x10, 12, 320}));
}

TEST_F(LiveRecording, StopWithoutPacketsGivesTheHeaderBlocksOnly) {
  Start();
  EXPECT_EQ(RZ_AVIStopRecord(m_hCreator), 1);
  const Bytes file = testing::ReadFileBytes(m_szPath);
  ASSERT_EQ(file.size(), 212u);
  EXPECT_EQ(ReadLe32(&file[4]), 0u);
  EXPECT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
}

TEST_F(LiveRecording, StopWithoutPacketsAfterAnEarlierFileKeepsNothingOfIt) {
  Start();
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(Put(G711Packet(Video(100, 0x65), 1, 1, 0)), 0);
  ASSERT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
  Start();
  EXPECT_EQ(RZ_AVIStopRecord(m_hCreator), 1);
  const Bytes file = testing::ReadFileBytes(m_szPath);
  ASSERT_EQ(file.size(), 212u);
  EXPECT_EQ(ReadLe32(&file[4]), 0u);  // RIFF length
  EXPECT_EQ(ReadLe32(&file[48]), 0u); // dwTotalFrames
}

TEST_F(LiveRecording, StopOnACreatorThatNeverStartedGivesZero) {
  EXPECT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
  EXPECT_EQ(RZ_AVIStopRecord(-1), RZ_ERR_NO_CREATOR);
}

// A second start on an open recording opens nothing and keeps every chunk:
// the packets after it are appended, and the file is the one a single start
// gives of all the packets, byte for byte.
TEST_F(LiveRecording, SecondStartKeepsTheOpenFileAndAppends) {
  const std::vector<PacketSpec> packets = {G711Packet(Video(1000, 0x67), 1, 1, 0),
                                           G711Packet(Video(900, 0x41), 1, 0, 1),
                                           G711Packet(Video(10, 0x65), 0, 0, 0)};
  Start();
  for (std::size_t i = 0; i < 20; ++i)
    ASSERT_EQ(Put(packets[i % 2]), 0);
  ASSERT_EQ(RZ_AVIStartRecord(m_hCreator, m_Dir.File("hourB.avi").c_str()), 0);
  ASSERT_EQ(Put(packets[2]), 0);
  ASSERT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
  EXPECT_FALSE(m_Dir.Exists("hourB.avi"));

  const std::string single = m_Dir.File("single.avi");
  const int other = RZ_AVICreatorCreate();
  ASSERT_EQ(RZ_AVIStartRecord(other, single.c_str()), 0);
  for (std::size_t i = 0; i < 21; ++i) {
    const Bytes packet = BuildFramePacket(i < 20 ? packets[i % 2] : packets[2]);
    ASSERT_EQ(RZ_AVIPutData(other, packet.data(), static_cast<int>(packet.size())), 0);
  }
  ASSERT_EQ(RZ_AVIStopRecord(other), 0);
  const Bytes file = testing::ReadFileBytes(m_szPath);
  EXPECT_EQ(file, testing::ReadFileBytes(single));
  EXPECT_EQ(ReadLe32(&file[48]), 21u); // dwTotalFrames
  EXPECT_TRUE(testing::CheckAviStructure(m_szPath).empty());
}

// Audio that starts after the first packet: the chunks move behind the audio
// headers and the index still points at them.
TEST_F(LiveRecording, AudioAfterAVideoOnlyStartMovesTheChunks) {
  Start();
  ASSERT_EQ(Put(G711Packet(Video(101, 0x67), 0, 0, 0)), 0);
  ASSERT_EQ(Put(G711Packet(Video(50, 0x41), 2, 0, 1)), 0);
  ASSERT_EQ(Put(G711Packet(Video(51, 0x41), 0, 0, 0)), 0);
  ASSERT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
  const Bytes file = testing::ReadFileBytes(m_szPath);
  EXPECT_EQ(ReadLe32(&file[4]), file.size() - 8);
  EXPECT_EQ(ReadLe32(&file[56]), 2u);  // dwStreams
  EXPECT_EQ(ReadLe16(&file[296]), 7u); // mu-law
  EXPECT_EQ(std::string(&file[332], &file[336]), "00dc");
  EXPECT_EQ(file[332 + 8 + 4], 0x67);
  const auto chunks = WalkChunks(file, 332, 332 + 110 + 58 + 328 + 60);
  ASSERT_EQ(chunks.size(), 4u);
  const auto entries = IndexOf(file, chunks.back().offset + 8 + 52);
  ASSERT_EQ(entries.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].id, chunks[i].id);
    EXPECT_EQ(entries[i].offset + 328, chunks[i].offset);
    EXPECT_EQ(entries[i].length, chunks[i].length);
  }
}

TEST_F(LiveRecording, LastPacketWithoutAudioKeepsTheAudioLayout) {
  Start();
  ASSERT_EQ(Put(G711Packet(Video(101, 0x67), 1, 1, 0)), 0);
  ASSERT_EQ(Put(G711Packet(Video(50, 0x41), 0, 0, 0)), 0);
  ASSERT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
  const Bytes file = testing::ReadFileBytes(m_szPath);
  EXPECT_EQ(ReadLe32(&file[56]), 2u);
  EXPECT_EQ(ReadLe16(&file[296]), 6u); // A-law, from the file's audio
  const auto entries = IndexOf(file, file.size() - 8 - 48);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2], (Entry{"00dc", 0, 4 + 328 + 110, 50}));
}

// A delete or cleanup of a creator whose live file is open completes that
// file as the stop does, in both audio modes: the same bytes as a recording
// of the same packets that was stopped.
TEST_F(LiveRecording, DeleteAndCleanupCompleteAnOpenFile) {
  for (const int nMode : {RZ_AUDIO_MODE_KEEP, RZ_AUDIO_MODE_AAC}) {
    for (const bool bCleanup : {false, true}) {
      SCOPED_TRACE(std::to_string(nMode) + (bCleanup ? " cleanup" : " delete"));
      RZ_AVICreatorCleanup();
      const std::string stopped = m_Dir.File("stopped.avi");
      const std::string left = m_Dir.File("left.avi");
      const int hStopped = RZ_AVICreatorCreateEx(nMode);
      const int hLeft = RZ_AVICreatorCreateEx(nMode);
      ASSERT_EQ(RZ_AVIStartRecord(hStopped, stopped.c_str()), 0);
      ASSERT_EQ(RZ_AVIStartRecord(hLeft, left.c_str()), 0);
      for (int i = 0; i < 60; ++i) {
        const Bytes packet =
            BuildFramePacket(G711Packet(Video(300, i % 25 ? 0x41 : 0x67), 1, 1, 1));
        ASSERT_EQ(RZ_AVIPutData(hStopped, packet.data(), 0), 0);
        ASSERT_EQ(RZ_AVIPutData(hLeft, packet.data(), 0), 0);
      }
      ASSERT_EQ(RZ_AVIStopRecord(hStopped), 0);
      if (bCleanup)
        RZ_AVICreatorCleanup();
      else
        RZ_AVICreatorDelete(hLeft);
      EXPECT_EQ(testing::ReadFileBytes(left), testing::ReadFileBytes(stopped));
      EXPECT_TRUE(testing::CheckAviStructure(left).empty());
    }
  }
  m_hCreator = RZ_AVICreatorCreate();
}

// Two starts and no packet: the stop writes the file of a fresh empty stop.
TEST_F(LiveRecording, StopWithoutPacketsAfterASecondStartLeavesOnlyTheHead) {
  Start();
  ASSERT_EQ(RZ_AVIStopRecord(m_hCreator), 1);
  const Bytes empty = testing::ReadFileBytes(m_szPath);
  ASSERT_EQ(empty.size(), 212u);

  Start();
  Start();
  EXPECT_EQ(RZ_AVIStopRecord(m_hCreator), 1);
  EXPECT_EQ(testing::ReadFileBytes(m_szPath), empty);
}

// Room kept for audio in which no audio chunk was written: the head of the
// video alone, a JUNK chunk of 100 zero bytes over the audio headers' place,
// then the movi list at 320 as before.
TEST_F(LiveRecording, AudioRoomWithoutAudioChunksHoldsJunk) {
  struct Case {
    const char *name;
    PacketSpec packet;
  } cases[] = {
      // Sub-frames whose header announces more than they hold.
      {"every sub-frame rejected", G711Packet(Video(40, 0x65), 1, 1, 1, 166)},
      {"voice audio without decodable frames", G711Packet(Video(40, 0x65), 3, 0, 0)},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.packet.m_Before.empty())
      c.packet.m_Before[0][2] = c.packet.m_After[0][2] = 0x50;
    Start();
    ASSERT_EQ(Put(c.packet), 0);
    ASSERT_EQ(Put(c.packet), 0);
    ASSERT_EQ(Creator().m_Writer.State().nAudioChunks, 0u);
    ASSERT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
    const Bytes file = testing::ReadFileBytes(m_szPath);
    ASSERT_GT(file.size(), 340u);
    EXPECT_EQ(ReadLe32(&file[44]), 0x810u); // AVIF_HASINDEX | AVIF_TRUSTCKTYPE
    EXPECT_EQ(ReadLe32(&file[56]), 1u);     // one stream
    EXPECT_EQ(ReadLe32(&file[16]), 192u);   // the hdrl list of the video alone
    const Bytes junk = {'J', 'U', 'N', 'K', 100, 0, 0, 0};
    EXPECT_EQ(Bytes(file.begin() + 212, file.begin() + 220), junk);
    EXPECT_EQ(Bytes(file.begin() + 220, file.begin() + 320), Bytes(100, 0));
    EXPECT_EQ(std::string(file.begin() + 320, file.begin() + 324), "LIST");
    EXPECT_EQ(ReadLe32(&file[324]), file.size() - 320 - 8 - 8 - 2 * 16);
    EXPECT_EQ(std::string(file.begin() + 332, file.begin() + 336), "00dc");
    EXPECT_EQ(testing::CheckAviStructure(m_szPath), std::vector<std::string>{});
  }
}

// An open live file holds a head from its first packet on, brought up to
// date with every 25th packet after it: what a crash leaves is an AVI file
// of the packets up to the last refresh.
TEST_F(LiveRecording, OpenFileHoldsAHeadKeptCurrent) {
  Start();
  const auto expectHead = [this](std::uint32_t frames) {
    const Bytes file = Flushed();
    ASSERT_GE(file.size(), 344u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    EXPECT_EQ(ReadLe32(&file[48]), frames);  // avih dwTotalFrames
    EXPECT_EQ(ReadLe32(&file[140]), frames); // video strh dwLength
    EXPECT_EQ(std::string(file.begin() + 320, file.begin() + 324), "LIST");
    // The sizes of the chunk data at the refresh.
    const std::uint32_t dataEnd = 332 + frames * (8 + 100 + 8 + 320);
    EXPECT_EQ(ReadLe32(&file[4]), dataEnd - 8);
    EXPECT_EQ(ReadLe32(&file[324]), dataEnd - 328);
  };
  ASSERT_EQ(Put(G711Packet(Video(100, 0x65), 1, 1, 0)), 0);
  expectHead(1);
  for (int i = 2; i <= 25; ++i)
    ASSERT_EQ(Put(G711Packet(Video(100, 0x41), 1, 1, 0)), 0);
  expectHead(1);
  ASSERT_EQ(Put(G711Packet(Video(100, 0x41), 1, 1, 0)), 0);
  expectHead(26);
  ASSERT_EQ(RZ_AVIStopRecord(m_hCreator), 0);
  EXPECT_EQ(testing::CheckAviStructure(m_szPath), std::vector<std::string>{});
}

// A decoder that reports sample counts outside its buffer.
int ResetOk(void *, int) { return 0; }
int DecodeOutOfRange(void *, const unsigned char *subFrame, short *, short *count) {
  *count = subFrame[4] == 1 ? static_cast<short>(kMaxDecodedSamples + 1) : static_cast<short>(-3);
  return 0;
}

TEST_F(LiveRecording, DecodedCountsOutsideTheBufferWriteNothing) {
  const VoiceCodecEntries saved = VoiceCodec();
  VoiceCodecEntries fake;
  fake.pDecReset = ResetOk;
  fake.pDecodeFrame = DecodeOutOfRange;
  SetVoiceCodecEntries(fake);
  testing::DebugCapture capture;
  Start();
  for (std::uint8_t marker : {std::uint8_t{1}, std::uint8_t{2}}) {
    PacketSpec spec = G711Packet(Video(20, 0x41), 3, 2, 2, 88);
    for (Bytes &sub : spec.m_Before)
      sub[4] = marker;
    for (Bytes &sub : spec.m_After)
      sub[4] = marker;
    ASSERT_EQ(Put(spec), 0);
  }
  SetVoiceCodecEntries(saved);
  EXPECT_EQ(Creator().m_Writer.State().nAudioChunks, 0u);
  EXPECT_EQ(Creator().m_Writer.State().nChunks, 2u);
  // Each run ends at its first sub-frame.
  EXPECT_EQ(capture.Count(L"HI_VOICE_DecodeFrame decode error\n"), 4);
}

// --- Audio that starts late or pauses -----------------------------------------

// Packets of 40 ms video (25 fps); each run of the plan is a number of
// packets and the 20 ms G.711 sub-frames that each carries (before or after
// its video).
struct AudioRun {
  int nPackets;
  int nSubFrames;
  bool bAfter = false;
  int nLost = 0; // of the sub-frames of each packet, the last ones refused (a broken header)
};

struct LagCase {
  const char *szName;
  std::uint8_t byAudioType;
  std::vector<AudioRun> runs;
  // The silence chunks: the audio chunk before which each stands, and its
  // samples.
  std::vector<std::pair<std::size_t, std::uint32_t>> silences;
};

void PrintTo(const LagCase &c, std::ostream *os) { *os << c.szName; }

constexpr std::uint16_t kSubFrame20ms = 164; // 160 bytes of G.711

std::vector<Bytes> LagPackets(const LagCase &c) {
  std::vector<Bytes> packets;
  for (const AudioRun &run : c.runs) {
    for (int i = 0; i < run.nPackets; ++i) {
      PacketSpec spec = G711Packet(Video(101, packets.empty() ? 0x65 : 0x41), c.byAudioType,
                                   run.bAfter ? 0 : run.nSubFrames, run.bAfter ? run.nSubFrames : 0,
                                   kSubFrame20ms);
      if (run.nSubFrames == 0)
        spec.byAudioType = testing::kAudioTypeNone;
      std::vector<Bytes> &subFrames = run.bAfter ? spec.m_After : spec.m_Before;
      for (int k = run.nSubFrames - run.nLost; k < run.nSubFrames; ++k)
        subFrames[static_cast<std::size_t>(k)][1] = 0x02;
      packets.push_back(BuildFramePacket(spec));
    }
  }
  return packets;
}

class LateAudio : public ::testing::TestWithParam<LagCase> {
protected:
  testing::TempDir m_Dir;
};

TEST_P(LateAudio, SilenceFillsAGapOfMoreThan200Ms) {
  const LagCase &c = GetParam();
  const std::vector<Bytes> packets = LagPackets(c);
  const std::string path = m_Dir.File("out.avi");
  const Bytes file = RecordLive(path, packets);
  ASSERT_EQ(testing::CheckAviStructure(path), std::vector<std::string>{});
  const testing::AviFile avi = testing::ReadAviFile(path);

  // The audio chunks: silence where the plan says, the sub-frames otherwise.
  const std::uint8_t silenceByte = c.byAudioType == testing::kAudioTypeMulaw ? 0xFF : 0xD5;
  std::size_t audio = 0;    // audio chunks met
  std::size_t silences = 0; // silence chunks met
  std::uint64_t samples = 0;
  for (const testing::AviChunk &chunk : avi.m_Chunks) {
    if (chunk.dwId != FourCC("01wb"))
      continue;
    const auto at = static_cast<std::ptrdiff_t>(chunk.m_nOffset + 8);
    const Bytes data(file.begin() + at,
                     file.begin() + at + static_cast<std::ptrdiff_t>(chunk.dwLength));
    const bool bSilence =
        std::all_of(data.begin(), data.end(), [&](std::uint8_t b) { return b == silenceByte; });
    if (bSilence) {
      ASSERT_LT(silences, c.silences.size()) << "a silence chunk at audio chunk " << audio;
      EXPECT_EQ(audio - silences, c.silences[silences].first);
      EXPECT_EQ(chunk.dwLength, c.silences[silences].second);
      ++silences;
    } else {
      EXPECT_EQ(chunk.dwLength, 160u);
    }
    samples += chunk.dwLength;
    ++audio;
  }
  EXPECT_EQ(silences, c.silences.size());
  // strh counts the silence as audio.
  ASSERT_EQ(avi.m_Streams.size(), 2u);
  EXPECT_EQ(avi.m_Streams[1].dwLength, samples);
}

INSTANTIATE_TEST_SUITE_P(
    Live, LateAudio,
    ::testing::Values(
        // 50 packets (2 s) without audio, then 40 ms a packet: 2 s of silence.
        LagCase{"StartsTwoSecondsLate", testing::kAudioTypeAlaw, {{50, 0}, {10, 2}}, {{0, 16000}}},
        LagCase{"MulawStartsLate", testing::kAudioTypeMulaw, {{10, 0}, {5, 2}}, {{0, 3200}}},
        // A pause of 2 s in the middle.
        LagCase{"PausesTwoSeconds",
                testing::kAudioTypeAlaw,
                {{10, 2}, {50, 0}, {10, 2}},
                {{20, 16000}}},
        // Exactly 200 ms behind is not more than 200 ms; 240 ms is.
        LagCase{"Behind200MsStays", testing::kAudioTypeAlaw, {{5, 0}, {5, 2}}, {}},
        LagCase{"Behind240MsIsFilled", testing::kAudioTypeAlaw, {{6, 0}, {5, 2}}, {{0, 1920}}},
        // Audio that comes whole with every packet is never filled, however
        // far it drifts from the video clock (20 ms of it to a 40 ms frame).
        LagCase{"WholeAudioThatDriftsStays", testing::kAudioTypeAlaw, {{12, 1}}, {}},
        // Half of each packet's audio lost: the loss is made up once it is
        // past 200 ms, at the twelfth packet (220 ms).
        LagCase{
            "LostSubFramesAreMadeUp", testing::kAudioTypeAlaw, {{12, 2, false, 1}}, {{11, 1760}}},
        // Bursts of 160 ms: three packets without, then four packets' worth
        // (120 ms behind at most).
        LagCase{"BurstsOf160MsStay",
                testing::kAudioTypeAlaw,
                {{3, 0}, {1, 8}, {3, 0}, {1, 8}, {3, 0}, {1, 8}},
                {}},
        // Behind the video: the silence goes in front of the first sub-frame
        // that the packet writes, after its video chunk.
        LagCase{"TrailingAudio", testing::kAudioTypeAlaw, {{10, 0}, {3, 2, true}}, {{0, 3200}}}),
    [](const ::testing::TestParamInfo<LagCase> &param) { return std::string(param.param.szName); });

// The silence chunk lies in front of the packet's first audio, and the video
// chunk of a trailing-audio packet in front of the silence.
TEST(LateAudioOrder, SilenceStandsInFrontOfThePacketsFirstSubFrame) {
  testing::TempDir dir;
  for (const bool bAfter : {false, true}) {
    LagCase c{"", testing::kAudioTypeAlaw, {{10, 0}, {1, 2, bAfter}}, {}};
    const std::string path = dir.File(bAfter ? "after.avi" : "before.avi");
    ASSERT_FALSE(RecordLive(path, LagPackets(c)).empty());
    std::string ids;
    for (const testing::AviChunk &chunk : testing::ReadAviFile(path).m_Chunks)
      ids += chunk.dwId == FourCC("01wb") ? (chunk.dwLength == 3200 ? 'S' : 'a') : 'v';
    EXPECT_EQ(ids, bAfter ? "vvvvvvvvvvvSaa" : "vvvvvvvvvvSaav");
  }
}

// A packet whose silence cannot be written leaves no trace: the packet
// written again gives the file of the packet written once, in the G.711 and
// the AAC mode. Unbuffered, each of the writer's first writes fails in turn;
// buffered, the one write of the packet at its flush.
TEST(LateAudioFault, FailedSilenceIsUndoneWithItsPacket) {
  testing::TempDir dir;
  testing::ScopedOutputFaults faults;
  const LagCase c{"", testing::kAudioTypeAlaw, {{10, 0}, {20, 2}}, {}};
  const std::vector<Bytes> packets = LagPackets(c);
  struct Fault {
    const char *name;
    std::size_t nWriteBuffer; // of the creator's file; 0: that of a live file
    int nth;
  };
  for (const std::int32_t mode : {RZ_AUDIO_MODE_KEEP, RZ_AUDIO_MODE_AAC}) {
    for (const Fault &f : {Fault{"the silence header", 1, 1}, Fault{"its data", 1, 2},
                           Fault{"the sub-frame", 1, 3}, Fault{"the packet's flush", 0, 1}}) {
      SCOPED_TRACE(std::to_string(mode) + " " + f.name);
      const auto record = [&](bool bFail) {
        const std::string path = dir.File(bFail ? "failed.avi" : "clean.avi");
        const int h = RZ_AVICreatorCreateEx(mode);
        LookupCreator(h)->m_nWriteBufferBytes = f.nWriteBuffer;
        EXPECT_EQ(RZ_AVIStartRecord(h, path.c_str()), 0);
        for (std::size_t i = 0; i < packets.size(); ++i) {
          const Bytes &p = packets[i];
          if (bFail && i == 10) {
            testing::FailOutput(platform::FileOp::kWrite, f.nth);
            EXPECT_EQ(RZ_AVIPutData(h, p.data(), static_cast<int>(p.size())), RZ_ERR_WRITE_FAILED);
            EXPECT_FALSE(testing::OutputFaultPending(platform::FileOp::kWrite));
            testing::ClearOutputFaults();
          }
          EXPECT_EQ(RZ_AVIPutData(h, p.data(), static_cast<int>(p.size())), 0);
        }
        EXPECT_EQ(RZ_AVIStopRecord(h), 0);
        RZ_AVICreatorDelete(h);
        return testing::ReadFileBytes(path);
      };
      const Bytes clean = record(false);
      EXPECT_EQ(record(true), clean);
    }
  }
}

} // namespace
} // namespace velmora
