/*
 * Produces a once-per-second beep through ffmpeg, keeps it on disk as raw samples, and turns media
 * files back into samples by capturing what ffmpeg or GStreamer writes to standard output.
 * MakeBeepMedia joins the beep with a video clip and its A-law form; once a test has put them into
 * a container, either decoder gives samples that FindToneOnsets reduces to times in seconds.
 * Failing to make the beep throws, whereas a failed decode is reported in the returned
 * DecodedAudio.
 */
#include "support/av_sync.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <unistd.h>

#include "avi/bytestream.h"
#include "support/media_fixture.h"
#include "support/tool_run.h"

namespace velmora::testing {
namespace fs = std::filesystem;

namespace {

// Raise when the signal changes, so that no stale cached file is used.
constexpr int kBeepSettingsVersion = 1;
// 8192, half the beep's peak of about 16384, so a tone that a lossy codec has weakened somewhat
// still counts as loud.
constexpr int kOnsetThreshold = 32768 / 4;

// Two bytes make one sample; an odd last byte is dropped, so 5 bytes give 2 samples.
std::vector<std::int16_t> SamplesOf(const std::string &bytes) {
  std::vector<std::int16_t> pcm(bytes.size() / 2);
  const auto *p = reinterpret_cast<const std::uint8_t *>(bytes.data());
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(ReadLe16(p + 2 * i));
  return pcm;
}

// The samples are filled in even when the run failed, so check m_bOk before measuring m_Pcm.
DecodedAudio Decoded(const std::vector<std::string> &argv) {
  const ToolResult run = RunTool(argv);
  DecodedAudio decoded;
  decoded.m_bOk = run.Ok();
  if (!decoded.m_bOk)
    decoded.m_szError = DescribeRun(argv, run);
  decoded.m_Pcm = SamplesOf(run.m_szStdout);
  return decoded;
}

} // namespace

// The cache name holds only the version and the seconds. A change of amplitude, pitch, rate or
// tone length needs a new kBeepSettingsVersion, or the old samples are returned.
std::vector<std::int16_t> MakeBeepPcm(const std::string &dir, int seconds) {
  if (seconds <= 0)
    throw std::invalid_argument("MakeBeepPcm: no seconds to make");
  fs::create_directories(dir);
  const std::string path = dir + "/beep-v" + std::to_string(kBeepSettingsVersion) + "-" +
                           std::to_string(seconds) + "s.s16le";
  std::error_code ec;
  // An empty file counts as missing and is made again; a non-empty one is used without comparing
  // its size with seconds.
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) == 0) {
    // mod(t,1) restarts at each second and lt() gives 1 below 0.1 and 0 after, so about 800 of
    // every 8000 samples carry the sine.
    const std::string tone = std::to_string(kBeepAmplitude) + "*sin(2*PI*" +
                             std::to_string(kBeepToneHz) + "*t)*lt(mod(t,1)," +
                             std::to_string(kBeepLength) + ")";
    // The single quotes keep ffmpeg's filter parser from taking the commas in the expression as
    // filter separators.
    const std::vector<std::string> argv = {"ffmpeg",
                                           "-nostdin",
                                           "-v",
                                           "error",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "aevalsrc=exprs='" + tone +
                                               "':s=" + std::to_string(kBeepRate) +
                                               ":d=" + std::to_string(seconds),
                                           "-f",
                                           "s16le",
                                           "-ac",
                                           "1",
                                           "-"};
    const ToolResult run = RunTool(argv);
    if (!run.Ok())
      throw std::runtime_error("MakeBeepPcm: " + DescribeRun(argv, run));
    // Written under a name of its own and renamed, so that test programs
    // running side by side never read a half-written file.
    const std::string temp = path + "-" + std::to_string(getpid()) + ".part";
    if (!WriteFileBytes(temp, Bytes(run.m_szStdout.begin(), run.m_szStdout.end())))
      throw std::runtime_error("MakeBeepPcm: cannot write " + temp);
    // The temporary file lies in the same directory, so the rename stays on one file system and
    // replaces an existing file in one step.
    fs::rename(temp, path);
  }
  const Bytes bytes = ReadFileBytes(path);
  return SamplesOf(std::string(bytes.begin(), bytes.end()));
}

BeepMedia MakeBeepMedia(const std::string &dir, int seconds, int fps, int width, int height) {
  BeepMedia media;
  media.m_Clip = MakeH264Clip(dir, seconds, fps, width, height);
  media.m_Pcm = MakeBeepPcm(dir, seconds);
  media.m_Alaw = EncodeG711(media.m_Pcm, kAudioTypeAlaw, dir);
  return media;
}

// An onset is the first loud sample, not the tone's exact start: the sine is 0 at sample 0 and
// about 11585 at sample 1, so at 8000 Hz the first beep is found at 0.000125 s.
std::vector<double> FindToneOnsets(const std::vector<std::int16_t> &pcm, int rate) {
  std::vector<double> onsets;
  const long quiet = rate / 2;
  // Far enough back for a loud sample 0 to count: at 8000 Hz, 0 - (-4001) exceeds the 4000 samples
  // of quiet.
  long lastLoud = -quiet - 1;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    if (std::abs(int{pcm[i]}) <= kOnsetThreshold)
      continue;
    const auto at = static_cast<long>(i);
    if (at - lastLoud > quiet)
      onsets.push_back(static_cast<double>(at) / rate);
    // Moved by each loud sample, so the zero crossings inside a tone do not start a new onset.
    lastLoud = at;
  }
  return onsets;
}

DecodedAudio DecodeAudioWithFfmpeg(const std::string &path) {
  return Decoded({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-af",
                  "aresample=async=1:first_pts=0", "-f", "s16le", "-ac", "1", "-ar",
                  std::to_string(kBeepRate), "-"});
}

DecodedAudio DecodeAudioWithGStreamer(const std::string &path) {
  // The match is case-sensitive, and a path with another ending is treated as AVI.
  const bool mkv = path.size() >= 4 && path.compare(path.size() - 4, 4, ".mkv") == 0;
  // Without -q, gst-launch would print its status messages to standard output, among the samples
  // that fdsink writes there.
  return Decoded({"gst-launch-1.0",
                  "-q",
                  "filesrc",
                  "location=" + path,
                  "!",
                  mkv ? "matroskademux" : "avidemux",
                  "name=d",
                  "d.audio_0",
                  "!",
                  "queue",
                  "!",
                  "decodebin",
                  "!",
                  "audioconvert",
                  "!",
                  "audioresample",
                  "!",
                  "audiorate",
                  "!",
                  "audio/x-raw,format=S16LE,channels=1,rate=" + std::to_string(kBeepRate),
                  "!",
                  "fdsink",
                  "fd=1"});
}

} // namespace velmora::testing
