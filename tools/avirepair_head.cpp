/*
 * Turns the first bytes of a file into the Head that the rest of the repair goes by. ReadHead
 * compares codes at fixed offsets, trying an OpenDML head first, then the two plain layouts, then
 * zeros, and ReadFields copies the numbers once the layout is settled. The buffer holds kHeadBytes
 * bytes, zeros past the end of the file, so codes may be read before the file's length is checked.
 * A kind left at kUnknown makes Repair refuse the file. The audio helpers translate a kind for
 * messages, the command line and the writer.
 */
#include "tools/avirepair_head.h"

#include <algorithm>
#include <cstring>

#include "avi/bytestream.h"
#include "avi/frame_packet.h"

namespace velmora::repair {
namespace {

// Where the fields that the repair reads stand in the head.
constexpr std::size_t kOffRiffLength = 4;
constexpr std::size_t kOffAviType = 8;
constexpr std::size_t kOffHdrlList = 12;
constexpr std::size_t kOffHdrlLength = 16;
constexpr std::size_t kOffHdrlType = 20;
constexpr std::size_t kOffAvih = 24;
constexpr std::size_t kOffAvihTotalFrames = kOffAvih + kChunkHeaderSize + 16;
constexpr std::size_t kOffAvihWidth = kOffAvih + kChunkHeaderSize + 32;
constexpr std::size_t kOffAvihHeight = kOffAvihWidth + 4;
// A stream list: LIST, length, strl, then the strh chunk.
constexpr std::size_t kOffStrhInList = kListHeaderSize;
constexpr std::size_t kOffFccTypeInList = kOffStrhInList + kChunkHeaderSize;
constexpr std::size_t kOffRateInList = kOffFccTypeInList + 24;
// strh holds dwScale directly in front of dwRate, hence the step back of 4.
constexpr std::size_t kOffScaleInList = kOffRateInList - 4;
constexpr std::size_t kOffStrfInList = kListHeaderSize + kStrhChunkSize;
constexpr std::size_t kVideoList = kHdrlBlockSize;
constexpr std::size_t kAudioList = static_cast<std::size_t>(kVideoOnlyHeaderEnd);
constexpr std::size_t kOffFormatTag = kAudioList + kOffStrfInList + kChunkHeaderSize;
// Pins the derived offsets, so that a changed chunk size stops the build: the width stands at 24 +
// 8 + 32 = 64.
static_assert(kOffAvihWidth == 64 && kOffRateInList + kVideoList == 132 && kOffFormatTag == 296);

// hdrl list lengths of the two heads.
constexpr std::uint32_t kAudioListLength = kAudioStreamListSize - kChunkHeaderSize;

// Whether the lengths of a stream list and of its strh and strf chunks are
// those of the layout.
bool StreamListLengthsRight(const std::uint8_t *list, std::size_t listSize, std::size_t strfSize) {
  // A length field does not count its own code and itself, so each expected value is the size less
  // the chunk header. The strh code is not tested here, since IsStreamList has matched it before;
  // the strf code is.
  return ReadLe32(list + 4) == listSize - kChunkHeaderSize &&
         ReadLe32(list + kOffStrhInList + 4) == kStrhChunkSize - kChunkHeaderSize &&
         ReadLe32(list + kOffStrfInList) == kStrfId &&
         ReadLe32(list + kOffStrfInList + 4) == strfSize - kChunkHeaderSize;
}

// An OpenDML head: each stream list holds its super index behind strf.
constexpr std::size_t kOdmlVideoListSize = kVideoStreamListSize + kSuperIndexChunkSize;
// The super index lengthens the video list, so the audio list begins that much later than
// kAudioList.
constexpr std::size_t kOdmlAudioList = kVideoList + kOdmlVideoListSize;

// The fields of a head whose layout is known: its movi list header at
// moviList, the audio stream list at audioList, each stream list longer by
// indexBytes (its super index) in an OpenDML head.
void ReadFields(const std::uint8_t *bytes, std::size_t moviList, std::size_t audioList,
                std::size_t indexBytes, Head &head) {
  head.dwRiffLength = ReadLe32(bytes + kOffRiffLength);
  head.dwMoviLength = ReadLe32(bytes + moviList + 4);
  head.dwRate = ReadLe32(bytes + kVideoList + kOffRateInList);
  head.dwScale = ReadLe32(bytes + kVideoList + kOffScaleInList);
  head.dwWidth = ReadLe32(bytes + kOffAvihWidth);
  head.dwHeight = ReadLe32(bytes + kOffAvihHeight);
  head.dwTotalFrames = ReadLe32(bytes + kOffAvihTotalFrames);
  // Damage only marks the head: kind stays kHead and the fields stay in use, but IsComplete then
  // returns false. The audio list is checked only where a stream is described, because otherwise
  // JUNK or the movi list stands at that place.
  head.bDamaged = ReadLe32(bytes + kOffAvih + 4) != kAvihChunkSize - kChunkHeaderSize ||
                  !StreamListLengthsRight(bytes + kVideoList, kVideoStreamListSize + indexBytes,
                                          kVideoStrfSize) ||
                  (head.audio != Audio::kNone &&
                   !StreamListLengthsRight(bytes + audioList, kAudioStreamListSize + indexBytes,
                                           kAudioStrfSize));
}

bool AllZero(const std::uint8_t *bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// The length between the two codes is not looked at, so a list is recognised whatever its length
// says.
bool IsMoviList(const std::uint8_t *bytes) {
  return ReadLe32(bytes) == kListId && ReadLe32(bytes + 8) == kMoviType;
}

bool IsStreamList(const std::uint8_t *list, std::uint32_t fccType) {
  return ReadLe32(list) == kListId && ReadLe32(list + 8) == kStrlType &&
         ReadLe32(list + kOffStrhInList) == kStrhId &&
         ReadLe32(list + kOffFccTypeInList) == fccType;
}

// An unlisted tag gives kUnsaid, not kNone: ReadHead turns that into bUnknownFormat, which Repair
// refuses, while kNone lets --audio decide.
Audio AudioOfFormat(std::uint16_t wFormatTag) {
  switch (wFormatTag) {
  case WAVE_FORMAT_ALAW:
    return Audio::kAlaw;
  case WAVE_FORMAT_MULAW:
    return Audio::kMulaw;
  case WAVE_FORMAT_PCM:
    return Audio::kPcm;
  case WAVE_FORMAT_RAW_AAC1:
    return Audio::kAac;
  default:
    return Audio::kUnsaid;
  }
}

} // namespace

const char *AudioName(Audio audio) {
  switch (audio) {
  case Audio::kUnsaid:
    break;
  case Audio::kNone:
    return "none";
  case Audio::kAlaw:
    return "alaw";
  case Audio::kMulaw:
    return "mulaw";
  case Audio::kPcm:
    return "pcm";
  case Audio::kAac:
    return "aac";
  }
  return "unsaid";
}

// The match is exact, case included. "unsaid" is not accepted, and audio keeps its value when
// nothing matches.
bool ParseAudio(const char *text, Audio &audio) {
  for (Audio a : {Audio::kNone, Audio::kAlaw, Audio::kMulaw, Audio::kPcm, Audio::kAac}) {
    if (std::strcmp(text, AudioName(a)) == 0) {
      audio = a;
      return true;
    }
  }
  return false;
}

// Alaw and AAC share one type here; the writer tells them apart by the bAac that InfoOf sets.
std::int32_t AudioTypeOf(Audio audio) {
  switch (audio) {
  case Audio::kMulaw:
    return kAudioTypeMulaw;
  case Audio::kPcm:
    return kAudioTypeVoice;
  case Audio::kAlaw:
  case Audio::kAac: // the format follows from the AAC mode
    return kAudioTypeAlaw;
  case Audio::kUnsaid:
  case Audio::kNone:
    break;
  }
  return kAudioTypeNone;
}

Head ReadHead(const std::uint8_t *bytes, std::int64_t fileLength) {
  Head head;
  const auto has = [fileLength](std::int64_t n) { return fileLength >= n; };
  const bool bRiff =
      ReadLe32(bytes) == kRiffId && ReadLe32(bytes + kOffAviType) == kAviType &&
      ReadLe32(bytes + kOffHdrlList) == kListId && ReadLe32(bytes + kOffHdrlType) == kHdrlType &&
      ReadLe32(bytes + kOffAvih) == kAvihId && IsStreamList(bytes + kVideoList, kVidsType);
  // The longer video list and the indx code behind its strf mark an OpenDML head. Once both match,
  // a missing movi list means kUnknown; the plain layouts are not tried.
  if (bRiff && ReadLe32(bytes + kVideoList + 4) == kOdmlVideoListSize - kChunkHeaderSize &&
      ReadLe32(bytes + kVideoList + kVideoStreamListSize) == kIndxId) {
    if (!has(kOdmlFirstChunk) || !IsMoviList(bytes + kOdmlHeaderEnd))
      return head;
    head.kind = Head::Kind::kHead;
    head.bOdml = true;
    head.layout = AviLayout::kVideoAudio;
    const std::uint8_t *audioList = bytes + kOdmlAudioList;
    // Without an audio stream list here, audio stays kNone and the layout is still kVideoAudio.
    if (IsStreamList(audioList, kAudsType)) {
      head.wFormatTag = ReadLe16(audioList + kOffStrfInList + kChunkHeaderSize);
      head.audio = AudioOfFormat(head.wFormatTag);
      head.bUnknownFormat = head.audio == Audio::kUnsaid;
    }
    ReadFields(bytes, kOdmlHeaderEnd, kOdmlAudioList, kSuperIndexChunkSize, head);
    return head;
  }
  if (bRiff) {
    const std::uint32_t hdrlLength = ReadLe32(bytes + kOffHdrlLength);
    const std::uint8_t *audioList = bytes + kAudioList;
    if (hdrlLength == kVideoOnlyHdrlLength && has(kVideoOnlyFirstChunk) &&
        IsMoviList(bytes + kVideoOnlyHeaderEnd)) {
      head.kind = Head::Kind::kHead;
      head.layout = AviLayout::kVideoOnly;
    } else if (has(kVideoAudioFirstChunk) && IsMoviList(bytes + kVideoAudioHeaderEnd)) {
      // Set before the kind is known; if neither case below matches, kind stays kUnknown and the
      // file is refused.
      head.layout = AviLayout::kVideoAudio;
      // The JUNK chunk stands behind the hdrl list, not in it, so hdrl still has its video-only
      // length although the movi list lies further on.
      if (hdrlLength == kVideoOnlyHdrlLength && ReadLe32(audioList) == kJunkId &&
          ReadLe32(audioList + 4) == kAudioListLength) {
        head.kind = Head::Kind::kHead; // room for audio that had not come
      } else if (hdrlLength == kVideoAudioHdrlLength && IsStreamList(audioList, kAudsType) &&
                 ReadLe32(audioList + kOffStrfInList) == kStrfId) {
        head.kind = Head::Kind::kHead;
        head.wFormatTag = ReadLe16(bytes + kOffFormatTag);
        head.audio = AudioOfFormat(head.wFormatTag);
        head.bUnknownFormat = head.audio == Audio::kUnsaid;
      }
    }
    if (head.kind == Head::Kind::kHead) {
      ReadFields(bytes, static_cast<std::size_t>(LayoutOffsets(head.layout).nHeaderEnd), kAudioList,
                 0, head);
    }
    return head;
  }
  // An earlier version wrote the head at the stop only.
  for (AviLayout layout : {AviLayout::kVideoOnly, AviLayout::kVideoAudio}) {
    // The length test keeps the chunk code from being read out of the buffer's zero padding. With
    // room for audio, the zeros run past the video-only offset; the code read there is 0, no
    // chunk's, so the loop goes on to the second layout.
    const auto first = static_cast<std::size_t>(LayoutOffsets(layout).nFirstChunk);
    if (has(static_cast<std::int64_t>(first + kChunkHeaderSize)) && AllZero(bytes, first) &&
        IsChunkId(ReadLe32(bytes + first))) {
      head.kind = Head::Kind::kZeros;
      head.layout = layout;
      return head;
    }
  }
  return head;
}

} // namespace velmora::repair
