// windows_parity_inputs OUTDIR: writes the inputs that velmora.dll under Wine
// and libvelmora.so each turn into AVI files, for scripts/test-windows.sh to
// compare byte for byte: packet files for packet_replay (each packet behind
// its length as a little-endian 32-bit value) and a recording file for
// kvf2avi. Real media from ffmpeg, so that ffprobe can judge the results.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "avi/bytestream.h"
#include "support/media_fixture.h"
#include "support/voice_frames.h"

namespace velmora::testing {
namespace {

constexpr double kClipSeconds = 4.0;
constexpr std::size_t kVideoOnlyPackets = 10; // before the audio of the late-audio stream
constexpr std::size_t kVoiceSamplesPerSubFrame = 160;
constexpr double kVoiceToneHz = 600.0;
constexpr double kVoiceAmplitude = 9000.0;

bool WritePackets(const std::string &path, const std::vector<Bytes> &packets) {
  Bytes file;
  for (const Bytes &packet : packets) {
    std::uint8_t length[4];
    WriteLe32(length, static_cast<std::uint32_t>(packet.size()));
    file.insert(file.end(), length, length + sizeof length);
    file.insert(file.end(), packet.begin(), packet.end());
  }
  return WriteFileBytes(path, file);
}

// One stand-in ADPCM sub-frame of 20 ms ahead of the video and one behind it,
// the encoder's state carried across the whole stream.
std::vector<Bytes> VoicePackets(const H264Clip &clip) {
  VoiceState state{};
  standin::EncReset(state.data(), standin::kModeAdpcm);
  std::vector<Bytes> packets;
  std::size_t first = 0;
  for (std::size_t i = 0; i < clip.m_Units.size(); ++i) {
    PacketSpec spec;
    spec.m_Video = clip.m_Units[i];
    spec.byEntryFlag = clip.m_IdrFlags[i] ? 0 : 1;
    spec.byAudioType = kAudioTypeVoice;
    for (std::vector<Bytes> *side : {&spec.m_Before, &spec.m_After}) {
      side->push_back(
          EncodeSubFrame(state, standin::kModeAdpcm,
                         Sine(kVoiceSamplesPerSubFrame, kVoiceToneHz, kVoiceAmplitude, first)));
      first += kVoiceSamplesPerSubFrame;
    }
    spec.wSubFrameLen = static_cast<std::uint16_t>(spec.m_Before.front().size());
    packets.push_back(BuildFramePacket(spec));
  }
  return packets;
}

// The voice packets in a recording file, with stray bytes ahead of the
// first entry packet and index frames and stray bytes among the packets.
Bytes VoiceRecording(const H264Clip &clip, const std::vector<Bytes> &packets) {
  constexpr std::size_t kLeadingStray = 700;
  constexpr std::size_t kIndexFrameEvery = 25;
  constexpr std::size_t kStrayEvery = 9;
  constexpr std::size_t kStrayAt = 4;
  constexpr std::size_t kStrayBytes = 37;
  KvfSpec spec;
  spec.wWidth = static_cast<std::uint16_t>(clip.m_nWidth);
  spec.wHeight = static_cast<std::uint16_t>(clip.m_nHeight);
  spec.m_Items = {KvfItem::Stray(kLeadingStray), KvfItem::Packet(packets[1])};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i > 0 && i % kIndexFrameEvery == 0)
      spec.m_Items.push_back(KvfItem::IndexFrame());
    spec.m_Items.push_back(KvfItem::Packet(packets[i]));
    if (i % kStrayEvery == kStrayAt)
      spec.m_Items.push_back(KvfItem::Stray(kStrayBytes + i));
  }
  return BuildKvfFile(spec);
}

int Run(const std::string &dir) {
  std::filesystem::create_directories(dir);
  const H264Clip clip = MakeH264Clip(TestMediaDir(), kClipSeconds);
  const std::vector<std::int16_t> pcm = MakeSinePcm(kClipSeconds);
  const Bytes alaw = EncodeG711(pcm, kAudioTypeAlaw, dir);
  const Bytes mulaw = EncodeG711(pcm, kAudioTypeMulaw, dir);

  const std::vector<Bytes> alawPackets = BuildRecorderStream(clip, alaw, {}).m_Packets;
  RecorderStreamOptions behind;
  behind.byAudioType = kAudioTypeMulaw;
  behind.nSubFramesPerPacket = 2;
  behind.bAudioBefore = false;
  const std::vector<Bytes> mulawPackets = BuildRecorderStream(clip, mulaw, behind).m_Packets;
  RecorderStreamOptions silent;
  silent.byAudioType = kAudioTypeNone;
  const std::vector<Bytes> videoPackets = BuildRecorderStream(clip, {}, silent).m_Packets;
  // Video alone first, then A-law: the file's chunks move when the audio
  // stream's headers come in at the stop.
  std::vector<Bytes> lateAudio(
      videoPackets.begin(), videoPackets.begin() + static_cast<std::ptrdiff_t>(kVideoOnlyPackets));
  lateAudio.insert(lateAudio.end(),
                   alawPackets.begin() + static_cast<std::ptrdiff_t>(kVideoOnlyPackets),
                   alawPackets.end());
  const std::vector<Bytes> voicePackets = VoicePackets(clip);

  const bool ok = WritePackets(dir + "/alaw.pkt", alawPackets) &&
                  WritePackets(dir + "/mulaw-behind.pkt", mulawPackets) &&
                  WritePackets(dir + "/video.pkt", videoPackets) &&
                  WritePackets(dir + "/late-audio.pkt", lateAudio) &&
                  WritePackets(dir + "/voice.pkt", voicePackets) &&
                  WriteFileBytes(dir + "/voice.kvf", VoiceRecording(clip, voicePackets));
  if (!ok) {
    std::fprintf(stderr, "windows_parity_inputs: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}

} // namespace
} // namespace velmora::testing

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: windows_parity_inputs OUTDIR\n");
    return 2;
  }
  try {
    return velmora::testing::Run(argv[1]);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "windows_parity_inputs: %s\n", error.what());
    return 1;
  }
}
