// The walk of a recording file as a conversion makes it: the first search
// for a packet at which a conversion may begin, then packet by packet, index
// frames passed over, a search after every packet for the next header. What
// it meets goes to a visitor: the conversion writes the packets, a probe
// counts them, and the two cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avi/frame_packet.h"
#include "convert/recording_reader.h"

namespace velmora {

// Search windows: the first search's overlap by one packet header; the
// search after a packet takes whole windows one after another, so a header
// that begins in the last 31 bytes of one of them is passed over.
constexpr std::int64_t kSearchWindowBytes = 0x8000;
constexpr std::int64_t kFirstSearchStep = 0x7FE0;
// A window that comes back shorter than this ends a search.
constexpr std::int64_t kSearchMinWindow = kFirstSearchStep;

class RecordingVisitor {
public:
  virtual ~RecordingVisitor() = default;
  // How many of a packet's first bytes the walk reads for OnPacket: the
  // whole packet, or fewer for a visitor that looks at headers only (the
  // file must still hold the whole packet).
  virtual std::size_t PacketBytes(const FramePacketHeader &h) const { return h.dwPacketLen; }
  // A media packet (dwIndexMark not 0), PacketBytes of it; false ends the walk.
  virtual bool OnPacket(std::int64_t offset, const std::uint8_t *packet,
                        const FramePacketHeader &h) = 0;
  // An index frame (dwIndexMark 0): passed over, and the header right behind
  // it is read without a search.
  virtual void OnIndexFrame(std::int64_t offset, const FramePacketHeader &h) {
    (void)offset;
    (void)h;
  }
  // Bytes [from, to) that a search passed over; the first search starts at 0,
  // in the file header.
  virtual void OnSkipped(std::int64_t from, std::int64_t to) {
    (void)from;
    (void)to;
  }
  // A valid packet header in the last 31 bytes of a search window, which the
  // search passes over. Looked for only when WantsSeamHeaders says so.
  virtual bool WantsSeamHeaders() const { return false; }
  virtual void OnSeamHeader(std::int64_t offset) { (void)offset; }
  // A packet header whose packet the file cuts short: the walk ends there.
  virtual void OnCutShort(std::int64_t offset, const FramePacketHeader &h, std::size_t have) {
    (void)offset;
    (void)h;
    (void)have;
  }
};

enum class WalkEnd {
  kEndOfFile,     // the packets ran out, or the search found no more
  kNoEntryPacket, // the first search found no packet to begin with
  kStopped,       // the visitor ended the walk
};

// Walks the recording that reader holds; the reader's buffer must allow
// spans of kMaxPacketLen bytes.
WalkEnd WalkRecording(RecordingReader &reader, RecordingVisitor &visitor);

// The same walk taken up at position, where an earlier walk of the file met
// a packet: it goes on exactly as that walk went on from there.
WalkEnd WalkRecordingFrom(RecordingReader &reader, RecordingVisitor &visitor,
                          std::int64_t position);

} // namespace velmora
