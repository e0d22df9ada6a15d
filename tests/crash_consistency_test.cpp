// Power cuts, in the manner of ALICE and CrashMonkey: the test file layer
// (support/output_faults.h) records every write, truncation, flush and
// rename of a live recording, a conversion, a kvf2avi export and an
// avirepair move of the chunks; support/crash_states.h then builds every
// state of the disk that a power cut at any point may leave, and each is
// checked:
// - live: avirepair makes the file one that plays, with at least the
//   packets before its last flush;
// - conversion: once 100 is reported, the file is whole;
// - export: the output's path holds the old file or the whole new one;
// - move: a rerun of avirepair finishes the file as one whole run does.
// Each test prints its row of the table of states and outcomes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "repair_media.h"
#include "staged_output.h"
#include "support/avi_reader.h"
#include "support/conversion_control.h"
#include "support/crash_states.h"
#include "support/media_fixture.h"
#include "support/output_faults.h"
#include "support/temp_dir.h"
#include "tools/avirepair_repair.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::Bytes;
using testing::CrashBounds;
using testing::DiskState;
using testing::RecordedChange;

// The table's row of one program: states built, and how many came out how.
void PrintRow(const char *szProgram, std::size_t nChanges, std::size_t nStates,
              const std::map<std::string, std::size_t> &outcomes) {
  std::string text;
  for (const auto &outcome : outcomes)
    text += " | " + outcome.first + ": " + std::to_string(outcome.second);
  std::printf("crash states | %s | %zu changes | %zu states%s\n", szProgram, nChanges, nStates,
              text.c_str());
}

std::vector<Bytes> LivePackets() {
  std::vector<Bytes> packets;
  for (const testing::PacketSpec &spec : testing::RepairPackets(testing::RepairAudio::kAlaw))
    packets.push_back(testing::BuildFramePacket(spec));
  return packets;
}

std::string WriteRecording(const testing::TempDir &dir, const std::string &name) {
  testing::KvfSpec spec;
  for (const Bytes &packet : LivePackets())
    spec.m_Items.push_back(testing::KvfItem::Packet(packet));
  const std::string path = dir.File(name);
  EXPECT_TRUE(testing::WriteFileBytes(path, testing::BuildKvfFile(spec)));
  return path;
}

// avirepair in memory, quiet: the exit code and the file it leaves. A move
// goes in blocks of nMoveBlock bytes (0: avirepair's own), of audio that
// the head of a file laid out for video alone does not name (--audio alaw).
int RepairInMemory(const Bytes &bytes, Bytes &repaired, std::size_t nMoveBlock = 0) {
  repair::MemoryRepairFile file(bytes.data(), bytes.size());
  repair::RepairOptions options;
  if (nMoveBlock != 0) {
    options.nMoveBlockBytes = nMoveBlock;
    options.audio = repair::Audio::kAlaw;
  }
  const int result = repair::Repair(file, options);
  repaired = file.Bytes();
  return result;
}

std::size_t VideoChunks(const Bytes &bytes) {
  return testing::ParseAvi(bytes.data(), bytes.size()).CountChunks(FourCC("00dc"));
}

// A few of the repaired files go to ffprobe and ffmpeg as well: the
// structure reader judges them all.
bool Plays(const testing::TempDir &dir, const Bytes &bytes) {
  const std::string path = dir.File("probe.avi");
  if (!testing::WriteFileBytes(path, bytes))
    return false;
  const testing::DecodeCount frames = testing::DecodedVideoFrames(path);
  return frames.m_bOk && frames.m_nCount > 0;
}

TEST(CrashConsistency, LiveRecordingKeepsEveryPacketBeforeItsLastFlush) {
  testing::TempDir dir;
  const std::string path = dir.File("live.avi");
  const std::vector<Bytes> packets = LivePackets();
  const auto nPackets = static_cast<std::int64_t>(packets.size());
  testing::StartRecordingOutputs();
  const int h = RZ_AVICreatorCreate();
  ASSERT_EQ(RZ_AVIStartRecord(h, path.c_str()), RZ_OK);
  // A mark before each packet: a flush made within packet n keeps n.
  for (std::int64_t i = 0; i < nPackets; ++i) {
    testing::MarkRecordedOutputs(i + 1);
    ASSERT_EQ(RZ_AVIPutData(h, packets[static_cast<std::size_t>(i)].data(),
                            static_cast<int>(packets[static_cast<std::size_t>(i)].size())),
              RZ_OK);
  }
  testing::MarkRecordedOutputs(nPackets);
  ASSERT_EQ(RZ_AVIStopRecord(h), RZ_OK);
  RZ_AVICreatorDelete(h);
  const std::vector<RecordedChange> changes = testing::StopRecordingOutputs();

  std::map<std::string, std::size_t> outcomes;
  const std::size_t nStates =
      testing::ForEachCrashState({}, changes, CrashBounds{}, [&](const DiskState &state) {
        const auto kept = std::max<std::int64_t>(state.nMarkAtFlush, 0);
        const auto file = state.m_Files.find(path);
        if (file == state.m_Files.end()) {
          EXPECT_EQ(kept, 0) << "no file after the cut at change " << state.nCut;
          ++outcomes["no file, no packet flushed"];
          return;
        }
        Bytes repaired;
        const int result = RepairInMemory(file->second, repaired);
        if (kept == 0 && result != repair::kExitOk) {
          ++outcomes["refused, no packet flushed"];
          return;
        }
        ASSERT_EQ(result, repair::kExitOk) << "cut at change " << state.nCut;
        const std::vector<std::string> problems =
            testing::CheckAviStructure(repaired.data(), repaired.size());
        EXPECT_TRUE(problems.empty()) << "cut at change " << state.nCut << ": " << problems.front();
        const std::size_t nVideo = VideoChunks(repaired);
        EXPECT_GE(nVideo, static_cast<std::size_t>(kept)) << "cut at change " << state.nCut;
        ++outcomes[nVideo > static_cast<std::size_t>(kept) ? "plays, packets past the flush too"
                                                           : "plays, the flushed packets"];
        // Right behind each flush, where the disk holds the file for sure, the
        // repaired file goes to ffmpeg as well.
        const bool bFlushed =
            state.nCut > 0 && changes[state.nCut - 1].op == platform::FileOp::kSync;
        if (bFlushed && testing::ToolOnPath("ffmpeg")) {
          EXPECT_TRUE(Plays(dir, repaired)) << "cut at change " << state.nCut;
          ++outcomes["of them, decoded by ffmpeg"];
        }
      });
  PrintRow("live recording", changes.size(), nStates, outcomes);
  EXPECT_GT(nStates, changes.size());
}

TEST(CrashConsistency, ConversionIsWholeOnceItReportsDone) {
  testing::TempDir dir;
  const std::string kvf = WriteRecording(dir, "in.kvf");
  const std::string path = dir.File("out.avi");
  testing::StartRecordingOutputs();
  const int h = RZ_AVICreatorCreate();
  ASSERT_EQ(RZ_KVFtoAVI(h, kvf.c_str(), path.c_str()), RZ_OK);
  ASSERT_EQ(testing::WaitForRun(h), RZ_STATUS_DONE);
  RZ_AVICreatorDelete(h);
  constexpr std::int64_t kDone = 1;
  testing::MarkRecordedOutputs(kDone);
  const std::vector<RecordedChange> changes = testing::StopRecordingOutputs();
  const Bytes whole = testing::ReadFileBytes(path);
  ASSERT_TRUE(testing::CheckAviStructure(whole.data(), whole.size()).empty());

  std::map<std::string, std::size_t> outcomes;
  const std::size_t nStates =
      testing::ForEachCrashState({}, changes, CrashBounds{}, [&](const DiskState &state) {
        if (state.nMarkAtCut != kDone) {
          ++outcomes["before 100: no promise"];
          return;
        }
        const auto file = state.m_Files.find(path);
        ASSERT_NE(file, state.m_Files.end());
        EXPECT_TRUE(file->second == whole) << "cut at change " << state.nCut;
        ++outcomes[file->second == whole ? "after 100: whole" : "after 100: damaged"];
      });
  PrintRow("conversion", changes.size(), nStates, outcomes);
}

TEST(CrashConsistency, ExportLeavesTheOldFileOrTheWholeNewOne) {
  testing::TempDir dir;
  const std::string kvf = WriteRecording(dir, "in.kvf");
  const std::string path = dir.File("out.avi");
  const Bytes old(5000, 0x4F);
  ASSERT_TRUE(testing::WriteFileBytes(path, old));
  // What kvf2avi does with one recording: the library's conversion into a
  // temporary file, renamed over the output once it reports 100.
  testing::StartRecordingOutputs();
  tools::StagedOutput staged = tools::StagedOutput::For(path);
  const int h = RZ_AVICreatorCreate();
  ASSERT_EQ(RZ_KVFtoAVI(h, kvf.c_str(), staged.WritePath().c_str()), RZ_OK);
  ASSERT_EQ(testing::WaitForRun(h), RZ_STATUS_DONE);
  RZ_AVICreatorDelete(h);
  std::string error;
  ASSERT_TRUE(staged.Commit(error)) << error;
  const std::vector<RecordedChange> changes = testing::StopRecordingOutputs();
  const Bytes whole = testing::ReadFileBytes(path);
  ASSERT_TRUE(testing::CheckAviStructure(whole.data(), whole.size()).empty());

  std::map<std::string, std::size_t> outcomes;
  const std::size_t nStates = testing::ForEachCrashState(
      {{path, old}}, changes, CrashBounds{}, [&](const DiskState &state) {
        const auto file = state.m_Files.find(path);
        ASSERT_NE(file, state.m_Files.end()) << "cut at change " << state.nCut;
        const bool bOld = file->second == old;
        const bool bNew = file->second == whole;
        EXPECT_TRUE(bOld || bNew) << "cut at change " << state.nCut << ": " << file->second.size()
                                  << " bytes";
        ++outcomes[bOld ? "the old file" : bNew ? "the whole new file" : "another file"];
      });
  PrintRow("kvf2avi export", changes.size(), nStates, outcomes);
  EXPECT_GT(outcomes["the whole new file"], 0u);
}

TEST(CrashConsistency, InterruptedMoveIsFinishedByARerun) {
  testing::TempDir dir;
  // What a crash leaves of a recording whose audio came after its first
  // packet: the file while it is open, taken before the stop.
  const std::string live = dir.File("live.avi");
  const int h = RZ_AVICreatorCreate();
  ASSERT_EQ(RZ_AVIStartRecord(h, live.c_str()), RZ_OK);
  for (const testing::PacketSpec &spec : testing::RepairPackets(testing::RepairAudio::kLateAlaw)) {
    const Bytes packet = testing::BuildFramePacket(spec);
    ASSERT_EQ(RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size())), RZ_OK);
  }
  const Bytes crashed = testing::ReadFileBytes(live);
  RZ_AVIStopRecord(h);
  RZ_AVICreatorDelete(h);
  // Small blocks: the move takes many steps.
  constexpr std::size_t kBlock = 16 << 10;
  Bytes reference;
  ASSERT_EQ(RepairInMemory(crashed, reference, kBlock), repair::kExitOk);

  const std::string path = dir.File("crashed.avi");
  ASSERT_TRUE(testing::WriteFileBytes(path, crashed));
  testing::StartRecordingOutputs();
  {
    repair::DiskRepairFile file(path.c_str());
    bool bRegular = true;
    ASSERT_TRUE(file.Open(bRegular));
    repair::RepairOptions options;
    options.nMoveBlockBytes = kBlock;
    options.audio = repair::Audio::kAlaw;
    ASSERT_EQ(repair::Repair(file, options), repair::kExitOk);
  }
  const std::vector<RecordedChange> changes = testing::StopRecordingOutputs();
  ASSERT_TRUE(testing::ReadFileBytes(path) == reference);

  std::map<std::string, std::size_t> outcomes;
  const std::size_t nStates = testing::ForEachCrashState(
      {{path, crashed}}, changes, CrashBounds{}, [&](const DiskState &state) {
        const auto file = state.m_Files.find(path);
        ASSERT_NE(file, state.m_Files.end());
        Bytes rerun;
        const int result = RepairInMemory(file->second, rerun, kBlock);
        EXPECT_EQ(result, repair::kExitOk) << "cut at change " << state.nCut;
        EXPECT_TRUE(rerun == reference) << "cut at change " << state.nCut;
        ++outcomes[result == repair::kExitOk && rerun == reference ? "finished by the rerun"
                                                                   : "not finished"];
      });
  PrintRow("avirepair move", changes.size(), nStates, outcomes);
}

} // namespace
} // namespace velmora
