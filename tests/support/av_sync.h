// A/V sync media and measurements: "beep" audio (a short tone at the start of
// every second), the tone onsets found in decoded audio, and the audio of a
// file decoded on its timestamps by ffmpeg and by GStreamer, as players
// place it against the video.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/media_fixture.h"

namespace velmora::testing {

constexpr int kBeepRate = 8000;        // Hz, mono
constexpr int kBeepToneHz = 1000;      // well inside what 16 kbit/s AAC keeps
constexpr double kBeepLength = 0.1;    // seconds of tone at the start of every second
constexpr double kBeepAmplitude = 0.5; // of full scale

// seconds of 16-bit samples at kBeepRate: the tone for the first 100 ms of
// every second, silence otherwise, made by ffmpeg (aevalsrc) and kept in dir.
// Throws std::runtime_error when ffmpeg fails.
std::vector<std::int16_t> MakeBeepPcm(const std::string &dir, int seconds);

// seconds of a clip of width x height at fps and of the beep, as PCM and as
// A-law codes: the media of a sync test, made in dir and kept there.
struct BeepMedia {
  H264Clip m_Clip;
  std::vector<std::int16_t> m_Pcm;
  Bytes m_Alaw;
};
BeepMedia MakeBeepMedia(const std::string &dir, int seconds, int fps, int width, int height);

// Times in seconds of the onsets in pcm: the first sample above a quarter of
// full scale after half a second (or the start) without one.
std::vector<double> FindToneOnsets(const std::vector<std::int16_t> &pcm, int rate);

struct DecodedAudio {
  bool m_bOk = false;
  std::string m_szError; // the command and its output, when it failed
  std::vector<std::int16_t> m_Pcm;
};

// The first audio stream of path as 16-bit mono at kBeepRate, placed on its
// timestamps from time 0: gaps filled with silence, overlaps dropped.
// ffmpeg: aresample=async=1:first_pts=0.
DecodedAudio DecodeAudioWithFfmpeg(const std::string &path);
// GStreamer: the container's demuxer (an .avi or .mkv file), decodebin, audiorate.
DecodedAudio DecodeAudioWithGStreamer(const std::string &path);

} // namespace velmora::testing
