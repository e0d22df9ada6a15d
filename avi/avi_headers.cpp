#include "avi/avi_headers.h"

#include <algorithm>
#include <cassert>
#include <optional>

#include "avi/bytestream.h"
#include "avi/odml_headers.h"
#include "avi/riff_builder.h"

namespace velmora {

namespace {

// avih.dwMaxBytesPerSec, a constant of every file.
constexpr std::uint32_t kMaxBytesPerSec = 40000;

// Headroom over the largest video chunk in the suggested buffer sizes.
constexpr std::uint32_t kBufferHeadroom = 20480;

constexpr std::uint32_t kStreamsVideoOnly = 1;
constexpr std::uint32_t kStreamsVideoAudio = 2;
constexpr std::uint32_t kQualityDefault = 0xFFFFFFFF; // dwQuality -1
constexpr std::uint32_t kBitmapInfoHeaderSize = 40;
constexpr std::uint32_t kBytesPerPixel = 3;
constexpr std::size_t kAvihReservedSize = 16; // dwReserved[4]

// The super index of an OpenDML stream list: four longs an entry, and the
// 12 reserved bytes of its header.
constexpr std::uint16_t kSuperIndexLongs = 4;
constexpr std::size_t kSuperIndexReservedSize = 12;

// All audio is 8000 Hz mono. G.711 and PCM streams are described as a byte
// stream counted in samples of nBlockAlign bytes; an AAC stream as one frame
// of 1024 samples per chunk.
constexpr std::uint32_t kAudioSamplesPerSec = kAudioSampleRate;
constexpr std::uint32_t kAudioChannels = 1;
static_assert(kAudioSamplesPerSec == kAacSampleRate && kAudioChannels == kAacChannels);
constexpr std::uint32_t kByteStreamBufferSize = 16000;
constexpr std::uint32_t kAacBufferSize = 8192;
constexpr std::uint32_t kHandlerByteStream = 1;

// AAC format block: constants of every AAC-mode file.
constexpr std::uint32_t kAacAvgBytesPerSec = 1956;
constexpr std::uint32_t kAacBlockAlign = 4096;
// AudioSpecificConfig: AAC-LC, 8000 Hz, mono, then the sync extension that
// says there is no SBR. cbSize counts the five config bytes; the sixth byte
// fills the block.
constexpr std::uint32_t kAacConfigSize = 5;
constexpr std::uint8_t kAacConfig[] = {0x15, 0x88, 0x56, 0xE5, 0x00, 0x00};
constexpr std::size_t kWaveFormatExSize = 18;
static_assert(kWaveFormatExSize + sizeof(kAacConfig) == kAudioFormatSize);

// The FourCC of the video in strh.fccHandler and biCompression. H.265 as
// "H265", which ffmpeg, GStreamer, mpv, VLC and mediainfo read.
constexpr std::uint32_t kH264Fcc = FourCC("H264");
constexpr std::uint32_t kH265Fcc = FourCC("H265");
std::uint32_t VideoCodecFourCC(VideoCodec codec) {
  return codec == VideoCodec::kH265 ? kH265Fcc : kH264Fcc;
}

enum class AudioColumn { kAac, kALaw, kMuLaw, kPcm };

// Audio types of the packets: mu-law, and voice-codec audio, which is written
// as the PCM it decodes to.
constexpr std::int32_t kAudioTypeMuLaw = 2;
constexpr std::int32_t kAudioTypePcm = 3;
constexpr std::uint32_t kPcmBlockAlign = 2;

AudioColumn AudioColumnOf(const AviHeaderFields &fields) {
  if (fields.bAac)
    return AudioColumn::kAac;
  switch (fields.nAudioType) {
  case kAudioTypeMuLaw:
    return AudioColumn::kMuLaw;
  case kAudioTypePcm:
    return AudioColumn::kPcm;
  default:
    return AudioColumn::kALaw;
  }
}

// The AVISTREAMHEADER fields in which the streams differ; the others are
// zero, dwQuality -1.
struct StreamHeader {
  std::uint32_t fccType = 0;
  std::uint32_t fccHandler = 0;
  std::uint32_t dwScale = 0;
  std::uint32_t dwRate = 0;
  std::uint32_t dwLength = 0;
  std::uint32_t dwSuggestedBufferSize = 0;
  std::uint32_t dwSampleSize = 0;
  std::uint16_t wRight = 0; // rcFrame
  std::uint16_t wBottom = 0;
};

// The super index of a stream in an OpenDML head.
struct SuperIndex {
  std::uint32_t dwChunkId = 0;
  const OdmlSuperEntry *pEntries = nullptr;
  std::size_t nEntries = 0;
};

enum class Stream { kVideo, kAudio };

// The super index of a stream, in an OpenDML head only.
std::optional<SuperIndex> SuperIndexOf(const OdmlHeaderFields *pOdml, Stream stream) {
  if (pOdml == nullptr)
    return std::nullopt;
  return stream == Stream::kVideo ? SuperIndex{kVideoChunkId, pOdml->pVideo, pOdml->nVideo}
                                  : SuperIndex{kAudioChunkId, pOdml->pAudio, pOdml->nAudio};
}

// Stream 0, H.264 or H.265.
StreamHeader VideoStreamHeader(const AviHeaderFields &fields, std::uint32_t suggestedBufferSize) {
  return {kVidsType,                                  // fccType
          VideoCodecFourCC(fields.codec),             // fccHandler
          fields.rate.dwScale,                        // dwScale
          fields.rate.dwRate,                         // dwRate
          fields.videoFrames,                         // dwLength
          suggestedBufferSize,                        // dwSuggestedBufferSize
          0,                                          // dwSampleSize
          static_cast<std::uint16_t>(fields.width),   // rcFrame right, the low 16 bits
          static_cast<std::uint16_t>(fields.height)}; // rcFrame bottom
}

// Stream 1: G.711 or PCM as a byte stream, or AAC frames.
StreamHeader AudioStreamHeader(const AviHeaderFields &fields) {
  const bool bAac = fields.bAac;
  return {kAudsType,                                                       // fccType
          bAac ? 0 : kHandlerByteStream,                                   // fccHandler, a number
          bAac ? kAacSamplesPerFrame : 1,                                  // dwScale
          kAudioSamplesPerSec,                                             // dwRate
          AudioStreamUnits(fields, fields.audioChunks, fields.audioBytes), // dwLength
          bAac ? kAacBufferSize : kByteStreamBufferSize,                   // dwSuggestedBufferSize
          bAac ? 0 : AudioBlockAlign(fields.nAudioType),                   // dwSampleSize
          0,                                                               // rcFrame
          0};
}

// The avih chunk (AVIMAINHEADER).
void PutMainHeader(RiffBuilder &out, AviLayout layout, const AviHeaderFields &fields,
                   std::uint32_t dwTotalFrames, std::uint32_t suggestedBufferSize) {
  const bool bAudio = layout == AviLayout::kVideoAudio;
  const std::uint32_t dwFlags =
      AVIF_HASINDEX | AVIF_TRUSTCKTYPE | (bAudio ? AVIF_ISINTERLEAVED : 0);
  const RiffBuilder::Mark avih = out.BeginChunk(kAvihId);
  out.U32(fields.rate.MicroSecPerFrame())                   // dwMicroSecPerFrame
      .U32(kMaxBytesPerSec)                                 // dwMaxBytesPerSec
      .U32(0)                                               // dwPaddingGranularity
      .U32(dwFlags)                                         // dwFlags
      .U32(dwTotalFrames)                                   // dwTotalFrames
      .U32(0)                                               // dwInitialFrames
      .U32(bAudio ? kStreamsVideoAudio : kStreamsVideoOnly) // dwStreams
      .U32(suggestedBufferSize)                             // dwSuggestedBufferSize
      .U32(fields.width)                                    // dwWidth
      .U32(fields.height)                                   // dwHeight
      .Zeros(kAvihReservedSize);                            // dwReserved[4]
  out.End(avih);
}

// The strh chunk (AVISTREAMHEADER).
void PutStreamHeader(RiffBuilder &out, const StreamHeader &h) {
  const RiffBuilder::Mark strh = out.BeginChunk(kStrhId);
  out.Fcc(h.fccType)
      .Fcc(h.fccHandler)
      .U32(0) // dwFlags: no AVISF_DISABLED, every stream plays by default
      .U16(0) // wPriority
      .U16(0) // wLanguage
      .U32(0) // dwInitialFrames
      .U32(h.dwScale)
      .U32(h.dwRate)
      .U32(0) // dwStart
      .U32(h.dwLength)
      .U32(h.dwSuggestedBufferSize)
      .U32(kQualityDefault)
      .U32(h.dwSampleSize)
      .U16(0) // rcFrame left
      .U16(0) // rcFrame top
      .U16(h.wRight)
      .U16(h.wBottom);
  out.End(strh);
}

// The video format: BITMAPINFOHEADER.
void PutVideoFormat(RiffBuilder &out, const AviHeaderFields &fields) {
  const std::uint32_t width = fields.width;
  const std::uint32_t height = fields.height;
  out.U32(kBitmapInfoHeaderSize)            // biSize
      .U32(width)                           // biWidth
      .U32(height)                          // biHeight, positive
      .U16(1)                               // biPlanes
      .U16(0)                               // biBitCount
      .Fcc(VideoCodecFourCC(fields.codec))  // biCompression
      .U32(width * height * kBytesPerPixel) // biSizeImage, in 32 bits
      .U32(0)                               // biXPelsPerMeter
      .U32(0)                               // biYPelsPerMeter
      .U32(0)                               // biClrUsed
      .U32(0);                              // biClrImportant
}

// The audio format block: WAVEFORMATEX and six bytes.
void PutAudioFormat(RiffBuilder &out, const AviHeaderFields &fields) {
  const AudioColumn column = AudioColumnOf(fields);
  if (column == AudioColumn::kAac) {
    out.U16(WAVE_FORMAT_RAW_AAC1) // wFormatTag
        .U16(kAudioChannels)      // nChannels
        .U32(kAudioSamplesPerSec) // nSamplesPerSec
        .U32(kAacAvgBytesPerSec)  // nAvgBytesPerSec
        .U16(kAacBlockAlign)      // nBlockAlign
        .U16(0)                   // wBitsPerSample
        .U16(kAacConfigSize)      // cbSize
        .Bytes(kAacConfig, sizeof(kAacConfig));
    return;
  }
  const bool bPcm = column == AudioColumn::kPcm;
  const std::uint32_t dwBytesPerSample = AudioBlockAlign(fields.nAudioType);
  const std::uint16_t wFormatTag = bPcm                            ? WAVE_FORMAT_PCM
                                   : column == AudioColumn::kMuLaw ? WAVE_FORMAT_MULAW
                                                                   : WAVE_FORMAT_ALAW;
  out.U16(wFormatTag)                              // wFormatTag
      .U16(kAudioChannels)                         // nChannels
      .U32(kAudioSamplesPerSec)                    // nSamplesPerSec
      .U32(kAudioSamplesPerSec * dwBytesPerSample) // nAvgBytesPerSec
      .U16(dwBytesPerSample)                       // nBlockAlign
      .U16(dwBytesPerSample * 8)                   // wBitsPerSample
      .U16(0)                                      // cbSize
      .Zeros(kAudioFormatSize - kWaveFormatExSize);
}

// The indx chunk (AVISUPERINDEX): the used entries, then zero ones up to
// kSuperIndexEntries.
void PutSuperIndex(RiffBuilder &out, const SuperIndex &index) {
  const std::size_t used = std::min(index.nEntries, kSuperIndexEntries);
  const RiffBuilder::Mark indx = out.BeginChunk(kIndxId);
  out.U16(kSuperIndexLongs)
      .U8(0) // bIndexSubType
      .U8(AVI_INDEX_OF_INDEXES)
      .U32(static_cast<std::uint32_t>(used))
      .Fcc(index.dwChunkId)
      .Zeros(kSuperIndexReservedSize); // dwReserved[3]
  for (std::size_t i = 0; i < used; ++i) {
    const OdmlSuperEntry &entry = index.pEntries[i];
    out.U32(static_cast<std::uint32_t>(entry.qwOffset))
        .U32(static_cast<std::uint32_t>(entry.qwOffset >> 32))
        .U32(entry.dwSize)
        .U32(entry.dwDuration);
  }
  out.Zeros((kSuperIndexEntries - used) * kSuperIndexEntrySize);
  out.End(indx);
}

// A stream list: strh, strf with the format that putFormat writes, and in an
// OpenDML head the stream's super index.
void PutStreamList(RiffBuilder &out, const AviHeaderFields &fields, const StreamHeader &strh,
                   void (*putFormat)(RiffBuilder &, const AviHeaderFields &),
                   const std::optional<SuperIndex> &index) {
  const RiffBuilder::Mark strl = out.BeginList(kListId, kStrlType);
  PutStreamHeader(out, strh);
  const RiffBuilder::Mark strf = out.BeginChunk(kStrfId);
  putFormat(out, fields);
  out.End(strf);
  if (index)
    PutSuperIndex(out, *index);
  out.End(strl);
}

// The odml list: dmlh with the frames of the whole file, the rest of it zero.
void PutOdmlList(RiffBuilder &out, std::uint32_t dwTotalFrames) {
  const RiffBuilder::Mark odml = out.BeginList(kListId, kOdmlType);
  const RiffBuilder::Mark dmlh = out.BeginChunk(kDmlhId);
  out.U32(dwTotalFrames).Zeros(kDmlhLength - sizeof(std::uint32_t));
  out.End(dmlh);
  out.End(odml);
}

} // namespace

std::uint32_t AudioBlockAlign(std::int32_t nAudioType) {
  return nAudioType == kAudioTypePcm ? kPcmBlockAlign : 1;
}

std::uint32_t AudioStreamUnits(const AviHeaderFields &fields, std::uint32_t chunks,
                               std::uint64_t bytes) {
  if (fields.bAac)
    return chunks;
  return static_cast<std::uint32_t>(bytes / AudioBlockAlign(fields.nAudioType));
}

std::size_t WriteAviHead(AviLayout layout, const AviHeaderFields &fields,
                         const OdmlHeaderFields *pOdml, std::uint8_t *buffer, std::size_t size) {
  RiffBuilder out(buffer, size);
  const bool bAudio = layout == AviLayout::kVideoAudio;
  const std::uint32_t suggestedBufferSize = fields.maxVideoChunk + kBufferHeadroom;

  // The RIFF form runs on past the head to the end of the file or segment:
  // its length is the caller's.
  out.Fcc(kRiffId).U32(fields.riffSize).Fcc(kAviType);
  const RiffBuilder::Mark hdrl = out.BeginList(kListId, kHdrlType);
  // An OpenDML avih counts the frames of the first segment, its dmlh all.
  PutMainHeader(out, layout, fields,
                pOdml != nullptr ? pOdml->firstSegmentFrames : fields.videoFrames,
                suggestedBufferSize);

  PutStreamList(out, fields, VideoStreamHeader(fields, suggestedBufferSize), PutVideoFormat,
                SuperIndexOf(pOdml, Stream::kVideo));
  if (bAudio)
    PutStreamList(out, fields, AudioStreamHeader(fields), PutAudioFormat,
                  SuperIndexOf(pOdml, Stream::kAudio));

  if (pOdml != nullptr)
    PutOdmlList(out, fields.videoFrames);
  out.End(hdrl);

  // The OpenDML head keeps the room of an audio stream list that got no
  // audio, so that no chunk ever moves.
  if (pOdml != nullptr && out.Offset() < size) {
    assert(size - out.Offset() >= kChunkHeaderSize);
    const RiffBuilder::Mark junk = out.BeginChunk(kJunkId);
    out.Zeros(size - out.Offset());
    out.End(junk);
  }
  return out.Offset();
}

std::size_t BuildAviHeaders(AviLayout layout, const AviHeaderFields &fields,
                            AviHeaderBuffer &buffer) {
  return WriteAviHead(layout, fields, nullptr, buffer.data(), buffer.size());
}

} // namespace velmora
