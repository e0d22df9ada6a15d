/*
 * Makes the media that the tests feed to the library, and checks files by running ffprobe, ffmpeg
 * and GStreamer. MakeH264Clip encodes a test picture into a cached file and splits it into access
 * units; the packet builders put those units and G.711 audio into frame packets, which
 * BuildKvfFile lays behind a file header. The makers of clips and packets throw on bad arguments
 * or a failed tool, while the checks of finished files report failure in their results. The split
 * units, put end to end, are the stream again, and ProbeIntraFlags relies on this to turn byte
 * positions into unit numbers.
 */
#include "support/media_fixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "avi/bytestream.h"
#include "convert/kvf_file.h"
#include "support/nal_writer.h"
#include "support/tool_run.h"
#include "velmora.h"

#ifndef VELMORA_MEDIA_DIR
#  error "VELMORA_MEDIA_DIR must name the generated-media directory of the build tree"
#endif

namespace velmora::testing {
namespace fs = std::filesystem;

namespace {

// Raise when the encoder settings change, so that no stale cached clip is used.
constexpr int kClipSettingsVersion = 1;
constexpr double kSineAmplitude = 16384.0; // half of full scale
constexpr double kTwoPi = 6.283185307179586;
// The low five bits of an H.264 NAL header byte hold the unit type.
constexpr std::uint8_t kNalTypeMask = 0x1F;
constexpr std::uint8_t kSubFrameMarker = 0x01;
constexpr std::size_t kSubFrameCountOffset = 2;
constexpr std::uint8_t kPatternHighBit = 0x80;
constexpr std::uint8_t kPatternLowBits = 0x7F;

// Atomic, so that threads of one process draw different numbers; the process id in the name keeps
// processes apart.
std::atomic<int> g_nTempCounter{0};

std::string UniqueTempName(const std::string &dir, const std::string &stem) {
  return dir + "/" + stem + "-" + std::to_string(getpid()) + "-" +
         std::to_string(g_nTempCounter.fetch_add(1)) + ".part";
}

// The range takes in the H.264 data partition types, which lie between the plain slice and the IDR
// slice.
bool IsSliceType(int nType) { return nType >= kNalTypeSlice && nType <= kNalTypeIdr; }

bool IsUnitPrefixType(int nType) { return nType >= kNalTypeSei && nType <= kNalTypeAud; }

// nType is -1 where the stream ends right behind the start code; such a unit counts neither as a
// slice nor as a prefix.
struct NalStart {
  std::size_t nPos; // first byte of the start code, the zero_byte of a 4-byte one included
  int nType;
};

// H.265 NAL unit types: slices below 32, IRAP pictures 16 to 21; parameter
// sets, delimiter and prefix SEI open an access unit.
constexpr int kHevcFirstNonVcl = 32;
constexpr int kHevcFirstIrap = 16;
constexpr int kHevcLastIrap = 21;
// The types from 32 up to this one are VPS, SPS, PPS and the delimiter. The end-of-sequence,
// end-of-stream and filler types between it and the prefix SEI do not open a unit.
constexpr int kHevcAud = 35;
constexpr int kHevcPrefixSei = 39;

// Finds three-byte start codes and moves the position back by one where a zero stands in front.
// For 00 00 00 01 67 the match is at 1, the position becomes 0 and the H.264 type is 0x67 & 0x1F =
// 7. A stream shorter than three bytes gives an empty list.
std::vector<NalStart> FindNalStarts(const Bytes &stream, bool bHevc) {
  std::vector<NalStart> starts;
  std::size_t i = 0;
  while (i + 3 <= stream.size()) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      const std::size_t nPos = i > 0 && stream[i - 1] == 0 ? i - 1 : i;
      // H.265 keeps the type in the six bits above the lowest one of the first header byte: 0x40
      // >> 1 is 32, a VPS.
      const int nType = i + 3 < stream.size()
                            ? (bHevc ? (stream[i + 3] >> 1) & 0x3F : stream[i + 3] & kNalTypeMask)
                            : -1;
      starts.push_back({nPos, nType});
      i += 3;
    } else {
      ++i;
    }
  }
  return starts;
}

// Bytes with the high bit set throughout: no zero byte, so no start code and
// no sync word can appear in them.
Bytes NonZeroPattern(std::size_t length, std::uint8_t bySeed) {
  // The seed sets where the pattern starts: with seed 3 the first bytes are 0x83, 0xA8 and 0xCD.
  // The pattern repeats after 128 bytes.
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i)
    out[i] = static_cast<std::uint8_t>(kPatternHighBit | ((i * 37 + bySeed) & kPatternLowBits));
  return out;
}

// Gives 0 for text that does not start with a number, such as "N/A", and ignores what follows the
// digits.
int ParseInt(const std::string &text) {
  char *end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end == text.c_str() ? 0 : static_cast<int>(value);
}

// One line of ffprobe's compact output, "key=value|key=value", with '\' escapes.
std::vector<std::pair<std::string, std::string>> ParseCompactLine(const std::string &line) {
  // Escapes are undone while the line is cut at '|', so an escaped bar stays within its value:
  // "a=x\|y|b=2" gives a as "x|y" and b as "2". Each part is then cut at its first '=', so a value
  // may hold more of them; a part without one is dropped.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // A backslash at the very end of the line has nothing to escape and is kept as it is.
    if (c == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      field += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    } else if (c == '|') {
      parts.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  parts.push_back(field);
  for (const std::string &part : parts) {
    const std::size_t eq = part.find('=');
    if (eq != std::string::npos)
      fields.emplace_back(part.substr(0, eq), part.substr(eq + 1));
  }
  return fields;
}

// Ends a line at '\n' or '\r' and drops empty ones, so "\r\n" does not add a blank line. Callers
// can't tell from the result that a blank line was there.
std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      if (!line.empty())
        lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty())
    lines.push_back(line);
  return lines;
}

// Camera user data: bytes that hold 00 00 01 every kUserDataPeriod bytes, so
// that the unit needs emulation prevention bytes.
constexpr std::size_t kUserDataPeriod = 50;
constexpr std::size_t kUuidBytes = 16;

// payloadBytes counts the 16 UUID bytes too: 116 gives 100 bytes here, and 16 or fewer give none.
// Outside the 00 00 01 groups the values run from 0x43 to 0x71, so no other zero bytes appear.
Bytes CameraUserData(std::size_t payloadBytes) {
  Bytes data(payloadBytes > kUuidBytes ? payloadBytes - kUuidBytes : 0);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::size_t at = i % kUserDataPeriod;
    data[i] = at < 2 ? 0 : at == 2 ? 1 : static_cast<std::uint8_t>(0x40 + at);
  }
  return data;
}

// The stream with sei in front of the first slice of every access unit.
Bytes WithSeiBeforeEverySlice(const Bytes &stream, const Bytes &sei) {
  Bytes out;
  for (const Bytes &unit : SplitAccessUnits(stream).m_Units) {
    // A unit without a slice keeps this value and gets the SEI at its end.
    std::size_t slice = unit.size();
    for (const NalStart &nal : FindNalStarts(unit, false)) {
      if (IsSliceType(nal.nType)) {
        // nPos takes in the leading zero of a four-byte start code, so the insertion does not tear
        // that code apart.
        slice = nal.nPos;
        break;
      }
    }
    out.insert(out.end(), unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(slice));
    out.insert(out.end(), sei.begin(), sei.end());
    out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(slice), unit.end());
  }
  return out;
}

} // namespace

// --- Files and directories -------------------------------------------------

std::string TestMediaDir() {
  const std::string dir = VELMORA_MEDIA_DIR;
  fs::create_directories(dir);
  return dir;
}

// Deletes what an earlier run left under this name. Tests that may run at the same time need
// different names, or one removes the files of the other.
std::string MakeScratchDir(const std::string &name) {
  const std::string dir = TestMediaDir() + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A file that can't be opened and an empty file both give an empty result, so callers that need
// content must treat empty as a failure.
Bytes ReadFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return {};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records the packets through the library's live interface and returns the finished file, or
// nothing if any step failed. The first failed put makes the loop pass over the remaining packets.
Bytes RecordLive(const std::string &path, const std::vector<Bytes> &packets, int nAudioMode) {
  const int h = RZ_AVICreatorCreateEx(nAudioMode);
  if (h < 0)
    return {};
  bool ok = RZ_AVIStartRecord(h, path.c_str()) == RZ_OK;
  for (const Bytes &p : packets)
    ok = ok && RZ_AVIPutData(h, p.data(), static_cast<int>(p.size())) == RZ_OK;
  // The stop call stands on the left of && so that it runs even after a failed start or put. The
  // file is read only after the stop and the delete.
  ok = RZ_AVIStopRecord(h) == RZ_OK && ok;
  RZ_AVICreatorDelete(h);
  return ok ? ReadFileBytes(path) : Bytes{};
}

// A failed open leaves the stream in an error state in which the write does nothing, so that case
// returns false as well. The directory must exist already.
bool WriteFileBytes(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// --- H.264 ------------------------------------------------------------------

AccessUnits SplitAccessUnits(const Bytes &stream, bool bHevc) {
  // Closes a unit when a slice or a prefix type follows a slice: SPS, PPS, IDR, P, P gives three
  // units, the first with the parameter sets and the IDR. The stream must have one slice per
  // picture, since a second slice opens a new unit. Other types stay with the unit before them.
  // The units cover the stream without gaps, and a stream without start codes comes back as one
  // unit.
  AccessUnits result;
  if (stream.empty())
    return result;
  std::size_t nUnitStart = 0;
  bool bSliceInUnit = false;
  bool bIdrInUnit = false;
  for (const NalStart &nal : FindNalStarts(stream, bHevc)) {
    // The check against 0 keeps the -1 of a cut-off unit from passing as an H.265 slice.
    const bool bSlice =
        bHevc ? nal.nType >= 0 && nal.nType < kHevcFirstNonVcl : IsSliceType(nal.nType);
    const bool bPrefix = bHevc ? (nal.nType >= kHevcFirstNonVcl && nal.nType <= kHevcAud) ||
                                     nal.nType == kHevcPrefixSei
                               : IsUnitPrefixType(nal.nType);
    // For H.265 the flag marks any IRAP picture, so CRA pictures count here as well as IDR ones.
    const bool bIdr = bHevc ? nal.nType >= kHevcFirstIrap && nal.nType <= kHevcLastIrap
                            : nal.nType == kNalTypeIdr;
    if (bSliceInUnit && (bSlice || bPrefix)) {
      result.m_Units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(nUnitStart),
                                  stream.begin() + static_cast<std::ptrdiff_t>(nal.nPos));
      result.m_IdrFlags.push_back(bIdrInUnit);
      // Both flags are cleared before this NAL is counted below, so an IDR slice that opens a unit
      // marks the new one and not the one just closed.
      nUnitStart = nal.nPos;
      bSliceInUnit = false;
      bIdrInUnit = false;
    }
    bSliceInUnit = bSliceInUnit || bSlice;
    bIdrInUnit = bIdrInUnit || bIdr;
  }
  // No later NAL closes the last unit, so it is added here, which also makes the two lists equally
  // long.
  result.m_Units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(nUnitStart),
                              stream.end());
  result.m_IdrFlags.push_back(bIdrInUnit);
  return result;
}

namespace {

// The lines of ffprobe's csv output for entries of the clip's raw stream
// (its video alone); what names the caller for the error it throws.
std::vector<std::string> ProbeRawStream(const H264Clip &clip, const std::string &entries,
                                        const char *what) {
  // The input format is named outright, so the probe does not depend on guessing it from the
  // content. csv=p=0 leaves out the section name, and each line then starts with the first value
  // asked for.
  const std::vector<std::string> argv = {"ffprobe",
                                         "-v",
                                         "error",
                                         "-select_streams",
                                         "v",
                                         "-show_entries",
                                         entries,
                                         "-of",
                                         "csv=p=0",
                                         "-f",
                                         clip.m_bHevc ? "hevc" : "h264",
                                         clip.m_szPath};
  const ToolResult run = RunTool(argv);
  if (!run.Ok())
    throw std::runtime_error(std::string(what) + ": " + DescribeRun(argv, run));
  return SplitLines(run.m_szStdout);
}

} // namespace

std::vector<bool> ProbeIntraFlags(const H264Clip &clip) {
  // Where each unit begins in the stream.
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  for (const Bytes &unit : clip.m_Units) {
    starts.push_back(at);
    at += unit.size();
  }
  std::vector<bool> flags(clip.m_Units.size(), false);
  for (const std::string &line :
       ProbeRawStream(clip, "frame=pkt_pos,pict_type", "ProbeIntraFlags")) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos || line.compare(comma + 1, std::string::npos, "I") != 0)
      continue;
    const auto pos = static_cast<std::size_t>(std::strtoull(line.c_str(), nullptr, 10));
    // The unit is the last one that starts at or before pos. With starts 0, 900 and 1000, position
    // 900 gives upper_bound index 2 and so unit 1. Without units the result is -1, which the check
    // below drops.
    const auto unit = std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin() - 1;
    if (unit >= 0)
      flags[static_cast<std::size_t>(unit)] = true;
  }
  return flags;
}

// One flag per packet as ffprobe lists them, taken from the 'K' that leads the flags of a key
// packet. The length follows ffprobe's packets and not m_Units.
std::vector<bool> ProbeKeyFlags(const H264Clip &clip) {
  std::vector<bool> flags;
  for (const std::string &line : ProbeRawStream(clip, "packet=flags", "ProbeKeyFlags"))
    flags.push_back(!line.empty() && line[0] == 'K');
  return flags;
}

// The number of frames the decoder holds back for reordering, as ffprobe states it; 0 when it
// names no stream.
int ProbeReorderDelay(const H264Clip &clip) {
  const std::vector<std::string> lines =
      ProbeRawStream(clip, "stream=has_b_frames", "ProbeReorderDelay");
  return lines.empty() ? 0 : ParseInt(lines[0]);
}

// Looks at the very start of data alone and reads the type as H.264. Gives -1 when no start code
// stands there or no header byte follows it.
int FirstNalType(const Bytes &data) {
  if (data.size() >= 5 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1)
    return data[4] & kNalTypeMask;
  if (data.size() >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1)
    return data[3] & kNalTypeMask;
  return -1;
}

H264Clip MakeH264Clip(const std::string &dir, double seconds, int fps, int width, int height) {
  H264ClipOptions options;
  options.nFps = fps;
  options.nWidth = width;
  options.nHeight = height;
  return MakeH264Clip(dir, seconds, options);
}

// The clip is made once per set of options and then reused from dir. The file name is the cache
// key, for example clip-v1-320x240-25fps-50f-aud.h264, so a new option that changes the stream
// must add a part to the name, or a clip made without it would be taken.
H264Clip MakeH264Clip(const std::string &dir, double seconds, const H264ClipOptions &options) {
  const int fps = options.nFps;
  const int width = options.nWidth;
  const int height = options.nHeight;
  // Rounds to the nearest whole frame: 1.5 seconds at 25 fps are 37.5 and give 38 frames. A length
  // that rounds to 0 is refused below.
  const long nFrames = std::lround(seconds * fps);
  if (fps <= 0 || width <= 0 || height <= 0 || nFrames <= 0)
    throw std::invalid_argument("MakeH264Clip: no frames to make");
  fs::create_directories(dir);

  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string rate = std::to_string(fps);
  const std::string path =
      dir + "/clip-v" + std::to_string(kClipSettingsVersion) + "-" + size + "-" + rate + "fps-" +
      std::to_string(nFrames) + "f" + (options.bAud ? "-aud" : "") +
      (options.bNalHrd ? "-hrd" : "") + (options.bIntraRefresh ? "-refresh" : "") +
      (options.bOpenGop ? "-opengop" : "") + (options.bAllIntra ? "-intra" : "") +
      (options.nUserDataBytes > 0 ? "-sei" + std::to_string(options.nUserDataBytes) : "") +
      (options.bHevc ? ".h265" : ".h264");

  std::error_code ec;
  // An empty file counts as missing and is made again.
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) == 0) {
    // Written under a name of its own and renamed, so that test programs
    // running side by side never read a half-written clip.
    const std::string temp = UniqueTempName(dir, "clip");
    std::vector<std::string> argv = {"ffmpeg",
                                     "-nostdin",
                                     "-v",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=" + size + ":rate=" + rate,
                                     "-frames:v",
                                     std::to_string(nFrames),
                                     "-an",
                                     "-pix_fmt",
                                     "yuv420p"};
    if (options.bHevc) {
      // An IRAP picture with VPS, SPS and PPS in front every fps frames (an
      // IDR first, CRA pictures after it), one slice per picture.
      const std::vector<std::string> x265 = {
          "-c:v",
          "libx265",
          "-x265-params",
          "keyint=" + rate + ":min-keyint=" + rate +
              ":scenecut=0:bframes=0:repeat-headers=1:frame-threads=1:pools=none:log-level=error" +
              (options.bAud ? ":aud=1" : ":aud=0"),
          "-f",
          "hevc",
          temp};
      argv.insert(argv.end(), x265.begin(), x265.end());
    } else {
      // An open GOP needs B-frames, so the main profile; x264 gives its
      // non-IDR I pictures a recovery point, which filter_units takes out.
      const bool bOpen = options.bOpenGop || options.bAllIntra;
      // Open GOPs take two B-frames and the all-intra clip one; otherwise there are none, as the
      // baseline profile requires.
      const std::string bframes = options.bOpenGop ? "2" : bOpen ? "1" : "0";
      std::vector<std::string> x264 = {"-c:v",
                                       "libx264",
                                       "-profile:v",
                                       bOpen ? "main" : "baseline",
                                       "-bf",
                                       bframes,
                                       "-g",
                                       rate,
                                       "-keyint_min",
                                       options.bAllIntra ? "1" : rate,
                                       "-sc_threshold",
                                       "0",
                                       "-threads",
                                       "1"};
      // Every frame forced to a key frame, which an open GOP makes an I
      // picture, the first one an IDR.
      if (options.bAllIntra)
        x264.insert(x264.end(), {"-force_key_frames", "expr:1"});
      // nal-hrd needs a VBV: then a buffering period and a picture timing
      // SEI stand in front of every picture, as cameras that stamp each
      // frame send them.
      if (options.bNalHrd)
        x264.insert(x264.end(), {"-b:v", "200k", "-maxrate", "200k", "-bufsize", "400k"});
      // Every GOP opens with an IDR that carries SPS and PPS (with intra
      // refresh: SPS, PPS and a recovery point SEI before a P slice, one IDR
      // at the start); one slice per picture, access unit delimiters as asked.
      x264.insert(x264.end(),
                  {"-x264-params",
                   "keyint=" + rate + ":min-keyint=" + (options.bAllIntra ? "1" : rate) +
                       ":scenecut=0:bframes=" + bframes + ":open-gop=" + (bOpen ? "1" : "0") +
                       ":repeat-headers=1:slices=1:sliced-threads=0" +
                       (options.bAud ? ":aud=1" : ":aud=0") +
                       (options.bNalHrd ? ":nal-hrd=vbr" : "") +
                       (options.bIntraRefresh ? ":intra-refresh=1" : "")});
      // Type 6 is SEI, and the filter removes each unit of that type, not the recovery points
      // alone.
      if (bOpen)
        x264.insert(x264.end(), {"-bsf:v", "filter_units=remove_types=6"});
      // The temporary name ends in .part, from which ffmpeg can't tell a format, so the format has
      // to be given.
      x264.insert(x264.end(), {"-f", "h264", temp});
      argv.insert(argv.end(), x264.begin(), x264.end());
    }
    const ToolResult run = RunTool(argv);
    if (!run.Ok()) {
      // The form with an error code does not throw, so a failed removal can't hide the encoder's
      // error.
      fs::remove(temp, ec);
      throw std::runtime_error("MakeH264Clip: " + DescribeRun(argv, run));
    }
    // Runs before the rename, so the cached clip already holds the user data and a later run does
    // not add it twice.
    if (options.nUserDataBytes > 0 &&
        !WriteFileBytes(
            temp, WithSeiBeforeEverySlice(ReadFileBytes(temp),
                                          UserDataSei(CameraUserData(options.nUserDataBytes))))) {
      fs::remove(temp, ec);
      throw std::runtime_error("MakeH264Clip: cannot write " + temp);
    }
    // Within one directory the rename replaces the target in one step. If two processes made the
    // same clip, the later rename wins, and both files come from the same settings.
    fs::rename(temp, path);
  }

  H264Clip clip;
  clip.m_szPath = path;
  clip.m_nFps = fps;
  clip.m_nWidth = width;
  clip.m_nHeight = height;
  // Read back from the cached file in either case, so a new clip and a reused one go through the
  // same steps.
  clip.m_Stream = ReadFileBytes(path);
  if (clip.m_Stream.empty())
    throw std::runtime_error("MakeH264Clip: cannot read " + path);
  clip.m_bHevc = options.bHevc;
  AccessUnits units = SplitAccessUnits(clip.m_Stream, options.bHevc);
  clip.m_Units = std::move(units.m_Units);
  clip.m_IdrFlags = std::move(units.m_IdrFlags);
  return clip;
}

// --- Audio ------------------------------------------------------------------

std::vector<std::int16_t> MakeSinePcm(double seconds, double hz, int rate) {
  // A length of zero or less gives no samples. At 1000 Hz and a rate of 8000 the first values are
  // 0, 11585 and 16384, the peak, which stays well inside 16 bits.
  const long nSamples = std::lround(seconds * rate);
  std::vector<std::int16_t> pcm(nSamples > 0 ? static_cast<std::size_t>(nSamples) : 0);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const double phase = kTwoPi * hz * static_cast<double>(i) / rate;
    pcm[i] = static_cast<std::int16_t>(std::lround(kSineAmplitude * std::sin(phase)));
  }
  return pcm;
}

// Has ffmpeg turn the samples into raw G.711, one byte for each, so 8000 samples give 8000 bytes.
// The samples must already be at kG711Rate, as nothing is resampled. No samples give an empty
// result without a tool run.
Bytes EncodeG711(const std::vector<std::int16_t> &pcm, std::uint8_t byAudioType,
                 const std::string &dir) {
  if (byAudioType != kAudioTypeAlaw && byAudioType != kAudioTypeMulaw)
    throw std::invalid_argument("EncodeG711: audio type must be A-law or mu-law");
  if (pcm.empty())
    return {};
  fs::create_directories(dir);

  // Written byte by byte in little-endian order to match the s16le input format, whatever the
  // order of the host.
  Bytes raw(pcm.size() * 2);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    WriteLe16(&raw[2 * i], static_cast<std::uint16_t>(pcm[i]));
  const std::string input = UniqueTempName(dir, "pcm");
  if (!WriteFileBytes(input, raw))
    throw std::runtime_error("EncodeG711: cannot write " + input);

  const std::vector<std::string> argv = {"ffmpeg", "-nostdin",
                                         "-v",     "error",
                                         "-f",     "s16le",
                                         "-ar",    std::to_string(kG711Rate),
                                         "-ac",    "1",
                                         "-i",     input,
                                         "-f",     byAudioType == kAudioTypeAlaw ? "alaw" : "mulaw",
                                         "-"};
  const ToolResult run = RunTool(argv);
  std::error_code ec;
  // Removed before the result is checked, so a failed run does not leave the input behind.
  fs::remove(input, ec);
  if (!run.Ok())
    throw std::runtime_error("EncodeG711: " + DescribeRun(argv, run));
  return Bytes(run.m_szStdout.begin(), run.m_szStdout.end());
}

// --- Frame packets ------------------------------------------------------------

Bytes MakeSubFrame(const std::uint8_t *payload, std::size_t payloadLen) {
  // The header starts as zeros and gets its marker and a count of 16-bit units: a payload of 160
  // bytes gives 80. The count is one byte, so from 512 payload bytes on it wraps round. A null
  // payload leaves zeros of the given length.
  Bytes out(kSubFrameHeaderSize + payloadLen, 0);
  out[1] = kSubFrameMarker;
  out[kSubFrameCountOffset] = static_cast<std::uint8_t>(payloadLen / 2);
  for (std::size_t i = 0; payload != nullptr && i < payloadLen; ++i)
    out[kSubFrameHeaderSize + i] = payload[i];
  return out;
}

Bytes MakeSubFrame(const Bytes &payload) { return MakeSubFrame(payload.data(), payload.size()); }

// Lays out the header, the sub-frames before the video, the video and the sub-frames after it. A
// length set in the spec is written as given without changing the bytes that follow, so a packet
// can state a wrong length on purpose.
Bytes BuildFramePacket(const PacketSpec &fields) {
  // Each side's count goes into one header byte.
  if (fields.m_Before.size() > kMaxSubFramesPerSide || fields.m_After.size() > kMaxSubFramesPerSide)
    throw std::invalid_argument("BuildFramePacket: more than 255 sub-frames on one side");
  const std::uint64_t nVideoLen = fields.m_Video.size();
  const std::uint64_t nSubFrames = fields.m_Before.size() + fields.m_After.size();
  // Counts each sub-frame as wSubFrameLen and not by its real size, so the two must agree for the
  // stated length to fit. With a 32-byte header, two sub-frames of 164 and 1000 bytes of video the
  // total is 1360.
  const std::uint64_t nPacketLen = kPacketHeaderSize + nSubFrames * fields.wSubFrameLen + nVideoLen;

  Bytes packet(kPacketHeaderSize);
  ByteWriter header(packet.data(), packet.size());
  // The calls follow the byte order of the header, in which the count of sub-frames after the
  // video comes ahead of the count of those before it.
  header.U32(kPacketSync)
      .U32(fields.dwPacketLen.value_or(static_cast<std::uint32_t>(nPacketLen)))
      .U8(fields.byEntryFlag)
      .Bytes(fields.byReserved9.data(), fields.byReserved9.size())
      .U32(fields.dwIndexMark)
      .Bytes(fields.byReserved16.data(), fields.byReserved16.size())
      .U32(fields.dwVideoLen.value_or(static_cast<std::uint32_t>(nVideoLen)))
      .U8(static_cast<std::uint32_t>(fields.m_After.size()))
      .U8(static_cast<std::uint32_t>(fields.m_Before.size()))
      .U16(fields.wSubFrameLen)
      .U8(fields.byAudioType)
      .Bytes(fields.byReserved29.data(), fields.byReserved29.size());
  // Catches a field added or resized above without the rest of the header being adapted.
  if (header.Offset() != kPacketHeaderSize)
    throw std::logic_error("BuildFramePacket: header is not 32 bytes");

  for (const Bytes &sub : fields.m_Before)
    packet.insert(packet.end(), sub.begin(), sub.end());
  packet.insert(packet.end(), fields.m_Video.begin(), fields.m_Video.end());
  for (const Bytes &sub : fields.m_After)
    packet.insert(packet.end(), sub.begin(), sub.end());
  return packet;
}

// --- Recorder stream ----------------------------------------------------------

std::vector<Bytes> BuildCameraPackets(const H264Clip &clip, const Bytes &g711,
                                      std::uint8_t byAudioType) {
  constexpr std::size_t kSubFrameBytes = 160;
  // Whole sub-frames only; a remainder under 160 bytes is left out.
  const std::size_t subFrames = g711.size() / kSubFrameBytes;
  const std::size_t frames = clip.m_Units.size();
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < frames; ++i) {
    PacketSpec spec;
    spec.m_Video = clip.m_Units[i];
    // Spreads the sub-frames evenly, and the packets may carry different numbers of them. Ten over
    // four frames give the ranges 0-2, 2-5, 5-7 and 7-10, so 2, 3, 2 and 3. The end of one range
    // is the start of the next, so none is lost or sent twice.
    for (std::size_t k = i * subFrames / frames; k < (i + 1) * subFrames / frames; ++k)
      spec.m_Before.push_back(MakeSubFrame(g711.data() + k * kSubFrameBytes, kSubFrameBytes));
    spec.byAudioType = byAudioType;
    spec.wSubFrameLen = static_cast<std::uint16_t>(kSubFrameBytes + kSubFrameHeaderSize);
    packets.push_back(BuildFramePacket(spec));
  }
  return packets;
}

// Gives each packet a fixed amount of audio for as long as g711 lasts, unlike BuildCameraPackets,
// which spreads what there is over the whole clip. Once the audio runs out, the remaining packets
// carry video alone.
RecorderStream BuildRecorderStream(const H264Clip &clip, const Bytes &g711,
                                   const RecorderStreamOptions &options) {
  if (options.nSubFramesPerPacket != 1 && options.nSubFramesPerPacket != 2)
    throw std::invalid_argument("BuildRecorderStream: one or two sub-frames per packet");
  const std::size_t nSubFrames = static_cast<std::size_t>(options.nSubFramesPerPacket);
  // The audio per packet stays the same with one sub-frame or two; two halve the payload of each.
  const std::size_t nPayload = kAudioBytesPerPacket / nSubFrames;
  const bool bAudio = options.byAudioType != kAudioTypeNone;

  RecorderStream stream;
  std::size_t nPos = 0;
  for (std::size_t i = 0; i < clip.m_Units.size(); ++i) {
    PacketSpec packet;
    packet.m_Video = clip.m_Units[i];
    // The entry flag is 0 for a unit with an IDR and 1 for others; a unit without a stored flag
    // counts as one of the others.
    packet.byEntryFlag = i < clip.m_IdrFlags.size() && clip.m_IdrFlags[i] ? 0 : 1;
    if (bAudio) {
      packet.byAudioType = options.byAudioType;
      packet.wSubFrameLen = static_cast<std::uint16_t>(kSubFrameHeaderSize + nPayload);
      std::vector<Bytes> &side = options.bAudioBefore ? packet.m_Before : packet.m_After;
      // A sub-frame is taken only if its whole payload is left, so the last packet with audio may
      // hold one where two were asked for.
      for (std::size_t k = 0; k < nSubFrames && nPos + nPayload <= g711.size(); ++k) {
        side.push_back(MakeSubFrame(g711.data() + nPos, nPayload));
        nPos += nPayload;
      }
    }
    stream.m_Packets.push_back(BuildFramePacket(packet));
  }
  // The bytes really placed in packets, which may be fewer than g711 holds; 0 without audio.
  stream.m_nAudioBytes = nPos;
  return stream;
}

// --- KVF recording file -------------------------------------------------------

KvfItem KvfItem::IndexFrame(std::size_t payloadLen) {
  // A full frame packet with pattern bytes in place of video, set apart by an index mark of 0.
  constexpr std::uint8_t kIndexSeed = 3;
  PacketSpec fields;
  fields.m_Video = NonZeroPattern(payloadLen, kIndexSeed);
  fields.dwIndexMark = 0;
  return {Kind::kIndexFrame, BuildFramePacket(fields)};
}

// Goes into the file as bare bytes, without a packet header around them.
KvfItem KvfItem::Stray(std::size_t length) {
  constexpr std::uint8_t kStraySeed = 11;
  return {Kind::kStray, NonZeroPattern(length, kStraySeed)};
}

// Writes the header and then the items in the order given, with nothing between them. The header
// takes 88 bytes, so items of 100 and 40 bytes start at 88 and 188 and the file ends at 228.
Bytes BuildKvfFile(const KvfSpec &layout, std::vector<std::size_t> *itemOffsets) {
  static_assert(4 * sizeof(std::uint16_t) + kKvfRestSize == kKvfFileHeaderSize,
                "the KVF file header is four 16-bit fields and 80 further bytes");
  Bytes file(kKvfFileHeaderSize);
  ByteWriter header(file.data(), file.size());
  header.U16(layout.wFrameRate)
      .U16(layout.wWidth)
      .U16(layout.wHeight)
      .U16(layout.wTypeCode)
      .Bytes(layout.byRest.data(), layout.byRest.size());
  // Cleared so that a vector used before holds the offsets of this file alone; null means that the
  // caller does not want them.
  if (itemOffsets != nullptr)
    itemOffsets->clear();
  for (const KvfItem &item : layout.m_Items) {
    if (itemOffsets != nullptr)
      itemOffsets->push_back(file.size());
    file.insert(file.end(), item.m_Bytes.begin(), item.m_Bytes.end());
  }
  return file;
}

// layout is a copy, so the caller's spec stays as it was. Items already in it come before the
// video packets.
Bytes BuildVideoRecording(const H264Clip &clip, KvfSpec layout) {
  RecorderStreamOptions video;
  video.byAudioType = kAudioTypeNone;
  // The loop binds to a member of the temporary stream, which keeps the stream alive while its
  // packets are moved out. Reached through a function that returns a reference, it could be gone
  // before the first pass.
  for (Bytes &packet : BuildRecorderStream(clip, {}, video).m_Packets)
    layout.m_Items.push_back(KvfItem::Packet(std::move(packet)));
  return BuildKvfFile(layout);
}

// --- ffprobe / ffmpeg checks ----------------------------------------------------

ProbeResult ProbeStreams(const std::string &path) {
  // compact with nk=0 prints the keys along with the values, so the parsing below does not depend
  // on their order.
  const std::vector<std::string> argv = {
      "ffprobe",
      "-v",
      "error",
      "-show_entries",
      "stream=index,codec_type,codec_name,profile,sample_rate,channels,width,height",
      "-of",
      "compact=p=0:nk=0",
      path};
  const ToolResult run = RunTool(argv);
  ProbeResult result;
  // A failed run does not throw; streams that ffprobe printed before it failed are still returned,
  // so m_bOk has to be checked too.
  result.m_bOk = run.Ok();
  result.m_szStderr = run.m_szStderr;
  for (const std::string &line : SplitLines(run.m_szStdout)) {
    const auto fields = ParseCompactLine(line);
    // Set by the index key, so a line that does not describe a stream adds no entry. Fields that
    // ffprobe leaves out keep their defaults.
    bool bStream = false;
    StreamProbe stream;
    for (const auto &[key, value] : fields) {
      if (key == "index")
        bStream = true;
      else if (key == "codec_type")
        stream.m_szCodecType = value;
      else if (key == "codec_name")
        stream.m_szCodecName = value;
      else if (key == "profile")
        stream.m_szProfile = value;
      else if (key == "sample_rate")
        stream.m_nSampleRate = ParseInt(value);
      else if (key == "channels")
        stream.m_nChannels = ParseInt(value);
      else if (key == "width")
        stream.m_nWidth = ParseInt(value);
      else if (key == "height")
        stream.m_nHeight = ParseInt(value);
    }
    if (bStream)
      result.m_Streams.push_back(stream);
  }
  return result;
}

// Decodes the first audio stream to 16-bit mono and halves the byte count: 16000 bytes are 8000
// samples. Stereo is mixed down, so the count is per channel.
DecodeCount DecodedAudioSamples(const std::string &path) {
  const ToolResult run = RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0",
                                  "-f", "s16le", "-ac", "1", "-"});
  DecodeCount count;
  count.m_bOk = run.Ok();
  count.m_nCount = static_cast<std::int64_t>(run.m_szStdout.size() / 2);
  count.m_szStderr = run.m_szStderr;
  return count;
}

// count_frames makes ffprobe decode the stream, so the number is of frames read and not one taken
// from the file's header.
DecodeCount DecodedVideoFrames(const std::string &path) {
  const ToolResult run =
      RunTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
               "stream=nb_read_frames", "-of", "default=nw=1:nk=1", path});
  DecodeCount count;
  count.m_szStderr = run.m_szStderr;
  const std::vector<std::string> lines = SplitLines(run.m_szStdout);
  // No line when there is no video stream; "N/A" when nothing could be counted.
  count.m_bOk = run.Ok() && !lines.empty() && !lines[0].empty() &&
                lines[0].find_first_not_of("0123456789") == std::string::npos;
  // Reached with digits alone in the line; otherwise m_nCount keeps its default.
  if (count.m_bOk)
    count.m_nCount = std::strtoll(lines[0].c_str(), nullptr, 10);
  return count;
}

// Decodes the video to raw I420 at yuvPath and gives the size of that file. I420 takes 1.5 bytes
// per pixel, so a 320x240 picture adds 115200 bytes, and dividing by the picture size gives the
// frame count.
DecodeCount GStreamerVideoBytes(const std::string &avi, const std::string &yuvPath, bool bAudio) {
  std::vector<std::string> argv = {"gst-launch-1.0",
                                   "-q",
                                   "filesrc",
                                   "location=" + avi,
                                   "!",
                                   "avidemux",
                                   "name=d",
                                   "d.video_0",
                                   "!",
                                   "queue",
                                   "!",
                                   "h264parse",
                                   "!",
                                   "avdec_h264",
                                   "!",
                                   "videoconvert",
                                   "!",
                                   "video/x-raw,format=I420",
                                   "!",
                                   "filesink",
                                   "location=" + yuvPath};
  // Links the audio stream to a sink that discards it, so the demuxer has to deliver both streams.
  if (bAudio)
    for (const char *arg : {"d.audio_0", "!", "queue", "!", "fakesink"})
      argv.emplace_back(arg);
  const ToolResult run = RunTool(argv);
  DecodeCount count;
  count.m_bOk = run.Ok();
  // Holds the description of the run even when it succeeded, so text here is no sign of failure.
  count.m_szStderr = DescribeRun(argv, run);
  std::error_code error;
  const std::uintmax_t length = std::filesystem::file_size(yuvPath, error);
  // The file is measured whether or not the run succeeded, so the count means something only
  // together with m_bOk.
  count.m_nCount = error ? 0 : static_cast<std::int64_t>(length);
  return count;
}

// Decodes the file into the null output and returns what ffmpeg printed at warning level or above.
std::vector<std::string> FfmpegDecodeWarnings(const std::string &path) {
  const std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v",   "warning", "-i",
                                         path,     "-f",       "null", "-"};
  const ToolResult run = RunTool(argv);
  std::vector<std::string> warnings;
  for (std::string &line : SplitLines(run.m_szStderr)) {
    // Matches at the start of the line only; the notice says that ffmpeg chose a layout from the
    // channel count and does not point to an error in the file.
    if (line.rfind("Guessed Channel Layout", 0) == 0)
      continue;
    warnings.push_back(std::move(line));
  }
  // A failed run adds a line of its own, so an empty result means that ffmpeg finished and had
  // nothing else to report.
  if (!run.Ok())
    warnings.push_back("ffmpeg did not finish: " + DescribeRun(argv, run));
  return warnings;
}

} // namespace velmora::testing
