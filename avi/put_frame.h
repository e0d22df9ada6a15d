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

// A packet whose chunks would carry the file past the format's 32-bit sizes,
// or an OpenDML file past its last segment.
constexpr std::int32_t kErrFileTooLarge = RZ_ERR_TOO_LARGE;
// The output could not be written (a full disk): the packet is not in the file.
constexpr std::int32_t kErrWriteFailed = RZ_ERR_WRITE_FAILED;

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

// The encoder cannot take back what a packet gave it. So the calls of a
// packet that could not be written are kept, and when the next packet hands
// the encoder the same PCM, the encoder's answers are given again instead of
// encoding that audio twice: a packet retried after a failure gives the file
// it would have given the first time.
class AacReplay {
public:
  void BeginPacket();
  // AacEncodePcm on encoder, or the answer it gave to the same PCM in the
  // packet that failed.
  int Encode(AacEncoder &encoder, const std::int16_t *pcm, std::uint32_t pcmBytes,
             std::uint8_t *out);
  void CommitPacket();
  void AbortPacket();
  void Clear();

private:
  struct Call {
    std::vector<std::uint8_t> m_Pcm;
    std::vector<std::uint8_t> m_Out;
    int nResult = 0;
  };
  std::vector<Call> m_Calls; // this packet's, reused from packet to packet
  std::size_t m_nCalls = 0;
  std::vector<Call> m_Failed; // those of the packet that failed
  std::size_t m_nReplayed = 0;
  bool m_bEncoded = false; // this packet called the encoder
};

// What a creator's audio passes through.
struct AudioStages {
  std::int32_t nAudioMode;
  VoiceDecoder &voice;
  AacEncoder &aac;
  AacReplay &replay;
};

// Writes one packet, which holds the whole packet its header describes.
// Returns 0; kErrFileTooLarge with nothing written; kErrWriteFailed when a
// write or the flush failed: the file and the writer are then as before the
// call, so a later packet may still be written once there is room.
std::int32_t PutFrame(AviWriter &writer, const AudioStages &audio, const std::uint8_t *packet,
                      PacketFlush flush);

// Writes the frames that the AAC stage still holds, at the end of a file.
// False when one could not be written: it is cut off again, and the rest
// stays unwritten.
bool DrainAac(AviWriter &writer, AacEncoder &aac);

} // namespace velmora
