// Outputs that are not regular files, and one writer per file across
// processes. A device such as /dev/null takes a whole recording or
// conversion; a pipe is refused before anything is written to it. A live
// recording held open by another process (crash_recorder, paused) keeps
// every other writer out: this process's start and conversion, avirepair and
// kvf2avi leave the file as it is, while readers still read it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "crash_recorder_run.h"
#include "kvf2avi_exit_codes.h"
#include "kvf2avi_tool.h"
#include "repair_media.h"
#include "support/conversion_control.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

using testing::Bytes;
using testing::ToolResult;

const std::string kRepair = std::string(VELMORA_BIN_DIR) + "/avirepair";

constexpr int kPackets = 30;

std::vector<Bytes> Packets() {
  std::vector<Bytes> packets;
  for (int i = 0; i < kPackets; ++i) {
    testing::PacketSpec spec;
    spec.m_Video = Bytes(300 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
    spec.byEntryFlag = i % 10 == 0 ? 0 : 1;
    spec.byAudioType = testing::kAudioTypeAlaw;
    spec.m_After = {testing::MakeSubFrame(Bytes(160, 0xD5))};
    spec.wSubFrameLen = static_cast<std::uint16_t>(spec.m_After[0].size());
    packets.push_back(testing::BuildFramePacket(spec));
  }
  return packets;
}

std::string WriteRecording(const testing::TempDir &dir) {
  testing::KvfSpec spec;
  for (const Bytes &packet : Packets())
    spec.m_Items.push_back(testing::KvfItem::Packet(packet));
  const std::string path = dir.File("in.kvf");
  EXPECT_TRUE(testing::WriteFileBytes(path, testing::BuildKvfFile(spec)));
  return path;
}

// A live recording through the exports: start, every packet, stop.
struct LiveResults {
  int nStart = 0;
  int nFailedPackets = 0; // packets that did not give 0
  int nStop = 0;
};
LiveResults RecordLive(const std::string &path) {
  LiveResults results;
  const int h = RZ_AVICreatorCreate();
  results.nStart = RZ_AVIStartRecord(h, path.c_str());
  for (const Bytes &packet : Packets())
    if (RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size())) != RZ_OK)
      ++results.nFailedPackets;
  results.nStop = RZ_AVIStopRecord(h);
  RZ_AVICreatorDelete(h);
  return results;
}

// A conversion through the exports: what RZ_KVFtoAVI gave, and the status
// of the run when it started.
std::pair<int, int> Convert(const std::string &kvf, const std::string &path) {
  const int h = RZ_AVICreatorCreate();
  const int started = RZ_KVFtoAVI(h, kvf.c_str(), path.c_str());
  const int status = started == RZ_OK ? testing::WaitForRun(h) : 0;
  RZ_AVICreatorDelete(h);
  return {started, status};
}

TEST(DeviceOutput, TheNullDeviceTakesAWholeRecordingAndConversion) {
  testing::TempDir dir;
  const std::string kvf = WriteRecording(dir);
  const LiveResults live = RecordLive("/dev/null");
  EXPECT_EQ(live.nStart, RZ_OK);
  EXPECT_EQ(live.nFailedPackets, 0);
  EXPECT_EQ(live.nStop, RZ_OK);
  EXPECT_EQ(Convert(kvf, "/dev/null"), std::make_pair(RZ_OK, RZ_STATUS_DONE));
  // A device is nobody's: two creators write it at once.
  const int a = RZ_AVICreatorCreate();
  const int b = RZ_AVICreatorCreate();
  EXPECT_EQ(RZ_AVIStartRecord(a, "/dev/null"), RZ_OK);
  EXPECT_EQ(RZ_AVIStartRecord(b, "/dev/null"), RZ_OK);
  EXPECT_EQ(RZ_AVIStopRecord(a), 1); // no packet: headers without an index
  EXPECT_EQ(RZ_AVIStopRecord(b), 1);
  RZ_AVICreatorDelete(a);
  RZ_AVICreatorDelete(b);

  const ToolResult run = testing::RunTool({kvf2avi_test::kTool, kvf, "/dev/null"});
  EXPECT_EQ(run.m_nExitStatus, kvf2avi_test::kExitOk) << run.m_szStderr;
}

// A FIFO with a reader waiting on it: the start and the conversion are
// refused at once, and the reader gets nothing but the end of the file.
TEST(PipeOutput, AFifoIsRefusedAndGetsNothing) {
  testing::TempDir dir;
  const std::string kvf = WriteRecording(dir);
  const std::string fifo = dir.File("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const auto drained = [reader] {
    char byte = 0;
    return read(reader, &byte, 1);
  };

  const int h = RZ_AVICreatorCreate();
  EXPECT_EQ(RZ_AVIStartRecord(h, fifo.c_str()), RZ_ERR_OPEN_OUTPUT);
  const Bytes packet = Packets().front();
  EXPECT_EQ(RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size())), RZ_OK);
  EXPECT_EQ(RZ_AVIStopRecord(h), RZ_OK); // no file was open
  RZ_AVICreatorDelete(h);
  EXPECT_EQ(Convert(kvf, fifo).first, RZ_ERR_BAD_ARGUMENT);

  const ToolResult run = testing::RunTool({kvf2avi_test::kTool, kvf, fifo});
  EXPECT_EQ(run.m_nExitStatus, kvf2avi_test::kExitPipeOutput) << run.m_szStderr;
  EXPECT_NE(run.m_szStderr.find("a pipe or a FIFO cannot take an AVI file"), std::string::npos)
      << run.m_szStderr;
  // Nothing came: a reader without a writer reads no byte (EAGAIN, or the
  // end once a writer has come and gone).
  errno = 0;
  const ssize_t got = drained();
  EXPECT_TRUE(got == 0 || (got < 0 && errno == EAGAIN)) << got;
  close(reader);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST(SoleWriter, ARecordingOfAnotherProcessKeepsEveryOtherWriterOut) {
  testing::TempDir dir;
  const std::string kvf = WriteRecording(dir);
  const std::string packets = dir.File("packets");
  ASSERT_TRUE(testing::WritePacketFile(packets, Packets()));
  const std::string path = dir.File("held.avi");
  constexpr int kTaken = 12;
  testing::PausedRecorder held({"--pause-after", std::to_string(kTaken), packets, path});
  ASSERT_EQ(held.Said(), std::to_string(kTaken));
  const Bytes before = testing::ReadFileBytes(path);
  ASSERT_GT(before.size(), std::size_t{2048});

  // Another creator of this process, under another spelling of the path.
  const std::string spelled = dir.Path() + "/./held.avi";
  const int h = RZ_AVICreatorCreate();
  EXPECT_EQ(RZ_AVIStartRecord(h, spelled.c_str()), RZ_ERR_OPEN_OUTPUT);
  RZ_AVICreatorDelete(h);
  EXPECT_EQ(Convert(kvf, path), std::make_pair(RZ_OK, RZ_STATUS_NO_OUTPUT));
  EXPECT_TRUE(testing::ReadFileBytes(path) == before);

  const ToolResult repaired = testing::RunTool({kRepair, path});
  EXPECT_EQ(repaired.m_nExitStatus, testing::kRepairRefused) << repaired.m_szStderr;
  EXPECT_NE(repaired.m_szStderr.find("a recording or a conversion is writing this file"),
            std::string::npos)
      << repaired.m_szStderr;
  const ToolResult converted = testing::RunTool({kvf2avi_test::kTool, kvf, path});
  EXPECT_EQ(converted.m_nExitStatus, kvf2avi_test::kExitNoOutput) << converted.m_szStderr;
  EXPECT_NE(converted.m_szStderr.find("is writing this file; it is left as it is"),
            std::string::npos)
      << converted.m_szStderr;
  // Readers still open the growing file (the reads above are theirs), and
  // it is left as the recorder wrote it.
  EXPECT_TRUE(testing::ReadFileBytes(path) == before);

  // The recorder gone, its lock goes with it.
  held.Kill();
  const ToolResult after = testing::RunTool({kRepair, path});
  EXPECT_EQ(after.m_nExitStatus, testing::kRepairOk) << after.m_szStderr;
  const LiveResults live = RecordLive(path);
  EXPECT_EQ(live.nStart, RZ_OK);
  EXPECT_EQ(live.nStop, RZ_OK);
}

// A conversion of another process holds its file as a recording does; the
// start of a recording into it is refused, and no truncation reaches it.
TEST(SoleWriter, TheFileIsHeldFromTheOpenToTheStop) {
  testing::TempDir dir;
  const std::string path = dir.File("out.avi");
  const int first = RZ_AVICreatorCreate();
  ASSERT_EQ(RZ_AVIStartRecord(first, path.c_str()), RZ_OK);
  const Bytes packet = Packets().front();
  ASSERT_EQ(RZ_AVIPutData(first, packet.data(), static_cast<int>(packet.size())), RZ_OK);
  const Bytes before = testing::ReadFileBytes(path);

  // A child process: its start is refused while this process records.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int h = RZ_AVICreatorCreate();
    _exit(RZ_AVIStartRecord(h, path.c_str()) == RZ_ERR_OPEN_OUTPUT ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(testing::ReadFileBytes(path) == before);
  EXPECT_EQ(RZ_AVIStopRecord(first), RZ_OK);
  RZ_AVICreatorDelete(first);

  const pid_t again = fork();
  ASSERT_GE(again, 0);
  if (again == 0) {
    const int h = RZ_AVICreatorCreate();
    _exit(RZ_AVIStartRecord(h, path.c_str()) == RZ_OK && RZ_AVIStopRecord(h) == 1 ? 0 : 1);
  }
  ASSERT_EQ(waitpid(again, &status, 0), again);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace velmora
