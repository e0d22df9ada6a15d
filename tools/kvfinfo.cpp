// kvfinfo: tells what a KVF recording file holds and what a conversion makes
// of it, from the conversion's own walk of the file and its own writer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "avi/frame_packet.h"
#include "tools/kvf2avi_outcome.h"
#include "tools/kvfinfo_probe.h"
#include "tools/tool_output.h"
#include "tools/tool_path.h"
#include "tools/tool_version.h"

namespace velmora::kvfinfo {
namespace {

// Exit codes: those of kvf2avi for the same causes, and 1 for a failure of
// the probe itself.
using kvf2avi::kExitNoInput;
using kvf2avi::kExitOk;
using kvf2avi::kExitRefused;
using kvf2avi::kExitUsage;
constexpr int kExitFailed = 1;

const char *g_szProgram = "kvfinfo";

// Takes the stream because help that was asked for goes to standard output and help after a wrong
// argument to standard error. The exit numbers are written out in the text, so a change to one of
// the exit constants has to be repeated here.
void PrintUsage(std::FILE *out) {
  tools::Print(out,
               "Usage: %s [--json | --packets] RECORDING.kvf...\n"
               "Tells what KVF recording files hold and what a conversion to AVI makes of\n"
               "them: the file header and whether it is accepted, the packets, index frames\n"
               "and stray bytes that the conversion's walk meets, the video and the audio,\n"
               "and the exact size of the AVI file that a conversion in the default audio\n"
               "mode writes (G.711 copied, voice-codec audio decoded to PCM).\n"
               "\n"
               "  --json      one JSON array with an object per file, on standard output\n"
               "  --packets   also one line per packet and index frame, in file order\n"
               "  -h, --help  show this text and exit\n"
               "  --version   show the version and exit\n"
               "\n"
               "Voice-codec audio is decoded with the voice codec library found beside\n"
               "kvfinfo or on the system's library path; without it the audio and the AVI\n"
               "size are reported unknown.\n"
               "\n"
               "Exit status (the numbers of kvf2avi):\n"
               "   0  every file's header is accepted\n"
               "   1  an internal failure\n"
               "   2  wrong arguments\n"
               "   4  a recording file cannot be opened\n"
               "   5  a recording file's header is refused\n"
               "For several files, the status of the first one refused.\n",
               g_szProgram);
}

// Filled by ParseArguments and then only read. The file names are copies, in command-line order,
// which is also the order of the reports and decides whose exit status counts.
struct Options {
  bool m_bJson = false;
  bool m_bPackets = false;
  bool m_bHelp = false;
  std::vector<std::string> m_Files;
};

// Returns false after printing why, and main then adds the usage text. Options and files may be
// mixed: "a.kvf --json b.kvf" gives two files and JSON output. An unknown option ends the parsing
// at once, even when -h stood before it.
bool ParseArguments(int argc, char **argv, Options &options) {
  bool bOptionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    // A lone "-" has no second character and so counts as a file name, as does an empty argument.
    // After "--" a name such as "-x.kvf" is taken as a file too.
    if (!bOptionsEnd && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        bOptionsEnd = true;
      } else if (std::strcmp(arg, "--json") == 0) {
        options.m_bJson = true;
      } else if (std::strcmp(arg, "--packets") == 0) {
        options.m_bPackets = true;
      } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
        options.m_bHelp = true;
      } else {
        tools::Print(stderr, "%s: unknown option '%s'\n", g_szProgram, arg);
        return false;
      }
      continue;
    }
    options.m_Files.emplace_back(arg);
  }
  // Help is settled before the checks below, so "-h" alone does not complain about a missing file,
  // and "-h --json --packets" is accepted.
  if (options.m_bHelp)
    return true;
  // Packet lines are plain text printed during the walk; between them and a JSON array on the same
  // stream, no parser could read the output.
  if (options.m_bJson && options.m_bPackets) {
    tools::Print(stderr, "%s: --json and --packets do not go together\n", g_szProgram);
    return false;
  }
  if (options.m_Files.empty()) {
    tools::Print(stderr, "%s: expected at least one recording file\n", g_szProgram);
    return false;
  }
  return true;
}

// Maps why a file was refused to the exit status. kUnreadable covers more than a failed open: a
// path that is not a regular file and a reader buffer that could not be allocated end with the
// same status.
int ExitCodeOf(Refusal refusal) {
  switch (refusal) {
  case Refusal::kNone:
    return kExitOk;
  case Refusal::kUnreadable:
    return kExitNoInput;
  case Refusal::kHeader:
    return kExitRefused;
  }
  // Reached only by a value outside the enumerators.
  return kExitFailed;
}

// Short tokens for the JSON output and the packet table. The longest have five letters, which is
// the width of the table's audio column; a longer one would push the columns behind it out of
// line.
const char *AudioTypeName(std::int32_t type) {
  switch (type) {
  case 1:
    return "alaw";
  case 2:
    return "mulaw";
  case 3:
    return "voice";
  default:
    return "none";
  }
}

// The wording for the text report. It covers the same type numbers as AudioTypeName, so a new type
// has to be added to both.
const char *AudioTypeText(std::int32_t type) {
  switch (type) {
  case 1:
    return "G.711 A-law";
  case 2:
    return "G.711 mu-law";
  case 3:
    return "voice codec";
  default:
    return "none";
  }
}

// Names the profile_idc values of H.264. PrintText uses it for that codec alone and prints the
// bare number for H.265, whose profiles are numbered differently.
const char *ProfileName(std::uint8_t idc) {
  switch (idc) {
  case 66:
    return "Baseline";
  case 77:
    return "Main";
  case 88:
    return "Extended";
  case 100:
    return "High";
  case 110:
    return "High 10";
  case 122:
    return "High 4:2:2";
  case 244:
    return "High 4:4:4 Predictive";
  default:
    return "other";
  }
}

// Explains the rate that was chosen, not the candidates. When the SPS timing wins although the
// header has a rate of its own, the text says that the audio decided between them.
const char *RateSourceText(const FileReport &r) {
  switch (r.rate.source) {
  case FrameRateSource::kHeader:
    return "from the header";
  case FrameRateSource::kSpsTiming:
    return r.wFrameRate != 0 ? "from the SPS timing, which the audio confirms against the header"
                             : "from the SPS timing";
  case FrameRateSource::kDefault:
    break;
  }
  return "by default";
}

// Held as a double so that a count of samples divides into fractions of a second.
constexpr double kSampleRate = kAudioSampleRate;

// Four significant digits, with trailing zeros dropped: 25 gives "25", and 24000/1001 gives
// "23.98".
std::string RateText(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", rate);
  return text;
}

// Expects ten times the level, as H.264 stores it: 31 gives "3.1" and 40 gives "4.0". A caller
// with H.265's thirty-fold number must divide by 3 first.
std::string LevelText(std::uint8_t idc) {
  return std::to_string(idc / 10) + "." + std::to_string(idc % 10);
}

// Tokens for the JSON member "outcome"; programs that read the output compare against them, so
// they are part of its format.
const char *OutcomeName(WalkOutcome outcome) {
  switch (outcome) {
  case WalkOutcome::kComplete:
    return "complete";
  case WalkOutcome::kNoPacket:
    return "no_packet";
  case WalkOutcome::kSizeLimit:
    return "size_limit";
  }
  return "";
}

// Only exactly 1 takes the singular: "1 run", but "0 runs" and "2 runs".
std::string Plural(std::int64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// --- Plain text ------------------------------------------------------------------

void PrintPacketHeading() {
  tools::Print(stdout, "  %10s %8s %5s %10s %8s %6s %5s %-5s %10s %s\n", "offset", "length",
               "entry", "index", "video", "before", "after", "audio", "time", "key");
}

// Prints one row for a packet, an index frame or the cut-short tail. The probe may hand lines over
// later than it meets them, since a line waits until its key frame verdict is known, but their
// order stays that of the file.
void PrintPacketLine(const PacketLine &line) {
  std::string note;
  if (line.bCutShort)
    note = "cut short: " + std::to_string(line.nHave) + " bytes in the file";
  else if (line.dwIndexMark == 0)
    note = "index frame";
  else
    note = std::string(line.bKey ? "key" : "-") + (line.bIdr ? " IDR" : line.bIntra ? " I" : "");
  // The dash stays for a line with a negative time; the probe sets a time only where it counts a
  // video frame.
  char time[32] = "-";
  if (line.dTime >= 0)
    std::snprintf(time, sizeof time, "%.3f", line.dTime);
  tools::Print(stdout, "  %10lld %8u %5u %10u %8u %6u %5u %-5s %10s %s\n",
               static_cast<long long>(line.nOffset), line.dwPacketLen, line.byEntryFlag,
               line.dwIndexMark, line.dwVideoLen, line.byAudioBefore, line.byAudioAfter,
               AudioTypeName(line.nAudioType), time, note.c_str());
}

// Prints as much as the probe got to know: the reason alone for a file that was not opened, header
// and size for a refused header, and everything else only after a walk. The fields of a stage that
// was not reached hold no findings, so each early return has to stay ahead of the lines that would
// print them.
void PrintText(const FileReport &r) {
  if (r.refusal == Refusal::kUnreadable) {
    tools::Print(stdout, "  cannot be opened: %s\n", r.m_szReason.c_str());
    return;
  }
  tools::Print(stdout, "  header:      frame rate %u, %ux%u, type code %u: %s\n", r.wFrameRate,
               r.wWidth, r.wHeight, r.wTypeCode,
               r.Accepted() ? "accepted" : ("refused, " + r.m_szReason).c_str());
  tools::Print(stdout, "  file:        %lld bytes\n", static_cast<long long>(r.nFileBytes));
  if (!r.bWalked)
    return;
  tools::Print(stdout, "  packets:     %lld converted, %s, %lld before the first entry packet\n",
               static_cast<long long>(r.nPackets),
               Plural(r.nIndexFrames, "index frame", "index frames").c_str(),
               static_cast<long long>(r.nPacketsBeforeEntry));
  // Offset 88 is the end of the file header, where the probe starts to count skipped bytes. Bytes
  // behind the last packet count as well, unless the walk stopped at the size limit.
  tools::Print(stdout, "  passed over: %s from offset 88 on, in %s, the largest %lld\n",
               Plural(r.nSkippedBytes, "byte", "bytes").c_str(),
               Plural(r.nSkippedRuns, "run", "runs").c_str(),
               static_cast<long long>(r.nLargestRun));
  tools::Print(stdout, "  seams:       %s lost at a search window's seam\n",
               Plural(r.nLostAtSeam, "header", "headers").c_str());
  if (r.bTruncatedTail)
    tools::Print(stdout,
                 "  tail:        the packet at offset %lld is cut short: %zu of its %u bytes in "
                 "the file\n",
                 static_cast<long long>(r.nCutShortAt), r.nCutShortHave, r.dwCutShortLen);
  else
    tools::Print(stdout, "  tail:        no packet cut short\n");

  // The line is left open here and completed by the branches below, each of which has to keep
  // exactly one line end for it.
  tools::Print(stdout, "  video:       %s, %s by the writer's rule",
               Plural(r.nVideoFrames, "frame", "frames").c_str(),
               Plural(r.nKeyFrames, "key frame", "key frames").c_str());
  const bool bHevc = r.codec == VideoCodec::kH265;
  const char *szIdr = bHevc ? "IRAP" : "IDR";
  if (r.nIdrFrames > 0)
    tools::Print(stdout, ", %lld %s (frames %lld to %lld)", static_cast<long long>(r.nIdrFrames),
                 szIdr, static_cast<long long>(r.nFirstIdr), static_cast<long long>(r.nLastIdr));
  else
    tools::Print(stdout, ", no %s", szIdr);
  // H.265 key frames are its IRAP pictures alone: its I slices are not counted.
  if (bHevc)
    tools::Print(stdout, "\n");
  else
    tools::Print(stdout, ", %s\n",
                 Plural(r.nIntraFrames, "other I picture", "other I pictures").c_str());
  const char *szCodec = bHevc ? "H.265" : "H.264";
  // The lack of frames is tested first, because without a frame packet the codec field says
  // nothing about the recording. For H.265 the level byte is thirty times the level: 93 divided by
  // 3 is 31, which LevelText shows as "3.1".
  if (r.nVideoFrames == 0)
    tools::Print(stdout, "  codec:       none (no frame packet)\n");
  else if (r.bSps && bHevc)
    tools::Print(stdout, "  %s:       profile %u, level %s, %ux%u (the first SPS)\n", szCodec,
                 r.byProfileIdc, LevelText(static_cast<std::uint8_t>(r.byLevelIdc / 3)).c_str(),
                 r.nSpsWidth, r.nSpsHeight);
  else if (r.bSps)
    tools::Print(stdout, "  %s:       profile %u (%s), level %s, %ux%u (the first SPS)\n", szCodec,
                 r.byProfileIdc, ProfileName(r.byProfileIdc), LevelText(r.byLevelIdc).c_str(),
                 r.nSpsWidth, r.nSpsHeight);
  else
    tools::Print(stdout, "  %s:       no SPS\n", szCodec);

  // The types stand in the order in which the walk first met them, each once, so a recording that
  // changed its codec may read "G.711 A-law, voice codec".
  std::string types;
  for (const std::int32_t type : r.m_AudioTypes)
    types += (types.empty() ? "" : ", ") + std::string(AudioTypeText(type));
  tools::Print(stdout, "  audio:       %s; %lld sub-frames accepted, %lld rejected; ",
               types.empty() ? "none" : types.c_str(), static_cast<long long>(r.nSubFramesAccepted),
               static_cast<long long>(r.nSubFramesRejected));
  // The flag is set once an accepted voice sub-frame finds no decoder. The sub-frame counts above
  // still hold, as they come from the packets and not from decoded audio.
  if (r.bVoiceUnknown)
    tools::Print(stdout, "duration unknown (no voice codec library)\n");
  else
    tools::Print(stdout, "%s, %.3f s\n", Plural(r.nAudioChunks, "chunk", "chunks").c_str(),
                 r.AudioSeconds());
  // Shows the three candidates side by side and then the rate that was chosen. The temporary
  // strings behind the c_str() calls live until the call has returned, so they must stay inside
  // this statement.
  tools::Print(stdout, "  frame rate:  header %s, SPS timing %s, audio %s: the file gets %g fps\n",
               r.wFrameRate != 0 ? std::to_string(r.wFrameRate).c_str() : "none",
               r.spsRate ? RateText(r.spsRate->FramesPerSecond()).c_str() : "none",
               r.dAudioRate ? RateText(*r.dAudioRate).c_str() : "none", r.FrameRate());
  // The duration is that of the video alone: 250 frames at 25 fps give 10.000 s, however long the
  // audio is.
  tools::Print(stdout, "  duration:    %.3f s (%lld frames at %g fps, %s)\n", r.DurationSeconds(),
               static_cast<long long>(r.nVideoFrames), r.FrameRate(), RateSourceText(r));
  // Lag and lead are two separate maxima over the file, so one recording can exceed the threshold
  // in both directions and get both lines. The 0.2 s in the last message below is plain text and
  // has to follow a change of kSyncReportSamples.
  const bool bLags = r.nMaxAudioLag > FileReport::kSyncReportSamples;
  const bool bLeads = r.nMaxAudioLead > FileReport::kSyncReportSamples;
  if (bLags)
    tools::Print(stdout, "  sync:        the audio lags the video by up to %.3f s\n",
                 static_cast<double>(r.nMaxAudioLag) / kSampleRate);
  if (r.nSilenceSamples > 0)
    tools::Print(stdout,
                 "  silence:     %.3f s where audio is missing (the conversion fills such gaps)\n",
                 static_cast<double>(r.nSilenceSamples) / kSampleRate);
  if (bLeads)
    tools::Print(stdout, "  sync:        the audio leads the video by up to %.3f s\n",
                 static_cast<double>(r.nMaxAudioLead) / kSampleRate);
  if (!bLags && !bLeads && !r.m_AudioTypes.empty())
    tools::Print(stdout, "  sync:        the audio stays within 0.2 s of the video\n");

  // Without a packet there is no output whose size could be told, so the report ends here with a
  // line end of its own. The other two outcomes share the line built below.
  switch (r.outcome) {
  case WalkOutcome::kNoPacket:
    tools::Print(
        stdout,
        "  avi:         none: no packet to convert (the conversion ends with -4, no file)\n");
    return;
  case WalkOutcome::kSizeLimit:
  case WalkOutcome::kComplete:
    break;
  }
  // The size is missing in two cases, an OpenDML output and undecodable voice audio. The first is
  // tested ahead of the second, so a large recording with such audio is reported as OpenDML.
  if (r.nAviBytes)
    tools::Print(stdout, "  avi:         %lld bytes in the default audio mode",
                 static_cast<long long>(*r.nAviBytes));
  else
    tools::Print(stdout,
                 r.bOpenDml
                     ? "  avi:         an OpenDML file, size not worked out"
                     : "  avi:         size unknown: voice-codec audio and no voice codec library");
  // The size printed before this is then that of the file as finished at the limit, without the
  // packet at this offset.
  if (r.outcome == WalkOutcome::kSizeLimit)
    tools::Print(stdout, "; the conversion ends at the packet at offset %lld (AVI size limit)",
                 static_cast<long long>(r.nSizeLimitAt));
  tools::Print(stdout, "\n");
}

// --- JSON ------------------------------------------------------------------------

// JSON is UTF-8 in every build: the text, in the process's code page as the
// tools hold their strings, is made UTF-8 first.
std::string JsonString(const std::string &text) {
  std::string out = "\"";
  for (const char c : tools::Utf8Of(text)) {
    // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative, pass the
    // test for control characters below and be escaped wrongly.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      // Bytes from 0x80 on pass unchanged, which keeps multi-byte UTF-8 sequences whole.
      out += c;
    }
  }
  return out + "\"";
}

// The members of one object, each on a line of its own.
class JsonObject {
public:
  // The value must be finished JSON already; strings go through JsonString first. The first member
  // also writes the opening brace and each later one the comma before it, so no member needs to
  // know whether it is the last. Keys are not checked for repeats.
  void Raw(const char *key, const std::string &value) {
    m_szText += (m_szText.empty() ? "  {\n" : ",\n");
    m_szText += "    " + JsonString(key) + ": " + value;
  }
  void Int(const char *key, std::int64_t value) { Raw(key, std::to_string(value)); }
  void Bool(const char *key, bool value) { Raw(key, value ? "true" : "false"); }
  void Null(const char *key) { Raw(key, "null"); }
  void Seconds(const char *key, double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    Raw(key, text);
  }
  // The value is evaluated by the caller even when it is not known, so the expression passed must
  // be valid in that case too.
  void IntOrNull(const char *key, std::int64_t value, bool bKnown) {
    if (bKnown)
      Int(key, value);
    else
      Null(key);
  }
  // Adds only the closing brace; the opening one comes with the first member, so at least one must
  // have been added.
  std::string Text() const { return m_szText + "\n  }"; }

private:
  std::string m_szText;
};

// Gives every object the same keys in the same order, with null for what is not known, so that a
// reader can tell "none found" (0) from "not looked at" (null). A new member needs a null branch
// for files that were not opened or not walked.
std::string JsonOf(const FileReport &r) {
  JsonObject o;
  o.Raw("file", JsonString(r.m_szPath));
  const bool bOpened = r.refusal != Refusal::kUnreadable;
  o.IntOrNull("file_bytes", r.nFileBytes, bOpened);
  o.Bool("accepted", r.Accepted());
  if (r.Accepted())
    o.Null("refusal");
  else
    o.Raw("refusal", JsonString(r.m_szReason));
  o.IntOrNull("frame_rate", r.wFrameRate, bOpened);
  o.IntOrNull("width", r.wWidth, bOpened);
  o.IntOrNull("height", r.wHeight, bOpened);
  o.IntOrNull("type_code", r.wTypeCode, bOpened);

  // Guards all members that come from the walk. Without it a file with a refused header would show
  // its untouched counters as real zeros.
  const bool w = r.bWalked;
  if (w)
    o.Raw("outcome", JsonString(OutcomeName(r.outcome)));
  else
    o.Null("outcome");
  o.IntOrNull("packets", r.nPackets, w);
  o.IntOrNull("index_frames", r.nIndexFrames, w);
  o.IntOrNull("packets_before_entry", r.nPacketsBeforeEntry, w);
  // The offset is negative until the walk meets an item, and is then given as null; the first and
  // last IDR frames below follow the same rule.
  o.IntOrNull("first_packet_offset", r.nFirstPacket, w && r.nFirstPacket >= 0);
  o.IntOrNull("skipped_bytes", r.nSkippedBytes, w);
  o.IntOrNull("skipped_runs", r.nSkippedRuns, w);
  o.IntOrNull("largest_skipped_run", r.nLargestRun, w);
  o.IntOrNull("lost_at_seam", r.nLostAtSeam, w);
  if (w)
    o.Bool("truncated_tail", r.bTruncatedTail);
  else
    o.Null("truncated_tail");
  o.IntOrNull("cut_short_offset", r.nCutShortAt, w && r.bTruncatedTail);
  o.IntOrNull("size_limit_offset", r.nSizeLimitAt, w && r.outcome == WalkOutcome::kSizeLimit);

  o.IntOrNull("video_frames", r.nVideoFrames, w);
  o.IntOrNull("key_frames", r.nKeyFrames, w);
  o.IntOrNull("idr_frames", r.nIdrFrames, w);
  o.IntOrNull("first_idr_frame", r.nFirstIdr, w && r.nFirstIdr >= 0);
  o.IntOrNull("last_idr_frame", r.nLastIdr, w && r.nLastIdr >= 0);
  o.IntOrNull("other_i_frames", r.nIntraFrames, w && r.codec != VideoCodec::kH265);
  // A recording without a frame packet has no codec to tell.
  if (w && r.nVideoFrames > 0)
    o.Raw("codec", JsonString(r.codec == VideoCodec::kH265 ? "h265" : "h264"));
  else
    o.Null("codec");
  // Six significant digits, two more than in the text report: 24000/1001 is 23.976 here and 23.98
  // there.
  const auto number = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return std::string(text);
  };
  if (w) {
    o.Raw("frame_rate_used", number(r.FrameRate()));
    o.Raw("frame_rate_source", JsonString(FrameRateSourceName(r.rate.source)));
  } else {
    o.Null("frame_rate_used");
    o.Null("frame_rate_source");
  }
  if (w && r.spsRate)
    o.Raw("frame_rate_sps", number(r.spsRate->FramesPerSecond()));
  else
    o.Null("frame_rate_sps");
  if (w && r.dAudioRate)
    o.Raw("frame_rate_audio", number(*r.dAudioRate));
  else
    o.Null("frame_rate_audio");
  // Despite the key names the values come from the first SPS of either codec, and the level is the
  // raw number: an H.265 stream of level 3.1 shows 93. Read them together with "codec".
  o.IntOrNull("h264_profile", r.byProfileIdc, w && r.bSps);
  o.IntOrNull("h264_level", r.byLevelIdc, w && r.bSps);
  o.IntOrNull("sps_width", r.nSpsWidth, w && r.bSps);
  o.IntOrNull("sps_height", r.nSpsHeight, w && r.bSps);

  if (w) {
    // The string starts as "[", so a length above 1 means that an entry is already there and a
    // comma is due. A walked file without audio gives "[]", one that was not walked gives null.
    std::string types = "[";
    for (const std::int32_t type : r.m_AudioTypes)
      types += (types.size() > 1 ? ", " : "") + JsonString(AudioTypeName(type));
    o.Raw("audio_types", types + "]");
  } else {
    o.Null("audio_types");
  }
  o.IntOrNull("subframes_accepted", r.nSubFramesAccepted, w);
  o.IntOrNull("subframes_rejected", r.nSubFramesRejected, w);
  // Chunks, duration, lag, lead and silence all depend on decoded audio, so they turn null
  // together when voice audio could not be decoded. The sub-frame counts above do not.
  const bool bAudioKnown = w && !r.bVoiceUnknown;
  o.IntOrNull("audio_chunks", r.nAudioChunks, bAudioKnown);
  if (bAudioKnown) {
    o.Seconds("audio_duration_s", r.AudioSeconds());
    o.Seconds("audio_max_lag_s", static_cast<double>(r.nMaxAudioLag) / kSampleRate);
    o.Seconds("audio_max_lead_s", static_cast<double>(r.nMaxAudioLead) / kSampleRate);
    o.Seconds("audio_silence_s", static_cast<double>(r.nSilenceSamples) / kSampleRate);
  } else {
    o.Null("audio_duration_s");
    o.Null("audio_max_lag_s");
    o.Null("audio_max_lead_s");
    o.Null("audio_silence_s");
  }
  if (w)
    o.Seconds("duration_s", r.DurationSeconds());
  else
    o.Null("duration_s");
  // value_or keeps the argument valid when there is no size; the 0 is not printed, as the
  // condition then selects null.
  o.IntOrNull("avi_bytes", r.nAviBytes.value_or(0), w && r.nAviBytes.has_value());
  return o.Text();
}

// Probes the files one after the other and goes on after a refused one, so each file gets its
// report. The text report is printed file by file, while JSON is collected and written at the end.
int Run(const Options &options) {
  int nExit = kExitOk;
  // Held back until all files are probed, so an exception on a later file leaves standard output
  // empty instead of ending it in half an array.
  std::vector<std::string> objects;
  for (std::size_t i = 0; i < options.m_Files.size(); ++i) {
    const std::string &path = options.m_Files[i];
    if (!options.m_bJson)
      tools::Print(stdout, "%s%s\n", i == 0 ? "" : "\n", path.c_str());
    // The heading goes above the first line.
    bool bHeading = false;
    // Called during the walk, so the packet lines stand above the file's summary. A file whose
    // header is refused produces no line and therefore no heading.
    const auto onLine = [&bHeading](const PacketLine &line) {
      if (!bHeading)
        PrintPacketHeading();
      bHeading = true;
      PrintPacketLine(line);
    };
    // Without --packets an empty function is passed, which the probe tests for before it calls it.
    const FileReport report = ProbeRecording(
        path, options.m_bPackets ? onLine : std::function<void(const PacketLine &)>());
    if (options.m_bJson)
      objects.push_back(JsonOf(report));
    else
      PrintText(report);
    // Only the first status other than success is kept: for files that are accepted, refused by
    // header and unreadable, in that order, the result is 5 and not 4.
    if (nExit == kExitOk)
      nExit = ExitCodeOf(report.refusal);
  }
  if (options.m_bJson) {
    // Two objects become "[", the first, a comma, the second and "]", each object starting on a
    // new line.
    std::string json = "[";
    for (std::size_t i = 0; i < objects.size(); ++i)
      json += (i == 0 ? "\n" : ",\n") + objects[i];
    json += "\n]\n";
    // JsonString has already turned the text into UTF-8, so the encoding is named here for the
    // writer.
    tools::WriteText(stdout, json, tools::TextEncoding::kUtf8);
  }
  return nExit;
}

} // namespace
} // namespace velmora::kvfinfo

// A request for the version is answered before the arguments are checked in any other way. The
// parsed options own copies of the file names, and only Run is guarded against exceptions.
int main(int argc, char **argv) {
  using namespace velmora::kvfinfo;
  if (velmora::tools::AskedForVersion(argc, argv))
    return velmora::tools::PrintVersion(g_szProgram);
  velmora::tools::Arguments arguments(argc, argv);
  std::string unnamed;
  if (!arguments.Ok(unnamed)) {
    velmora::tools::Print(stderr, "%s: %s %s\n", g_szProgram, unnamed.c_str(),
                          velmora::tools::UnnamedReason().c_str());
    return kExitUsage;
  }
  Options options;
  if (!ParseArguments(arguments.Count(), arguments.Values(), options)) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (options.m_bHelp) {
    PrintUsage(stdout);
    return kExitOk;
  }
  // The probe throws a logic_error when the chunks the writer put down do not match the packet it
  // was given. That, or a lack of memory, ends the whole run with status 1, whatever the files
  // before it had earned.
  try {
    return Run(options);
  } catch (const std::exception &e) {
    // Brings the reports already printed out ahead of the message, as standard output may still be
    // buffered.
    std::fflush(stdout);
    velmora::tools::Print(stderr, "%s: internal failure: %s\n", g_szProgram, e.what());
    return kExitFailed;
  }
}
