// What the head of a file under repair says: the head of a live recording
// (kept current while it is open) or of a finished one, or zeros in its
// place, as an earlier version left them; anything else is no recording.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avi/avi_headers.h"
#include "avi/avi_writer.h"
#include "avi/odml_headers.h"

namespace velmora::repair {

enum class Audio { kUnsaid, kNone, kAlaw, kMulaw, kPcm, kAac };

const char *AudioName(Audio audio);
// False for a name that is none of the kinds.
bool ParseAudio(const char *text, Audio &audio);
// The audio type that the writer takes for the kind.
std::int32_t AudioTypeOf(Audio audio);

struct Head {
  enum class Kind {
    kHead,    // the head of a live file, or of a finished one
    kZeros,   // zeros in front of the first chunk
    kUnknown, // neither: not a recording of ours
  };
  Kind kind = Kind::kUnknown;
  AviLayout layout = AviLayout::kVideoOnly;
  Audio audio = Audio::kNone; // kNone: the head describes no audio stream
  std::uint16_t wFormatTag = 0;
  bool bUnknownFormat = false;
  std::uint32_t dwRate = 0; // the video strh's dwRate / dwScale: the rate the head declares
  std::uint32_t dwScale = 0;
  std::uint32_t dwWidth = 0;
  std::uint32_t dwHeight = 0;
  std::uint32_t dwRiffLength = 0;
  std::uint32_t dwMoviLength = 0;
  std::uint32_t dwTotalFrames = 0;
  // The codes are in their places, but a length inside the head is not the
  // one of its layout: the finisher writes the head anew.
  bool bDamaged = false;
  // An OpenDML head: the layout's room for the audio headers, super
  // indexes and dmlh in front of the first segment's movi list.
  bool bOdml = false;
};

// The bytes that ReadHead looks at: those in front of the first chunk of
// any layout (the OpenDML head is the longest) and the first chunk header.
constexpr std::size_t kHeadBytes = static_cast<std::size_t>(kOdmlFirstChunk) + kChunkHeaderSize;

// bytes: the file's first kHeadBytes bytes (zeros past its end).
Head ReadHead(const std::uint8_t *bytes, std::int64_t fileLength);

// Where the first chunk of the file stands.
inline std::int64_t FirstChunkOf(const Head &head) {
  return head.bOdml ? kOdmlFirstChunk : LayoutOffsets(head.layout).nFirstChunk;
}

inline bool IsChunkId(std::uint32_t id) { return id == kVideoChunkId || id == kAudioChunkId; }

} // namespace velmora::repair
