// fuzz_convert: arbitrary bytes as a recording file, converted through the
// exports, the outcome compared with a plain walk over the same bytes; then
// the same bytes as a clip: the whole recording must give the conversion's
// file byte for byte, and a range from the middle the packets behind its start.
//
// Input: one control byte, then the recording file. Bit 0 of the control byte
// picks the audio mode of the creator (0 keep, 1 AAC); bit 1 ends the run by
// deleting the creator, which waits for the worker, instead of stopping it,
// and makes a new one for the next input. One creator per audio mode serves
// input after input otherwise, as it would a caller.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "avi/avi_writer.h"
#include "convert/clip_job.h"
#include "fuzz_support.h"
#include "packet_model.h"
#include "velmora.h"

namespace velmora::fuzz {
namespace {

constexpr std::uint8_t kAacModeBit = 0x01;
constexpr std::uint8_t kDeleteBit = 0x02;

// The worker's search windows: 32,768 bytes each; the first search steps
// 32,736 bytes so that its windows overlap by one header, the later searches
// step a whole window. A read shorter than the first step ends a search.
constexpr std::int64_t kWindowBytes = 0x8000;
constexpr std::int64_t kFirstStep = 0x7FE0;
constexpr std::int32_t kModeAny = 0;
constexpr std::int32_t kModeEntry = 1;

// The recording file header rule: frame rate at most 30, five type codes.
constexpr std::size_t kFileHeaderBytes = 88;
constexpr std::uint64_t kMaxFrameRate = 30;
constexpr std::array<std::uint64_t, 5> kTypeCodes = {11, 21, 31, 32, 41};

bool ReferenceHeaderAccepted(const std::uint8_t *file, std::size_t size) {
  std::array<std::uint8_t, kFileHeaderBytes> h{};
  std::copy_n(file, std::min(size, h.size()), h.begin());
  const std::uint64_t code = Le16At(h.data(), 6);
  return Le16At(h.data(), 0) <= kMaxFrameRate &&
         std::find(kTypeCodes.begin(), kTypeCodes.end(), code) != kTypeCodes.end();
}

// One search over the file in windows from position on.
std::optional<std::int64_t> ReferenceSearch(const std::uint8_t *file, std::int64_t size,
                                            std::int64_t position, std::int64_t step,
                                            std::int32_t mode) {
  for (std::int64_t window = position;; window += step) {
    const std::int64_t got = window < size ? std::min(kWindowBytes, size - window) : 0;
    const std::int64_t found =
        got > 0 ? ReferenceFind(file + window, static_cast<std::size_t>(got), mode) : -1;
    if (found >= 0)
      return window + found;
    if (got < kFirstStep)
      return std::nullopt;
  }
}

struct Outcome {
  bool m_bStarts = false;              // a packet to begin with was found
  std::vector<std::uint32_t> m_Videos; // dwVideoLen of each packet converted, in order
  std::vector<Chunk> m_Chunks;         // what they give in the keep mode
};

// The conversion's walk: the first header whose entry flag is 0, then packet
// after packet, index frames read and skipped without a search, a header that
// fails the rule searched past, until a read comes back short or a search
// finds nothing.
Outcome ReferenceConversion(const std::uint8_t *file, std::int64_t size) {
  Outcome out;
  const std::optional<std::int64_t> first = ReferenceSearch(file, size, 0, kFirstStep, kModeEntry);
  if (!first)
    return out;
  out.m_bStarts = true;
  FileModel model;
  model.wHeaderRate = static_cast<std::uint16_t>(Le16At(file, 0)); // wFrameRate
  std::int64_t position = *first;
  for (;;) {
    if (position + static_cast<std::int64_t>(kPacketHeaderBytes) > size)
      break;
    const std::uint8_t *h = file + position;
    std::int64_t searchFrom = position + 1;
    if (ReferencePacketRule(h, kModeAny)) {
      const auto packetLen = static_cast<std::int64_t>(Le32At(h, kOffPacketLen));
      if (position + packetLen > size)
        break;
      if (Le32At(h, kOffIndexMark) == 0) { // an index frame
        position += packetLen;
        continue;
      }
      out.m_Videos.push_back(static_cast<std::uint32_t>(Le32At(h, kOffVideoLen)));
      ExpectChunks(h, out.m_Chunks, model);
      searchFrom = position + packetLen;
    }
    const std::optional<std::int64_t> next =
        ReferenceSearch(file, size, searchFrom, kWindowBytes, kModeAny);
    if (!next)
      break;
    position = *next;
  }
  return out;
}

void WriteInput(const std::string &path, const std::uint8_t *data, std::size_t size) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
    Fail("cannot write %s", path.c_str());
}

// A run converts something when a packet to begin with was found and is
// whole in the file.
bool ConvertsAPacket(const Outcome &expected) {
  return expected.m_bStarts && !expected.m_Videos.empty();
}

void CheckOutput(const std::string &aviPath, const Outcome &expected, int mode) {
  if (!ConvertsAPacket(expected)) {
    if (FileExists(aviPath))
      Fail("a conversion that wrote no packet left %s", aviPath.c_str());
    return;
  }
  const testing::AviFile avi = RequireAviStructure(aviPath);
  const std::vector<std::uint32_t> videos = ChunkLengths(avi, kVideoChunkId);
  if (videos != expected.m_Videos)
    Fail("%zu video chunks written, %zu packets in the file (or their lengths differ)",
         videos.size(), expected.m_Videos.size());
  if (mode == RZ_AUDIO_MODE_KEEP && ChunksOf(avi) != expected.m_Chunks)
    Fail("the %zu chunks differ from the %zu that the packets carry", avi.m_Chunks.size(),
         expected.m_Chunks.size());
}

// The clip job over the same recording: the scan finds the packets of the
// walk; the whole recording is the conversion's file; a range from the middle
// holds the packets from a key frame at or before its start to the end.
void CheckClips(const std::string &kvfPath, const std::string &aviPath, const Outcome &expected,
                int mode) {
  RecordingScan scan;
  if (ScanRecording(kvfPath, scan) != ScanStatus::kOk)
    Fail("the scan refuses a recording that the conversion takes");
  if (scan.m_Packets.size() != expected.m_Videos.size())
    Fail("the scan finds %zu packets, the walk %zu", scan.m_Packets.size(),
         expected.m_Videos.size());

  ClipJob job;
  job.m_Inputs = {kvfPath};
  job.m_szOutput = ScratchDir() + "/clip.avi";
  job.nAudioMode = mode;
  RemoveFile(job.m_szOutput);
  const ClipResult whole = RunClipJob(job, {});
  if (!ConvertsAPacket(expected)) {
    if (whole.status != ClipStatus::kNoPacket || FileExists(job.m_szOutput))
      Fail("a clip of a recording without packets ends with %d", static_cast<int>(whole.status));
    return;
  }
  if (whole.status != ClipStatus::kDone ||
      testing::ReadFileBytes(job.m_szOutput) != testing::ReadFileBytes(aviPath))
    Fail("the whole clip is not the conversion's file");

  const std::size_t middle = expected.m_Videos.size() / 2;
  job.range.dFrom = static_cast<double>(middle) * scan.dFramePeriod;
  const ClipResult range = RunClipJob(job, {});
  if (range.status != ClipStatus::kDone)
    Fail("a range from packet %zu ends with %d", middle, static_cast<int>(range.status));
  const auto first = static_cast<std::size_t>(range.nFirstPacket);
  if (first > middle || (first > 0 && !scan.m_Packets[first].bKey))
    Fail("a range from packet %zu begins at %zu", middle, first);
  const std::vector<std::uint32_t> tail(
      expected.m_Videos.begin() + static_cast<std::ptrdiff_t>(first), expected.m_Videos.end());
  if (ChunkLengths(RequireAviStructure(job.m_szOutput), kVideoChunkId) != tail)
    Fail("a range from packet %zu holds other packets than those from %zu on", middle, first);
}

} // namespace

int TestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::uint8_t control = data[0];
  const int mode = (control & kAacModeBit) != 0 ? RZ_AUDIO_MODE_AAC : RZ_AUDIO_MODE_KEEP;
  const std::uint8_t *file = data + 1;
  const std::size_t fileSize = size - 1;

  const std::string kvfPath = ScratchDir() + "/input.kvf";
  const std::string aviPath = ScratchDir() + "/output.avi";
  WriteInput(kvfPath, file, fileSize);
  RemoveFile(aviPath);

  const int handle = CreatorFor(mode);
  const int started = RZ_KVFtoAVI(handle, kvfPath.c_str(), aviPath.c_str());
  const bool accepted = ReferenceHeaderAccepted(file, fileSize);
  if (started != (accepted ? 0 : RZ_ERR_REFUSED))
    Fail("RZ_KVFtoAVI gives %d for a header that is %s", started,
         accepted ? "accepted" : "refused");
  if (started != 0)
    return 0;

  const Outcome expected = ReferenceConversion(file, static_cast<std::int64_t>(fileSize));
  if ((control & kDeleteBit) != 0) {
    ForgetCreator(mode);
  } else {
    const int stopped = RZ_AVIStopRecord(handle); // waits for the worker
    if (stopped != 0)
      Fail("RZ_AVIStopRecord after a conversion gives %d", stopped);
    const int status = RZ_AVIGetSwitchPercent(handle);
    const int expectedStatus = ConvertsAPacket(expected) ? RZ_STATUS_DONE : RZ_STATUS_NO_PACKET;
    if (status != expectedStatus)
      Fail("the conversion ends with %d, not %d", status, expectedStatus);
  }
  CheckOutput(aviPath, expected, mode);
  CheckClips(kvfPath, aviPath, expected, mode);
  return 0;
}

} // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return velmora::fuzz::TestOneInput(data, size);
}
