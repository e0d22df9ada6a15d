// The Windows side of the OS layer: the recursive mutex, threads that are
// never joined, 64-bit file positions and truncation, file identity, the
// module directory and library loading, and recordings that let go of their
// files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/windows_api.h"

#include <io.h>
#include <winioctl.h>

#include "platform/fault.h"
#include "platform/file.h"
#include "platform/library.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "support/media_fixture.h"
#include "support/output_faults.h"
#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Long enough for a thread that is not blocked to get through a lock.
constexpr std::chrono::milliseconds kSettle{50};

// The fixture disarms in TearDown because an assertion that ends a test early would otherwise
// leave an armed fault for the next test to run into.
class WindowsMutex : public ::testing::Test {
protected:
  void TearDown() override { platform::FaultDisarmAll(); }
};

// The lock count goes 2, 1, 0 in this thread, and the flag is read at each step: false at 2, false
// at 1, true only after the second unlock and the join.
TEST_F(WindowsMutex, OwnerLocksAgainAndOtherThreadsWaitForTheLastUnlock) {
  platform::MutexHandle mutex = platform::MutexCreate();
  ASSERT_NE(mutex, nullptr);
  platform::MutexLock(mutex);
  platform::MutexLock(mutex); // a plain mutex would hang here

  std::atomic<bool> acquired{false};
  std::thread other([&] {
    platform::MutexLock(mutex);
    acquired = true;
    platform::MutexUnlock(mutex);
  });
  // A pause can only give the other thread its chance to get in. If that thread is slow to start,
  // the check below still passes, so a loaded machine causes no false failure.
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(acquired);
  platform::MutexUnlock(mutex);
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(acquired) << "one unlock of two must not let the other thread in";
  platform::MutexUnlock(mutex);
  // The join comes before the destroy, so the other thread has finished its own unlock by the time
  // the mutex goes.
  other.join();
  EXPECT_TRUE(acquired);
  platform::MutexDestroy(mutex);
}

TEST_F(WindowsMutex, LocksExcludeEachOtherAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  platform::MutexHandle mutex = platform::MutexCreate();
  ASSERT_NE(mutex, nullptr);
  int counter = 0; // guarded by mutex only
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        platform::MutexLockGuard hold(mutex);
        // The increment is split around a yield to widen the gap for a lost update. If two threads
        // were inside at once, both could read 10 and both write 11, and the total would fall
        // short of 8 * 500 = 4000.
        const int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  platform::MutexDestroy(mutex);
}

TEST_F(WindowsMutex, CreationFaultGivesNullAndNullIsHarmless) {
  // Armed with 1, the fault is expected to hit the next creation and then be spent: the second
  // MutexCreate must succeed without a disarm in between.
  platform::FaultArm(platform::FaultPoint::kMutexCreate, 1);
  EXPECT_EQ(platform::MutexCreate(), nullptr);
  platform::MutexHandle mutex = platform::MutexCreate();
  EXPECT_NE(mutex, nullptr);
  platform::MutexDestroy(mutex);
  platform::MutexLock(nullptr);
  platform::MutexUnlock(nullptr);
  platform::MutexDestroy(nullptr);
}

// A thread entry that waits for the test's go, then reports that it ran.
struct Gate {
  // Guards m_bGo and m_nDone. Both are changed and tested under it, and each change is followed by
  // a notify on m_Changed.
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  bool m_bGo = false;
  int m_nDone = 0;

  // The wait tests m_bGo rather than relying on the notify alone, so a thread that arrives after
  // Open passes straight through and a spurious wake-up goes back to waiting.
  static void Entry(void *arg) {
    auto *gate = static_cast<Gate *>(arg);
    std::unique_lock<std::mutex> lock(gate->m_Mutex);
    gate->m_Changed.wait(lock, [gate] { return gate->m_bGo; });
    ++gate->m_nDone;
    // Notified with the lock still held, so WaitDone cannot see the new count until this call on
    // m_Changed is over.
    gate->m_Changed.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bGo = true;
    m_Changed.notify_all();
  }
  // Waits for exactly n, not for at least n. The caller must pass the number of entries that will
  // run in total, because a count that had already passed n would leave this waiting for good.
  void WaitDone(int n) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Changed.wait(lock, [&] { return m_nDone == n; });
  }
};

TEST(WindowsThread, ReleasedHandlesLeaveTheThreadsRunningToTheirEnd) {
  constexpr int kThreads = 16;
  Gate gate;
  for (int i = 0; i < kThreads; ++i) {
    platform::ThreadHandle thread = platform::ThreadStart(&Gate::Entry, &gate);
    ASSERT_NE(thread, nullptr);
    platform::ThreadRelease(thread); // before the entry has done anything
  }
  gate.Open();
  // With the handles released there is nothing to join, and the gate lives on this stack frame.
  // The test must therefore see all 16 threads counted before it returns.
  gate.WaitDone(kThreads);
  platform::ThreadRelease(nullptr);
}

TEST(WindowsThread, StartFaultStartsNothing) {
  Gate gate;
  platform::FaultArm(platform::FaultPoint::kThreadStart, 1);
  EXPECT_EQ(platform::ThreadStart(&Gate::Entry, &gate), nullptr);
  platform::FaultDisarmAll();
  // Opened before the thread starts: m_bGo stays true, so the entry does not depend on catching
  // the notify.
  gate.Open();
  platform::ThreadHandle thread = platform::ThreadStart(&Gate::Entry, &gate);
  ASSERT_NE(thread, nullptr);
  gate.WaitDone(1); // only the one that started
  platform::ThreadRelease(thread);
}

// Gives each test an empty file, open for both writing and reading, in a temporary folder of its
// own. m_pFile is null when no stream is open, and a test that closes the stream itself must set
// it so.
class WindowsFile : public ::testing::Test {
protected:
  void SetUp() override {
    m_szPath = m_Dir.File("data.bin");
    m_pFile = std::fopen(m_szPath.c_str(), "wb+");
    ASSERT_NE(m_pFile, nullptr);
  }
  void TearDown() override {
    // TearDown runs before m_Dir is destroyed, so the stream is closed by the time the folder
    // goes; Windows does not delete a file that a stream like this one holds open.
    if (m_pFile != nullptr)
      std::fclose(m_pFile);
  }

  // The assertion returns from this helper only; the calling test goes on after a short write,
  // with the failure recorded.
  void Write(const std::string &bytes) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), m_pFile), bytes.size());
  }
  // Asks the file system by path, so bytes still in the stream's buffer do not count. The
  // truncation tests depend on that difference.
  std::uintmax_t Size() { return fs::file_size(m_szPath); }

  TempDir m_Dir;
  std::string m_szPath;
  std::FILE *m_pFile = nullptr;
};

TEST_F(WindowsFile, PositionsBeyondFourGibibytes) {
  // 5 * 2^30 + 7 = 5368709127, which lies past 2^32 = 4294967296. An offset cut to 32 bits would
  // land at 1073741831, and the position checks would show it.
  constexpr std::int64_t kFar = (std::int64_t{5} << 30) + 7;
  // Sparse where the file system can, so that the far byte takes no space.
  DWORD ignored = 0;
  DeviceIoControl(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(m_pFile))), FSCTL_SET_SPARSE,
                  nullptr, 0, nullptr, 0, &ignored, nullptr);

  ASSERT_EQ(platform::FileSeek(m_pFile, kFar, SEEK_SET), 0);
  EXPECT_EQ(platform::FileTell(m_pFile), kFar);
  ASSERT_EQ(std::fputc('x', m_pFile), 'x');
  EXPECT_EQ(platform::FileTell(m_pFile), kFar + 1);
  ASSERT_EQ(platform::FileSeek(m_pFile, 0, SEEK_END), 0);
  EXPECT_EQ(platform::FileTell(m_pFile), kFar + 1);
  // From kFar + 1 one step back lands on the 'x'. C also requires a positioning call between
  // writing to an update stream and reading from it, so the fgetc below needs a seek before it.
  ASSERT_EQ(platform::FileSeek(m_pFile, -1, SEEK_CUR), 0);
  EXPECT_EQ(platform::FileTell(m_pFile), kFar);
  EXPECT_EQ(std::fgetc(m_pFile), 'x');
  EXPECT_EQ(Size(), static_cast<std::uintmax_t>(kFar + 1));

  // The first cut, to 5368709126 bytes, is itself beyond 32 bits, so a narrowed length would show
  // here; the second brings the file down to a small size.
  ASSERT_EQ(platform::FileTruncate(m_pFile, kFar - 1), 0);
  EXPECT_EQ(Size(), static_cast<std::uintmax_t>(kFar - 1));
  ASSERT_EQ(platform::FileTruncate(m_pFile, 3), 0);
  EXPECT_EQ(Size(), 3u);
}

// Readers loop on feof: every kind of seek must clear the end-of-file
// indicator that a read to the end set.
TEST_F(WindowsFile, SeekClearsTheEndOfFile) {
  Write("0123456789");
  struct Case {
    std::int64_t nOffset;
    int nWhence;
    int nNextByte;
  };
  // Each case starts from position 10, the end of the ten digits: -3 from there reaches 7 and
  // reads '7', while -1 from the end reaches 9 and reads '9'.
  for (const Case &c : {Case{2, SEEK_SET, '2'}, Case{-3, SEEK_CUR, '7'}, Case{-1, SEEK_END, '9'},
                        Case{0, SEEK_SET, '0'}}) {
    SCOPED_TRACE(c.nWhence);
    ASSERT_EQ(platform::FileSeek(m_pFile, 0, SEEK_SET), 0);
    char buffer[64];
    // Asks for 64 bytes where there are 10, because only a read that runs into the end sets the
    // indicator. A request for exactly 10 would leave feof at zero.
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, m_pFile), 10u);
    ASSERT_NE(std::feof(m_pFile), 0);
    ASSERT_EQ(platform::FileSeek(m_pFile, c.nOffset, c.nWhence), 0);
    EXPECT_EQ(std::feof(m_pFile), 0);
    EXPECT_EQ(std::fgetc(m_pFile), c.nNextByte);
  }
}

TEST_F(WindowsFile, TruncateFlushesWhatTheStreamStillHolds) {
  Write(std::string(100, 'a')); // still in the stream's buffer
  // The order inside the call matters: a cut made before the flush would be undone when the
  // buffered 100 bytes were written out, and the size would be 100 instead of 40.
  ASSERT_EQ(platform::FileTruncate(m_pFile, 40), 0);
  EXPECT_EQ(Size(), 40u);
  ASSERT_EQ(platform::FileSeek(m_pFile, 0, SEEK_END), 0);
  EXPECT_EQ(platform::FileTell(m_pFile), 40);
  std::fclose(m_pFile);
  // Keeps TearDown from closing the same stream a second time.
  m_pFile = nullptr;
  EXPECT_EQ(Size(), 40u) << "nothing of the cut bytes may come back at the close";
}

TEST_F(WindowsFile, FailedSeekIsReported) {
  EXPECT_NE(platform::FileSeek(m_pFile, -1, SEEK_SET), 0);
}

TEST(WindowsSameFile, SpellingsOfOneFileAndDifferentFiles) {
  TempDir dir;
  for (const char *name : {"in.kvf", "other.kvf"})
    std::fclose(std::fopen(dir.File(name).c_str(), "wb"));
  fs::create_directory(dir.File("sub"));
  const std::string hardLink = dir.File("linked.kvf");
  // Not every file system offers hard links, so a failure here only skips the link check further
  // down instead of failing the test.
  const bool bLinked = CreateHardLinkA(hardLink.c_str(), dir.File("in.kvf").c_str(), nullptr) != 0;

  std::string backslashed = dir.File("in.kvf");
  for (char &c : backslashed)
    c = c == '/' ? '\\' : c;
  struct Case {
    std::string szOther;
    bool bSame;
  };
  const std::vector<Case> cases = {
      {dir.File("in.kvf"), true},       {backslashed, true},
      {dir.Path() + "/./in.kvf", true}, {dir.Path() + "/sub/../in.kvf", true},
      {dir.File("IN.KVF"), true}, // names are not case-sensitive
      {dir.File("other.kvf"), false},   {dir.File("missing.kvf"), false},
      {dir.File("sub"), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.szOther);
    EXPECT_EQ(platform::SameFile(dir.File("in.kvf").c_str(), c.szOther.c_str()), c.bSame);
  }
  if (bLinked) {
    EXPECT_TRUE(platform::SameFile(dir.File("in.kvf").c_str(), hardLink.c_str()));
  }
  // Even one name given twice is not the same file when nothing exists there: the answer rests on
  // files that can be found, not on equal text.
  EXPECT_FALSE(
      platform::SameFile(dir.File("missing.kvf").c_str(), dir.File("missing.kvf").c_str()));
  EXPECT_FALSE(platform::SameFile(nullptr, dir.File("in.kvf").c_str()));
}

// Paths too long for the plain form go to the file calls under \\?\, made
// absolute; everything shorter goes as it came, so that it resolves as before.
TEST(WindowsLongPath, OnlyPathsPastThePlainLimitTakeTheLongForm) {
  // 300 characters are past MAX_PATH (260) on their own, so every path built on this name counts
  // as long.
  const std::wstring longName(300, L'n');
  const std::wstring folder = L"C:\\velmora\\" + longName;
  struct Case {
    const char *szWhat;
    std::wstring m_Path;
    std::wstring m_Expected;
  };
  // Windows does no tidying under the long prefix, so slashes must be turned and "x/.." resolved
  // before it is added. A share's two leading backslashes give way to UNC\, and a path that
  // already has a device or long prefix stays as it is.
  const Case cases[] = {
      {"short", L"C:\\velmora\\a.avi", L"C:\\velmora\\a.avi"},
      {"short and relative", L"a.avi", L"a.avi"},
      {"long", folder, L"\\\\?\\" + folder},
      {"long with slashes and dots", L"C:/velmora/x/../" + longName,
       L"\\\\?\\C:\\velmora\\" + longName},
      {"long on a share", L"\\\\host\\share\\" + longName, L"\\\\?\\UNC\\host\\share\\" + longName},
      {"long already", L"\\\\?\\" + folder, L"\\\\?\\" + folder},
      {"a device", L"\\\\.\\NUL", L"\\\\.\\NUL"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.szWhat);
    EXPECT_TRUE(platform::ExtendedPath(c.m_Path) == c.m_Expected);
  }
}

// A file deeper than MAX_PATH is written, read and identified by its plain
// name.
TEST(WindowsLongPath, FilesPastMaxPathOpen) {
  TempDir dir;
  // Each folder name stays below the usual limit of 255 for one name; only the two together, 301
  // characters with the slash, push the path past MAX_PATH.
  const std::string deep = dir.File(std::string(150, 'a') + "/" + std::string(150, 'b'));
  // The folders need the long form too, and create_directories returns true only when it made
  // something, which shows that the tree is new.
  ASSERT_TRUE(fs::create_directories(platform::ExtendedPath(fs::path(deep).wstring())));
  const std::string path = deep + "/out.avi";
  ASSERT_GT(path.size(), static_cast<std::size_t>(MAX_PATH));
  const std::uint8_t kByte = 0x5A;
  {
    platform::File file = platform::OpenOutputFile(path.c_str());
    ASSERT_TRUE(file.IsOpen());
    ASSERT_TRUE(file.WriteAt(0, &kByte, 1));
  }
  platform::File file;
  ASSERT_EQ(platform::OpenRecordingFile(path.c_str(), file), platform::FileOpen::kOpened);
  std::uint8_t read = 0;
  EXPECT_EQ(file.ReadAt(0, &read, 1), 1);
  EXPECT_EQ(read, kByte);
  platform::FileIdentity identity;
  EXPECT_TRUE(platform::IdentifyFile(path.c_str(), identity));
  // Closed before the folders are removed, since a folder that holds an open file cannot be
  // deleted.
  file.Close();
  dir.RemoveDeepFolder(std::string(150, 'a') + "/" + std::string(150, 'b'));
}

// Every DLL and program that ships carries the version of velmora.h.
TEST(WindowsVersion, EveryShippedBinaryCarriesTheHeadersVersion) {
  for (const char *name :
       {"velmora.dll", "AudioDecV33.dll", "kvf2avi.exe", "kvfinfo.exe", "avirepair.exe"}) {
    SCOPED_TRACE(name);
    const std::wstring path = fs::path(std::string(VELMORA_BIN_DIR) + "/" + name).wstring();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<std::uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    // The root query yields a pointer into info, not a copy, so info must outlive every use of
    // fixed.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
    // Each 32-bit half packs two 16-bit parts: version 1.2.3 has 0x00010002 in the MS half and 3
    // in the high word of the LS half. The low word, a fourth part, is not compared.
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), VELMORA_VERSION_MAJOR);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), VELMORA_VERSION_MINOR);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), VELMORA_VERSION_PATCH);
  }
}

TEST(WindowsLibrary, ModuleDirectoryIsTheProgramsOwn) {
  const std::string dir = platform::ModuleDirectory();
  ASSERT_FALSE(dir.empty());
  // Callers append a file name directly, as the next check does, so the separator at the end is
  // part of the contract.
  EXPECT_EQ(dir.back(), '\\');
  EXPECT_TRUE(
      fs::equivalent(dir + "AudioDecV33.dll", fs::path(VELMORA_BIN_DIR) / "AudioDecV33.dll"))
      << dir;
}

TEST(WindowsLibrary, FileNameIsTheDllName) {
  EXPECT_EQ(platform::LibraryFileName("AudioDecV33"), "AudioDecV33.dll");
}

TEST(WindowsLibrary, PathLoadsExactlyThatFileAndItsEntries) {
  const std::string path = platform::ModuleDirectory() + "AudioDecV33.dll";
  platform::LibraryHandle library = platform::LibraryLoad(path);
  ASSERT_NE(library, nullptr);
  EXPECT_NE(platform::LibrarySymbol(library, "HI_VOICE_DecodeFrame"), nullptr);
  EXPECT_EQ(platform::LibrarySymbol(library, "HI_VOICE_NoSuchEntry"), nullptr);
  EXPECT_EQ(platform::LibrarySymbol(nullptr, "HI_VOICE_DecodeFrame"), nullptr);

  wchar_t loaded[MAX_PATH] = {};
  // The loader is asked which file the handle stands for; a DLL of the same name found elsewhere
  // would pass the symbol checks but not the comparison below. The cast relies on the handle being
  // the HMODULE itself.
  ASSERT_GT(GetModuleFileNameW(reinterpret_cast<HMODULE>(library), loaded, MAX_PATH), 0u);
  EXPECT_TRUE(fs::equivalent(fs::path(loaded), path));
}

TEST(WindowsLibrary, WhatIsNotThereGivesNull) {
  TempDir dir;
  // The last name is a full path into an empty folder, though a DLL of that name does lie beside
  // the program. The load must fail rather than fall back to that one.
  for (const std::string &name :
       {std::string(), std::string("VelmoraNoSuchLibrary.dll"), dir.File("AudioDecV33.dll")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(platform::LibraryLoad(name), nullptr);
  }
}

// Windows refuses to delete a file that a stream holds open: the file goes
// once the creator that recorded into it is gone.
TEST(WindowsRecording, DeletedCreatorLetsGoOfItsFile) {
  RZ_AVICreatorCleanup();
  TempDir dir;
  const std::string path = dir.File("open.avi");
  const int h = RZ_AVICreatorCreate();
  ASSERT_GE(h, 0);
  ASSERT_EQ(RZ_AVIStartRecord(h, path.c_str()), 0);
  EXPECT_EQ(DeleteFileA(path.c_str()), FALSE);
  // Read straight after the failed delete, before another call can replace the thread's last
  // error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // No stop comes first, so the deletion itself has to close the file of a recording still
  // running.
  EXPECT_EQ(RZ_AVICreatorDelete(h), 0);
  EXPECT_NE(DeleteFileA(path.c_str()), FALSE) << GetLastError();
  RZ_AVICreatorCleanup();
}

// A stop that meets a full disk, at every write and at the close, reports it
// and still lets go of the file, which can then be deleted.
TEST(WindowsRecording, StopOnAFullDiskLetsGoOfItsFile) {
  RZ_AVICreatorCleanup();
  TempDir dir;
  testing::ScopedOutputFaults faults;
  const std::string path = dir.File("full.avi");
  const int h = RZ_AVICreatorCreate();
  ASSERT_GE(h, 0);
  ASSERT_EQ(RZ_AVIStartRecord(h, path.c_str()), 0);
  testing::PacketSpec spec;
  spec.m_Video = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  const testing::Bytes packet = testing::BuildFramePacket(spec);
  ASSERT_EQ(RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size())), 0);
  // Armed only now, so the start and the packet went through normally and the failures begin with
  // what the stop does.
  testing::FailOutputFrom(platform::FileOp::kWrite, 1);
  testing::FailOutputFrom(platform::FileOp::kClose, 1);
  EXPECT_EQ(RZ_AVIStopRecord(h), 1);
  // Deleted while the faults are still armed and the creator still exists, so it is the stop alone
  // that must have released the file.
  EXPECT_NE(DeleteFileA(path.c_str()), FALSE) << GetLastError();
  testing::ClearOutputFaults();
  EXPECT_EQ(RZ_AVICreatorDelete(h), 0);
  RZ_AVICreatorCleanup();
}

// A recording's file lets readers in and no other writer: another creator,
// another open for writing and avirepair's probe meet the share mode, a
// reader opens it; NUL takes a whole recording as /dev/null does.
TEST(WindowsRecording, TheFileIsHeldAgainstWritersAndNulTakesARecording) {
  RZ_AVICreatorCleanup();
  TempDir dir;
  const std::string path = dir.File("held.avi");
  testing::PacketSpec spec;
  spec.m_Video = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  const testing::Bytes packet = testing::BuildFramePacket(spec);
  const int h = RZ_AVICreatorCreate();
  ASSERT_EQ(RZ_AVIStartRecord(h, path.c_str()), 0);
  ASSERT_EQ(RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size())), 0);
  platform::File other;
  EXPECT_EQ(platform::OpenSoleOutput(path.c_str(), other), platform::OutputOpen::kInUse);
  EXPECT_FALSE(platform::OpenUpdateFile(path.c_str()).IsOpen());
  EXPECT_TRUE(platform::IsHeldByWriter(path.c_str()));
  // The reader has to share writing as well as reading: the creator already holds the file open
  // for writing, and an open that did not allow for that would be refused with a sharing
  // violation.
  HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
  if (reader != INVALID_HANDLE_VALUE)
    CloseHandle(reader);
  EXPECT_GT(testing::ReadFileBytes(path).size(), packet.size());
  EXPECT_EQ(RZ_AVIStopRecord(h), 0);
  // The creator still exists here; the stop, not the deletion, ends the hold.
  EXPECT_FALSE(platform::IsHeldByWriter(path.c_str()));

  platform::File nul;
  EXPECT_EQ(platform::OpenSoleOutput("NUL", nul), platform::OutputOpen::kDevice);
  nul.Close();
  // The same creator starts a second recording after its stop, this time into the device.
  EXPECT_EQ(RZ_AVIStartRecord(h, "NUL"), 0);
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size())), 0);
  EXPECT_EQ(RZ_AVIStopRecord(h), 0);
  EXPECT_EQ(RZ_AVICreatorDelete(h), 0);
  RZ_AVICreatorCleanup();
}

// The rename of a finished file replaces the one at its path.
TEST(WindowsRename, ReplacesTheFileAtItsPath) {
  TempDir dir;
  const std::string from = dir.File("new.bin");
  const std::string to = dir.File("old.bin");
  // The two files differ in both length and content, so a new file of 10 bytes cannot be confused
  // with 10 bytes written over the front of the old 20.
  ASSERT_TRUE(testing::WriteFileBytes(from, testing::Bytes(10, 1)));
  ASSERT_TRUE(testing::WriteFileBytes(to, testing::Bytes(20, 2)));
  ASSERT_TRUE(platform::RenameFile(from.c_str(), to.c_str()));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_TRUE(testing::ReadFileBytes(to) == testing::Bytes(10, 1));
}

} // namespace
} // namespace velmora
