// Live recordings of real media for the repair tests: an H.264 clip from
// libx264 with A-law, voice-codec or AAC audio, the files that a stop writes
// after a given packet (what a repaired file must equal), and avirepair run
// as a user runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/media_fixture.h"
#include "support/tool_run.h"
#include "support/voice_frames.h"
#include "velmora.h"

#ifndef VELMORA_BIN_DIR
#  error "VELMORA_BIN_DIR must name the build tree's bin directory"
#endif

namespace velmora::testing {

// 75 packets: the open file gets its head with packets 1, 26 and 51.
constexpr double kRepairClipSeconds = 3.0;
constexpr std::size_t kHeadEvery = 25;

// The packet after which the open file's head was last written.
inline std::size_t LastHeadPacket(std::size_t nPackets) {
  return 1 + (nPackets - 1) / kHeadEvery * kHeadEvery;
}

// Exit codes that avirepair documents in its --help.
constexpr int kRepairOk = 0;
constexpr int kRepairUsage = 1;
constexpr int kRepairNoInput = 2;
constexpr int kRepairRefused = 3;
constexpr int kRepairWriteFailed = 6;

enum class RepairAudio {
  kAlaw,     // 40 ms of A-law behind each video
  kPcm,      // the stand-in voice codec in front of each video, written as PCM
  kAac,      // A-law in front of each video, re-encoded to AAC
  kLateAlaw, // as kAlaw from packet kLateAudioFrom on, video alone before
};
constexpr std::size_t kLateAudioFrom = 31;

inline int AudioModeOf(RepairAudio audio) {
  return audio == RepairAudio::kAac ? RZ_AUDIO_MODE_AAC : RZ_AUDIO_MODE_KEEP;
}

struct RepairMedia {
  H264Clip m_Clip;
  Bytes m_Alaw;
  std::vector<Bytes> m_Voice; // one stand-in ADPCM sub-frame of 40 ms per packet
};

// Made once per test program.
inline const RepairMedia &SharedRepairMedia() {
  static const RepairMedia media = [] {
    const std::string dir = TestMediaDir() + "/repair media";
    RepairMedia made;
    made.m_Clip = MakeH264Clip(dir, kRepairClipSeconds);
    made.m_Alaw = EncodeG711(MakeSinePcm(kRepairClipSeconds), kAudioTypeAlaw, dir);
    constexpr double kToneHz = 600.0;
    constexpr double kAmplitude = 9000.0;
    VoiceState state{};
    standin::EncReset(state.data(), standin::kModeAdpcm);
    for (std::size_t i = 0; i < made.m_Clip.m_Units.size(); ++i)
      made.m_Voice.push_back(EncodeSubFrame(
          state, standin::kModeAdpcm,
          Sine(kAudioBytesPerPacket, kToneHz, kAmplitude, i * kAudioBytesPerPacket)));
    return made;
  }();
  return media;
}

// One packet per access unit of the clip.
inline std::vector<PacketSpec> RepairPackets(RepairAudio audio) {
  const RepairMedia &media = SharedRepairMedia();
  std::vector<PacketSpec> packets;
  for (std::size_t i = 0; i < media.m_Clip.m_Units.size(); ++i) {
    PacketSpec spec;
    spec.m_Video = media.m_Clip.m_Units[i];
    spec.byEntryFlag = media.m_Clip.m_IdrFlags[i] ? 0 : 1;
    const std::size_t at = i * kAudioBytesPerPacket;
    if (audio == RepairAudio::kPcm) {
      spec.byAudioType = kAudioTypeVoice;
      spec.m_Before.push_back(media.m_Voice[i]);
    } else if ((audio != RepairAudio::kLateAlaw || i + 1 >= kLateAudioFrom) &&
               at + kAudioBytesPerPacket <= media.m_Alaw.size()) {
      spec.byAudioType = kAudioTypeAlaw;
      const Bytes sub = MakeSubFrame(media.m_Alaw.data() + at, kAudioBytesPerPacket);
      (audio == RepairAudio::kAac ? spec.m_Before : spec.m_After).push_back(sub);
    }
    if (!spec.m_Before.empty() || !spec.m_After.empty())
      spec.wSubFrameLen = static_cast<std::uint16_t>(
          (spec.m_Before.empty() ? spec.m_After : spec.m_Before).front().size());
    packets.push_back(spec);
  }
  return packets;
}

// The packet without its audio: what is left of it when its audio chunks
// were cut off.
inline PacketSpec WithoutAudio(PacketSpec spec) {
  spec.m_Before.clear();
  spec.m_After.clear();
  spec.wSubFrameLen = 0;
  spec.byAudioType = kAudioTypeNone;
  return spec;
}

// Records the packets through the exports and stops: the file as the stop
// writes it. Empty when an export failed.
inline Bytes RecordStopped(const std::vector<PacketSpec> &packets, int nAudioMode,
                           const std::string &path) {
  const int hCreator = RZ_AVICreatorCreateEx(nAudioMode);
  bool ok = hCreator >= 0 && RZ_AVIStartRecord(hCreator, path.c_str()) == RZ_OK;
  for (std::size_t i = 0; ok && i < packets.size(); ++i) {
    const Bytes packet = BuildFramePacket(packets[i]);
    ok = RZ_AVIPutData(hCreator, packet.data(), static_cast<int>(packet.size())) == RZ_OK;
  }
  ok = ok && RZ_AVIStopRecord(hCreator) == RZ_OK;
  if (hCreator >= 0)
    RZ_AVICreatorDelete(hCreator);
  return ok ? ReadFileBytes(path) : Bytes{};
}

// The first n packets.
inline std::vector<PacketSpec> FirstPackets(const std::vector<PacketSpec> &packets, std::size_t n) {
  return {packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(n)};
}

inline std::vector<std::string> AvirepairCommand(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {std::string(VELMORA_BIN_DIR) + "/avirepair"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline ToolResult RunAvirepair(const std::vector<std::string> &args) {
  return RunTool(AvirepairCommand(args));
}

} // namespace velmora::testing
