// fuzz_convert: arbitrary bytes as a recording file, converted in memory as
// the conversion's worker converts a file: the reader serves the bytes, the
// walk meets the packets, each is written through the creator's audio stages
// into an AVI file in memory, and the stop completes it. The outcome is
// compared with a plain walk over the same bytes (recording_model.h).
//
// No file, thread or export is involved, so that an input takes about a
// millisecond; fuzz_convert_exports runs the same corpus through the exports,
// the worker thread, files on disk and the clip jobs.
//
// Input: one control byte, then the recording file (recording_model.h). One
// creator per audio mode serves input after input, as the exports' creators
// do a caller.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "api/creator.h"
#include "avi/byte_sink.h"
#include "avi/frame_packet.h"
#include "avi/put_frame.h"
#include "convert/kvf_file.h"
#include "convert/recording_reader.h"
#include "convert/recording_walk.h"
#include "fuzz_support.h"
#include "packet_model.h"
#include "recording_model.h"
#include "velmora.h"

namespace velmora::fuzz {
namespace {

// One creator per audio mode, made without a handle: its writer, audio
// stages and stop are those of a conversion. Made on first use, after the
// voice codec is looked for beside the program.
AVICreator &MemoryCreator(int mode) {
  static std::array<std::unique_ptr<AVICreator>, 2> s_Creators;
  std::unique_ptr<AVICreator> &creator = s_Creators[static_cast<std::size_t>(mode)];
  if (creator == nullptr) {
    creator = std::make_unique<AVICreator>(mode);
    RequireVoiceCodec();
  }
  return *creator;
}

// The worker's side of the walk: every packet into the creator's file, the
// first that fails ending the walk.
class MemoryPacketWriter final : public RecordingVisitor {
public:
  explicit MemoryPacketWriter(AVICreator &creator) : m_Creator(creator) {}

  bool OnPacket(std::int64_t, const std::uint8_t *packet, const FramePacketHeader &) override {
    m_nResult = PutPacket(m_Creator, packet, PacketFlush::kAtStop);
    if (m_nResult != RZ_OK)
      return false;
    ++m_nPackets;
    return true;
  }

  std::int32_t Result() const { return m_nResult; }
  std::size_t Packets() const { return m_nPackets; }

private:
  AVICreator &m_Creator;
  std::int32_t m_nResult = RZ_OK;
  std::size_t m_nPackets = 0;
};

} // namespace

int TestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  const int mode = AudioModeOf(data[0]);
  const std::uint8_t *file = data + 1;
  const std::size_t fileSize = size - 1;

  RecordingReader reader;
  reader.OpenMemory(file, static_cast<std::int64_t>(fileSize));
  // A short file leaves the rest of the header zero, as in the worker.
  std::array<std::uint8_t, kKvfFileHeaderSize> header{};
  std::size_t got = 0;
  const std::uint8_t *bytes = reader.Span(0, header.size(), got);
  std::copy_n(bytes, got, header.begin());
  const KvfFileHeader fileHeader = ReadKvfFileHeader(header.data());
  const bool accepted = ReferenceHeaderAccepted(file, fileSize);
  if (IsKvfFileHeaderAccepted(fileHeader) != accepted)
    Fail("the library %s a header that the rule %s", accepted ? "refuses" : "accepts",
         accepted ? "accepts" : "refuses");
  if (!accepted)
    return 0;

  AVICreator &creator = MemoryCreator(mode);
  creator.m_FileHeader = fileHeader;
  MemorySink memory;
  // Head at the stop only, as a conversion's; a recording of at most 64 KiB
  // gives an AVI 1.0 file.
  creator.m_Writer.Open(std::make_unique<BorrowedSink>(memory), creator.StreamInfo(), 0,
                        std::make_unique<MemoryMover>(memory));
  creator.m_Writer.SetSegmentBytes(0);
  MemoryPacketWriter writer(creator);
  const WalkEnd end = WalkRecording(reader, writer);
  const StopResult stop = FinishRecord(creator);

  const Outcome expected = ReferenceConversion(file, static_cast<std::int64_t>(fileSize));
  if ((end == WalkEnd::kNoEntryPacket) == expected.m_bStarts)
    Fail("the walk %s a packet to begin with, the rule %s", expected.m_bStarts ? "misses" : "finds",
         expected.m_bStarts ? "finds one" : "none");
  if (end == WalkEnd::kStopped)
    Fail("packet %zu of the walk fails with %d", writer.Packets(), writer.Result());
  if (stop.bWriteFailed)
    Fail("the stop fails to write the file in memory");
  // The worker converts something when the walk wrote a packet.
  if (ConvertsAPacket(expected) != (writer.Packets() > 0))
    Fail("the walk writes %zu packets, the rule finds %zu", writer.Packets(),
         expected.m_Videos.size());
  if (!ConvertsAPacket(expected))
    return 0;
  if (stop.nResult != 0)
    Fail("the stop of a file of %zu packets gives %d", writer.Packets(), stop.nResult);
  CheckConvertedChunks(RequireAviStructure(memory.Bytes(), "the converted file"), expected, mode);
  return 0;
}

} // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return velmora::fuzz::TestOneInput(data, size);
}
