#include "convert/recording_walk.h"

#include <algorithm>

#include "convert/kvf_file.h"

namespace velmora {

namespace {

constexpr std::size_t kHeaderBytes = kFramePacketHeaderSize;

// Searches windows of kSearchWindowBytes from `from` on, each `step` bytes
// after the one before, until a header passes the rule of mode or a window
// comes back short. Returns the header's position, or -1.
std::int64_t Search(RecordingReader &reader, RecordingVisitor &visitor, std::int64_t from,
                    std::int64_t step, std::int32_t mode) {
  constexpr auto kWindow = static_cast<std::size_t>(kSearchWindowBytes);
  for (std::int64_t window = from;; window += step) {
    std::size_t got = 0;
    const std::uint8_t *bytes = reader.Span(window, kWindow, got);
    std::int32_t offset = 0;
    if (FindFrameHeader(bytes, static_cast<std::int32_t>(got), offset, mode)) {
      const std::int64_t found = window + offset;
      if (found > from)
        visitor.OnSkipped(from, found);
      return found;
    }
    if (step == kSearchWindowBytes && got == kWindow && visitor.WantsSeamHeaders()) {
      for (std::int64_t at =
               window + kSearchWindowBytes - static_cast<std::int64_t>(kHeaderBytes) + 1;
           at < window + kSearchWindowBytes; ++at) {
        std::size_t n = 0;
        const std::uint8_t *header = reader.Span(at, kHeaderBytes, n);
        if (n == kHeaderBytes && IsValidPacketHeader(header, mode))
          visitor.OnSeamHeader(at);
      }
    }
    if (static_cast<std::int64_t>(got) < kSearchMinWindow) {
      const std::int64_t end = window + static_cast<std::int64_t>(got);
      if (end > from)
        visitor.OnSkipped(from, end);
      return -1;
    }
  }
}

} // namespace

WalkEnd WalkRecording(RecordingReader &reader, RecordingVisitor &visitor) {
  const std::int64_t position = Search(reader, visitor, 0, kFirstSearchStep, kSearchEntryPacket);
  if (position < 0)
    return WalkEnd::kNoEntryPacket;
  return WalkRecordingFrom(reader, visitor, position);
}

WalkEnd WalkRecordingFrom(RecordingReader &reader, RecordingVisitor &visitor,
                          std::int64_t position) {
  for (;;) {
    std::size_t got = 0;
    const std::uint8_t *bytes = reader.Span(position, kHeaderBytes, got);
    if (got < kHeaderBytes)
      return WalkEnd::kEndOfFile;
    std::int64_t searchFrom = position + 1;
    // Only the header right behind an index frame is read without a search;
    // one that fails the rule is searched past.
    if (IsValidPacketHeader(bytes, kSearchAnyPacket)) {
      const FramePacketHeader h = ReadFramePacketHeader(bytes);
      const std::size_t want = h.dwIndexMark == 0
                                   ? h.dwPacketLen
                                   : std::min<std::size_t>(visitor.PacketBytes(h), h.dwPacketLen);
      bytes = reader.Span(position, want, got);
      // A visitor of the headers alone takes the file's length for the rest.
      if (got < want || (want < h.dwPacketLen &&
                         position + static_cast<std::int64_t>(h.dwPacketLen) > reader.Length())) {
        visitor.OnCutShort(position, h, got);
        return WalkEnd::kEndOfFile;
      }
      if (h.dwIndexMark == 0) {
        visitor.OnIndexFrame(position, h);
        position += h.dwPacketLen;
        continue;
      }
      if (!visitor.OnPacket(position, bytes, h))
        return WalkEnd::kStopped;
      searchFrom = position + h.dwPacketLen;
    }
    position = Search(reader, visitor, searchFrom, kSearchWindowBytes, kSearchAnyPacket);
    if (position < 0)
      return WalkEnd::kEndOfFile;
  }
}

} // namespace velmora
