// make_sample_kvf: lays out a KVF recording file the way the recorder writes
// one, from a raw H.264 stream and G.711 A-law audio. It makes the sample
// recording under samples/ and is not installed.
//
//   make_sample_kvf [--fps N] [--size WxH] [--sub-frames 1|2] [--repeat N]
//                   VIDEO.h264 AUDIO.alaw OUTPUT.kvf
//
// VIDEO.h264 is an Annex-B stream with one slice per picture, no B-frames and
// SPS and PPS in front of every IDR; AUDIO.alaw holds 8000 Hz mono A-law codes.
// The file gets one packet per picture with 40 ms of audio in front of the
// video, an index frame ahead of every IDR packet but the first, and stray
// bytes before the first packet and between some packets, so that a reader
// meets each of them. The 40 ms of audio come as one 324-byte sub-frame, or
// as two of 164 bytes with --sub-frames 2. --repeat N lays the clip out N
// times in a row, its audio starting over with each pass, for recordings
// longer than the clip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "avi/bytestream.h"
#include "avi/frame_packet.h"
#include "convert/kvf_file.h"
#include "support/media_fixture.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kTypeCode = 11;
constexpr unsigned kDefaultFps = 25;
constexpr unsigned kDefaultWidth = 352;
constexpr unsigned kDefaultHeight = 288;

// 40 ms of 8 kHz A-law per packet at 25 fps, in one or two sub-frames.
constexpr std::size_t kAudioBytesPerPacket = 320;
constexpr unsigned kMaxSubFramesPerPacket = 2;

constexpr std::uint8_t kEntryPacket = 0; // a conversion may begin here
constexpr std::uint8_t kFollowPacket = 1;

// Stray bytes: before the first packet, and in front of every packet whose
// number leaves this remainder (never an IDR packet, which follows an index
// frame directly).
constexpr std::size_t kLeadingStrayBytes = 61;
constexpr std::size_t kStrayEvery = 10;
constexpr std::size_t kStrayAt = 7;
constexpr std::size_t kStrayMinBytes = 5;
constexpr std::size_t kStrayLengthSpread = 23;

void AppendPacket(Bytes &file, const testing::PacketSpec &fields) {
  const Bytes packet = testing::BuildFramePacket(fields);
  file.insert(file.end(), packet.begin(), packet.end());
}

// Bytes with the high bit set: no zero byte, hence no sync word in them.
void AppendStray(Bytes &file, std::size_t nLen, std::size_t nSeed) {
  constexpr std::uint8_t kHighBit = 0x80;
  constexpr std::size_t kLowBits = 0x7F;
  constexpr std::size_t kStep = 37;
  for (std::size_t i = 0; i < nLen; ++i)
    file.push_back(static_cast<std::uint8_t>(kHighBit | ((i * kStep + nSeed) & kLowBits)));
}

// An index frame lists the file offsets of the entry packets written so far.
void AppendIndexFrame(Bytes &file, const std::vector<std::uint32_t> &entryOffsets) {
  Bytes payload(entryOffsets.size() * sizeof(std::uint32_t));
  for (std::size_t i = 0; i < entryOffsets.size(); ++i)
    WriteLe32(&payload[i * sizeof(std::uint32_t)], entryOffsets[i]);
  testing::PacketSpec fields;
  fields.m_Video = std::move(payload);
  fields.byEntryFlag = kEntryPacket;
  fields.dwIndexMark = 0;
  AppendPacket(file, fields);
}

struct Layout {
  unsigned nFps = kDefaultFps;
  unsigned nWidth = kDefaultWidth;
  unsigned nHeight = kDefaultHeight;
  unsigned nSubFrames = 1; // per packet
  unsigned nRepeat = 1;    // passes over the clip
};

struct Counts {
  std::size_t nPackets = 0;
  std::size_t nIdrPackets = 0;
  std::size_t nIndexFrames = 0;
  std::size_t nStrayRuns = 0;
  std::size_t nStrayBytes = 0;
  std::size_t nAudioBytes = 0;
};

Bytes BuildFile(const Layout &layout, const testing::AccessUnits &units, const Bytes &alaw,
                Counts &counts) {
  Bytes file(kKvfFileHeaderSize, 0);
  ByteWriter header(file.data(), file.size());
  header.U16(layout.nFps).U16(layout.nWidth).U16(layout.nHeight).U16(kTypeCode);

  AppendStray(file, kLeadingStrayBytes, 0);
  counts.nStrayRuns = 1;
  counts.nStrayBytes = kLeadingStrayBytes;

  const std::size_t nSubFrameBytes = kAudioBytesPerPacket / layout.nSubFrames;
  const auto wSubFrameLen = static_cast<std::uint16_t>(kSubFrameHeaderSize + nSubFrameBytes);
  const std::size_t nUnits = units.m_Units.size();
  std::vector<std::uint32_t> entryOffsets;
  std::size_t nAudioPos = 0;
  for (std::size_t i = 0; i < nUnits * layout.nRepeat; ++i) {
    const std::size_t nUnit = i % nUnits;
    if (nUnit == 0) {
      counts.nAudioBytes += nAudioPos;
      nAudioPos = 0;
    }
    const bool bIdr = units.m_IdrFlags[nUnit];
    if (bIdr && !entryOffsets.empty()) {
      AppendIndexFrame(file, entryOffsets);
      ++counts.nIndexFrames;
    } else if (!bIdr && i % kStrayEvery == kStrayAt) {
      const std::size_t nLen = kStrayMinBytes + i % kStrayLengthSpread;
      AppendStray(file, nLen, i);
      ++counts.nStrayRuns;
      counts.nStrayBytes += nLen;
    }

    testing::PacketSpec fields;
    fields.m_Video = units.m_Units[nUnit];
    fields.byEntryFlag = bIdr ? kEntryPacket : kFollowPacket;
    fields.byAudioType = static_cast<std::uint8_t>(kAudioTypeAlaw);
    fields.wSubFrameLen = wSubFrameLen;
    if (nAudioPos + kAudioBytesPerPacket <= alaw.size()) {
      for (unsigned s = 0; s < layout.nSubFrames; ++s) {
        fields.m_Before.push_back(testing::MakeSubFrame(alaw.data() + nAudioPos, nSubFrameBytes));
        nAudioPos += nSubFrameBytes;
      }
    }
    if (bIdr) {
      entryOffsets.push_back(static_cast<std::uint32_t>(file.size()));
      ++counts.nIdrPackets;
    }
    AppendPacket(file, fields);
    ++counts.nPackets;
  }
  counts.nAudioBytes += nAudioPos;
  return file;
}

bool ReadWhole(const char *szPath, Bytes &bytes) {
  std::ifstream in(szPath, std::ios::binary);
  if (!in)
    return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A number from 1 to 65535 that ends at the terminator.
bool ParseUnsigned(const char *text, unsigned &value, char terminator = '\0') {
  char *end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (end == text || *end != terminator || n == 0 || n > UINT16_MAX)
    return false;
  value = static_cast<unsigned>(n);
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "Usage: make_sample_kvf [--fps N] [--size WxH] [--sub-frames 1|2] [--repeat N]\n"
               "                       VIDEO.h264 AUDIO.alaw OUTPUT.kvf\n");
  return 2;
}

} // namespace
} // namespace velmora

int main(int argc, char **argv) {
  using namespace velmora;
  Layout layout;
  std::vector<const char *> files;
  for (int i = 1; i < argc; ++i) {
    const bool bHasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--fps") == 0 && bHasValue) {
      if (!ParseUnsigned(argv[++i], layout.nFps))
        return Usage();
    } else if (std::strcmp(argv[i], "--size") == 0 && bHasValue) {
      const char *size = argv[++i];
      const char *x = std::strchr(size, 'x');
      if (x == nullptr || !ParseUnsigned(size, layout.nWidth, 'x') ||
          !ParseUnsigned(x + 1, layout.nHeight))
        return Usage();
    } else if (std::strcmp(argv[i], "--sub-frames") == 0 && bHasValue) {
      if (!ParseUnsigned(argv[++i], layout.nSubFrames) ||
          layout.nSubFrames > kMaxSubFramesPerPacket)
        return Usage();
    } else if (std::strcmp(argv[i], "--repeat") == 0 && bHasValue) {
      if (!ParseUnsigned(argv[++i], layout.nRepeat))
        return Usage();
    } else if (argv[i][0] == '-') {
      return Usage();
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.size() != 3)
    return Usage();

  Bytes video;
  Bytes alaw;
  if (!ReadWhole(files[0], video) || video.empty()) {
    std::fprintf(stderr, "make_sample_kvf: cannot read %s\n", files[0]);
    return 1;
  }
  if (!ReadWhole(files[1], alaw)) {
    std::fprintf(stderr, "make_sample_kvf: cannot read %s\n", files[1]);
    return 1;
  }
  const testing::AccessUnits units = testing::SplitAccessUnits(video);
  if (units.m_Units.empty() || !units.m_IdrFlags.front()) {
    std::fprintf(stderr, "make_sample_kvf: %s does not begin with an IDR picture\n", files[0]);
    return 1;
  }

  Counts counts;
  const Bytes file = BuildFile(layout, units, alaw, counts);
  std::ofstream out(files[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) {
    std::fprintf(stderr, "make_sample_kvf: cannot write %s\n", files[2]);
    return 1;
  }
  std::printf("%s: %zu bytes; %u fps, %ux%u; %zu packets (%zu IDR), %zu index frames, "
              "%zu stray runs (%zu bytes), %zu A-law bytes\n",
              files[2], file.size(), layout.nFps, layout.nWidth, layout.nHeight, counts.nPackets,
              counts.nIdrPackets, counts.nIndexFrames, counts.nStrayRuns, counts.nStrayBytes,
              counts.nAudioBytes);
  return 0;
}
