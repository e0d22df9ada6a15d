// A thread started through the OS layer keeps the module that started it
// loaded until its very end: a DLL that its client unloads while such a thread
// is still in the DLL's code (as a conversion worker is for a moment after it
// has released its creator) is unloaded only once the thread has left it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/win32/windows_api.h"

namespace velmora {
namespace {

constexpr DWORD kWaitMs = 30000;
constexpr auto kUnloadTime = std::chrono::seconds(30);
constexpr int kRounds = 20;

using StartFn = int (*)(HANDLE hReleased, HANDLE hReturn);

bool ProbeLoaded() { return GetModuleHandleW(L"thread_probe.dll") != nullptr; }

TEST(WindowsThreadModule, UnloadWaitsForTheThreadToLeaveTheDll) {
  const std::filesystem::path probe =
      std::filesystem::absolute(std::filesystem::path(VELMORA_BIN_DIR) / "thread_probe.dll");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE goOn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(released != nullptr && goOn != nullptr);
    HMODULE module = LoadLibraryExW(probe.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr) << probe;
    const auto start = reinterpret_cast<StartFn>(
        reinterpret_cast<void *>(GetProcAddress(module, "ProbeStartThread")));
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(start(released, goOn), 1);
    ASSERT_EQ(WaitForSingleObject(released, kWaitMs), WAIT_OBJECT_0);

    FreeLibrary(module);
    // Returning into an unloaded DLL would crash the thread: it is not told
    // to return then, and stays blocked until the process ends.
    ASSERT_TRUE(ProbeLoaded()) << "unloaded while a thread is still in its code";

    SetEvent(goOn);
    const auto deadline = std::chrono::steady_clock::now() + kUnloadTime;
    while (ProbeLoaded() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(ProbeLoaded()) << "still loaded after the thread has ended";
    CloseHandle(released);
    CloseHandle(goOn);
  }
}

} // namespace
} // namespace velmora
