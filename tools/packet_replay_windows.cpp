// packet_replay: records a live AVI file from frame packets kept in a file,
// through the library's exports only, as a client program feeds them from the
// recorder. Built for every platform, so that the same packets recorded by the
// Windows DLL and by the Linux shared library can be compared byte for byte.
//
//   packet_replay [--aac] [--large] PACKETS OUTPUT.avi
//
// PACKETS holds the packets back to back, each behind its length as a
// little-endian 32-bit value; they are read one at a time, so the file may be
// of any size. --large makes the creator with RZ_LARGE_FILES (an OpenDML
// file). Exit status 0 when every packet was taken and the recording was
// completed; 1 when the library refused something; 2 for wrong arguments or
// an unreadable packet file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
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

// The next packet of in into packet: 1, 0 at the end of the file, -1 when it
// ends inside a packet.
int ReadPacket(std::istream &in, std::vector<std::uint8_t> &packet) {
  std::uint8_t prefix[kLengthPrefixBytes];
  in.read(reinterpret_cast<char *>(prefix), sizeof prefix);
  if (in.gcount() == 0)
    return 0;
  if (in.gcount() != static_cast<std::streamsize>(sizeof prefix))
    return -1;
  packet.resize(ReadLe32(prefix));
  in.read(reinterpret_cast<char *>(packet.data()), static_cast<std::streamsize>(packet.size()));
  return in.gcount() == static_cast<std::streamsize>(packet.size()) ? 1 : -1;
}

int Replay(int nMode, const char *szPackets, const char *szOutput) {
  std::ifstream in(szPackets, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: %s: not a readable packet file\n", g_szProgram, szPackets);
    return kExitUsage;
  }
  const int hCreator = RZ_AVICreatorCreateEx(nMode);
  if (hCreator < 0) {
    std::fprintf(stderr, "%s: no creator (%d)\n", g_szProgram, hCreator);
    return kExitRefused;
  }
  int nExit = kExitOk;
  std::size_t nPackets = 0;
  const int nStarted = RZ_AVIStartRecord(hCreator, szOutput);
  if (nStarted != 0) {
    std::fprintf(stderr, "%s: %s: the recording could not be started (%d)\n", g_szProgram, szOutput,
                 nStarted);
    nExit = kExitRefused;
  } else {
    std::vector<std::uint8_t> packet;
    int nRead = 0;
    while ((nRead = ReadPacket(in, packet)) > 0) {
      const int nPut = RZ_AVIPutData(hCreator, packet.data(), static_cast<int>(packet.size()));
      if (nPut != 0) {
        std::fprintf(stderr, "%s: packet %zu refused (%d)\n", g_szProgram, nPackets, nPut);
        nExit = kExitRefused;
      }
      ++nPackets;
    }
    if (nRead < 0) {
      std::fprintf(stderr, "%s: %s: not a readable packet file\n", g_szProgram, szPackets);
      nExit = kExitUsage;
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
    std::printf("%s: %zu packets into %s\n", g_szProgram, nPackets, szOutput);
  return nExit;
}

} // namespace
} // namespace velmora

int main(int argc, char **argv) {
  using namespace velmora;
  int nMode = RZ_AUDIO_MODE_KEEP;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (std::strcmp(argv[first], "--aac") == 0) {
      nMode = (nMode & RZ_LARGE_FILES) | RZ_AUDIO_MODE_AAC;
    } else if (std::strcmp(argv[first], "--large") == 0) {
      nMode |= RZ_LARGE_FILES;
    } else {
      break;
    }
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "Usage: %s [--aac] [--large] PACKETS OUTPUT.avi\n", g_szProgram);
    return kExitUsage;
  }
  return Replay(nMode, argv[first], argv[first + 1]);
}
