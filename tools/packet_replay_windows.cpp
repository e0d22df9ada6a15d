// packet_replay: records a live AVI file from frame packets kept in a file,
// through the library's exports only, as a client program feeds them from the
// recorder. Built for every platform, so that the same packets recorded by the
// Windows DLL and by the Linux shared library can be compared byte for byte.
//
//   packet_replay [--aac] PACKETS OUTPUT.avi
//
// PACKETS holds the packets back to back, each behind its length as a
// little-endian 32-bit value. Exit status 0 when every packet was taken and
// the recording was completed; 1 when the library refused something; 2 for
// wrong arguments or an unreadable packet file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "avi/bytestream.h"
#include "velmora.h"

namespace velmora {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

constexpr std::size_t kLengthPrefixBytes = 4;

const char *g_szProgram = "packet_replay";

using Packets = std::vector<std::vector<std::uint8_t>>;

// False when the file cannot be read or ends inside a packet.
bool ReadPackets(const char *szPath, Packets &packets) {
  std::ifstream in(szPath, std::ios::binary);
  if (!in)
    return false;
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < kLengthPrefixBytes)
      return false;
    const std::uint32_t length = ReadLe32(bytes.data() + pos);
    pos += kLengthPrefixBytes;
    if (bytes.size() - pos < length)
      return false;
    packets.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                         bytes.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
  }
  return true;
}

int Replay(bool bAac, const char *szPackets, const char *szOutput) {
  Packets packets;
  if (!ReadPackets(szPackets, packets)) {
    std::fprintf(stderr, "%s: %s: not a readable packet file\n", g_szProgram, szPackets);
    return kExitUsage;
  }
  const int hCreator = RZ_AVICreatorCreateEx(bAac ? RZ_AUDIO_MODE_AAC : RZ_AUDIO_MODE_KEEP);
  if (hCreator < 0) {
    std::fprintf(stderr, "%s: no creator (%d)\n", g_szProgram, hCreator);
    return kExitRefused;
  }
  int nExit = kExitOk;
  const int nStarted = RZ_AVIStartRecord(hCreator, szOutput);
  if (nStarted != 0) {
    std::fprintf(stderr, "%s: %s: the recording could not be started (%d)\n", g_szProgram, szOutput,
                 nStarted);
    nExit = kExitRefused;
  } else {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const int nPut =
          RZ_AVIPutData(hCreator, packets[i].data(), static_cast<int>(packets[i].size()));
      if (nPut != 0) {
        std::fprintf(stderr, "%s: packet %zu refused (%d)\n", g_szProgram, i, nPut);
        nExit = kExitRefused;
      }
    }
    const int nStopped = RZ_AVIStopRecord(hCreator);
    if (nStopped != 0) {
      std::fprintf(stderr, "%s: %s: the recording was not completed (%d)\n", g_szProgram, szOutput,
                   nStopped);
      nExit = kExitRefused;
    }
  }
  RZ_AVICreatorDelete(hCreator);
  if (nExit == kExitOk)
    std::printf("%s: %zu packets into %s\n", g_szProgram, packets.size(), szOutput);
  return nExit;
}

} // namespace
} // namespace velmora

int main(int argc, char **argv) {
  using namespace velmora;
  const bool bAac = argc > 1 && std::strcmp(argv[1], "--aac") == 0;
  const int first = bAac ? 2 : 1;
  if (argc - first != 2) {
    std::fprintf(stderr, "Usage: %s [--aac] PACKETS OUTPUT.avi\n", g_szProgram);
    return kExitUsage;
  }
  return Replay(bAac, argv[first], argv[first + 1]);
}
