// Real media for the tests: H.264 clips and G.711 audio made by ffmpeg, the
// recorder's frame packets and KVF recording files built from them, and the
// ffprobe/ffmpeg checks that judge the AVI files we write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

using Bytes = std::vector<std::uint8_t>;

// --- Files and directories -------------------------------------------------

// Directory in the build tree for generated media, made on first use.
std::string TestMediaDir();
// An empty directory below TestMediaDir() for the files of one test; whatever
// an earlier run left there is removed. Each test passes its own name.
std::string MakeScratchDir(const std::string &name);

// The whole file; empty when it cannot be read.
Bytes ReadFileBytes(const std::string &path);
bool WriteFileBytes(const std::string &path, const Bytes &bytes);

// The file of a live recording of packets on a fresh creator of the audio
// mode; empty when a call of the recording failed.
Bytes RecordLive(const std::string &path, const std::vector<Bytes> &packets, int nAudioMode = 0);

// --- H.264 ------------------------------------------------------------------

constexpr int kNalTypeSlice = 1;
constexpr int kNalTypeIdr = 5;
constexpr int kNalTypeSei = 6;
constexpr int kNalTypeSps = 7;
constexpr int kNalTypePps = 8;
constexpr int kNalTypeAud = 9;

struct AccessUnits {
  std::vector<Bytes> m_Units;   // each begins with its first start code
  std::vector<bool> m_IdrFlags; // per unit: it holds an IDR slice
};

// An Annex-B stream of one slice per picture, made by ffmpeg/libx264: no
// B-frames, an IDR with SPS and PPS in front every fps frames, access unit
// delimiters only when asked for.
struct H264Clip {
  std::string m_szPath; // the cached raw stream
  int m_nFps = 0;
  int m_nWidth = 0;
  int m_nHeight = 0;
  Bytes m_Stream;
  std::vector<Bytes> m_Units;   // access units, in stream order
  std::vector<bool> m_IdrFlags; // H.265: IRAP pictures
  bool m_bHevc = false;
};

struct H264ClipOptions {
  int nFps = 25;
  int nWidth = 352;
  int nHeight = 288;
  // Every access unit opens with an access unit delimiter (libx264's aud=1),
  // as some recorders send them: 00 00 00 01 09, then the unit's own NAL units.
  bool bAud = false;
  // libx264's nal-hrd=vbr: a buffering period and a picture timing SEI in
  // front of every picture.
  bool bNalHrd = false;
  // libx264's intra-refresh=1: one IDR, then every fps frames SPS, PPS and a
  // recovery point SEI in front of a P slice.
  bool bIntraRefresh = false;
  // libx265 instead: VPS, SPS and PPS in front of an IRAP picture every fps
  // frames (an IDR, then CRA pictures); bAud as for H.264.
  bool bHevc = false;
  // libx264's open-gop=1 with B-frames (main profile), its recovery point
  // SEIs removed: one IDR, then a non-IDR I picture every fps frames, as
  // cameras send them that mark no recovery point.
  bool bOpenGop = false;
  // Every picture an I picture: one IDR, then non-IDR I pictures only (an
  // open GOP forced at every frame, recovery points removed).
  bool bAllIntra = false;
  // A user data unregistered SEI of this many payload bytes (its 16-byte
  // UUID included), put in front of every picture's first slice by the
  // support's NAL writer; 0 for none.
  std::size_t nUserDataBytes = 0;
};

// Makes the clip in dir, or takes the one an earlier call left there. Throws
// std::runtime_error when ffmpeg fails. A height that is no multiple of 16
// (1080) is coded in whole macroblocks (1088) and cropped by the SPS.
H264Clip MakeH264Clip(const std::string &dir, double seconds, const H264ClipOptions &options);
H264Clip MakeH264Clip(const std::string &dir, double seconds, int fps = 25, int width = 352,
                      int height = 288);

// Splits an Annex-B stream with one slice per picture into access units. A
// unit starts at an SPS, PPS, SEI or AUD that follows a slice, or at a slice
// that follows a slice. Bytes before the first start code stay with unit 0,
// so the units always concatenate to the stream.
AccessUnits SplitAccessUnits(const Bytes &stream, bool bHevc = false);

// The key frames of the clip's raw stream as FFmpeg's parser marks them (an
// IDR slice or a recovery point SEI; H.265: an IRAP picture), one per packet
// of ffprobe. Throws std::runtime_error when ffprobe fails.
std::vector<bool> ProbeKeyFlags(const H264Clip &clip);

// Per access unit of the clip, in stream order: whether FFmpeg's decoder
// gives its picture as an I picture (pict_type I, from the first slice),
// matched to the unit by the stream position of the packet it came from.
// Throws std::runtime_error when ffprobe fails.
std::vector<bool> ProbeIntraFlags(const H264Clip &clip);

// has_b_frames of the clip's raw stream as ffprobe gives it: how many
// pictures its decoder holds back before it shows one. Throws
// std::runtime_error when ffprobe fails.
int ProbeReorderDelay(const H264Clip &clip);

// NAL unit type of the NAL unit behind the start code at the start of data,
// or -1 when data does not begin with 00 00 01 or 00 00 00 01.
int FirstNalType(const Bytes &data);

// --- Audio ------------------------------------------------------------------

constexpr int kG711Rate = 8000;

constexpr std::uint8_t kAudioTypeNone = 0;
constexpr std::uint8_t kAudioTypeAlaw = 1;
constexpr std::uint8_t kAudioTypeMulaw = 2;
constexpr std::uint8_t kAudioTypeVoice = 3;

// Mono 16-bit samples of a sine at half of full scale.
std::vector<std::int16_t> MakeSinePcm(double seconds, double hz = 440, int rate = kG711Rate);

// G.711 code bytes of 8 kHz mono samples, encoded by ffmpeg; byAudioType is
// kAudioTypeAlaw or kAudioTypeMulaw. dir holds the temporary sample file.
// Throws std::runtime_error when ffmpeg fails.
Bytes EncodeG711(const std::vector<std::int16_t> &pcm, std::uint8_t byAudioType,
                 const std::string &dir);

// --- Frame packets ------------------------------------------------------------

constexpr std::size_t kPacketHeaderSize = 32;
constexpr std::size_t kSubFrameHeaderSize = 4;
constexpr std::size_t kMaxSubFramesPerSide = 255; // the counts are single bytes

// Header fields, by byte offset in the packet.
constexpr std::size_t kOffSync = 0;
constexpr std::size_t kOffPacketLen = 4;
constexpr std::size_t kOffEntryFlag = 8;
constexpr std::size_t kOffReserved9 = 9;
constexpr std::size_t kOffIndexMark = 12;
constexpr std::size_t kOffReserved16 = 16;
constexpr std::size_t kOffVideoLen = 20;
constexpr std::size_t kOffAudioAfter = 24;
constexpr std::size_t kOffAudioBefore = 25;
constexpr std::size_t kOffSubFrameLen = 26;
constexpr std::size_t kOffAudioType = 28;
constexpr std::size_t kOffReserved29 = 29;

// Sync word 0x02000000: the bytes 00 00 00 02.
constexpr std::uint32_t kPacketSync = 0x02000000;

// The 4-byte header 00 01 N 00, N = payloadLen / 2 rounded down and kept to
// its low byte, then the payload.
Bytes MakeSubFrame(const std::uint8_t *payload, std::size_t payloadLen);
Bytes MakeSubFrame(const Bytes &payload);

struct PacketSpec {
  Bytes m_Video;
  std::vector<Bytes> m_Before; // sub-frames ahead of the video, each wSubFrameLen long
  std::vector<Bytes> m_After;  // sub-frames behind it
  std::uint16_t wSubFrameLen = 0;
  std::uint8_t byAudioType = kAudioTypeNone;
  std::uint8_t byEntryFlag = 0;
  std::uint32_t dwIndexMark = 1; // 0 makes an index frame
  // Header values that disagree with the bytes, for damaged packets; by
  // default both follow from the payload.
  std::optional<std::uint32_t> dwPacketLen;
  std::optional<std::uint32_t> dwVideoLen;
  std::array<std::uint8_t, 3> byReserved9{};
  std::array<std::uint8_t, 4> byReserved16{};
  std::array<std::uint8_t, 3> byReserved29{};
};

// The 32-byte header, then the leading sub-frames, the video and the trailing
// sub-frames, all as given. dwPacketLen defaults to
// 32 + (before + after) * wSubFrameLen + video length. Throws
// std::invalid_argument for more than 255 sub-frames on one side.
Bytes BuildFramePacket(const PacketSpec &fields);

// --- Recorder stream ----------------------------------------------------------

// 40 ms of 8 kHz G.711 per packet, one packet per picture at 25 fps.
constexpr std::size_t kAudioBytesPerPacket = 320;

struct RecorderStreamOptions {
  std::uint8_t byAudioType = kAudioTypeAlaw; // 1 or 2; 0 sends no audio
  // 1: one 324-byte sub-frame of 320 bytes; 2: two 164-byte sub-frames of 160.
  int nSubFramesPerPacket = 1;
  bool bAudioBefore = true; // audio ahead of the video, else behind it
};

struct RecorderStream {
  std::vector<Bytes> m_Packets;
  std::size_t m_nAudioBytes = 0; // code bytes carried by all packets

  double AudioSeconds() const { return static_cast<double>(m_nAudioBytes) / kG711Rate; }
};

// One packet per access unit of the clip, as the recorder sends them: the
// IDR packets have byEntryFlag 0 and the others 1, every packet carries the
// stream's audio type and sub-frame size, and the G.711 codes are spread
// 320 bytes per packet until they run out (whole sub-frames only); later
// packets have no sub-frames.
RecorderStream BuildRecorderStream(const H264Clip &clip, const Bytes &g711,
                                   const RecorderStreamOptions &options);

// One packet per picture of the clip with the G.711 codes in 20 ms sub-frames
// (160 bytes), each in the packet of the picture during which it begins: the
// audio runs on the camera's own clock, whatever rate a header claims.
std::vector<Bytes> BuildCameraPackets(const H264Clip &clip, const Bytes &g711,
                                      std::uint8_t byAudioType = kAudioTypeAlaw);

// --- KVF recording file -------------------------------------------------------

constexpr std::size_t kKvfRestSize = 80;
constexpr std::uint16_t kKvfTypeCode = 11; // one of the accepted recording types

struct KvfItem {
  enum class Kind { kPacket, kIndexFrame, kStray };
  Kind m_Kind = Kind::kPacket;
  Bytes m_Bytes;

  static KvfItem Packet(Bytes packet) { return {Kind::kPacket, std::move(packet)}; }
  // A packet with dwIndexMark 0 and payloadLen bytes of index data as its video.
  static KvfItem IndexFrame(std::size_t payloadLen = 64);
  // Bytes that belong to no packet; they hold no zero byte, hence no sync word.
  static KvfItem Stray(std::size_t length);
};

struct KvfSpec {
  std::uint16_t wFrameRate = 25;
  std::uint16_t wWidth = 352;
  std::uint16_t wHeight = 288;
  std::uint16_t wTypeCode = kKvfTypeCode;
  std::array<std::uint8_t, kKvfRestSize> byRest{};
  std::vector<KvfItem> m_Items; // in file order
};

// The 88-byte file header, then the items back to back. itemOffsets, when
// given, receives the file offset of each item.
Bytes BuildKvfFile(const KvfSpec &layout, std::vector<std::size_t> *itemOffsets = nullptr);

// A recording of the clip's pictures alone, one packet each as
// BuildRecorderStream makes them (no audio), behind the header of layout.
Bytes BuildVideoRecording(const H264Clip &clip, KvfSpec layout = {});

// --- ffprobe / ffmpeg checks ----------------------------------------------------

struct StreamProbe {
  std::string m_szCodecType; // "video", "audio"
  std::string m_szCodecName; // "h264", "pcm_alaw", "aac", ...
  std::string m_szProfile;   // as ffprobe names it, "unknown" when there is none
  int m_nSampleRate = 0;
  int m_nChannels = 0;
  int m_nWidth = 0;
  int m_nHeight = 0;
};

struct ProbeResult {
  bool m_bOk = false; // ffprobe ran and exited with 0
  std::string m_szStderr;
  std::vector<StreamProbe> m_Streams; // in stream order
};

ProbeResult ProbeStreams(const std::string &path);

struct DecodeCount {
  bool m_bOk = false; // the tool exited with 0
  std::int64_t m_nCount = 0;
  std::string m_szStderr;
};

// 16-bit mono samples that ffmpeg decodes from the first audio stream.
DecodeCount DecodedAudioSamples(const std::string &path);
// Pictures that ffprobe decodes from the first video stream.
DecodeCount DecodedVideoFrames(const std::string &path);

// Bytes of the I420 pictures that GStreamer (avidemux, h264parse, avdec_h264)
// decodes from the first video stream of an AVI file into yuvPath, its audio
// stream, when bAudio, into a fakesink; m_nCount is the file's length.
DecodeCount GStreamerVideoBytes(const std::string &avi, const std::string &yuvPath, bool bAudio);

// What "ffmpeg -v warning -i path -f null -" writes to stderr, one entry per
// non-empty line. Left out: the note that ffmpeg guessed a mono channel layout,
// which it prints for every stream that carries no channel mask, as every
// WAVEFORMATEX stream does.
std::vector<std::string> FfmpegDecodeWarnings(const std::string &path);

} // namespace velmora::testing
