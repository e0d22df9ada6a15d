// crash_recorder: records frame packets live through the library's exports,
// as the recorder's client does, and stops in the middle of the recording for
// its caller to kill it: the file is then what a crash leaves.
//
//   crash_recorder [--aac] [--pause-after N] [--loop R] PACKETS OUTPUT.avi
//   crash_recorder --pack VIDEO.h264 AUDIO.alaw PACKETS
//
// PACKETS holds the packets back to back, each behind its length as a
// little-endian 32-bit value. --loop R sends them R times over (a longer
// recording from a short clip). With --pause-after N it prints "N" on a line
// of its own once the N-th packet has been taken, and waits, the recording
// open, until a signal ends it; without, it stops the recording at the end.
// --pack makes a packet file: one packet per access unit of an Annex-B stream
// with one slice per picture, 40 ms of A-law in front of each video.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "avi/bytestream.h"
#include "support/media_fixture.h"
#include "velmora.h"

namespace velmora::testing {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

constexpr std::size_t kLengthPrefixBytes = 4;

const char *g_szProgram = "crash_recorder";

// The packets of a packet file, where they stand in it; false when the file
// is empty or ends inside a packet.
bool FindPackets(const Bytes &file, std::vector<std::pair<std::size_t, std::size_t>> &packets) {
  for (std::size_t at = 0; at < file.size();) {
    const std::size_t start = at + kLengthPrefixBytes;
    if (start > file.size() || file.size() - start < ReadLe32(&file[at]))
      return false;
    packets.emplace_back(start, ReadLe32(&file[at]));
    at = start + ReadLe32(&file[at]);
  }
  return !packets.empty();
}

int Pack(const std::string &video, const std::string &audio, const std::string &out) {
  H264Clip clip;
  clip.m_Stream = ReadFileBytes(video);
  const AccessUnits units = SplitAccessUnits(clip.m_Stream);
  clip.m_Units = units.m_Units;
  clip.m_IdrFlags = units.m_IdrFlags;
  const RecorderStream stream = BuildRecorderStream(clip, ReadFileBytes(audio), {});
  std::FILE *file = std::fopen(out.c_str(), "wb");
  if (file == nullptr || clip.m_Units.empty()) {
    std::fprintf(stderr, "%s: cannot make %s\n", g_szProgram, out.c_str());
    if (file != nullptr)
      std::fclose(file);
    return kExitUsage;
  }
  bool ok = true;
  for (const Bytes &packet : stream.m_Packets) {
    std::uint8_t length[kLengthPrefixBytes];
    WriteLe32(length, static_cast<std::uint32_t>(packet.size()));
    ok = ok && std::fwrite(length, 1, sizeof length, file) == sizeof length &&
         std::fwrite(packet.data(), 1, packet.size(), file) == packet.size();
  }
  ok = std::fclose(file) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "%s: cannot write %s\n", g_szProgram, out.c_str());
    return kExitUsage;
  }
  return kExitOk;
}

int Record(bool bAac, long nPauseAfter, long nLoops, const std::string &packetsPath,
           const std::string &out) {
  const Bytes file = ReadFileBytes(packetsPath);
  std::vector<std::pair<std::size_t, std::size_t>> packets;
  if (!FindPackets(file, packets)) {
    std::fprintf(stderr, "%s: %s: not a readable packet file\n", g_szProgram, packetsPath.c_str());
    return kExitUsage;
  }
  const int hCreator = RZ_AVICreatorCreateEx(bAac ? RZ_AUDIO_MODE_AAC : RZ_AUDIO_MODE_KEEP);
  if (hCreator < 0 || RZ_AVIStartRecord(hCreator, out.c_str()) != RZ_OK) {
    std::fprintf(stderr, "%s: %s: the recording could not be started\n", g_szProgram, out.c_str());
    return kExitRefused;
  }
  long nPut = 0;
  for (long loop = 0; loop < nLoops; ++loop) {
    for (const auto &[start, length] : packets) {
      if (RZ_AVIPutData(hCreator, &file[start], static_cast<int>(length)) != RZ_OK) {
        std::fprintf(stderr, "%s: packet %ld refused\n", g_szProgram, nPut + 1);
        return kExitRefused;
      }
      if (++nPut == nPauseAfter) {
        std::printf("%ld\n", nPut);
        std::fflush(stdout);
        for (;;)
          pause();
      }
    }
  }
  const int nStopped = RZ_AVIStopRecord(hCreator);
  RZ_AVICreatorDelete(hCreator);
  return nStopped == RZ_OK ? kExitOk : kExitRefused;
}

int Usage() {
  std::fprintf(stderr,
               "Usage: %s [--aac] [--pause-after N] [--loop R] PACKETS OUTPUT.avi\n"
               "       %s --pack VIDEO.h264 AUDIO.alaw PACKETS\n",
               g_szProgram, g_szProgram);
  return kExitUsage;
}

int Run(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "--pack") == 0)
    return Pack(argv[2], argv[3], argv[4]);
  bool bAac = false;
  long nPauseAfter = 0;
  long nLoops = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--aac") {
      bAac = true;
    } else if ((arg == "--pause-after" || arg == "--loop") && i + 1 < argc) {
      char *end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 1)
        return Usage();
      (arg == "--loop" ? nLoops : nPauseAfter) = value;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2)
    return Usage();
  return Record(bAac, nPauseAfter, nLoops, files[0], files[1]);
}

} // namespace
} // namespace velmora::testing

int main(int argc, char **argv) {
  try {
    return velmora::testing::Run(argc, argv);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "crash_recorder: %s\n", error.what());
    return 1;
  }
}
