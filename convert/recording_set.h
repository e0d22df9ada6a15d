// Recordings read as one: the media packets of each, in the order given, on
// one timeline of frames that starts at the first media packet of the first
// recording, one frame period per packet; and a time range of that timeline.
// A scan that reads the packet headers and the first bytes of each video
// only finds where every packet of the walk lies and which are key frames, so
// that a range is then read from its first packet on, not from the start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "avi/frame_rate.h"
#include "convert/kvf_file.h"

namespace velmora {

// One media packet of a recording, as the conversion's walk meets it.
struct PacketMark {
  std::int64_t nOffset = 0;
  std::uint32_t dwPacketLen = 0;
  bool bKey = false;     // its video chunk is a key frame by the writer's rule
  bool bKeyH265 = false; // the same, were the file's video H.265
  // PacketAudioType of a packet with audio sub-frames; 0 for one without.
  std::int32_t nAudioType = 0;
  // The G.711 samples that its sub-frames announce (voice-codec audio is not
  // decoded by the scan: 0).
  std::uint32_t nAudioSamples = 0;
};

struct RecordingScan {
  std::string m_szPath;
  KvfFileHeader header{};
  std::int64_t nLength = 0;             // when the scan began
  std::int64_t nLengthAfter = 0;        // when it ended (-1: not known)
  VideoCodec codec = VideoCodec::kH264; // of its first video chunk
  // The rate that its AVI gets: the header's, the SPS timing's or 25, the
  // header's giving way to the SPS timing's where the audio clock says so.
  FrameRate rate;
  // The picture size that its AVI gets: the header's, or the first SPS's
  // where the header says 0.
  std::uint32_t nWidth = 0;
  std::uint32_t nHeight = 0;
  double dFramePeriod = 0; // seconds per frame at that rate
  // Audio type of the first packet with audio sub-frames; 0 for none.
  std::int32_t nAudioType = 0;
  std::vector<PacketMark> m_Packets; // those a conversion writes, in order
};

enum class ScanStatus {
  kOk,
  kNoInput,  // the file cannot be opened
  kRefused,  // its header is refused
  kNoMemory, // no buffer
  // The file shrank while it was scanned, or some of its bytes could not be
  // read: what the scan found is not the file's.
  kChanged,
};

// A large recording is scanned in stretches of at least this many bytes at
// once, each walked from the first header in it; a walk from the start keeps
// of each stretch only what it meets itself.
constexpr std::int64_t kScanStretchBytes = std::int64_t{64} << 20;

// Walks one recording as a conversion does, reading the packet headers and
// the first bytes of each video only (the whole video where its first slice
// lies past them, so that its key frame is judged as the conversion judges
// it). A file that grows meanwhile is scanned as long as it was when the scan
// began; one that shrinks is kChanged, never a signal, whether it is mapped or
// read.
ScanStatus ScanRecording(const std::string &path, RecordingScan &scan,
                         std::int64_t nStretchBytes = kScanStretchBytes);

// Why the recordings cannot share one AVI file: the first that differs from
// the first recording in video codec, frame rate or picture size (as their
// AVI files would get them), or in the format that
// its audio gets in the file from the first recording with audio on
// (nAudioMode: all audio becomes AAC in the AAC mode). Empty when they can.
std::string FirstMismatch(const std::vector<RecordingScan> &scans, std::int32_t nAudioMode);

// A time range of the timeline in seconds; an end not given is that of the
// timeline.
struct TimeRange {
  std::optional<double> dFrom;
  std::optional<double> dTo;
};

// Packets [nFirst, nEnd) of the timeline, counted over all recordings.
struct PacketSpan {
  std::int64_t nFirst = 0;
  std::int64_t nEnd = 0;
};

// The packets of range: from the key frame at or before its start (the
// first packet when none is), up to the last packet that begins before its
// end; an end past the end of the timeline is its end. None when the range
// begins at or after the end of the timeline. Times of any size are taken,
// infinity too; one that is not a number counts as past the end.
std::optional<PacketSpan> SelectPackets(const std::vector<RecordingScan> &scans,
                                        const TimeRange &range);

// The number of media packets of all recordings.
std::int64_t TimelinePackets(const std::vector<RecordingScan> &scans);

} // namespace velmora
