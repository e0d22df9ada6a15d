// fuzz_convert_exports: arbitrary bytes as a recording file, converted
// through the exports, the outcome compared with a plain walk over the same
// bytes (recording_model.h); then the same bytes as a clip: the whole
// recording must give the conversion's file byte for byte, and a range from
// the middle the packets behind its start. Each input goes through files, a
// worker thread and two clip jobs, so this target runs far slower than
// fuzz_convert, which fuzzes the same conversion in memory from the same
// corpus.
//
// Input: as fuzz_convert's (recording_model.h). Bit 1 of the control byte
// ends the run by deleting the creator, which waits for the worker, instead
// of stopping it, and makes a new one for the next input. One creator per
// audio mode serves input after input otherwise, as it would a caller.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "avi/avi_writer.h"
#include "convert/clip_job.h"
#include "fuzz_support.h"
#include "packet_model.h"
#include "recording_model.h"
#include "velmora.h"

namespace velmora::fuzz {
namespace {

void WriteInput(const std::string &path, const std::uint8_t *data, std::size_t size) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
    Fail("cannot write %s", path.c_str());
}

void CheckOutput(const std::string &aviPath, const Outcome &expected, int mode) {
  if (!ConvertsAPacket(expected)) {
    if (FileExists(aviPath))
      Fail("a conversion that wrote no packet left %s", aviPath.c_str());
    return;
  }
  CheckConvertedChunks(RequireAviStructure(aviPath), expected, mode);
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
  const int mode = AudioModeOf(control);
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
