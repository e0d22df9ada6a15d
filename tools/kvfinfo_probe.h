// The probe of kvfinfo: one recording file walked as a conversion walks it,
// every media packet written through the conversion's own demultiplexer into
// an AVI writer that keeps only the length, and what the walk met counted on
// the way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "avi/frame_rate.h"
#include "avi/h264.h"

namespace velmora::kvfinfo {

// Why a conversion would not start.
enum class Refusal {
  kNone,
  kUnreadable, // the file cannot be opened
  kHeader,     // frame rate or type code refused
};

// How the conversion's walk would end.
enum class WalkOutcome {
  kComplete,  // every packet converted
  kNoPacket,  // no packet to begin with (or the only one cut short): no output
  kSizeLimit, // a packet would carry the AVI past its size limit; it ends there
};

// One packet or index frame as the walk meets it, for --packets.
struct PacketLine {
  std::int64_t nOffset = 0;
  std::uint32_t dwPacketLen = 0;
  std::uint8_t byEntryFlag = 0;
  std::uint32_t dwIndexMark = 0;
  std::uint32_t dwVideoLen = 0;
  std::uint8_t byAudioBefore = 0;
  std::uint8_t byAudioAfter = 0;
  std::int32_t nAudioType = 0; // PacketAudioType
  bool bKey = false;           // a media packet whose video chunk is a key frame
  bool bIdr = false;           // its video's first slice is an IDR slice (H.265: IRAP)
  bool bIntra = false;         // H.264: its video's first slice is a non-IDR I or SI slice
  double dTime = -1;           // a media packet's time on the timeline, in seconds; -1 for none
  bool bCutShort = false;      // the file ends inside the packet
  std::size_t nHave = 0;       // bytes of a cut-short packet in the file
};

struct FileReport {
  std::string m_szPath;
  Refusal refusal = Refusal::kNone;
  std::string m_szReason; // for a refusal
  std::int64_t nFileBytes = 0;

  // The file header (zeros past the end of a short file).
  std::uint16_t wFrameRate = 0;
  std::uint16_t wWidth = 0;
  std::uint16_t wHeight = 0;
  std::uint16_t wTypeCode = 0;

  // The walk, for an accepted file only.
  bool bWalked = false;
  WalkOutcome outcome = WalkOutcome::kComplete;
  std::int64_t nPackets = 0; // media packets written
  std::int64_t nIndexFrames = 0;
  std::int64_t nPacketsBeforeEntry = 0; // media packets the first search passed over
  std::int64_t nFirstPacket = -1;       // where the walk begins
  std::int64_t nSkippedBytes = 0;       // from offset 88 on
  std::int64_t nSkippedRuns = 0;
  std::int64_t nLargestRun = 0;
  std::int64_t nLostAtSeam = 0;
  bool bTruncatedTail = false;
  std::int64_t nCutShortAt = -1;
  std::uint32_t dwCutShortLen = 0;
  std::size_t nCutShortHave = 0;
  std::int64_t nSizeLimitAt = -1; // the packet that would pass the size limit

  std::int64_t nVideoFrames = 0;
  std::int64_t nKeyFrames = 0;
  std::int64_t nIdrFrames = 0;
  std::int64_t nIntraFrames = 0; // H.264: first slice a non-IDR I or SI slice
  std::int64_t nFirstIdr = -1;   // video frame numbers, from 0
  std::int64_t nLastIdr = -1;
  VideoCodec codec = VideoCodec::kH264; // as the writer takes it from the first video
  // The file's rate and where it came from: the header's, or the SPS
  // timing's where the header gives none or the audio clock shows that the
  // header's is wrong, or 25.
  velmora::FrameRate rate;
  // What the choice went by: the rate of the stream's timing, and the rate
  // that the audio implies (video frames over the audio's seconds, with 4 s
  // of audio or more).
  std::optional<velmora::FrameRate> spsRate;
  std::optional<double> dAudioRate;
  bool bSps = false; // the first SPS that parses
  std::uint8_t byProfileIdc = 0;
  std::uint8_t byLevelIdc = 0;
  std::uint32_t nSpsWidth = 0;
  std::uint32_t nSpsHeight = 0;

  std::vector<std::int32_t> m_AudioTypes; // 1..3, in the order first met
  std::int64_t nSubFramesAccepted = 0;
  std::int64_t nSubFramesRejected = 0;
  std::int64_t nAudioChunks = 0;
  std::int64_t nAudioSamples = 0; // 8000 Hz mono
  // Silence that the writer put where audio was missing, in those samples.
  std::int64_t nSilenceSamples = 0;
  // The most that the audio lags behind the video at the file's rate, at the
  // start of a packet (before the writer's silence fills a gap of more than
  // 200 ms where audio is missing) or at the end; and the most that it leads
  // after a packet. In 8000 Hz samples.
  std::int64_t nMaxAudioLag = 0;
  std::int64_t nMaxAudioLead = 0;
  // Voice-codec audio met without the codec library: the audio and the AVI
  // size are unknown.
  bool bVoiceUnknown = false;
  // The conversion writes an OpenDML file (a recording of 2 GiB or more):
  // its size is not worked out.
  bool bOpenDml = false;
  std::optional<std::int64_t> nAviBytes; // none when no AVI is written, or unknown

  double FrameRate() const;       // the file's rate, in frames per second
  double DurationSeconds() const; // video frames at FrameRate()
  double AudioSeconds() const;
  // Audio that lags or leads the video by more than this is reported.
  static constexpr std::int64_t kSyncReportSamples = 1600; // 200 ms
  bool Accepted() const { return refusal == Refusal::kNone; }
};

// Probes one file; onLine, when given, receives every packet and index frame
// in file order.
FileReport ProbeRecording(const std::string &path,
                          const std::function<void(const PacketLine &)> &onLine);

// Whether the voice codec library was found (probes decode its audio then).
bool VoiceCodecFound();

} // namespace velmora::kvfinfo
