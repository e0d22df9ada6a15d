// fuzz_live: a live recording fed arbitrary frame packets, each holding
// exactly the packet its header describes, as the caller of RZ_AVIPutData
// guarantees; the file is then stopped and checked, and its chunks compared
// with what the packets carry.
//
// Input: one control byte, then packets. Bit 0 of the control byte picks the
// audio mode (0 keep, 1 AAC), bit 1 replaces the creator by a new one before
// the recording, bit 2 deletes the creator instead of stopping the recording
// (the file is then left incomplete). Each packet is a 32-byte header from the
// input followed by its payload from the input, with the lengths fixed up to
// what the input holds: dwPacketLen = 32 + (byAudioBefore + byAudioAfter) *
// wSubFrameLen + dwVideoLen always. Any byAudioType passes through.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "avi/avi_writer.h"
#include "avi/bytestream.h"
#include "fuzz_support.h"
#include "packet_model.h"
#include "velmora.h"

namespace velmora::fuzz {
namespace {

constexpr std::uint8_t kAacModeBit = 0x01;
constexpr std::uint8_t kRecreateBit = 0x02;
constexpr std::uint8_t kAbandonBit = 0x04;

// Bounds that keep one input fast.
constexpr std::size_t kMaxPackets = 64;
constexpr std::uint64_t kMaxAudioBytes = 0x8000; // all sub-frames of one packet
constexpr std::uint64_t kMaxVideoBytes = 0x10000;
constexpr std::uint16_t kSubFrameLenSpread = 1024; // a sub-frame size too large is taken modulo

constexpr std::size_t kVideoOnlyHeaderBytes = 212; // what such a stop leaves

// Takes the next packet from the input, its lengths made to agree with it.
// Empty when fewer than 32 bytes are left.
std::vector<std::uint8_t> NextPacket(const std::uint8_t *&input, std::size_t &left) {
  if (left < kPacketHeaderBytes)
    return {};
  std::array<std::uint8_t, kPacketHeaderBytes> header;
  std::copy_n(input, header.size(), header.begin());
  input += header.size();
  left -= header.size();

  std::uint64_t after = header[kOffAudioAfter];
  std::uint64_t before = header[kOffAudioBefore];
  std::uint64_t subFrameLen = ReadLe16(header.data() + kOffSubFrameLen);
  const std::uint64_t audioRoom = std::min<std::uint64_t>(left, kMaxAudioBytes);
  if ((after + before) * subFrameLen > audioRoom) {
    subFrameLen %= kSubFrameLenSpread;
    while ((after + before) * subFrameLen > audioRoom) {
      after /= 2;
      before /= 2;
    }
  }
  const std::uint64_t audio = (after + before) * subFrameLen;
  const std::uint64_t videoRoom = std::min<std::uint64_t>(left - audio, kMaxVideoBytes);
  std::uint64_t videoLen = ReadLe32(header.data() + kOffVideoLen);
  if (videoLen > videoRoom)
    videoLen %= videoRoom + 1;
  const std::uint64_t payload = audio + videoLen;

  header[kOffAudioAfter] = static_cast<std::uint8_t>(after);
  header[kOffAudioBefore] = static_cast<std::uint8_t>(before);
  WriteLe16(header.data() + kOffSubFrameLen, static_cast<std::uint32_t>(subFrameLen));
  WriteLe32(header.data() + kOffVideoLen, static_cast<std::uint32_t>(videoLen));
  WriteLe32(header.data() + kOffPacketLen,
            static_cast<std::uint32_t>(kPacketHeaderBytes + payload));

  std::vector<std::uint8_t> packet(header.begin(), header.end());
  packet.insert(packet.end(), input, input + payload);
  input += payload;
  left -= static_cast<std::size_t>(payload);
  return packet;
}

} // namespace

int TestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::uint8_t control = data[0];
  const int mode = (control & kAacModeBit) != 0 ? RZ_AUDIO_MODE_AAC : RZ_AUDIO_MODE_KEEP;
  if ((control & kRecreateBit) != 0 && CreatorSlot(mode) >= 0)
    ForgetCreator(mode);
  const int handle = CreatorFor(mode);

  const std::string aviPath = ScratchDir() + "/live.avi";
  if (RZ_AVIStartRecord(handle, aviPath.c_str()) != 0)
    Fail("RZ_AVIStartRecord fails");

  const std::uint8_t *input = data + 1;
  std::size_t left = size - 1;
  std::size_t packets = 0;
  std::vector<Chunk> expected;
  FileModel model; // a live recording has no header rate
  std::vector<std::uint32_t> videos;
  for (; packets < kMaxPackets; ++packets) {
    const std::vector<std::uint8_t> packet = NextPacket(input, left);
    if (packet.empty())
      break;
    const int put = RZ_AVIPutData(handle, packet.data(), static_cast<int>(packet.size()));
    if (put != 0)
      Fail("RZ_AVIPutData of a %zu-byte packet gives %d", packet.size(), put);
    ExpectChunks(packet.data(), expected, model);
    videos.push_back(ReadLe32(packet.data() + kOffVideoLen));
  }

  if ((control & kAbandonBit) != 0) {
    ForgetCreator(mode);
    return 0;
  }
  const int stopped = RZ_AVIStopRecord(handle);
  if (packets == 0) {
    // A stop without any packet writes no index.
    if (stopped != RZ_STOP_INCOMPLETE)
      Fail("a stop without a packet gives %d", stopped);
    const std::size_t bytes = testing::ReadFileBytes(aviPath).size();
    if (bytes != kVideoOnlyHeaderBytes)
      Fail("a stop without a packet leaves %zu bytes", bytes);
    return 0;
  }
  if (stopped != 0)
    Fail("RZ_AVIStopRecord after %zu packets gives %d", packets, stopped);
  const testing::AviFile avi = RequireAviStructure(aviPath);
  if (ChunkLengths(avi, kVideoChunkId) != videos)
    Fail("the video chunks differ from the %zu packets", packets);
  if (mode == RZ_AUDIO_MODE_KEEP && ChunksOf(avi) != expected)
    Fail("the %zu chunks differ from the %zu that the packets carry", avi.m_Chunks.size(),
         expected.size());
  return 0;
}

} // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return velmora::fuzz::TestOneInput(data, size);
}
