// The packet demultiplexer: one frame packet in, its chunks appended to the
// output file in the order of the packet, the audio copied, decoded or
// re-encoded on the way.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/aac_encoder.h"
#include "audio/voice_codec.h"
#include "avi/avi_writer.h"
#include "velmora.h"

namespace velmora {

// Audio mode that re-encodes all audio to AAC; any other value keeps G.711
// and writes voice-codec audio as PCM.
constexpr std::int32_t kAudioModeAac = RZ_AUDIO_MODE_AAC;

// When PutFrame makes sure that a packet has reached the file.
enum class PacketFlush {
  // Before it returns, so that 0 means the packet is in the file: the live
  // recording, whose caller goes on after a failure.
  kEachPacket,
  // Left to the sink and the stop, where a failure shows at the latest: a
  // conversion, whose output is removed after any failure.
  kAtStop,
};

// The encoder cannot take back what it was given, so it is given only the
// PCM of packets that are in the file: a packet's PCM waits here until the
// packet is committed, and the frames that the encoder then gives wait for
// the next packet (or the stop) to write them. A packet that fails leaves
// the encoder as it was, and the frames still waiting.
class AacStaging {
public:
  // A new packet: PCM of one that failed is dropped.
  void BeginPacket();
  // Silence of samples, then PCM, of the open packet.
  void AddSilence(std::uint64_t samples) { m_nSilence += samples; }
  void AddPcm(const std::int16_t *pcm, std::uint32_t pcmBytes);
  // The open packet is in the file: the frames waiting are too, and its PCM
  // goes to encoder, whose frames wait in turn.
  void CommitPacket(AacEncoder &encoder);
  // The frames waiting, to be written with the next packet.
  std::size_t Frames() const { return m_nFrames; }
  const std::vector<std::uint8_t> &Frame(std::size_t i) const { return m_Frames[i]; }
  // Chunk bytes of the frames waiting.
  std::int64_t FrameBytes() const;
  // Drops everything: the encoder starts over.
  void Clear();

private:
  std::uint64_t m_nSilence = 0;        // ahead of the PCM
  std::vector<std::int16_t> m_Pcm;     // the open packet's, sub-frame after sub-frame
  std::vector<std::uint32_t> m_Pieces; // bytes of each sub-frame's PCM
  std::vector<std::vector<std::uint8_t>> m_Frames;
  std::size_t m_nFrames = 0; // of m_Frames in use (kept for reuse)
};

// What a creator's audio passes through.
struct AudioStages {
  std::int32_t nAudioMode;
  VoiceDecoder &voice;
  AacEncoder &aac;
  AacStaging &aacStaging;
};

// Writes one packet, which holds the whole packet its header describes.
// Returns 0; RZ_ERR_TOO_LARGE with nothing written; RZ_ERR_WRITE_FAILED when a
// write or the flush failed: the file and the writer are then as before the
// call, so a later packet may still be written once there is room.
std::int32_t PutFrame(AviWriter &writer, const AudioStages &audio, const std::uint8_t *packet,
                      PacketFlush flush);

// Writes the frames that the AAC stage still holds, at the end of a file.
// False when one could not be written: it is cut off again, and the rest
// stays unwritten.
bool DrainAac(AviWriter &writer, const AudioStages &audio);

} // namespace velmora
