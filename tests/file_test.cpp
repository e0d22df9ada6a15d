// The library's file layer, as the writer and the conversion use it: positioned
// reads and writes past 4 GiB, and the open of a recording, which takes only
// a regular file and never waits on anything else; and the full disk that
// tests put under the files opened for writing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>
#include <functional>
#include <utility>

#ifdef _WIN32
#  include "platform/win32/windows_api.h"
// The 16-bit pointer keywords that windows.h still defines away.
#  undef far
#  undef near
#else
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <sys/types.h>
#endif

#include "platform/file.h"
#include "support/output_faults.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using platform::FileOp;
using platform::FileOpen;

// The error of a full disk, as the system's own calls report it.
void ExpectDiskFull() {
  EXPECT_EQ(errno, ENOSPC);
#ifdef _WIN32
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
#endif
}

// The gap before the far bytes is a hole where the file system has them
// (under Wine too); the test writes a few bytes only.
TEST(PlatformFile, PositionsPastFourGibibytes) {
  testing::TempDir dir;
  const std::string path = dir.File("far.bin");
  platform::File file = platform::OpenOutputFile(path.c_str());
  ASSERT_TRUE(file.IsOpen());
  EXPECT_TRUE(file.IsRegular());
  constexpr std::int64_t kFar = (std::int64_t{5} << 30) + 7;
  const std::string far = "past four GiB";
  ASSERT_TRUE(file.WriteAt(kFar, far.data(), far.size()));
  ASSERT_TRUE(file.WriteAt(2, "ab", 2));
  EXPECT_EQ(file.Length(), kFar + static_cast<std::int64_t>(far.size()));

  std::string back(far.size(), '\0');
  EXPECT_EQ(file.ReadAt(kFar, back.data(), back.size()), static_cast<std::int64_t>(far.size()));
  EXPECT_EQ(back, far);
  // Fewer bytes where the file ends, none behind it; the gap reads as zeros.
  char tail[64] = {};
  EXPECT_EQ(file.ReadAt(kFar + 5, tail, sizeof tail), static_cast<std::int64_t>(far.size() - 5));
  EXPECT_EQ(file.ReadAt(kFar + 100, tail, sizeof tail), 0);
  char head[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(file.ReadAt(0, head, sizeof head), 6);
  EXPECT_EQ(std::string(head, 6), std::string("\0\0ab\0\0", 6));

  ASSERT_TRUE(file.Truncate(kFar + 3));
  EXPECT_EQ(file.Length(), kFar + 3);
  ASSERT_TRUE(file.Truncate(3));
  EXPECT_EQ(file.Length(), 3);
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(file.IsOpen());
}

// A gathered write puts its pieces one behind the other: empty ones, ones
// that continue each other in memory, more than one system call takes, and
// past 4 GiB.
TEST(PlatformFile, GatheredWriteLaysThePiecesEndToEnd) {
  std::vector<std::uint8_t> bytes(4096);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  using Pieces = std::vector<platform::FilePiece>;
  // Slices of bytes: from, to.
  const auto slices = [&bytes](std::initializer_list<std::pair<std::size_t, std::size_t>> list) {
    Pieces pieces;
    for (const auto &[from, to] : list)
      pieces.push_back({bytes.data() + from, to - from});
    return pieces;
  };
  Pieces many;
  for (std::size_t at = 0, n = 1; at + n <= bytes.size() && many.size() < 300;
       at += 2 * n, n = n % 13 + 1)
    many.push_back({bytes.data() + at, n});
  const struct {
    const char *name;
    std::int64_t nAt;
    Pieces pieces;
  } cases[] = {
      {"apart", 3, slices({{100, 108}, {0, 0}, {2000, 2321}, {7, 8}})},
      {"continuing", 0, slices({{10, 20}, {20, 20}, {20, 500}, {500, 501}})},
      {"many", 1, many},
      {"far", (std::int64_t{5} << 30) + 1, slices({{0, 8}, {4000, 4096}})},
  };
  testing::TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".bin");
    platform::File file = platform::OpenOutputFile(path.c_str());
    ASSERT_TRUE(file.IsOpen());
    std::vector<std::uint8_t> expected;
    for (const platform::FilePiece &piece : c.pieces) {
      const auto *p = static_cast<const std::uint8_t *>(piece.pData);
      expected.insert(expected.end(), p, p + piece.nSize);
    }
    ASSERT_TRUE(file.WriteGatherAt(c.nAt, c.pieces.data(), c.pieces.size()));
    EXPECT_EQ(file.Length(), c.nAt + static_cast<std::int64_t>(expected.size()));
    std::vector<std::uint8_t> back(expected.size() + 1);
    ASSERT_EQ(file.ReadAt(c.nAt, back.data(), back.size()),
              static_cast<std::int64_t>(expected.size()));
    back.pop_back();
    EXPECT_TRUE(back == expected);
  }
}

TEST(PlatformFile, OutputIsCreatedOrEmptiedAndUpdateKeepsTheBytes) {
  testing::TempDir dir;
  const std::string path = dir.File("out.bin");
  {
    platform::File file = platform::OpenOutputFile(path.c_str());
    ASSERT_TRUE(file.WriteAt(0, "12345", 5));
  }
  {
    platform::File file = platform::OpenUpdateFile(path.c_str());
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Length(), 5);
    ASSERT_TRUE(file.WriteAt(1, "x", 1));
    char bytes[5] = {};
    EXPECT_EQ(file.ReadAt(0, bytes, 5), 5);
    EXPECT_EQ(std::string(bytes, 5), "1x345");
  }
  EXPECT_EQ(platform::OpenOutputFile(path.c_str()).Length(), 0);
  errno = 0;
  EXPECT_FALSE(platform::OpenUpdateFile(dir.File("missing.bin").c_str()).IsOpen());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(platform::OpenOutputFile(dir.File("no/such/folder.bin").c_str()).IsOpen());
}

TEST(PlatformFile, RecordingOpensOnlyARegularFileAndNeverWaits) {
  testing::TempDir dir;
  const std::string regular = dir.File("in.kvf");
  platform::OpenOutputFile(regular.c_str()).WriteAt(0, "kvf", 3);
  struct Case {
    std::string szPath;
    FileOpen expected;
  };
  std::vector<Case> cases = {
      {regular, FileOpen::kOpened},
      {dir.File("missing.kvf"), FileOpen::kCannotOpen},
#ifdef _WIN32
      {"NUL", FileOpen::kNotRegular},
      {dir.Path(), FileOpen::kCannotOpen}, // a folder is no file to CreateFileW
#else
      {"/dev/null", FileOpen::kNotRegular},
      {dir.Path(), FileOpen::kNotRegular},
#endif
  };
#ifndef _WIN32
  // A FIFO without a writer: an open that waited would hang the test.
  const std::string fifo = dir.File("pipe.kvf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({fifo, FileOpen::kNotRegular});
#endif
  for (const Case &c : cases) {
    SCOPED_TRACE(c.szPath);
    platform::File file;
    EXPECT_EQ(platform::OpenRecordingFile(c.szPath.c_str(), file), c.expected);
    EXPECT_EQ(file.IsOpen(), c.expected == FileOpen::kOpened);
  }
  platform::File file;
  ASSERT_EQ(platform::OpenRecordingFile(regular.c_str(), file), FileOpen::kOpened);
  char bytes[8] = {};
  EXPECT_EQ(file.ReadAt(0, bytes, sizeof bytes), 3);
  EXPECT_FALSE(file.WriteAt(0, "x", 1)) << "opened for reading only";
}

// The armed write or truncation of a file opened for writing fails once,
// without reaching the file, and the next one goes through again; armed
// from n on, every one fails until disarmed. A moved file keeps its layer.
TEST(OutputFaults, WritesAndTruncationsFailAsOnAFullDisk) {
  testing::TempDir dir;
  testing::ScopedOutputFaults faults;
  const std::string path = dir.File("out.bin");
  platform::File opened = platform::OpenOutputFile(path.c_str());
  platform::File file = std::move(opened);
  ASSERT_TRUE(file.WriteAt(0, "0123456789", 10));
  // Each call changes the file's length.
  struct Case {
    const char *name;
    FileOp op;
    std::function<bool()> call;
  } cases[] = {
      {"write", FileOp::kWrite, [&] { return file.WriteAt(file.Length(), "ab", 2); }},
      {"truncation", FileOp::kTruncate, [&] { return file.Truncate(file.Length() - 1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto passes = [&] {
      const std::int64_t before = file.Length();
      return c.call() && file.Length() != before;
    };
    const auto refused = [&] {
      const std::int64_t before = file.Length();
      errno = 0;
      const bool failed = !c.call();
      ExpectDiskFull();
      return failed && file.Length() == before;
    };
    testing::FailOutput(c.op, 2);
    EXPECT_TRUE(passes());
    EXPECT_TRUE(testing::OutputFaultPending(c.op));
    EXPECT_TRUE(refused());
    EXPECT_FALSE(testing::OutputFaultPending(c.op));
    EXPECT_TRUE(passes());

    testing::FailOutputFrom(c.op, 1);
    EXPECT_TRUE(refused());
    EXPECT_TRUE(refused());
    testing::ClearOutputFaults();
    EXPECT_TRUE(passes());
  }
}

// A refused close fails but lets the file go, as a failing close does.
TEST(OutputFaults, RefusedCloseStillReleasesTheFile) {
  testing::TempDir dir;
  testing::ScopedOutputFaults faults;
  const std::string path = dir.File("out.bin");
  platform::File file = platform::OpenOutputFile(path.c_str());
  ASSERT_TRUE(file.WriteAt(0, "abcd", 4));
  [[maybe_unused]] const platform::File::Native handle = file.NativeHandle();
  testing::FailOutput(FileOp::kClose, 1);
  errno = 0;
  EXPECT_FALSE(file.Close());
  ExpectDiskFull();
  EXPECT_FALSE(file.IsOpen());
#ifdef _WIN32
  // The file was opened without FILE_SHARE_DELETE: it goes only once closed.
  std::error_code error;
  EXPECT_TRUE(std::filesystem::remove(path, error)) << error.message();
#else
  EXPECT_EQ(fcntl(static_cast<int>(handle), F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
#endif
}

// The recording that a conversion reads is no output: under a disk that
// refuses everything it is read and closed as ever.
TEST(OutputFaults, RecordingsAreNotTouched) {
  testing::TempDir dir;
  testing::ScopedOutputFaults faults;
  const std::string path = dir.File("in.kvf");
  ASSERT_TRUE(platform::OpenOutputFile(path.c_str()).WriteAt(0, "kvf", 3));
  for (const FileOp op : {FileOp::kWrite, FileOp::kTruncate, FileOp::kClose})
    testing::FailOutputFrom(op, 1);
  const std::int64_t closes = testing::OutputOps(FileOp::kClose);
  platform::File file;
  ASSERT_EQ(platform::OpenRecordingFile(path.c_str(), file), FileOpen::kOpened);
  char bytes[4] = {};
  EXPECT_EQ(file.ReadAt(0, bytes, sizeof bytes), 3);
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(testing::OutputOps(FileOp::kClose), closes);
}

} // namespace
} // namespace velmora
