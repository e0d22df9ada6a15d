// One failing write (a full disk), truncation or close of the output file at
// each position of a run in turn, the file buffered as ever and unbuffered,
// live and converted, AVI 1.0 and OpenDML, in every audio mode: a live packet
// that fails is sent again and the run goes on; a conversion ends. Every
// outcome is a failure status, or a success with a file that the structure
// readers and ffprobe find whole: never a success with a damaged file.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "api/creator.h"
#include "api/creator_table.h"
#include "audio/standin/voice_standin.h"
#include "convert/convert_worker.h"
#include "support/avi_reader.h"
#include "support/conversion_control.h"
#include "support/debug_capture.h"
#include "support/media_fixture.h"
#include "support/odml_reader.h"
#include "support/output_faults.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "velmora.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using platform::FileOp;
using testing::Bytes;

enum class Route { kLive, kConverted };
// kG711Late: the first packets without audio, so that an AVI 1.0 file's
// chunks move up behind the audio headers at the stop.
enum class Audio { kG711, kVoicePcm, kAac, kG711Late };

struct TableCase {
  std::string name;
  Route route;
  bool bOpenDml;
  Audio audio;
};

void PrintTo(const TableCase &c, std::ostream *os) { *os << c.name; }

// Segments of the OpenDML files: a few packets each.
constexpr std::int64_t kSegment = 32 << 10;
constexpr int kPackets = 14;

// The pictures: those of a small H.264 clip where ffmpeg can make one, else
// slices of filler that only the structure readers judge.
std::vector<Bytes> Pictures() {
  if (testing::ToolOnPath("ffmpeg")) {
    const testing::H264Clip clip = testing::MakeH264Clip(testing::TestMediaDir() + "/fault table",
                                                         kPackets / 25.0, 25, 64, 48);
    if (clip.m_Units.size() >= static_cast<std::size_t>(kPackets))
      return clip.m_Units;
  }
  std::vector<Bytes> pictures;
  for (int i = 0; i < kPackets; ++i) {
    Bytes video(static_cast<std::size_t>(2500 + 131 * i), static_cast<std::uint8_t>(0x30 + i));
    video[0] = video[1] = video[2] = 0;
    video[3] = 1;
    video[4] = i % 4 == 0 ? 0x65 : 0x41;
    pictures.push_back(video);
  }
  return pictures;
}

// Packet i: one sub-frame of 40 ms ahead of the picture; every fifth picture
// is left out for a video chunk shorter than five bytes.
using VoiceState = std::array<std::uint8_t, standin::kStateBytes>;

// 40 ms of a 440 Hz tone from the stand-in's encoder, going on from packet
// to packet.
Bytes VoiceSubFrame(VoiceState &voice, int i) {
  std::int16_t pcm[320];
  for (int k = 0; k < 320; ++k)
    pcm[k] = static_cast<std::int16_t>(
        std::lround(8000.0 * std::sin(6.283185307179586 * 440.0 * (320 * i + k) / 8000.0)));
  Bytes frame(static_cast<std::size_t>(standin::SubFrameBytes(standin::kModeAdpcm, 320)));
  EXPECT_EQ(standin::EncodeFrame(voice.data(), pcm, frame.data(), 320), standin::kOk);
  return frame;
}

Bytes Packet(Audio audio, int i, const Bytes &picture, VoiceState &voice) {
  testing::PacketSpec spec;
  spec.m_Video = picture;
  if (i % 5 == 3)
    spec.m_Video.resize(2);
  if (audio == Audio::kG711Late && i < 3) {
    // video alone
  } else if (audio == Audio::kVoicePcm) {
    spec.m_Before = {VoiceSubFrame(voice, i)};
    spec.byAudioType = testing::kAudioTypeVoice;
  } else {
    Bytes alaw(320);
    for (std::size_t k = 0; k < alaw.size(); ++k)
      alaw[k] = static_cast<std::uint8_t>(0xD5 ^ ((k + static_cast<std::size_t>(i)) & 0x3F));
    spec.m_Before = {testing::MakeSubFrame(alaw)};
    spec.byAudioType = testing::kAudioTypeAlaw;
  }
  if (!spec.m_Before.empty())
    spec.wSubFrameLen = static_cast<std::uint16_t>(spec.m_Before[0].size());
  return testing::BuildFramePacket(spec);
}

std::vector<Bytes> Packets(Audio audio) {
  VoiceState voice{};
  EXPECT_EQ(standin::EncReset(voice.data(), standin::kModeAdpcm), standin::kOk);
  const std::vector<Bytes> pictures = Pictures();
  std::vector<Bytes> packets;
  for (int i = 0; i < kPackets; ++i)
    packets.push_back(Packet(audio, i, pictures[static_cast<std::size_t>(i)], voice));
  return packets;
}

int ModeOf(const TableCase &c) {
  const int mode = c.audio == Audio::kAac ? RZ_AUDIO_MODE_AAC : RZ_AUDIO_MODE_KEEP;
  return c.route == Route::kLive && c.bOpenDml ? mode | RZ_LARGE_FILES : mode;
}

const char *OpName(FileOp op) {
  switch (op) {
  case FileOp::kWrite:
    return "write";
  case FileOp::kTruncate:
    return "truncation";
  case FileOp::kClose:
    return "close";
  case FileOp::kSync:
    return "flush to the disk";
  case FileOp::kRename:
  case FileOp::kSyncFolder:
  case FileOp::kOpen:
    break;
  }
  return "?";
}

struct Tally {
  int nCases = 0;
  int nWhole = 0;    // successes with a whole file
  int nFailures = 0; // failure statuses
  int nDamaged = 0;  // successes with a damaged file
};

class FaultTable : public ::testing::TestWithParam<TableCase> {
protected:
  void SetUp() override {
    RZ_AVICreatorCleanup();
    testing::ClearOutputFaults();
    m_szKvf = m_Dir.File("in.kvf");
    if (GetParam().route == Route::kConverted) {
      testing::KvfSpec spec;
      spec.wFrameRate = 25;
      for (const Bytes &packet : m_Packets)
        spec.m_Items.push_back(testing::KvfItem::Packet(packet));
      ASSERT_TRUE(testing::WriteFileBytes(m_szKvf, testing::BuildKvfFile(spec)));
    }
  }
  void TearDown() override {
    testing::ClearOutputFaults();
    RZ_AVICreatorCleanup();
  }

  // One run into path; true for a success.
  bool RunOnce(const std::string &path) {
    const TableCase &c = GetParam();
    const int h = RZ_AVICreatorCreateEx(ModeOf(c));
    EXPECT_GE(h, 0);
    AVICreator &creator = *LookupCreator(h);
    creator.m_nSegmentBytes = kSegment;
    creator.m_nWriteBufferBytes = m_nWriteBuffer;
    bool ok = true;
    if (c.route == Route::kLive) {
      EXPECT_EQ(RZ_AVIStartRecord(h, path.c_str()), 0);
      for (const Bytes &packet : m_Packets) {
        const int size = static_cast<int>(packet.size());
        int result = RZ_AVIPutData(h, packet.data(), size);
        // The fault has passed: the packet again, and the run goes on.
        if (result == RZ_ERR_WRITE_FAILED)
          result = RZ_AVIPutData(h, packet.data(), size);
        EXPECT_EQ(result, 0);
      }
      ok = RZ_AVIStopRecord(h) == 0;
    } else if (!c.bOpenDml) {
      EXPECT_EQ(RZ_KVFtoAVI(h, m_szKvf.c_str(), path.c_str()), 0);
      const int status = testing::WaitForRun(h);
      EXPECT_TRUE(status == RZ_STATUS_DONE || status == RZ_STATUS_WRITE_FAILED) << status;
      ok = status == RZ_STATUS_DONE;
      if (!ok) {
        EXPECT_FALSE(fs::exists(path));
      }
    } else {
      // An OpenDML conversion takes a recording of 2 GiB or more: its path
      // through the core, as the worker drives it.
      EXPECT_EQ(OpenOutput(creator, path.c_str(), OutputKind::kConversion, nullptr, true), RZ_OK);
      for (const Bytes &packet : m_Packets)
        if (ok && PutPacket(creator, packet.data(), PacketFlush::kAtStop) != 0)
          ok = false;
      const StopResult stop = FinishRecord(creator);
      ok = ok && stop.nResult == 0 && !stop.bWriteFailed;
    }
    RZ_AVICreatorDelete(h);
    return ok;
  }

  // The structure readers find the file whole; ffprobe and ffmpeg too, once
  // for each file of other bytes.
  bool IsWhole(const std::string &path) {
    std::vector<std::string> problems;
    if (GetParam().bOpenDml) {
      const testing::OdmlFile odml = testing::ReadOdmlFile(path, kSegment);
      problems = odml.m_Problems;
      if (problems.empty() && odml.dwDmlhTotalFrames != kPackets)
        problems.push_back("frames: " + std::to_string(odml.dwDmlhTotalFrames));
    } else {
      problems = testing::CheckAviStructure(path);
    }
    for (const std::string &problem : problems)
      ADD_FAILURE() << path << ": " << problem;
    if (!problems.empty())
      return false;
    const Bytes bytes = testing::ReadFileBytes(path);
    const auto probed = m_Probed.find(bytes);
    if (probed != m_Probed.end())
      return probed->second;
    bool whole = false;
    if (testing::ToolOnPath("ffprobe")) {
      const testing::ProbeResult probe = testing::ProbeStreams(path);
      const testing::DecodeCount frames = testing::DecodedVideoFrames(path);
      whole = probe.m_bOk && probe.m_Streams.size() == 2 && frames.m_bOk;
      EXPECT_TRUE(whole) << path << ": " << probe.m_szStderr << frames.m_szStderr;
    } else {
      whole = true; // the structure readers judged it
    }
    m_Probed.emplace(bytes, whole);
    return whole;
  }

  // Fails the n-th op of the output file in each run, n = 1, 2, ..., until a
  // run no longer meets it.
  void Walk(FileOp op, Tally &tally, const Bytes &clean) {
    for (int n = 1;; ++n) {
      const std::string path = m_Dir.File("out.avi");
      fs::remove(path);
      testing::DebugCapture quiet;
      testing::FailOutput(op, n);
      const bool ok = RunOnce(path);
      const bool met = !testing::OutputFaultPending(op);
      testing::ClearOutputFaults();
      if (!met) {
        EXPECT_TRUE(ok);
        return;
      }
      SCOPED_TRACE(std::string(m_nWriteBuffer == 1 ? "unbuffered " : "") + OpName(op) + " " +
                   std::to_string(n));
      ++tally.nCases;
      if (!ok) {
        ++tally.nFailures;
        continue;
      }
      if (IsWhole(path)) {
        ++tally.nWhole;
        // A live packet sent again gives the file that it gives the first time.
        if (GetParam().route == Route::kLive) {
          EXPECT_TRUE(testing::ReadFileBytes(path) == clean);
        }
      } else {
        ++tally.nDamaged;
      }
    }
  }

  testing::TempDir m_Dir;
  std::vector<Bytes> m_Packets = Packets(GetParam().audio);
  std::string m_szKvf;
  std::size_t m_nWriteBuffer = 0; // that of the creator's files
  std::map<Bytes, bool> m_Probed;
};

TEST_P(FaultTable, EveryOutcomeIsAFailureOrAWholeFile) {
  const std::string cleanPath = m_Dir.File("clean.avi");
  ASSERT_TRUE(RunOnce(cleanPath));
  ASSERT_TRUE(IsWhole(cleanPath));
  const Bytes clean = testing::ReadFileBytes(cleanPath);
  Tally tally;
  // The files buffered as they are, where a packet reaches the file in one
  // write, or a whole conversion at its stop; and unbuffered, where each of
  // the writer's writes (a chunk's header, its data, its pad byte, each part
  // of the head and the index) is a write of the file.
  for (const std::size_t buffer : {std::size_t{0}, std::size_t{1}}) {
    m_nWriteBuffer = buffer;
    for (const FileOp op : {FileOp::kWrite, FileOp::kTruncate, FileOp::kSync, FileOp::kClose})
      Walk(op, tally, clean);
  }
  EXPECT_EQ(tally.nDamaged, 0);
  EXPECT_EQ(tally.nCases, tally.nWhole + tally.nFailures + tally.nDamaged);
  EXPECT_GT(tally.nCases, kPackets);
  ::testing::Test::RecordProperty("cases", tally.nCases);
  ::testing::Test::RecordProperty("whole", tally.nWhole);
  ::testing::Test::RecordProperty("failures", tally.nFailures);
  ::testing::Test::RecordProperty("damaged", tally.nDamaged);
  std::printf("%s: %d cases, %d whole, %d failures, %d damaged\n", GetParam().name.c_str(),
              tally.nCases, tally.nWhole, tally.nFailures, tally.nDamaged);
}

std::vector<TableCase> AllCases() {
  std::vector<TableCase> cases;
  for (const Route route : {Route::kLive, Route::kConverted})
    for (const bool bOpenDml : {false, true})
      for (const Audio audio : {Audio::kG711, Audio::kVoicePcm, Audio::kAac, Audio::kG711Late}) {
        static const char *const kAudio[] = {"G711", "VoicePcm", "Aac", "G711Late"};
        const std::string name = std::string(route == Route::kLive ? "Live" : "Converted") +
                                 (bOpenDml ? "OpenDml" : "") + kAudio[static_cast<int>(audio)];
        cases.push_back({name, route, bOpenDml, audio});
      }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<TableCase> &param) {
                           return param.param.name;
                         });

} // namespace
} // namespace velmora
