#include "convert/recording_set.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "avi/frame_packet.h"
#include "avi/frame_rate.h"
#include "avi/h264.h"
#include "convert/recording_reader.h"
#include "convert/recording_walk.h"
#include "platform/thread.h"
#include "velmora.h"

namespace velmora {

namespace {

// A scan's reads: at least this much, so that small packets share a read.
constexpr std::size_t kScanReadBytes = 4096;
// Times are taken to the frame within this fraction of a frame, so that
// 1.2 s at 25 fps is frame 30 whatever the rounding of 1.2 * 25.
constexpr double kFrameSlack = 1e-6;

// Stretches of a scan walked at once, at most.
constexpr std::size_t kMaxScanStretches = 8;

// What a walk meets in one stretch of the file: the packets before its
// limit, and where it met the first one at or after it (-1: the walk ended
// before).
struct Stretch {
  std::vector<PacketMark> m_Packets;
  std::int64_t nNext = -1;
  bool bWalked = false; // the file could be read
  bool bLost = false;   // some of its mapped bytes could not be read
};

// The video bytes that a scan reads with each packet's header: the walk to
// the first slice ends within them in the streams met so far; one that does
// not is given the whole payload.
constexpr std::size_t kScanVideoHeadBytes = 4096;

class ScanVisitor final : public RecordingVisitor {
public:
  ScanVisitor(Stretch &stretch, std::int64_t nLimit, RecordingReader &reader)
      : m_Stretch(stretch), m_nLimit(nLimit), m_Reader(reader) {}

  std::size_t PacketBytes(const FramePacketHeader &h) const override {
    return static_cast<std::size_t>(VideoOffset(h)) + kScanVideoHeadBytes;
  }
  bool OnPacket(std::int64_t offset, const std::uint8_t *packet,
                const FramePacketHeader &h) override {
    if (offset >= m_nLimit) {
      m_Stretch.nNext = offset;
      return false;
    }
    PacketMark mark;
    mark.nOffset = offset;
    mark.dwPacketLen = h.dwPacketLen;
    // A payload under 5 bytes is decided by bytes behind it: never a start.
    // The codec is the file's, known once the walk is stitched: both verdicts
    // are kept until then.
    if (h.dwVideoLen > kKeyFrameByteOffset) {
      const std::uint8_t *video = packet + VideoOffset(h);
      std::size_t available = std::min<std::size_t>(h.dwVideoLen, kScanVideoHeadBytes);
      // A walk that the head decides gives the verdict of the whole payload;
      // one that it leaves open (no slice header in it) needs the rest, read
      // now: the walk reads on from a position of its own, not through packet.
      if (available < h.dwVideoLen && (!AccessUnitKeyFrame(VideoCodec::kH264, video, available) ||
                                       !AccessUnitKeyFrame(VideoCodec::kH265, video, available))) {
        std::size_t got = 0;
        const std::uint8_t *whole =
            m_Reader.Span(offset + static_cast<std::int64_t>(VideoOffset(h)), h.dwVideoLen, got);
        if (whole != nullptr && got == h.dwVideoLen) {
          video = whole;
          available = got;
        }
      }
      mark.bKey = IsKeyFramePayload(VideoCodec::kH264, video, available);
      mark.bKeyH265 = IsKeyFramePayload(VideoCodec::kH265, video, available);
    }
    if (h.byAudioBefore + h.byAudioAfter > 0) {
      mark.nAudioType = PacketAudioType(h);
      // A G.711 sub-frame's payload is a sample a byte, in whole words.
      if ((mark.nAudioType == kAudioTypeAlaw || mark.nAudioType == kAudioTypeMulaw) &&
          h.wSubFrameLen >= kSubFrameHeaderSize)
        mark.nAudioSamples = (std::uint32_t{h.byAudioBefore} + h.byAudioAfter) *
                             ((h.wSubFrameLen - kSubFrameHeaderSize) & ~1u);
    }
    m_Stretch.m_Packets.push_back(mark);
    return true;
  }

private:
  Stretch &m_Stretch;
  std::int64_t m_nLimit;
  RecordingReader &m_Reader;
};

// The scan's reader: a mapping of the file, or else sparse reads.
ScanStatus OpenForScan(RecordingReader &reader, const std::string &path) {
  if (reader.Open(path.c_str()) != platform::FileOpen::kOpened)
    return ScanStatus::kNoInput;
  if (reader.MapFile())
    return ScanStatus::kOk;
  // Index frames are read whole, as the conversion reads them.
  if (!reader.Allocate(kMaxPacketLen))
    return ScanStatus::kNoMemory;
  reader.SetSparseReads(kScanReadBytes);
  return ScanStatus::kOk;
}

// The walk of [from, limit) from the first header at or after from, of any
// entry flag: a real packet, or bytes in a payload that pass for one, after
// which the walk falls in with the packets sooner or later.
void ScanStretch(const std::string &path, std::int64_t from, std::int64_t limit, Stretch &stretch) {
  RecordingReader reader;
  if (OpenForScan(reader, path) != ScanStatus::kOk)
    return;
  stretch.bWalked = true;
  ScanVisitor visitor(stretch, limit, reader);
  constexpr auto kWindow = static_cast<std::size_t>(kSearchWindowBytes);
  for (std::int64_t window = from; window < limit; window += kFirstSearchStep) {
    std::size_t got = 0;
    const std::uint8_t *bytes = reader.Span(window, kWindow, got);
    std::int32_t offset = 0;
    if (FindFrameHeader(bytes, static_cast<std::int32_t>(got), offset, kSearchAnyPacket)) {
      WalkRecordingFrom(reader, visitor, window + offset);
      break;
    }
    if (got < kWindow)
      break;
  }
  stretch.bLost = reader.MappingLostFrom() >= 0;
}

// One stretch for a thread of its own: ScanStretch's arguments.
struct StretchJob {
  const std::string *m_pPath = nullptr;
  std::int64_t m_nFrom = 0;
  std::int64_t m_nLimit = 0;
  Stretch *m_pStretch = nullptr;
};

void RunStretchJob(void *raw) {
  const StretchJob &job = *static_cast<const StretchJob *>(raw);
  ScanStretch(*job.m_pPath, job.m_nFrom, job.m_nLimit, *job.m_pStretch);
}

// The packets of the walk from the start: stretch 0 is that walk up to its
// limit; from the packet where it went on, the next stretch's walk is the
// same walk once it has met that packet, since a walk goes on from a packet
// by the packet alone. A stretch that never met it is walked again from
// there, to the end.
std::vector<PacketMark> Stitch(std::vector<Stretch> &stretches,
                               const std::vector<std::int64_t> &limits, RecordingReader &reader) {
  std::vector<PacketMark> packets = std::move(stretches.front().m_Packets);
  std::int64_t next = stretches.front().nNext;
  for (std::size_t k = 1; k < stretches.size() && next >= 0; ++k) {
    if (next >= limits[k])
      continue; // a packet or stray bytes over the whole stretch
    const std::vector<PacketMark> &met = stretches[k].m_Packets;
    const auto at = std::lower_bound(
        met.begin(), met.end(), next,
        [](const PacketMark &mark, std::int64_t offset) { return mark.nOffset < offset; });
    if (!stretches[k].bWalked || at == met.end() || at->nOffset != next) {
      Stretch rest;
      ScanVisitor visitor(rest, std::numeric_limits<std::int64_t>::max(), reader);
      WalkRecordingFrom(reader, visitor, next);
      packets.insert(packets.end(), rest.m_Packets.begin(), rest.m_Packets.end());
      return packets;
    }
    packets.insert(packets.end(), at, met.end());
    next = stretches[k].nNext;
  }
  return packets;
}

double FrameRateOf(const RecordingScan &scan) { return scan.rate.FramesPerSecond(); }

// The output format of a recording's audio: its type, or AAC for all.
std::int32_t AudioFormat(const RecordingScan &scan, std::int32_t nAudioMode) {
  if (scan.nAudioType == kAudioTypeNone)
    return kAudioTypeNone;
  return nAudioMode == RZ_AUDIO_MODE_AAC ? -1 : scan.nAudioType;
}

const char *AudioFormatName(std::int32_t format) {
  switch (format) {
  case kAudioTypeAlaw:
    return "G.711 A-law";
  case kAudioTypeMulaw:
    return "G.711 mu-law";
  case kAudioTypeVoice:
    return "voice codec (PCM in the file)";
  default:
    return "AAC";
  }
}

const char *CodecName(VideoCodec codec) { return codec == VideoCodec::kH265 ? "H.265" : "H.264"; }

std::string RateText(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", rate);
  return text;
}

} // namespace

namespace {

// The video payload of a scanned packet, whole, as the writer sees it: its
// codec, its SPS and the walk to its first slice, however far that lies.
const std::uint8_t *VideoHead(RecordingReader &reader, const PacketMark &mark, std::size_t &size) {
  std::size_t got = 0;
  const std::uint8_t *bytes = reader.Span(mark.nOffset, kFramePacketHeaderSize, got);
  if (bytes == nullptr || got < kFramePacketHeaderSize)
    return nullptr;
  const FramePacketHeader h = ReadFramePacketHeader(bytes);
  const std::size_t want = h.dwVideoLen;
  const std::uint8_t *video =
      reader.Span(mark.nOffset + static_cast<std::int64_t>(VideoOffset(h)), want, size);
  return video != nullptr && size == want ? video : nullptr;
}

// The codec, the picture size and the rate that a file of these packets
// gets, as the writer decides them: the codec from the first video chunk, the
// picture size from the header or else the first SPS, the rate from the
// header or else the first SPS with timing, and at the end by the audio
// clock between the header's and the first SPS's.
void TakeStreamFacts(RecordingScan &scan, RecordingReader &reader) {
  std::optional<StreamTiming> timing;
  bool bCodecKnown = false;
  bool bSpsFound = false;
  std::uint32_t spsWidth = 0;
  std::uint32_t spsHeight = 0;
  const bool bHeaderRate = scan.header.wFrameRate != 0;
  for (const PacketMark &mark : scan.m_Packets) {
    if (bCodecKnown && bSpsFound && (timing || bHeaderRate))
      break;
    std::size_t size = 0;
    const std::uint8_t *video = VideoHead(reader, mark, size);
    if (video == nullptr)
      continue;
    if (!bCodecKnown) {
      scan.codec = DetectVideoCodec(video, size);
      bCodecKnown = true;
    }
    if (!bSpsFound) {
      const std::optional<SpsInfo> sps = FindFirstSps(scan.codec, video, size, bSpsFound);
      if (sps) {
        spsWidth = sps->nWidth;
        spsHeight = sps->nHeight;
        if (sps->timing)
          timing = StreamTiming{scan.codec, *sps->timing};
      }
    } else if (!timing && !bHeaderRate) {
      timing = FindStreamTiming(scan.codec, video, size);
    }
  }
  scan.nWidth = scan.header.wWidth;
  scan.nHeight = scan.header.wHeight;
  if ((scan.nWidth == 0 || scan.nHeight == 0) && spsWidth > 0) {
    scan.nWidth = spsWidth;
    scan.nHeight = spsHeight;
  }
  RateEvidence evidence;
  evidence.wHeaderRate = scan.header.wFrameRate;
  evidence.timing = timing;
  evidence.nVideoFrames = scan.m_Packets.size();
  for (const PacketMark &mark : scan.m_Packets)
    evidence.nAudioSamples += mark.nAudioSamples;
  scan.rate = FinishedFrameRate(evidence);
  scan.dFramePeriod = 1.0 / scan.rate.FramesPerSecond();
  if (scan.codec == VideoCodec::kH265)
    for (PacketMark &mark : scan.m_Packets)
      mark.bKey = mark.bKeyH265;
}

} // namespace

ScanStatus ScanRecording(const std::string &path, RecordingScan &scan, std::int64_t nStretchBytes) {
  scan = RecordingScan{};
  scan.m_szPath = path;
  RecordingReader reader;
  if (const ScanStatus opened = OpenForScan(reader, path); opened != ScanStatus::kOk)
    return opened;
  scan.nLength = reader.Length();

  // A short file leaves the rest of the header zero.
  std::uint8_t header[kKvfFileHeaderSize] = {};
  std::size_t got = 0;
  if (const std::uint8_t *bytes = reader.Span(0, sizeof header, got))
    std::memcpy(header, bytes, got);
  scan.header = ReadKvfFileHeader(header);
  if (!IsKvfFileHeaderAccepted(scan.header))
    return ScanStatus::kRefused;

  // Stretch k covers [limits[k - 1], limits[k]); stretch 0 begins at 0.
  const auto nStretches = static_cast<std::size_t>(
      std::clamp<std::int64_t>(scan.nLength / std::max<std::int64_t>(nStretchBytes, 1), 1,
                               static_cast<std::int64_t>(kMaxScanStretches)));
  std::vector<std::int64_t> limits(nStretches, std::numeric_limits<std::int64_t>::max());
  for (std::size_t k = 0; k + 1 < nStretches; ++k)
    limits[k] =
        scan.nLength / static_cast<std::int64_t>(nStretches) * static_cast<std::int64_t>(k + 1);
  std::vector<Stretch> stretches(nStretches);
  std::vector<StretchJob> jobs(nStretches);
  std::vector<platform::ThreadHandle> threads;
  threads.reserve(nStretches);
  for (std::size_t k = 1; k < nStretches; ++k) {
    jobs[k] = {&path, limits[k - 1], limits[k], &stretches[k]};
    const platform::ThreadHandle thread = platform::ThreadStartJoinable(RunStretchJob, &jobs[k]);
    // No thread: the stitch walks on from where the stretches before end.
    if (thread == nullptr)
      break;
    threads.push_back(thread);
  }
  ScanVisitor visitor(stretches.front(), limits.front(), reader);
  stretches.front().bWalked = true;
  WalkRecording(reader, visitor);
  for (const platform::ThreadHandle thread : threads)
    platform::ThreadJoin(thread);

  scan.m_Packets = Stitch(stretches, limits, reader);
  TakeStreamFacts(scan, reader);
  // Bytes that a mapping could no longer read were zeros to the walk, and a
  // file read short ends its walk early: either way the packets found are
  // not the file's.
  scan.nLengthAfter = reader.LengthNow();
  bool bLost = reader.MappingLostFrom() >= 0;
  for (const Stretch &stretch : stretches)
    bLost = bLost || stretch.bLost;
  if (bLost || scan.nLengthAfter < scan.nLength)
    return ScanStatus::kChanged;
  for (const PacketMark &mark : scan.m_Packets) {
    if (mark.nAudioType != 0) {
      scan.nAudioType = mark.nAudioType;
      break;
    }
  }
  return ScanStatus::kOk;
}

std::string FirstMismatch(const std::vector<RecordingScan> &scans, std::int32_t nAudioMode) {
  if (scans.empty())
    return {};
  const RecordingScan &first = scans.front();
  const RecordingScan *audio = nullptr; // the first with audio
  const RecordingScan *video = nullptr; // the first with a packet
  for (const RecordingScan &scan : scans) {
    if (!scan.m_Packets.empty()) {
      if (video == nullptr)
        video = &scan;
      else if (scan.codec != video->codec)
        return scan.m_szPath + ": video " + CodecName(scan.codec) + ", not " +
               CodecName(video->codec) + " as in " + video->m_szPath;
    }
    if (&scan != &first && FrameRateOf(scan) != FrameRateOf(first))
      return scan.m_szPath + ": frame rate " + RateText(FrameRateOf(scan)) + ", not " +
             RateText(FrameRateOf(first)) + " as in " + first.m_szPath;
    if (scan.nWidth != first.nWidth || scan.nHeight != first.nHeight)
      return scan.m_szPath + ": picture size " + std::to_string(scan.nWidth) + "x" +
             std::to_string(scan.nHeight) + ", not " + std::to_string(first.nWidth) + "x" +
             std::to_string(first.nHeight) + " as in " + first.m_szPath;
    const std::int32_t format = AudioFormat(scan, nAudioMode);
    if (format == kAudioTypeNone)
      continue;
    if (audio == nullptr)
      audio = &scan;
    else if (format != AudioFormat(*audio, nAudioMode))
      return scan.m_szPath + ": audio " + AudioFormatName(format) + ", not " +
             AudioFormatName(AudioFormat(*audio, nAudioMode)) + " as in " + audio->m_szPath;
  }
  return {};
}

std::int64_t TimelinePackets(const std::vector<RecordingScan> &scans) {
  std::int64_t n = 0;
  for (const RecordingScan &scan : scans)
    n += static_cast<std::int64_t>(scan.m_Packets.size());
  return n;
}

namespace {

// The frame of a timeline of nFrames at which a time falls: seconds * rate
// taken to the frame within kFrameSlack, down (a start) or up (an end), and
// kept within [0, nFrames]. The count stays a double until it is known to fit,
// so that no time, however large (or infinite, or not a number, which count
// as past the end), is cast to an integer that cannot hold it.
std::int64_t FrameAt(double seconds, double rate, bool bRoundUp, std::int64_t nFrames) {
  const double frames =
      bRoundUp ? std::ceil(seconds * rate - kFrameSlack) : std::floor(seconds * rate + kFrameSlack);
  if (!(frames < static_cast<double>(nFrames)))
    return nFrames;
  if (frames <= 0)
    return 0;
  return static_cast<std::int64_t>(frames);
}

} // namespace

std::optional<PacketSpan> SelectPackets(const std::vector<RecordingScan> &scans,
                                        const TimeRange &range) {
  const std::int64_t total = TimelinePackets(scans);
  if (total == 0)
    return std::nullopt;
  const double rate = FrameRateOf(scans.front());
  const std::int64_t from = FrameAt(range.dFrom.value_or(0.0), rate, false, total);
  if (from >= total)
    return std::nullopt;

  PacketSpan span;
  // Back from the packet at the start to the key frame at or before it.
  std::int64_t base = total;
  for (auto scan = scans.rbegin(); scan != scans.rend(); ++scan) {
    base -= static_cast<std::int64_t>(scan->m_Packets.size());
    if (base > from)
      continue;
    const std::int64_t i =
        std::min<std::int64_t>(from - base, static_cast<std::int64_t>(scan->m_Packets.size()) - 1);
    std::int64_t key = i;
    while (key >= 0 && !scan->m_Packets[static_cast<std::size_t>(key)].bKey)
      --key;
    if (key >= 0) {
      span.nFirst = base + key;
      break;
    }
  }
  // An end past the timeline's is its end.
  span.nEnd = range.dTo ? FrameAt(*range.dTo, rate, true, total) : total;
  return span;
}

} // namespace velmora
