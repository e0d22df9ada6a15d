// fuzz_make_corpus: writes the seed corpus of the fuzz targets from real media
// (an H.264 clip and G.711 audio made by ffmpeg, voice sub-frames from the
// stand-in encoder), each input in the layout its target reads.
//
//   fuzz_make_corpus OUTPUT_DIR
//
// writes OUTPUT_DIR/<target>/<name> for each target. Run by make_corpus.sh.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/aac_encoder.h"
#include "audio/standin/voice_standin.h"
#include "audio/voice_codec.h"
#include "avi/avi_writer.h"
#include "avi/byte_sink.h"
#include "avi/put_frame.h"
#include "platform/file.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "tools/avirepair_repair.h"
#include "velmora.h"

namespace velmora::testing {
namespace {

// A small picture keeps each input well under 64 KB.
constexpr double kClipSeconds = 1.0;
constexpr int kClipFps = 25;
constexpr int kClipWidth = 64;
constexpr int kClipHeight = 48;
constexpr double kToneHz = 440.0;

constexpr std::uint8_t kKeepMode = 0x00;     // control byte: keep G.711, voice as PCM
constexpr std::uint8_t kAacMode = 0x01;      // control byte: AAC
constexpr std::uint8_t kDeleteRun = 0x02;    // fuzz_convert_exports: delete instead of stop
constexpr std::uint8_t kSearchAny = 0x00;    // fuzz_packet_scan: mode 0
constexpr std::uint8_t kSearchEntry = 0x01;  // fuzz_packet_scan: mode 1
constexpr std::uint8_t kFixHeader = 0x01;    // fuzz_voice_decoder: header bytes set
constexpr std::uint8_t kWholePayload = 0xFF; // fuzz_h264: the payload is all the bytes
constexpr std::uint8_t kShortPayload = 0x03; // fuzz_h264: a 3-byte payload
constexpr std::size_t kH264HeadBytes = 160;  // SPS, PPS and the start of the slice

constexpr std::size_t kVoiceSamples = 320;     // 40 ms per packet
constexpr std::size_t kHalfFrameSamples = 160; // 20 ms
constexpr std::size_t kLargestAdpcmSamples = 1012;

// Edge packets.
constexpr std::size_t kAdpcmStepIndexOffset = 2; // in the block header
constexpr std::uint8_t kRefusedStepIndex = 89;
constexpr std::size_t kOddPayloadBytes = 161;
constexpr std::uint8_t kAlawSilence = 0xD5;
constexpr std::uint8_t kAudioTypeOutOfRange = 5;

// The long recording, under 64 KB in all.
constexpr std::size_t kLongLeadingStrayBytes = 34000;
constexpr std::size_t kLongMiddleStrayBytes = 20000;
constexpr std::size_t kLongPackets = 10;

// Stray bytes: before the first packet, and in front of every tenth packet.
constexpr std::size_t kLeadingStrayBytes = 61;
constexpr std::size_t kStrayEvery = 10;
constexpr std::size_t kStrayAt = 7;
constexpr std::size_t kStrayMinBytes = 5;
constexpr std::size_t kStraySpread = 23;
constexpr std::size_t kScanPrefixBytes = 8192;
constexpr std::size_t kLivePackets = 8;

void Write(const std::string &dir, const std::string &name, std::uint8_t control,
           const Bytes &body) {
  std::filesystem::create_directories(dir);
  Bytes bytes{control};
  bytes.insert(bytes.end(), body.begin(), body.end());
  if (!WriteFileBytes(dir + "/" + name, bytes))
    throw std::runtime_error("cannot write " + dir + "/" + name);
}

// Voice sub-frames of the stand-in in mode, samples each, from a sine.
std::vector<Bytes> VoiceSubFrames(int mode, std::size_t count, std::size_t samples) {
  const std::vector<std::int16_t> pcm =
      MakeSinePcm(static_cast<double>(count * samples) / kG711Rate, kToneHz, kG711Rate);
  std::array<std::uint8_t, standin::kStateBytes> state{};
  if (standin::EncReset(state.data(), mode) != standin::kOk)
    throw std::runtime_error("the stand-in encoder refuses its mode");
  const int bytes = standin::SubFrameBytes(mode, static_cast<int>(samples));
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes frame(static_cast<std::size_t>(bytes));
    if (standin::EncodeFrame(state.data(), pcm.data() + i * samples, frame.data(),
                             static_cast<int>(samples)) != standin::kOk)
      throw std::runtime_error("the stand-in encoder refuses a frame");
    frames.push_back(frame);
  }
  return frames;
}

// The clip's packets with one voice sub-frame in front of each video.
std::vector<Bytes> VoicePackets(const H264Clip &clip) {
  const std::vector<Bytes> frames =
      VoiceSubFrames(standin::kModeAdpcm, clip.m_Units.size(), kVoiceSamples);
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < clip.m_Units.size(); ++i) {
    PacketSpec fields;
    fields.m_Video = clip.m_Units[i];
    fields.m_Before = {frames[i]};
    fields.wSubFrameLen = static_cast<std::uint16_t>(frames[i].size());
    fields.byAudioType = kAudioTypeVoice;
    fields.byEntryFlag = clip.m_IdrFlags[i] ? 0 : 1;
    packets.push_back(BuildFramePacket(fields));
  }
  return packets;
}

// A recording as the recorder lays it out: stray bytes in front, an index
// frame ahead of every IDR packet but the first, a few stray bytes between
// packets.
Bytes Recording(const std::vector<Bytes> &packets, const std::vector<bool> &idrFlags) {
  KvfSpec layout;
  layout.wWidth = kClipWidth;
  layout.wHeight = kClipHeight;
  layout.m_Items.push_back(KvfItem::Stray(kLeadingStrayBytes));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i > 0 && idrFlags[i])
      layout.m_Items.push_back(KvfItem::IndexFrame());
    else if (i % kStrayEvery == kStrayAt)
      layout.m_Items.push_back(KvfItem::Stray(kStrayMinBytes + i % kStraySpread));
    layout.m_Items.push_back(KvfItem::Packet(packets[i]));
  }
  return BuildKvfFile(layout);
}

// Packets at the edges of the sub-frame rules: voice sub-frames without
// samples and with a refused block on either side of the video, an empty
// G.711 sub-frame, an odd sub-frame size, an audio type out of range.
Bytes EdgePackets(const H264Clip &clip, const std::vector<Bytes> &voice) {
  // 00 01 02 00, then a block header alone: predictor 0, step index 0.
  const Bytes emptyAdpcm = MakeSubFrame(Bytes(standin::kAdpcmBlockHeaderBytes, 0));
  Bytes refusedAdpcm = voice[1];
  refusedAdpcm[kSubFrameHeaderSize + kAdpcmStepIndexOffset] = kRefusedStepIndex;

  std::vector<PacketSpec> edges(5);
  edges[0].m_Before = {emptyAdpcm, emptyAdpcm};
  edges[0].m_After = {emptyAdpcm};
  edges[0].byAudioType = kAudioTypeVoice;
  edges[1].m_Before = {voice[0], refusedAdpcm, voice[2]};
  edges[1].m_After = {voice[3], refusedAdpcm, voice[4]};
  edges[1].byAudioType = kAudioTypeVoice;
  edges[2].m_Before = {MakeSubFrame(Bytes{})};
  edges[2].byAudioType = kAudioTypeAlaw;
  edges[3].m_After = {MakeSubFrame(Bytes(kOddPayloadBytes, kAlawSilence))};
  edges[3].byAudioType = kAudioTypeMulaw;
  edges[4].m_Before = {voice[5]};
  edges[4].byAudioType = kAudioTypeOutOfRange;
  Bytes out;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    PacketSpec &fields = edges[i];
    fields.m_Video = clip.m_Units[i];
    const std::vector<Bytes> &any = fields.m_Before.empty() ? fields.m_After : fields.m_Before;
    fields.wSubFrameLen = static_cast<std::uint16_t>(any[0].size());
    const Bytes packet = BuildFramePacket(fields);
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

// A recording longer than two search windows: stray bytes across the whole
// first window, a few packets, another long stretch, more packets.
Bytes LongRecording(const std::vector<Bytes> &packets) {
  KvfSpec layout;
  layout.wWidth = kClipWidth;
  layout.wHeight = kClipHeight;
  layout.m_Items.push_back(KvfItem::Stray(kLongLeadingStrayBytes));
  for (std::size_t i = 0; i < kLongPackets && i < packets.size(); ++i) {
    if (i == kLongPackets / 2)
      layout.m_Items.push_back(KvfItem::Stray(kLongMiddleStrayBytes));
    layout.m_Items.push_back(KvfItem::Packet(packets[i]));
  }
  return BuildKvfFile(layout);
}

// The SPS NAL unit of an access unit, from its header byte to the next start code.
Bytes SpsUnit(const Bytes &unit) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1 || (unit[i + 3] & 0x1F) != 7)
      continue;
    std::size_t end = i + 4;
    while (end + 2 < unit.size() && !(unit[end] == 0 && unit[end + 1] == 0 && unit[end + 2] <= 1))
      ++end;
    return Bytes(unit.begin() + static_cast<std::ptrdiff_t>(i + 3),
                 unit.begin() + static_cast<std::ptrdiff_t>(end));
  }
  throw std::runtime_error("no SPS in the unit");
}

Bytes Concatenate(const std::vector<Bytes> &packets, std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count && i < packets.size(); ++i)
    out.insert(out.end(), packets[i].begin(), packets[i].end());
  return out;
}

// A live recording through the exports: the file as it stands after the
// first n packets (open, as a crash leaves it), and after the stop.
struct LiveFiles {
  Bytes m_Open;
  Bytes m_Stopped;
};

LiveFiles RecordLive(const std::vector<Bytes> &packets, std::size_t n, int nAudioMode,
                     const std::string &path) {
  LiveFiles files;
  const int hCreator = RZ_AVICreatorCreateEx(nAudioMode);
  if (hCreator < 0 || RZ_AVIStartRecord(hCreator, path.c_str()) != RZ_OK)
    throw std::runtime_error("cannot start a live recording");
  for (std::size_t i = 0; i < n && i < packets.size(); ++i) {
    if (RZ_AVIPutData(hCreator, packets[i].data(), static_cast<int>(packets[i].size())) != RZ_OK)
      throw std::runtime_error("a live packet was refused");
  }
  files.m_Open = ReadFileBytes(path);
  RZ_AVIStopRecord(hCreator);
  RZ_AVICreatorDelete(hCreator);
  files.m_Stopped = ReadFileBytes(path);
  return files;
}

// Thrown from the repair's move, to leave a file in the middle of one.
struct MoveStopped {};

// The inputs of fuzz_avirepair: a control byte for --audio (0 unsaid, 2 alaw,
// 5 aac), then the file.
void MakeRepairCorpus(const std::string &dir, const std::string &scratch, const H264Clip &clip,
                      const RecorderStream &alaw, const RecorderStream &silent,
                      const std::vector<Bytes> &voice) {
  constexpr std::uint8_t kUnsaid = 0;
  constexpr std::uint8_t kAlaw = 2;
  constexpr std::size_t kPackets = 12;
  constexpr std::size_t kCutBytes = 100;
  const std::string path = scratch + "/live.avi";
  const LiveFiles live = RecordLive(alaw.m_Packets, kPackets, RZ_AUDIO_MODE_KEEP, path);
  Bytes cut(live.m_Open.begin(), live.m_Open.end() - static_cast<std::ptrdiff_t>(kCutBytes));
  Write(dir, "alaw-cut", kUnsaid, cut);
  Write(dir, "alaw-complete", kUnsaid, live.m_Stopped);
  Bytes zeroHead = cut;
  std::fill(zeroHead.begin(), zeroHead.begin() + kVideoAudioFirstChunk, 0);
  Write(dir, "alaw-zero-head", kAlaw, zeroHead);
  Write(dir, "voice-cut", kUnsaid, RecordLive(voice, kPackets, RZ_AUDIO_MODE_KEEP, path).m_Open);
  Write(dir, "aac-complete", kUnsaid,
        RecordLive(alaw.m_Packets, kPackets, RZ_AUDIO_MODE_AAC, path).m_Stopped);

  // Damage: a flipped bit in a chunk code and a page of zeros in a complete
  // file, noise over a chunk header in a cut one.
  constexpr std::size_t kFlipAt = kVideoAudioFirstChunk + 1;
  constexpr std::size_t kZerosAt = 1024;
  constexpr std::size_t kZeroBytes = 512;
  Bytes flipped = live.m_Stopped;
  flipped[kFlipAt] ^= 0x08;
  Write(dir, "complete-id-flipped", kUnsaid, flipped);
  Bytes zeros = live.m_Stopped;
  std::fill_n(zeros.begin() + kZerosAt, kZeroBytes, 0);
  Write(dir, "complete-zeros", kUnsaid, zeros);
  Bytes noisy = cut;
  std::fill_n(noisy.begin() + kZerosAt, 8, 0xA5);
  Write(dir, "cut-noise", kUnsaid, noisy);

  // Audio that came after the head was laid out: the chunks move; and the
  // same file stopped in the middle of the move.
  std::vector<Bytes> late(silent.m_Packets.begin(), silent.m_Packets.begin() + 3);
  late.insert(late.end(), alaw.m_Packets.begin() + 3, alaw.m_Packets.end());
  const Bytes lateCut = RecordLive(late, kPackets, RZ_AUDIO_MODE_KEEP, path).m_Open;
  Write(dir, "late-audio", kAlaw, lateCut);
  repair::RepairOptions options;
  options.audio = repair::Audio::kAlaw;
  options.nMoveBlockBytes = 256;
  int steps = 0;
  options.onMoveStep = [&steps](repair::MoveStep) {
    if (++steps == 20)
      throw MoveStopped{};
  };
  repair::MemoryRepairFile moving(lateCut.data(), lateCut.size());
  try {
    repair::Repair(moving, options);
  } catch (const MoveStopped &) {
  }
  Write(dir, "late-audio-mid-move", kAlaw, moving.Bytes());

  // OpenDML recordings in segments of 12 KiB (the head takes 8.6 KiB of the
  // first): cut short in a later segment,
  // and complete.
  constexpr std::int64_t kOdmlSegment = 12 << 10;
  for (const bool bStop : {false, true}) {
    const std::string odmlPath = scratch + "/odml.avi";
    platform::File file = platform::OpenOutputFile(odmlPath.c_str());
    if (!file.IsOpen())
      throw std::runtime_error("cannot write " + odmlPath);
    AviWriter writer;
    writer.SetSegmentBytes(kOdmlSegment);
    writer.Open(MakeOutputSink(std::move(file), kLiveSinkBuffer),
                AviStreamInfo{25, 0, 0, false, {}}, 25);
    VoiceDecoder voiceDecoder;
    AacEncoder aac;
    AacStaging staging;
    for (std::size_t i = 0; i < alaw.m_Packets.size(); ++i) {
      if (PutFrame(writer, AudioStages{RZ_AUDIO_MODE_KEEP, voiceDecoder, aac, staging},
                   alaw.m_Packets[i].data(), PacketFlush::kEachPacket) != RZ_OK)
        throw std::runtime_error("the OpenDML writer refused packet " + std::to_string(i));
    }
    if (bStop) {
      writer.Finish();
      Write(dir, "odml-complete", kUnsaid, ReadFileBytes(odmlPath));
    } else {
      const Bytes open = ReadFileBytes(odmlPath);
      Write(dir, "odml-cut", kUnsaid,
            Bytes(open.begin(), open.end() - static_cast<std::ptrdiff_t>(kCutBytes)));
    }
  }

  // A file of another writer.
  const std::string foreign = scratch + "/foreign.avi";
  const ToolResult made = RunTool(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip.m_szPath, "-c", "copy", foreign});
  if (!made.Ok())
    throw std::runtime_error("ffmpeg cannot write an AVI file: " + made.m_szStderr);
  Write(dir, "ffmpeg", kUnsaid, ReadFileBytes(foreign));
}

void MakeCorpus(const std::string &out) {
  const TempDir media;
  const H264Clip clip = MakeH264Clip(media.Path(), kClipSeconds, kClipFps, kClipWidth, kClipHeight);
  const std::vector<std::int16_t> tone = MakeSinePcm(kClipSeconds, kToneHz, kG711Rate);

  RecorderStreamOptions alawOptions;
  alawOptions.byAudioType = kAudioTypeAlaw;
  const RecorderStream alaw =
      BuildRecorderStream(clip, EncodeG711(tone, kAudioTypeAlaw, media.Path()), alawOptions);
  RecorderStreamOptions mulawOptions;
  mulawOptions.byAudioType = kAudioTypeMulaw;
  mulawOptions.nSubFramesPerPacket = 2;
  mulawOptions.bAudioBefore = false;
  const RecorderStream mulaw =
      BuildRecorderStream(clip, EncodeG711(tone, kAudioTypeMulaw, media.Path()), mulawOptions);
  RecorderStreamOptions silentOptions;
  silentOptions.byAudioType = kAudioTypeNone;
  const RecorderStream silent = BuildRecorderStream(clip, {}, silentOptions);
  const std::vector<Bytes> voice = VoicePackets(clip);

  const Bytes alawKvf = Recording(alaw.m_Packets, clip.m_IdrFlags);
  // The conversion's two targets, in memory and through the exports, share
  // their inputs.
  for (const char *target : {"/fuzz_convert", "/fuzz_convert_exports"}) {
    const std::string convert = out + target;
    Write(convert, "alaw.kvf", kKeepMode, alawKvf);
    Write(convert, "mulaw-after-aac.kvf", kAacMode, Recording(mulaw.m_Packets, clip.m_IdrFlags));
    Write(convert, "windows.kvf", kKeepMode, LongRecording(alaw.m_Packets));
    Write(convert, "voice.kvf", kKeepMode, Recording(voice, clip.m_IdrFlags));
    Write(convert, "voice-aac-delete.kvf", kAacMode | kDeleteRun,
          Recording(std::vector<Bytes>(voice.begin(), voice.begin() + kLivePackets),
                    clip.m_IdrFlags));
  }

  const std::string live = out + "/fuzz_live";
  Write(live, "alaw", kKeepMode, Concatenate(alaw.m_Packets, kLivePackets));
  Write(live, "voice", kKeepMode, Concatenate(voice, kLivePackets));
  Write(live, "mulaw-after-aac", kAacMode, Concatenate(mulaw.m_Packets, kLivePackets));
  // A file that begins without audio and gets it later.
  Bytes late = Concatenate(silent.m_Packets, 2);
  const Bytes rest = Concatenate(
      std::vector<Bytes>(alaw.m_Packets.begin() + 2, alaw.m_Packets.end()), kLivePackets);
  late.insert(late.end(), rest.begin(), rest.end());
  Write(live, "audio-later", kKeepMode, late);
  Write(live, "edges", kKeepMode, EdgePackets(clip, voice));

  const std::string scan = out + "/fuzz_packet_scan";
  const std::size_t prefix = std::min(kScanPrefixBytes, alawKvf.size());
  Write(scan, "kvf-start-entry", kSearchEntry,
        Bytes(alawKvf.begin(), alawKvf.begin() + static_cast<std::ptrdiff_t>(prefix)));
  Write(scan, "kvf-middle-any", kSearchAny,
        Bytes(alawKvf.end() - static_cast<std::ptrdiff_t>(prefix), alawKvf.end()));

  // Heads of video payloads: an IDR unit and a slice unit opening with SPS
  // or slice, and the same behind access unit delimiters; a 1080-line SPS.
  H264ClipOptions audOptions;
  audOptions.nWidth = kClipWidth;
  audOptions.nHeight = kClipHeight;
  audOptions.bAud = true;
  const H264Clip audClip = MakeH264Clip(media.Path(), kClipSeconds, audOptions);
  const H264Clip fullHd = MakeH264Clip(media.Path(), 1.0 / kClipFps, kClipFps, 1920, 1080);
  const auto head = [](const Bytes &unit, std::size_t n) {
    return Bytes(unit.begin(),
                 unit.begin() + static_cast<std::ptrdiff_t>(std::min(n, unit.size())));
  };
  const std::string h264 = out + "/fuzz_h264";
  Write(h264, "idr", kWholePayload, head(clip.m_Units[0], kH264HeadBytes));
  Write(h264, "slice", kWholePayload, head(clip.m_Units[1], kH264HeadBytes));
  Write(h264, "aud-idr", kWholePayload, head(audClip.m_Units[0], kH264HeadBytes));
  Write(h264, "aud-slice", kWholePayload, head(audClip.m_Units[1], kH264HeadBytes));
  Write(h264, "aud-short-payload", kShortPayload, head(audClip.m_Units[0], kH264HeadBytes));
  Write(h264, "sps-1080", kWholePayload, head(fullHd.m_Units[0], kH264HeadBytes));
  Write(h264, "sps-unit", kWholePayload, SpsUnit(clip.m_Units[0]));
  Write(h264, "sps-unit-1080", kWholePayload, SpsUnit(fullHd.m_Units[0]));

  MakeRepairCorpus(out + "/fuzz_avirepair", media.Path(), clip, alaw, silent, voice);

  const std::string decoder = out + "/fuzz_voice_decoder";
  Write(decoder, "alaw-320", kFixHeader, VoiceSubFrames(standin::kModeAlaw, 1, kVoiceSamples)[0]);
  Write(decoder, "ulaw-160", kFixHeader,
        VoiceSubFrames(standin::kModeUlaw, 1, kHalfFrameSamples)[0]);
  Write(decoder, "adpcm-320", kFixHeader, VoiceSubFrames(standin::kModeAdpcm, 1, kVoiceSamples)[0]);
  Write(decoder, "adpcm-160", kFixHeader,
        VoiceSubFrames(standin::kModeAdpcm, 1, kHalfFrameSamples)[0]);
  Write(decoder, "adpcm-1012", kFixHeader,
        VoiceSubFrames(standin::kModeAdpcm, 1, kLargestAdpcmSamples)[0]);
}

} // namespace
} // namespace velmora::testing

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_corpus OUTPUT_DIR\n");
    return 2;
  }
  try {
    velmora::testing::MakeCorpus(argv[1]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fuzz_make_corpus: %s\n", e.what());
    return 1;
  }
  return 0;
}
