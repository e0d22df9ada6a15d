#include "convert/recording_set.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "avi/frame_packet.h"
#include "avi/h264.h"
#include "convert/recording_reader.h"
#include "convert/recording_walk.h"
#include "velmora.h"

namespace velmora {

namespace {

constexpr double kDefaultFrameRate = 25.0; // what the AVI head says for rate 0
// A scan's reads: at least this much, so that small packets share a read.
constexpr std::size_t kScanReadBytes = 4096;
// Times are taken to the frame within this fraction of a frame, so that
// 1.2 s at 25 fps is frame 30 whatever the rounding of 1.2 * 25.
constexpr double kFrameSlack = 1e-6;

class ScanVisitor final : public RecordingVisitor {
public:
  explicit ScanVisitor(RecordingScan &scan) : m_Scan(scan) {}

  std::size_t PacketBytes(const FramePacketHeader &h) const override {
    return static_cast<std::size_t>(VideoOffset(h)) + kKeyFrameScanBytes;
  }
  bool OnPacket(std::int64_t offset, const std::uint8_t *packet,
                const FramePacketHeader &h) override {
    PacketMark mark;
    mark.nOffset = offset;
    mark.dwPacketLen = h.dwPacketLen;
    // A payload under 5 bytes is decided by bytes behind it: never a start.
    if (h.dwVideoLen > kKeyFrameByteOffset) {
      const std::size_t available = std::min<std::size_t>(h.dwVideoLen, kKeyFrameScanBytes);
      mark.bKey = (KeyFrameByte(packet + VideoOffset(h), available) & kKeyFrameBit) != 0;
    }
    if (m_Scan.nAudioType == 0 && h.byAudioBefore + h.byAudioAfter > 0)
      m_Scan.nAudioType = PacketAudioType(h);
    m_Scan.m_Packets.push_back(mark);
    return true;
  }

private:
  RecordingScan &m_Scan;
};

double FrameRateOf(const RecordingScan &scan) { return 1.0 / scan.dFramePeriod; }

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

std::string RateText(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", rate);
  return text;
}

} // namespace

double RecordingFramePeriod(const KvfFileHeader &header) {
  return 1.0 /
         (header.wFrameRate != 0 ? static_cast<double>(header.wFrameRate) : kDefaultFrameRate);
}

ScanStatus ScanRecording(const std::string &path, RecordingScan &scan) {
  scan = RecordingScan{};
  scan.m_szPath = path;
  RecordingReader reader;
  if (!reader.Open(path.c_str()))
    return ScanStatus::kNoInput;
  scan.nLength = reader.Length();
  if (!reader.MapFile()) {
    // Index frames are read whole, as the conversion reads them.
    if (!reader.Allocate(kMaxPacketLen))
      return ScanStatus::kNoMemory;
    reader.SetSparseReads(kScanReadBytes);
  }

  // A short file leaves the rest of the header zero.
  std::uint8_t header[kKvfFileHeaderSize] = {};
  std::size_t got = 0;
  if (const std::uint8_t *bytes = reader.Span(0, sizeof header, got))
    std::memcpy(header, bytes, got);
  scan.header = ReadKvfFileHeader(header);
  if (!IsKvfFileHeaderAccepted(scan.header))
    return ScanStatus::kRefused;
  scan.dFramePeriod = RecordingFramePeriod(scan.header);

  ScanVisitor visitor(scan);
  WalkRecording(reader, visitor);
  return ScanStatus::kOk;
}

std::string FirstMismatch(const std::vector<RecordingScan> &scans, std::int32_t nAudioMode) {
  if (scans.empty())
    return {};
  const RecordingScan &first = scans.front();
  const RecordingScan *audio = nullptr; // the first with audio
  for (const RecordingScan &scan : scans) {
    if (&scan != &first && FrameRateOf(scan) != FrameRateOf(first))
      return scan.m_szPath + ": frame rate " + RateText(FrameRateOf(scan)) + ", not " +
             RateText(FrameRateOf(first)) + " as in " + first.m_szPath;
    if (scan.header.wWidth != first.header.wWidth || scan.header.wHeight != first.header.wHeight)
      return scan.m_szPath + ": picture size " + std::to_string(scan.header.wWidth) + "x" +
             std::to_string(scan.header.wHeight) + ", not " + std::to_string(first.header.wWidth) +
             "x" + std::to_string(first.header.wHeight) + " as in " + first.m_szPath;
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

std::optional<PacketSpan> SelectPackets(const std::vector<RecordingScan> &scans,
                                        const TimeRange &range) {
  const std::int64_t total = TimelinePackets(scans);
  if (total == 0)
    return std::nullopt;
  const double rate = FrameRateOf(scans.front());
  const auto from = static_cast<std::int64_t>(
      std::floor(std::max(0.0, range.dFrom.value_or(0.0)) * rate + kFrameSlack));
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
  span.nEnd = total;
  if (range.dTo)
    span.nEnd = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(*range.dTo * rate - kFrameSlack)), 0, total);
  return span;
}

} // namespace velmora
