// Throughput of the packet header search over one search window of a
// recording file.
//   kvf_search_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "convert/kvf_file.h"

namespace {

constexpr std::size_t kWindowBytes = 32 * 1024; // one read of the conversion's search

// Random bytes: a sync word's last byte every 256 bytes or so, no header.
std::vector<std::uint8_t> RandomWindow() {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> w(kWindowBytes);
  for (auto &b : w)
    b = static_cast<std::uint8_t>(rng());
  return w;
}

// 00 00 00 02 over and over: a sync word at every fourth position, each with a
// dwPacketLen far past the bound.
std::vector<std::uint8_t> FalseCandidateWindow() {
  std::vector<std::uint8_t> w(kWindowBytes, 0);
  for (std::size_t i = 3; i < w.size(); i += 4)
    w[i] = 0x02;
  return w;
}

void Search(benchmark::State &state, const std::vector<std::uint8_t> &window, std::int32_t mode) {
  std::int32_t offset = -1;
  for (auto _ : state) {
    const bool found = velmora::FindFrameHeader(
        window.data(), static_cast<std::int32_t>(window.size()), offset, mode);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(offset);
  }
  if (offset != -1)
    state.SkipWithError("the window holds a header");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(window.size()));
}

void BM_SearchRandom(benchmark::State &state) {
  Search(state, RandomWindow(), static_cast<std::int32_t>(state.range(0)));
}
BENCHMARK(BM_SearchRandom)->Arg(velmora::kSearchAnyPacket)->Arg(velmora::kSearchEntryPacket);

void BM_SearchFalseCandidates(benchmark::State &state) {
  Search(state, FalseCandidateWindow(), static_cast<std::int32_t>(state.range(0)));
}
BENCHMARK(BM_SearchFalseCandidates)
    ->Arg(velmora::kSearchAnyPacket)
    ->Arg(velmora::kSearchEntryPacket);

} // namespace

BENCHMARK_MAIN();
