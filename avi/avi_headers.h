// The head of an AVI file: the RIFF header, the hdrl list with the main AVI
// header, the video stream list and, when the file has audio, the audio stream
// list. Every block has a fixed length and lies at a fixed offset, so the
// chunks can be written first and the head filled in at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/aac_encoder.h"
#include "avi/bytestream.h"
#include "avi/frame_rate.h"

namespace velmora {

enum class AviLayout { kVideoOnly, kVideoAudio };

// The codes of the file's structure: chunk ids and list or form types.
constexpr std::uint32_t kRiffId = FourCC("RIFF");
constexpr std::uint32_t kAviType = FourCC("AVI ");
constexpr std::uint32_t kListId = FourCC("LIST");
constexpr std::uint32_t kHdrlType = FourCC("hdrl");
constexpr std::uint32_t kAvihId = FourCC("avih");
constexpr std::uint32_t kStrlType = FourCC("strl");
constexpr std::uint32_t kStrhId = FourCC("strh");
constexpr std::uint32_t kStrfId = FourCC("strf");
constexpr std::uint32_t kVidsType = FourCC("vids");
constexpr std::uint32_t kAudsType = FourCC("auds");
constexpr std::uint32_t kJunkId = FourCC("JUNK");
constexpr std::uint32_t kMoviType = FourCC("movi");
constexpr std::uint32_t kIdx1Id = FourCC("idx1");
// The data chunks of the two streams.
constexpr std::uint32_t kVideoChunkId = FourCC("00dc"); // stream 0
constexpr std::uint32_t kAudioChunkId = FourCC("01wb"); // stream 1
// An AAC audio chunk holds one frame of this many samples.
constexpr std::uint32_t kAacSamplesPerFrame = 1024;
// OpenDML: the form of later segments, the odml list, its dmlh chunk, the
// super index of a stream list and the standard indexes of the two streams.
constexpr std::uint32_t kAvixType = FourCC("AVIX");
constexpr std::uint32_t kOdmlType = FourCC("odml");
constexpr std::uint32_t kDmlhId = FourCC("dmlh");
constexpr std::uint32_t kIndxId = FourCC("indx");
constexpr std::uint32_t kVideoIndexId = FourCC("ix00");
constexpr std::uint32_t kAudioIndexId = FourCC("ix01");

// AVIMAINHEADER dwFlags.
constexpr std::uint32_t AVIF_HASINDEX = 0x10;
constexpr std::uint32_t AVIF_ISINTERLEAVED = 0x100;
constexpr std::uint32_t AVIF_TRUSTCKTYPE = 0x800;

// AVIOLDINDEX entry dwFlags.
constexpr std::uint32_t AVIIF_KEYFRAME = 0x10;

// WAVEFORMATEX wFormatTag.
constexpr std::uint16_t WAVE_FORMAT_PCM = 0x0001;
constexpr std::uint16_t WAVE_FORMAT_ALAW = 0x0006;
constexpr std::uint16_t WAVE_FORMAT_MULAW = 0x0007;
constexpr std::uint16_t WAVE_FORMAT_RAW_AAC1 = 0x00FF;

// Block sizes, chunk and list headers included.
constexpr std::size_t kChunkHeaderSize = 8;  // code, u32 length
constexpr std::size_t kListHeaderSize = 12;  // "LIST", u32 length, list type
constexpr std::size_t kHdrlBlockSize = 88;   // RIFF header, hdrl list header, avih chunk
constexpr std::size_t kAvihChunkSize = 64;   // chunk header and AVIMAINHEADER
constexpr std::size_t kStrhChunkSize = 64;   // chunk header and AVISTREAMHEADER
constexpr std::size_t kVideoStrfSize = 48;   // chunk header and BITMAPINFOHEADER
constexpr std::size_t kAudioStrfSize = 32;   // chunk header and the audio format block
constexpr std::size_t kAudioFormatSize = 24; // WAVEFORMATEX and six following bytes
constexpr std::size_t kVideoStreamListSize = kListHeaderSize + kStrhChunkSize + kVideoStrfSize;
constexpr std::size_t kAudioStreamListSize = kListHeaderSize + kStrhChunkSize + kAudioStrfSize;
static_assert(kVideoStreamListSize == 124 && kAudioStreamListSize == 108);
static_assert(kAudioStrfSize == kChunkHeaderSize + kAudioFormatSize);

// The hdrl list's length field: its type and blocks, without the list header.
constexpr std::uint32_t kVideoOnlyHdrlLength =
    static_cast<std::uint32_t>(4 + kAvihChunkSize + kVideoStreamListSize);
constexpr std::uint32_t kVideoAudioHdrlLength =
    kVideoOnlyHdrlLength + static_cast<std::uint32_t>(kAudioStreamListSize);
static_assert(kVideoOnlyHdrlLength == 192 && kVideoAudioHdrlLength == 300);

// The movi list header follows the head directly: "LIST", u32 length, "movi".
constexpr std::size_t kMoviListHeaderSize = kListHeaderSize;

constexpr std::int32_t kVideoOnlyHeaderEnd = 212;
constexpr std::int32_t kVideoAudioHeaderEnd = 320;
constexpr std::int32_t kVideoOnlyMoviCode = 220;
constexpr std::int32_t kVideoAudioMoviCode = 328;
constexpr std::int32_t kVideoOnlyFirstChunk = 224;
constexpr std::int32_t kVideoAudioFirstChunk = 332;

static_assert(kVideoOnlyHeaderEnd == kHdrlBlockSize + kVideoStreamListSize);
static_assert(kVideoAudioHeaderEnd == kVideoOnlyHeaderEnd + kAudioStreamListSize);
static_assert(kVideoOnlyMoviCode == kVideoOnlyHeaderEnd + kChunkHeaderSize);
static_assert(kVideoAudioMoviCode == kVideoAudioHeaderEnd + kChunkHeaderSize);
static_assert(kVideoOnlyFirstChunk == kVideoOnlyHeaderEnd + kMoviListHeaderSize);
static_assert(kVideoAudioFirstChunk == kVideoAudioHeaderEnd + kMoviListHeaderSize);

struct AviLayoutOffsets {
  std::int32_t nHeaderEnd;  // end of the head = offset of the movi list header
  std::int32_t nMoviOffset; // offset of the "movi" code
  std::int32_t nFirstChunk; // offset of the first chunk header
};

constexpr AviLayoutOffsets LayoutOffsets(AviLayout layout) {
  return layout == AviLayout::kVideoOnly
             ? AviLayoutOffsets{kVideoOnlyHeaderEnd, kVideoOnlyMoviCode, kVideoOnlyFirstChunk}
             : AviLayoutOffsets{kVideoAudioHeaderEnd, kVideoAudioMoviCode, kVideoAudioFirstChunk};
}

// The chunks of a video-only file that later got audio move up by this much
// behind the audio headers.
constexpr std::int64_t kAudioHeadersShift = kVideoAudioFirstChunk - kVideoOnlyFirstChunk;

// Room for the head of either layout.
constexpr std::size_t kMaxHeaderSize = static_cast<std::size_t>(kVideoAudioHeaderEnd);
using AviHeaderBuffer = std::array<std::uint8_t, kMaxHeaderSize>;

// What the head of a file says: the counts and sizes of the file's chunks and
// the description of its streams.
struct AviHeaderFields {
  std::uint32_t riffSize = 0;    // the file length less 8
  std::uint32_t videoFrames = 0; // video chunks
  std::uint32_t audioChunks = 0;
  std::uint64_t audioBytes = 0;    // of all audio chunks
  std::uint32_t maxVideoChunk = 0; // largest video length
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FrameRate rate; // of the video; the frame period follows from it
  VideoCodec codec = VideoCodec::kH264;
  bool bAac = false;           // the audio stream is AAC
  std::int32_t nAudioType = 0; // otherwise its format: 2 mu-law, 3 PCM, else A-law
};

// The bytes of one sample of the byte-stream audio of this audio type
// (nBlockAlign, and the strh's dwSampleSize): 2 for PCM, 1 for G.711.
std::uint32_t AudioBlockAlign(std::int32_t nAudioType);

// The length of an audio stream of these chunks and bytes, in the units of its
// strh: AAC frames, or samples of the G.711 or PCM byte stream.
std::uint32_t AudioStreamUnits(const AviHeaderFields &fields, std::uint32_t chunks,
                               std::uint64_t bytes);

// Fills the head of the layout into buffer and returns its length (212 or
// 320); bytes past it are left as they are.
std::size_t BuildAviHeaders(AviLayout layout, const AviHeaderFields &fields,
                            AviHeaderBuffer &buffer);

struct OdmlHeaderFields; // odml_headers.h

// The writer of both heads, behind BuildAviHeaders and BuildOdmlHeaders:
// without pOdml the AVI 1.0 head of layout and fields; with it the OpenDML
// head, which adds pOdml's super indexes and odml list and fills the rest of
// the buffer with JUNK (layout and fields are then those that pOdml names).
// Returns the length written; the buffer must hold the head.
std::size_t WriteAviHead(AviLayout layout, const AviHeaderFields &fields,
                         const OdmlHeaderFields *pOdml, std::uint8_t *buffer, std::size_t size);

} // namespace velmora
