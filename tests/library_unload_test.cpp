// The shared library as a client that loads it for one job meets it: loaded
// at run time, one conversion started and its creator destroyed, and the
// library unloaded at once, round after round. The destroy returns as soon as
// the worker has released the creator, and the worker is still in the
// library's code then: the library must stay mapped until the worker has left.
//
// All threads of the process share one CPU, and on Linux the worker runs at
// idle priority (it takes the policy of the thread that starts it): the thread
// that it wakes at its end preempts it at once, right inside that window.
// Under Wine the window is seldom met; windows_thread_module_test holds a
// thread in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifdef _WIN32
#  include "platform/win32/windows_api.h"
#else
#  include <dlfcn.h>
#  include <pthread.h>
#  include <sched.h>
#  include <thread>
#endif

#include "support/temp_dir.h"
#include "velmora.h"

namespace velmora {
namespace {

constexpr int kRounds = 200;

// One load of the library, unloaded at the end of its scope.
class LoadedLibrary {
public:
#ifdef _WIN32
  explicit LoadedLibrary(const std::filesystem::path &path)
      : m_hModule(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {}
  ~LoadedLibrary() {
    if (m_hModule != nullptr)
      FreeLibrary(m_hModule);
  }
  template <typename Fn> Fn Entry(const char *name) const {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(m_hModule, name)));
  }
#else
  explicit LoadedLibrary(const std::filesystem::path &path)
      : m_hModule(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~LoadedLibrary() {
    if (m_hModule != nullptr)
      dlclose(m_hModule);
  }
  template <typename Fn> Fn Entry(const char *name) const {
    return reinterpret_cast<Fn>(dlsym(m_hModule, name));
  }
#endif
  LoadedLibrary(const LoadedLibrary &) = delete;
  LoadedLibrary &operator=(const LoadedLibrary &) = delete;
  explicit operator bool() const { return m_hModule != nullptr; }

private:
#ifdef _WIN32
  HMODULE m_hModule;
#else
  void *m_hModule;
#endif
};

std::filesystem::path LibraryPath() {
#ifdef _WIN32
  return std::filesystem::absolute(std::filesystem::path(VELMORA_BIN_DIR) / "velmora.dll");
#else
  return std::filesystem::path(VELMORA_BIN_DIR) / "libvelmora.so";
#endif
}

bool RunOnOneCpu() {
#ifdef _WIN32
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
    return false;
  return SetProcessAffinityMask(GetCurrentProcess(), process & (~process + 1)) != 0;
#else
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    return false;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      return sched_setaffinity(0, sizeof one, &one) == 0;
    }
  }
  return false;
#endif
}

// RZ_KVFtoAVI on a thread of the idle policy, which the worker inherits.
int StartConversion(decltype(&RZ_KVFtoAVI) convert, int h, const std::string &kvf,
                    const std::string &avi) {
#ifdef _WIN32
  return convert(h, kvf.c_str(), avi.c_str());
#else
  int result = -1;
  std::thread starter([&] {
    const sched_param param{};
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0)
      result = convert(h, kvf.c_str(), avi.c_str());
  });
  starter.join();
  return result;
#endif
}

enum class Destroy { kDelete, kCleanup, kStopThenDelete };

TEST(LibraryUnload, UnloadingRightAfterTheDestroyOfAConvertingCreator) {
  ASSERT_TRUE(RunOnOneCpu());
  const std::string kvf = std::string(VELMORA_SOURCE_DIR) + "/samples/sample.kvf";
  testing::TempDir dir;
  const std::string avi = dir.File("sample.avi");
  for (int round = 0; round < kRounds; ++round) {
    const auto how = static_cast<Destroy>(round % 3);
    SCOPED_TRACE(round);
    LoadedLibrary library(LibraryPath());
    ASSERT_TRUE(library) << LibraryPath();
    const auto create = library.Entry<decltype(&RZ_AVICreatorCreate)>("RZ_AVICreatorCreate");
    const auto convert = library.Entry<decltype(&RZ_KVFtoAVI)>("RZ_KVFtoAVI");
    const auto stop = library.Entry<decltype(&RZ_AVIStopRecord)>("RZ_AVIStopRecord");
    const auto percent = library.Entry<decltype(&RZ_AVIGetSwitchPercent)>("RZ_AVIGetSwitchPercent");
    const auto destroy = library.Entry<decltype(&RZ_AVICreatorDelete)>("RZ_AVICreatorDelete");
    const auto cleanup = library.Entry<decltype(&RZ_AVICreatorCleanup)>("RZ_AVICreatorCleanup");
    ASSERT_TRUE(create && convert && stop && percent && destroy && cleanup);

    const int h = create();
    ASSERT_GE(h, 0);
    ASSERT_EQ(StartConversion(convert, h, kvf, avi), 0);
    switch (how) {
    case Destroy::kDelete:
      EXPECT_EQ(destroy(h), 0);
      break;
    case Destroy::kCleanup:
      EXPECT_EQ(cleanup(), 0);
      break;
    case Destroy::kStopThenDelete:
      EXPECT_EQ(stop(h), 0); // waits for the worker as well
      EXPECT_EQ(percent(h), RZ_STATUS_DONE);
      EXPECT_EQ(destroy(h), 0);
      break;
    }
  }
  EXPECT_GT(dir.Size("sample.avi"), 0u);
}

} // namespace
} // namespace velmora
