// velmora.dll loaded and unloaded thousands of times, as a client that loads
// it for each job and frees it after: each unload must give back everything
// that the load and the job took. A thread-local storage slot kept by each
// load ends the process once the system's slots run out (some thousand), and
// memory kept by each load grows without end; both are looked for here,
// with the threads of the process. The library is loaded from the build's
// bin/, or from the path in VELMORA_RELOAD_DLL, so that another build of it
// can be checked the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/windows_api.h"
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "avi/frame_packet.h"
#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr int kCycles = 5000;
// The first cycles may fill caches of the system and the C runtime for good.
constexpr int kWarmUpCycles = 10;
constexpr SIZE_T kMemorySlackBytes = 64 * 1024;

fs::path LibraryPath() {
  if (const char *path = std::getenv("VELMORA_RELOAD_DLL"))
    return fs::absolute(path);
  return fs::absolute(fs::path(VELMORA_BIN_DIR) / "velmora.dll");
}

void PutLe32(Bytes &bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One packet of a short IDR picture, without audio.
Bytes VideoPacket() {
  const Bytes video = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21};
  Bytes packet(kFramePacketHeaderSize + video.size(), 0);
  PutLe32(packet, 0, kFramePacketSync);
  PutLe32(packet, 4, static_cast<std::uint32_t>(kFramePacketHeaderSize + video.size()));
  PutLe32(packet, 12, 1); // no index frame
  PutLe32(packet, 20, static_cast<std::uint32_t>(video.size()));
  std::copy(video.begin(), video.end(), packet.begin() + kFramePacketHeaderSize);
  return packet;
}

// What the process holds that an unload must give back.
struct Held {
  SIZE_T nPrivateBytes = 0;
  DWORD nThreads = 0;
  // The lowest free slot: TlsAlloc gives out the lowest, so a slot kept by
  // the library raises it.
  DWORD nFirstFreeTlsSlot = 0;
};

Held Measure() {
  Held held;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
      if (entry.th32OwnerProcessID == GetCurrentProcessId())
        ++held.nThreads;
    CloseHandle(snapshot);
  }
  held.nFirstFreeTlsSlot = TlsAlloc();
  if (held.nFirstFreeTlsSlot != TLS_OUT_OF_INDEXES)
    TlsFree(held.nFirstFreeTlsSlot);
  // Wine reports no PrivateUsage in GetProcessMemoryInfo: the committed
  // private regions of the address space are added up instead, which the
  // heaps and every VirtualAlloc of the process make up. Taken last, so that
  // what the calls above allocate on their first use (64 KiB of heap, under
  // Wine on x86) is in both figures.
  MEMORY_BASIC_INFORMATION region{};
  for (auto *address = static_cast<const char *>(nullptr);
       VirtualQuery(address, &region, sizeof region) == sizeof region;
       address = static_cast<const char *>(region.BaseAddress) + region.RegionSize) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
      held.nPrivateBytes += region.RegionSize;
  }
  return held;
}

template <typename Fn> Fn Export(HMODULE module, const char *name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// A creator made, a short recording written and the creator deleted.
void RecordOnce(HMODULE module, const std::string &avi, const Bytes &packet) {
  const auto create = Export<decltype(&RZ_AVICreatorCreate)>(module, "RZ_AVICreatorCreate");
  const auto start = Export<decltype(&RZ_AVIStartRecord)>(module, "RZ_AVIStartRecord");
  const auto put = Export<decltype(&RZ_AVIPutData)>(module, "RZ_AVIPutData");
  const auto stop = Export<decltype(&RZ_AVIStopRecord)>(module, "RZ_AVIStopRecord");
  const auto destroy = Export<decltype(&RZ_AVICreatorDelete)>(module, "RZ_AVICreatorDelete");
  ASSERT_TRUE(create && start && put && stop && destroy);
  const int h = create();
  ASSERT_GE(h, 0);
  EXPECT_EQ(start(h, avi.c_str()), 0);
  EXPECT_EQ(put(h, packet.data(), static_cast<int>(packet.size())), 0);
  EXPECT_EQ(stop(h), 0);
  EXPECT_EQ(destroy(h), 0);
}

void CheckReloads(bool record) {
  const fs::path dll = LibraryPath();
  testing::TempDir dir;
  const std::string avi = dir.File("reload.avi");
  const Bytes packet = VideoPacket();
  Held before;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    if (cycle == kWarmUpCycles)
      before = Measure();
    const HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr) << dll << ", cycle " << cycle << ", error " << GetLastError();
    if (record)
      RecordOnce(module, avi, packet);
    ASSERT_TRUE(FreeLibrary(module));
    ASSERT_FALSE(::testing::Test::HasFailure()) << "cycle " << cycle;
  }
  const Held after = Measure();
  std::printf("private memory after %d cycles: %zu bytes, after %d: %zu bytes\n", kWarmUpCycles,
              static_cast<std::size_t>(before.nPrivateBytes), kCycles,
              static_cast<std::size_t>(after.nPrivateBytes));
  EXPECT_GT(before.nPrivateBytes, 0u) << "no private memory figure";
  EXPECT_LE(after.nPrivateBytes, before.nPrivateBytes + kMemorySlackBytes);
  EXPECT_EQ(after.nThreads, before.nThreads);
  EXPECT_EQ(after.nFirstFreeTlsSlot, before.nFirstFreeTlsSlot);
  EXPECT_EQ(GetModuleHandleW(dll.filename().c_str()), nullptr) << "still loaded";
}

// The little-endian 32-bit value at at.
std::uint32_t Le32At(const Bytes &bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// A client that frees the library with a live recording open: the file is
// finished as a stop would finish it (its RIFF list ends with the index) and
// its handle closed, so that any program may open it alone, or delete it.
TEST(WindowsReload, UnloadFinishesAnOpenRecording) {
  constexpr int kPackets = 30;
  const fs::path dll = LibraryPath();
  testing::TempDir dir;
  const std::string avi = dir.File("open.avi");
  const Bytes packet = VideoPacket();
  const HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr) << dll << ", error " << GetLastError();
  const auto create = Export<decltype(&RZ_AVICreatorCreate)>(module, "RZ_AVICreatorCreate");
  const auto start = Export<decltype(&RZ_AVIStartRecord)>(module, "RZ_AVIStartRecord");
  const auto put = Export<decltype(&RZ_AVIPutData)>(module, "RZ_AVIPutData");
  ASSERT_TRUE(create && start && put);
  const int h = create();
  ASSERT_GE(h, 0);
  ASSERT_EQ(start(h, avi.c_str()), 0);
  for (int i = 0; i < kPackets; ++i)
    ASSERT_EQ(put(h, packet.data(), static_cast<int>(packet.size())), 0);
  ASSERT_TRUE(FreeLibrary(module));

  const std::wstring wide = fs::path(avi).wstring();
  const HANDLE alone = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(alone, INVALID_HANDLE_VALUE) << "the file is still open, error " << GetLastError();
  if (alone != INVALID_HANDLE_VALUE)
    CloseHandle(alone);
  std::FILE *file = std::fopen(avi.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  Bytes bytes(static_cast<std::size_t>(fs::file_size(avi)));
  ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
  // RIFF, its length to the end of the file, and idx1 with one entry per
  // video chunk at its end.
  const std::size_t index = bytes.size() - 8 - 16 * kPackets;
  ASSERT_GT(bytes.size(), 8u + 16 * kPackets);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(Le32At(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(index),
                        bytes.begin() + static_cast<std::ptrdiff_t>(index) + 4),
            "idx1");
  EXPECT_EQ(Le32At(bytes, index + 4), 16u * kPackets);
  EXPECT_TRUE(DeleteFileW(wide.c_str())) << "error " << GetLastError();
}

TEST(WindowsReload, IdleLoadsAndUnloadsKeepNothing) { CheckReloads(false); }

TEST(WindowsReload, ARecordingPerLoadKeepsNothing) { CheckReloads(true); }

} // namespace
} // namespace velmora
