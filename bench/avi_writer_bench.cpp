// Throughput of the live export and time of the stop against the chunk count.
//   avi_writer_bench [--kvf=RECORDING.kvf] [--benchmark_filter=...]
// BM_PutData takes packets laid out as the recorder sends them (two leading
// A-law sub-frames of 164 bytes, then the video) with the video sizes of its
// argument; BM_PutDataRecording takes the packets of a recording file, named
// with --kvf, in their order, over and over; BM_PutFrameCpu is the export's
// CPU alone, its writes dropped; the Sei variants put a 5,000-byte user data
// SEI in front of the slice, which the key-frame walk crosses. BM_PwriteLoop is what the disk
// alone costs: the same bytes per packet in one pwrite each, and the head's
// bytes again every second of frames, as the live export writes them. The
// user_ns counter of these two is the user CPU per packet, the untimed stops
// included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "avi/avi_headers.h"
#include "avi/byte_sink.h"
#include "avi/bytestream.h"
#include "avi/frame_packet.h"
#include "avi/put_frame.h"
#include "convert/kvf_file.h"
#include "velmora.h"

namespace {

using Packet = std::vector<std::uint8_t>;

constexpr std::uint16_t kSubFrameLen = 164; // 160 A-law bytes behind 00 01 50 00
constexpr std::uint8_t kSubFrames = 2;

// A file is stopped and started afresh (untimed) before it passes this size.
constexpr std::int64_t kFileBytesPerRecording = std::int64_t{256} << 20;

const char *g_szRecording = nullptr; // --kvf

// A user data SEI of this many payload bytes, as some cameras put in front
// of every picture: the key-frame walk must cross it to reach the slice.
constexpr std::uint32_t kLargeSeiBytes = 5000;
constexpr std::uint8_t kSeiUserData = 5;   // user_data_unregistered
constexpr std::uint8_t kSeiSizeRun = 0xFF; // payloadSize goes on in the next byte
constexpr std::uint8_t kRbspStop = 0x80;

// An SEI NAL unit behind a 4-byte start code with one user data message of
// payloadBytes bytes; its filler bytes hold no zero, so no emulation
// prevention byte is needed.
Packet MakeSei(std::uint32_t payloadBytes) {
  Packet sei = {0, 0, 0, 1, 0x06, kSeiUserData};
  std::uint32_t left = payloadBytes;
  for (; left >= kSeiSizeRun; left -= kSeiSizeRun)
    sei.push_back(kSeiSizeRun);
  sei.push_back(static_cast<std::uint8_t>(left));
  sei.insert(sei.end(), payloadBytes, 0x5A);
  sei.push_back(kRbspStop);
  return sei;
}

// One recorder packet: the header, the A-law sub-frames, then the video: an
// SEI of seiBytes payload bytes when asked for, then a non-IDR slice of
// videoLen bytes.
Packet MakePacket(std::uint32_t videoLen, std::uint32_t seiBytes = 0) {
  using namespace velmora;
  const Packet sei = seiBytes > 0 ? MakeSei(seiBytes) : Packet{};
  const auto seiLen = static_cast<std::uint32_t>(sei.size());
  Packet p(kFramePacketHeaderSize + std::size_t{kSubFrames} * kSubFrameLen + seiLen + videoLen,
           0x5A);
  std::fill_n(p.begin(), kFramePacketHeaderSize, 0);
  constexpr std::uint8_t kFollowPacket = 1;
  ByteWriter(p.data(), kFramePacketHeaderSize)
      .U32(kFramePacketSync)
      .U32(static_cast<std::uint32_t>(p.size()))
      .U8(kFollowPacket)
      .U8(0)
      .U8(0)
      .U8(0)
      .U32(1) // not an index frame
      .U32(0)
      .U32(seiLen + videoLen)
      .U8(0) // sub-frames after the video
      .U8(kSubFrames)
      .U16(kSubFrameLen)
      .U8(static_cast<std::uint32_t>(kAudioTypeAlaw));
  for (std::size_t s = 0; s < kSubFrames; ++s) {
    std::uint8_t *sub = &p[kFramePacketHeaderSize + s * kSubFrameLen];
    ByteWriter(sub, kSubFrameHeaderSize)
        .U8(0)
        .U8(1)
        .U8((kSubFrameLen - kSubFrameHeaderSize) / 2)
        .U8(0);
  }
  std::uint8_t *video = &p[kFramePacketHeaderSize + std::size_t{kSubFrames} * kSubFrameLen];
  std::copy(sei.begin(), sei.end(), video);
  const std::uint8_t slice[5] = {0, 0, 0, 1, 0x41};
  std::memcpy(video + seiLen, slice, sizeof slice);
  return p;
}

// The frame packets of a recording file, index frames and stray bytes left
// out, up to about maxBytes of them.
std::vector<Packet> ReadRecording(const char *szPath, std::size_t maxBytes) {
  using namespace velmora;
  std::ifstream in(szPath, std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  std::vector<Packet> packets;
  std::size_t total = 0;
  std::size_t pos = kKvfFileHeaderSize;
  while (pos + kFramePacketHeaderSize <= file.size() && total < maxBytes) {
    const std::uint8_t *p = file.data() + pos;
    const FramePacketHeader h = ReadFramePacketHeader(p);
    if (!IsValidPacketHeader(h, kSearchAnyPacket) || h.dwPacketLen > file.size() - pos) {
      ++pos;
      continue;
    }
    if (h.dwIndexMark != 0) {
      packets.emplace_back(p, p + h.dwPacketLen);
      total += h.dwPacketLen;
    }
    pos += h.dwPacketLen;
  }
  return packets;
}

// The process's user CPU so far, in ns: the CPU of the code around the
// writes, which the wall time of a packet hides among the system's.
double UserNs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) * 1e9 +
         static_cast<double>(usage.ru_utime.tv_usec) * 1e3;
}

// The user CPU per iteration since userAtStart, as a counter.
void SetUserCounter(benchmark::State &state, double userAtStart) {
  state.counters["user_ns"] = (UserNs() - userAtStart) / static_cast<double>(state.iterations());
}

std::string BenchFile() {
  return (std::filesystem::temp_directory_path() /
          ("velmora-bench-" + std::to_string(getpid()) + ".avi"))
      .string();
}

// Puts the packets in turn, one per iteration, into a live recording.
void PutPackets(benchmark::State &state, const std::vector<Packet> &packets) {
  const std::string path = BenchFile();
  RZ_AVICreatorCleanup();
  const int h = RZ_AVICreatorCreate();
  RZ_AVIStartRecord(h, path.c_str());
  std::size_t next = 0;
  std::int64_t inFile = 0;
  std::int64_t bytes = 0;
  const double userAtStart = UserNs();
  for (auto _ : state) {
    const Packet &packet = packets[next];
    next = next + 1 == packets.size() ? 0 : next + 1;
    benchmark::DoNotOptimize(RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size())));
    bytes += static_cast<std::int64_t>(packet.size());
    inFile += static_cast<std::int64_t>(packet.size());
    if (inFile >= kFileBytesPerRecording) {
      state.PauseTiming();
      RZ_AVIStopRecord(h);
      RZ_AVIStartRecord(h, path.c_str());
      inFile = 0;
      state.ResumeTiming();
    }
  }
  SetUserCounter(state, userAtStart);
  RZ_AVIStopRecord(h);
  RZ_AVICreatorCleanup();
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  state.counters["packet_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_PutData(benchmark::State &state) {
  PutPackets(state, {MakePacket(static_cast<std::uint32_t>(state.range(0)))});
}
// 2 kB, the mean of a 704x576 recording at 1 Mbit/s, 20 kB, 180 kB of video.
BENCHMARK(BM_PutData)->Arg(2000)->Arg(5000)->Arg(20000)->Arg(180000);

// BM_PutData with a kLargeSeiBytes user data SEI in front of the slice.
void BM_PutDataSei(benchmark::State &state) {
  PutPackets(state, {MakePacket(static_cast<std::uint32_t>(state.range(0)), kLargeSeiBytes)});
}
BENCHMARK(BM_PutDataSei)->Arg(2000)->Arg(180000);

// Takes every write and keeps none: the writer's own work alone.
class DiscardSink final : public velmora::ByteSink {
protected:
  bool DoWrite(std::int64_t, const void *, std::size_t) override { return true; }
  bool DoWriteGather(std::int64_t, const velmora::SinkPiece *pieces, std::size_t count) override {
    benchmark::DoNotOptimize(pieces);
    benchmark::DoNotOptimize(count);
    return true;
  }
  bool DoTruncate(std::int64_t) override { return true; }
  bool DoFlush() override { return true; }
  bool DoClose() override { return true; }
};

// The live export's own CPU per packet, without the system's write: the
// packets of BM_PutData through PutFrame, as RZ_AVIPutData puts them, into
// a sink that drops the bytes.
void PutFrames(benchmark::State &state, const Packet &packet) {
  using namespace velmora;
  LoadVoiceCodec();
  VoiceDecoder voice;
  ResetVoiceDecoder(voice, 1);
  AacEncoder aac;
  AacStaging staging;
  const AudioStages audio{RZ_AUDIO_MODE_KEEP, voice, aac, staging};
  AviWriter writer;
  const auto open = [&writer] {
    writer.Open(std::make_unique<DiscardSink>(), AviStreamInfo{}, kDefaultFrameRate);
  };
  open();
  std::int64_t inFile = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(PutFrame(writer, audio, packet.data(), PacketFlush::kEachPacket));
    inFile += static_cast<std::int64_t>(packet.size());
    if (inFile >= kFileBytesPerRecording) {
      state.PauseTiming();
      writer.Finish();
      open();
      inFile = 0;
      state.ResumeTiming();
    }
  }
  writer.Finish();
  state.SetItemsProcessed(state.iterations());
}

void BM_PutFrameCpu(benchmark::State &state) {
  PutFrames(state, MakePacket(static_cast<std::uint32_t>(state.range(0))));
}
BENCHMARK(BM_PutFrameCpu)->Arg(2000)->Arg(5000)->Arg(20000)->Arg(180000);

// The same with a kLargeSeiBytes user data SEI in front of the slice.
void BM_PutFrameCpuSei(benchmark::State &state) {
  PutFrames(state, MakePacket(static_cast<std::uint32_t>(state.range(0)), kLargeSeiBytes));
}
BENCHMARK(BM_PutFrameCpuSei)->Arg(2000)->Arg(180000);

// The chunks that the live export makes of a MakePacket packet, in file
// order: the A-law sub-frames, then the video with its pad byte.
std::vector<std::uint8_t> ChunkBytesOf(std::uint32_t videoLen) {
  using namespace velmora;
  const Packet packet = MakePacket(videoLen);
  std::vector<std::uint8_t> bytes;
  const auto chunk = [&bytes](std::uint32_t id, const std::uint8_t *data, std::uint32_t length) {
    std::uint8_t header[8];
    ByteWriter(header, sizeof header).Fcc(id).U32(length);
    bytes.insert(bytes.end(), header, header + sizeof header);
    bytes.insert(bytes.end(), data, data + length);
    if ((length & 1) != 0)
      bytes.push_back(0);
  };
  const std::uint8_t *sub = packet.data() + kFramePacketHeaderSize;
  for (std::size_t s = 0; s < kSubFrames; ++s)
    chunk(FourCC("01wb"), sub + s * kSubFrameLen + kSubFrameHeaderSize,
          kSubFrameLen - kSubFrameHeaderSize);
  chunk(FourCC("00dc"), sub + std::size_t{kSubFrames} * kSubFrameLen, videoLen);
  return bytes;
}

// The baseline of BM_PutData: its bytes written with nothing else, each
// packet's chunks in one pwrite behind the room for the head, and the head
// (as long as that of a file with audio) again every kHeadEvery packets.
// Between files (untimed) it does what the stop and the start do to the
// file: the index written behind the chunks, the close, the open that
// empties it.
void BM_PwriteLoop(benchmark::State &state) {
  constexpr std::int64_t kHeadBytes = velmora::kVideoAudioFirstChunk;
  constexpr std::int64_t kHeadEvery = 25; // the head of a file without a frame rate
  constexpr std::size_t kIndexBytesPerPacket = 16 * (1 + kSubFrames);
  const std::vector<std::uint8_t> chunks = ChunkBytesOf(static_cast<std::uint32_t>(state.range(0)));
  const std::vector<std::uint8_t> head(static_cast<std::size_t>(kHeadBytes), 0x52);
  const auto packetBytes =
      static_cast<std::int64_t>(MakePacket(static_cast<std::uint32_t>(state.range(0))).size());
  const std::string path = BenchFile();
  const auto openFile = [&path] {
    return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  };
  int fd = openFile();
  std::int64_t at = kHeadBytes;
  std::int64_t packets = 0;
  std::int64_t inFile = 0;
  std::int64_t bytes = 0;
  bool ok = fd >= 0;
  const double userAtStart = UserNs();
  for (auto _ : state) {
    ok = pwrite(fd, chunks.data(), chunks.size(), static_cast<off_t>(at)) ==
             static_cast<ssize_t>(chunks.size()) &&
         ok;
    at += static_cast<std::int64_t>(chunks.size());
    if (++packets % kHeadEvery == 1)
      ok = pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) && ok;
    bytes += static_cast<std::int64_t>(chunks.size());
    inFile += packetBytes; // as BM_PutData counts towards the next file
    if (inFile >= kFileBytesPerRecording) {
      state.PauseTiming();
      const std::vector<std::uint8_t> index(
          kIndexBytesPerPacket * static_cast<std::size_t>(packets), 0x49);
      ok = pwrite(fd, index.data(), index.size(), static_cast<off_t>(at)) ==
               static_cast<ssize_t>(index.size()) &&
           close(fd) == 0 && ok;
      fd = openFile();
      ok = fd >= 0 && ok;
      at = kHeadBytes;
      packets = 0;
      inFile = 0;
      state.ResumeTiming();
    }
  }
  SetUserCounter(state, userAtStart);
  if (fd >= 0)
    close(fd);
  std::remove(path.c_str());
  if (!ok)
    state.SkipWithError("a write failed");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PwriteLoop)->Arg(2000)->Arg(5000)->Arg(20000)->Arg(180000);

void BM_PutDataRecording(benchmark::State &state) {
  constexpr std::size_t kMaxRecordingBytes = std::size_t{64} << 20;
  static const std::vector<Packet> packets = g_szRecording != nullptr
                                                 ? ReadRecording(g_szRecording, kMaxRecordingBytes)
                                                 : std::vector<Packet>{};
  if (packets.empty()) {
    state.SkipWithError(g_szRecording != nullptr ? "no packet in the recording"
                                                 : "no recording: --kvf=FILE");
    return;
  }
  PutPackets(state, packets);
}
BENCHMARK(BM_PutDataRecording);

void BM_StopRecord(benchmark::State &state) {
  // Small packets: one video and two audio chunks each.
  const Packet packet = MakePacket(100);
  const std::string path = BenchFile();
  const auto chunks = state.range(0);
  RZ_AVICreatorCleanup();
  const int h = RZ_AVICreatorCreate();
  for (auto _ : state) {
    state.PauseTiming();
    RZ_AVIStartRecord(h, path.c_str());
    for (std::int64_t i = 0; i < chunks / (1 + kSubFrames); ++i)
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

// The benchmark library's main, with --kvf taken out of the arguments first.
int main(int argc, char **argv) {
  constexpr const char kKvfFlag[] = "--kvf=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kKvfFlag, sizeof kKvfFlag - 1) == 0)
      g_szRecording = argv[i] + sizeof kKvfFlag - 1;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
