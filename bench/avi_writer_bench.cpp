// Throughput of the live export and time of the stop against the chunk count.
//   avi_writer_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "avi/bytestream.h"
#include "velmora.h"

namespace {

constexpr std::uint32_t kSync = 0x02000000;

// One recorder packet: video, then trailing A-law sub-frames of 324 bytes.
std::vector<std::uint8_t> MakePacket(std::uint32_t videoLen, std::uint8_t subFrames) {
  constexpr std::uint16_t kSubFrameLen = 324;
  std::vector<std::uint8_t> p(32 + videoLen + std::size_t{subFrames} * kSubFrameLen, 0x5A);
  velmora::WriteLe32(&p[0], kSync);
  velmora::WriteLe32(&p[4], static_cast<std::uint32_t>(p.size()));
  velmora::WriteLe32(&p[12], 1);
  velmora::WriteLe32(&p[20], videoLen);
  p[24] = subFrames;
  p[25] = 0;
  velmora::WriteLe16(&p[26], kSubFrameLen);
  p[28] = subFrames > 0 ? 1 : 0;
  const std::uint8_t start[5] = {0, 0, 0, 1, 0x41};
  for (int i = 0; i < 5; ++i)
    p[32 + static_cast<std::size_t>(i)] = start[i];
  for (std::size_t s = 0; s < subFrames; ++s) {
    std::uint8_t *sub = &p[32 + videoLen + s * kSubFrameLen];
    sub[0] = 0;
    sub[1] = 1;
    sub[2] = (kSubFrameLen - 4) / 2;
    sub[3] = 0;
  }
  return p;
}

std::string BenchFile() {
  return (std::filesystem::temp_directory_path() /
          ("velmora-bench-" + std::to_string(getpid()) + ".avi"))
      .string();
}

void BM_PutData(benchmark::State &state) {
  const auto packet = MakePacket(static_cast<std::uint32_t>(state.range(0)), 1);
  const std::string path = BenchFile();
  RZ_AVICreatorCleanup();
  const int h = RZ_AVICreatorCreate();
  RZ_AVIStartRecord(h, path.c_str());
  std::int64_t inFile = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size())));
    if (++inFile == 20000) { // keep the file small
      state.PauseTiming();
      RZ_AVIStopRecord(h);
      RZ_AVIStartRecord(h, path.c_str());
      inFile = 0;
      state.ResumeTiming();
    }
  }
  RZ_AVIStopRecord(h);
  RZ_AVICreatorCleanup();
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_PutData)->Arg(2000)->Arg(20000)->Arg(200000);

void BM_StopRecord(benchmark::State &state) {
  // Small packets: one video and one audio chunk each.
  const auto packet = MakePacket(100, 1);
  const std::string path = BenchFile();
  const auto chunks = state.range(0);
  RZ_AVICreatorCleanup();
  const int h = RZ_AVICreatorCreate();
  for (auto _ : state) {
    state.PauseTiming();
    RZ_AVIStartRecord(h, path.c_str());
    for (std::int64_t i = 0; i < chunks / 2; ++i)
      RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size()));
    state.ResumeTiming();
    benchmark::DoNotOptimize(RZ_AVIStopRecord(h));
  }
  RZ_AVICreatorCleanup();
  std::remove(path.c_str());
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["time_per_chunk"] =
      benchmark::Counter(static_cast<double>(chunks) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StopRecord)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
