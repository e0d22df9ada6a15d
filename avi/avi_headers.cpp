#include "avi/avi_headers.h"

#include "avi/bytestream.h"

namespace velmora {

namespace {

// Chunk and list lengths count from the byte after the length field.
constexpr std::uint32_t kAvihLength = kAvihChunkSize - kChunkHeaderSize;
constexpr std::uint32_t kStrhLength = kStrhChunkSize - kChunkHeaderSize;
constexpr std::uint32_t kVideoStrfLength = kVideoStrfSize - kChunkHeaderSize;
constexpr std::uint32_t kAudioStrfLength = kAudioStrfSize - kChunkHeaderSize;
constexpr std::uint32_t kListTypeSize = 4;
constexpr std::uint32_t kVideoStrlLength = kVideoStreamListSize - kChunkHeaderSize;
constexpr std::uint32_t kAudioStrlLength = kAudioStreamListSize - kChunkHeaderSize;
static_assert(kVideoOnlyHdrlLength == kListTypeSize + kAvihChunkSize + kVideoStreamListSize);
static_assert(kVideoStrlLength == 116 && kAudioStrlLength == 100);

// avih.dwMaxBytesPerSec, a constant of every file.
constexpr std::uint32_t kMaxBytesPerSec = 40000;

// Headroom over the largest video chunk in the suggested buffer sizes.
constexpr std::uint32_t kBufferHeadroom = 20480;

constexpr std::uint32_t kStreamsVideoOnly = 1;
constexpr std::uint32_t kStreamsVideoAudio = 2;
constexpr std::uint32_t kQualityDefault = 0xFFFFFFFF; // dwQuality -1
constexpr std::uint32_t kBitmapInfoHeaderSize = 40;
constexpr std::uint32_t kBytesPerPixel = 3;

// All audio is 8000 Hz mono. G.711 and PCM streams are described as a byte
// stream counted in samples of nBlockAlign bytes; an AAC stream as one frame
// of 1024 samples per chunk.
constexpr std::uint32_t kAudioSamplesPerSec = 8000;
constexpr std::uint32_t kAudioChannels = 1;
static_assert(kAudioSamplesPerSec == kAacSampleRate && kAudioChannels == kAacChannels);
constexpr std::uint32_t kByteStreamBufferSize = 16000;
constexpr std::uint32_t kAacSamplesPerFrame = 1024;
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
// After a WAVEFORMATEX with cbSize 0.
constexpr std::uint8_t kZeroTail[kAudioFormatSize - kWaveFormatExSize] = {};

// The FourCC of the video in strh.fccHandler and biCompression. H.265 as
// "H265", which ffmpeg, GStreamer, mpv, VLC and mediainfo read.
std::uint32_t VideoCodecFourCC(VideoCodec codec) {
  return codec == VideoCodec::kH265 ? FourCC("H265") : FourCC("H264");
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

// RIFF header, hdrl list header and the avih chunk (AVIMAINHEADER).
void _AVI_SetHdrlHeader(ByteWriter &out, AviLayout layout, const AviHeaderFields &fields,
                        std::uint32_t suggestedBufferSize) {
  const std::uint32_t width = fields.width;
  const std::uint32_t height = fields.height;
  const bool bAudio = layout == AviLayout::kVideoAudio;
  const std::uint32_t dwFlags =
      AVIF_HASINDEX | AVIF_TRUSTCKTYPE | (bAudio ? AVIF_ISINTERLEAVED : 0);
  out.Fcc(FourCC("RIFF"))
      .U32(fields.riffSize)
      .Fcc(FourCC("AVI "))
      .Fcc(FourCC("LIST"))
      .U32(bAudio ? kVideoAudioHdrlLength : kVideoOnlyHdrlLength)
      .Fcc(FourCC("hdrl"))
      .Fcc(FourCC("avih"))
      .U32(kAvihLength)
      .U32(fields.rate.MicroSecPerFrame())                  // dwMicroSecPerFrame
      .U32(kMaxBytesPerSec)                                 // dwMaxBytesPerSec
      .U32(0)                                               // dwPaddingGranularity
      .U32(dwFlags)                                         // dwFlags
      .U32(fields.videoFrames)                              // dwTotalFrames
      .U32(0)                                               // dwInitialFrames
      .U32(bAudio ? kStreamsVideoAudio : kStreamsVideoOnly) // dwStreams
      .U32(suggestedBufferSize)                             // dwSuggestedBufferSize
      .U32(width)                                           // dwWidth
      .U32(height)                                          // dwHeight
      .U32(0)                                               // dwReserved[4]
      .U32(0)
      .U32(0)
      .U32(0);
}

// The video strf chunk (BITMAPINFOHEADER).
void _AVI_VideoSetStrfHeader(ByteWriter &out, std::uint32_t width, std::uint32_t height,
                             std::uint32_t fccCodec) {
  out.Fcc(FourCC("strf"))
      .U32(kVideoStrfLength)
      .U32(kBitmapInfoHeaderSize)           // biSize
      .U32(width)                           // biWidth
      .U32(height)                          // biHeight, positive
      .U16(1)                               // biPlanes
      .U16(0)                               // biBitCount
      .Fcc(fccCodec)                        // biCompression
      .U32(width * height * kBytesPerPixel) // biSizeImage, in 32 bits
      .U32(0)                               // biXPelsPerMeter
      .U32(0)                               // biYPelsPerMeter
      .U32(0)                               // biClrUsed
      .U32(0);                              // biClrImportant
}

// The header of the audio strf chunk.
void _AVI_SetStrfHeader(ByteWriter &out) { out.Fcc(FourCC("strf")).U32(kAudioStrfLength); }

// The audio format block: WAVEFORMATEX and six bytes.
void AVI_SetStrf(ByteWriter &out, const AviHeaderFields &fields) {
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
      .Bytes(kZeroTail, sizeof(kZeroTail));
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

std::size_t BuildAviHeaders(AviLayout layout, const AviHeaderFields &fields,
                            AviHeaderBuffer &buffer) {
  ByteWriter out(buffer.data(), buffer.size());
  const std::uint32_t suggestedBufferSize = fields.maxVideoChunk + kBufferHeadroom;
  const std::uint32_t width = fields.width;
  const std::uint32_t height = fields.height;

  _AVI_SetHdrlHeader(out, layout, fields, suggestedBufferSize);

  // Video stream list: stream 0, H.264 or H.265.
  const std::uint32_t fccCodec = VideoCodecFourCC(fields.codec);
  const std::uint32_t dwVideoChunks = fields.videoFrames;
  out.Fcc(FourCC("LIST"))
      .U32(kVideoStrlLength)
      .Fcc(FourCC("strl"))
      .Fcc(FourCC("strh"))
      .U32(kStrhLength)
      .Fcc(FourCC("vids"))      // fccType
      .Fcc(fccCodec)            // fccHandler
      .U32(0)                   // dwFlags
      .U16(0)                   // wPriority
      .U16(0)                   // wLanguage
      .U32(0)                   // dwInitialFrames
      .U32(fields.rate.dwScale) // dwScale
      .U32(fields.rate.dwRate)  // dwRate
      .U32(0)                   // dwStart
      .U32(dwVideoChunks)       // dwLength
      .U32(suggestedBufferSize) // dwSuggestedBufferSize
      .U32(kQualityDefault)     // dwQuality
      .U32(0)                   // dwSampleSize
      .U16(0)                   // rcFrame left
      .U16(0)                   // rcFrame top
      .U16(width)               // rcFrame right, low 16 bits
      .U16(height);             // rcFrame bottom, low 16 bits
  _AVI_VideoSetStrfHeader(out, width, height, fccCodec);

  if (layout == AviLayout::kVideoAudio) {
    // Audio stream list: stream 1.
    const bool bAac = fields.bAac;
    const std::uint32_t dwAudioChunks = fields.audioChunks;
    out.Fcc(FourCC("LIST"))
        .U32(kAudioStrlLength)
        .Fcc(FourCC("strl"))
        .Fcc(FourCC("strh"))
        .U32(kStrhLength)
        .Fcc(FourCC("auds"))                // fccType
        .U32(bAac ? 0 : kHandlerByteStream) // fccHandler, as a number
        .U32(0) // dwFlags: no AVISF_DISABLED, the stream plays by default
        .U16(0) // wPriority
        .U16(0) // wLanguage
        .U32(0) // dwInitialFrames
        .U32(bAac ? kAacSamplesPerFrame : 1)                             // dwScale
        .U32(kAudioSamplesPerSec)                                        // dwRate
        .U32(0)                                                          // dwStart
        .U32(AudioStreamUnits(fields, dwAudioChunks, fields.audioBytes)) // dwLength
        .U32(bAac ? kAacBufferSize : kByteStreamBufferSize)              // dwSuggestedBufferSize
        .U32(kQualityDefault)                                            // dwQuality
        .U32(bAac ? 0 : AudioBlockAlign(fields.nAudioType))              // dwSampleSize
        .U16(0)                                                          // rcFrame
        .U16(0)
        .U16(0)
        .U16(0);
    _AVI_SetStrfHeader(out);
    AVI_SetStrf(out, fields);
  }
  return out.Offset();
}

} // namespace velmora
