// The kvfinfo command, run as a user runs it: its counts against recordings
// laid out with known stray runs, index frames, seam losses, refused
// sub-frames and cut-short tails, and against what the conversion writes
// from each of them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audio/standin/voice_standin.h"
#include "avi/bytestream.h"
#include "support/avi_reader.h"
#include "support/conversion_control.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "velmora.h"

#ifndef VELMORA_BIN_DIR
#  error "VELMORA_BIN_DIR must name the build tree's bin directory"
#endif

namespace velmora {
namespace {

using testing::Bytes;
using testing::KvfItem;
using testing::KvfSpec;
using testing::PacketSpec;
using testing::TempDir;
using testing::ToolResult;

const std::string kTool = std::string(VELMORA_BIN_DIR) + "/kvfinfo";
const std::string kKvf2avi = std::string(VELMORA_BIN_DIR) + "/kvf2avi";
const std::string kSample = std::string(VELMORA_SOURCE_DIR) + "/samples/sample.kvf";

// Exit codes that kvfinfo documents, those of kvf2avi for the same causes.
constexpr int kExitUsage = 2;
constexpr int kExitNoInput = 4;
constexpr int kExitRefused = 5;

constexpr std::size_t kWindow = 0x8000; // of the searches after a packet
constexpr double kAudioRate = 8000.0;

// --- A small JSON reader: the tool's output must parse strictly ---------------

struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Json> a;
  std::map<std::string, Json> o;

  bool IsNull() const { return type == Type::kNull; }
  std::int64_t Int() const { return static_cast<std::int64_t>(std::llround(n)); }
  // A member that must be there.
  const Json &operator[](const std::string &key) const {
    static const Json kMissing{Type::kNull, false, -1, "<missing>", {}, {}};
    const auto it = o.find(key);
    EXPECT_NE(it, o.end()) << "no member \"" << key << "\"";
    return it != o.end() ? it->second : kMissing;
  }
};

class JsonReader {
public:
  explicit JsonReader(const std::string &text) : m_Text(text) {}

  // The one value that the text holds, or none when it is not JSON.
  std::optional<Json> Read() {
    Json value;
    if (!Value(value))
      return std::nullopt;
    Space();
    if (m_nAt != m_Text.size())
      return std::nullopt;
    return value;
  }

private:
  void Space() {
    while (m_nAt < m_Text.size() && std::string(" \t\r\n").find(m_Text[m_nAt]) != std::string::npos)
      ++m_nAt;
  }
  bool Take(char c) {
    Space();
    if (m_nAt < m_Text.size() && m_Text[m_nAt] == c) {
      ++m_nAt;
      return true;
    }
    return false;
  }
  bool Word(const char *word) {
    const std::string w(word);
    if (m_Text.compare(m_nAt, w.size(), w) != 0)
      return false;
    m_nAt += w.size();
    return true;
  }
  bool String(std::string &out) {
    if (!Take('"'))
      return false;
    while (m_nAt < m_Text.size()) {
      const char c = m_Text[m_nAt++];
      if (c == '"')
        return true;
      if (static_cast<unsigned char>(c) < 0x20)
        return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (m_nAt >= m_Text.size())
        return false;
      const char e = m_Text[m_nAt++];
      if (e == 'u') {
        if (m_nAt + 4 > m_Text.size())
          return false;
        out += static_cast<char>(std::stoi(m_Text.substr(m_nAt, 4), nullptr, 16));
        m_nAt += 4;
      } else if (std::string("\"\\/").find(e) != std::string::npos) {
        out += e;
      } else if (e == 'n') {
        out += '\n';
      } else if (e == 't') {
        out += '\t';
      } else {
        return false;
      }
    }
    return false;
  }
  bool Value(Json &v) {
    Space();
    if (m_nAt >= m_Text.size())
      return false;
    const char c = m_Text[m_nAt];
    if (c == '{') {
      v.type = Json::Type::kObject;
      ++m_nAt;
      if (Take('}'))
        return true;
      do {
        std::string key;
        Json member;
        if (!String(key) || !Take(':') || !Value(member) || v.o.count(key) != 0)
          return false;
        v.o.emplace(key, std::move(member));
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      v.type = Json::Type::kArray;
      ++m_nAt;
      if (Take(']'))
        return true;
      do {
        Json element;
        if (!Value(element))
          return false;
        v.a.push_back(std::move(element));
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') {
      v.type = Json::Type::kString;
      return String(v.s);
    }
    if (Word("true")) {
      v.type = Json::Type::kBool;
      v.b = true;
      return true;
    }
    if (Word("false")) {
      v.type = Json::Type::kBool;
      return true;
    }
    if (Word("null"))
      return true;
    const std::size_t start = m_nAt;
    if (m_nAt < m_Text.size() && m_Text[m_nAt] == '-')
      ++m_nAt;
    std::size_t digits = 0;
    while (m_nAt < m_Text.size() && (std::isdigit(static_cast<unsigned char>(m_Text[m_nAt])) ||
                                     (m_Text[m_nAt] == '.' && digits > 0))) {
      ++m_nAt;
      ++digits;
    }
    if (digits == 0)
      return false;
    v.type = Json::Type::kNumber;
    v.n = std::strtod(m_Text.substr(start, m_nAt - start).c_str(), nullptr);
    return true;
  }

  const std::string &m_Text;
  std::size_t m_nAt = 0;
};

ToolResult RunKvfinfo(const std::vector<std::string> &args, const std::string &tool = kTool) {
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunTool(argv);
}

std::string Describe(const std::vector<std::string> &args, const ToolResult &result) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::DescribeRun(argv, result);
}

// The rows of --packets: the lines that begin with an offset, split into
// their words.
std::vector<std::vector<std::string>> PacketRows(const std::string &text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream row(line);
    std::vector<std::string> words;
    for (std::string word; row >> word;)
      words.push_back(word);
    if (!words.empty() && std::isdigit(static_cast<unsigned char>(words[0][0])) &&
        words.size() >= 10)
      rows.push_back(words);
  }
  return rows;
}

// kvfinfo --json over the files: the array it prints.
Json ProbeJson(const std::vector<std::string> &files, int nExit = 0,
               const std::string &tool = kTool) {
  std::vector<std::string> args = {"--json"};
  args.insert(args.end(), files.begin(), files.end());
  const ToolResult result = RunKvfinfo(args, tool);
  EXPECT_TRUE(result.m_bStarted);
  EXPECT_EQ(result.m_nExitStatus, nExit) << Describe(args, result);
  const std::optional<Json> json = JsonReader(result.m_szStdout).Read();
  EXPECT_TRUE(json.has_value()) << "not JSON:\n" << result.m_szStdout;
  if (!json || json->type != Json::Type::kArray || json->a.size() != files.size()) {
    ADD_FAILURE() << "expected an array of " << files.size() << " objects:\n" << result.m_szStdout;
    return Json{};
  }
  return *json;
}

// --- Recordings ---------------------------------------------------------------------

// Two seconds at 25 fps: IDR pictures at 0 and 25.
const testing::H264Clip &Clip() {
  static const testing::H264Clip clip =
      testing::MakeH264Clip(testing::TestMediaDir() + "/kvfinfo", 2.0);
  return clip;
}
constexpr std::size_t kClipUnits = 50;
constexpr std::size_t kSecondIdr = 25;

constexpr std::uint16_t kSubFrameLen = 324; // 320 bytes of G.711: 40 ms, a frame's

// G.711 codes: any bytes will do, the conversion copies them.
Bytes Codes(std::size_t n, std::size_t seed) {
  Bytes codes(n);
  for (std::size_t i = 0; i < n; ++i)
    codes[i] = static_cast<std::uint8_t>(0x55 + i * 7 + seed);
  return codes;
}

// One access unit of the clip, the IDR ones with byEntryFlag 0, and
// subFrames sub-frames of G.711 ahead of the video.
PacketSpec ClipPacketSpec(std::size_t unit, std::uint8_t byAudioType = testing::kAudioTypeAlaw,
                          std::size_t subFrames = 1) {
  PacketSpec spec;
  spec.m_Video = Clip().m_Units[unit];
  spec.byEntryFlag = Clip().m_IdrFlags[unit] ? 0 : 1;
  if (byAudioType != testing::kAudioTypeNone) {
    spec.byAudioType = byAudioType;
    spec.wSubFrameLen = kSubFrameLen;
    for (std::size_t s = 0; s < subFrames; ++s)
      spec.m_Before.push_back(testing::MakeSubFrame(Codes(kSubFrameLen - 4, unit + s)));
  }
  return spec;
}

KvfItem ClipPacket(std::size_t unit) {
  return KvfItem::Packet(testing::BuildFramePacket(ClipPacketSpec(unit)));
}

KvfSpec ClipLayout() {
  KvfSpec layout;
  layout.wWidth = static_cast<std::uint16_t>(Clip().m_nWidth);
  layout.wHeight = static_cast<std::uint16_t>(Clip().m_nHeight);
  return layout;
}

// What kvfinfo must find, set by the layout of the recording.
struct Expected {
  std::int64_t nPackets = kClipUnits;
  std::int64_t nIndexFrames = 0;
  std::int64_t nBeforeEntry = 0;
  std::int64_t nSkippedBytes = 0;
  std::int64_t nSkippedRuns = 0;
  std::int64_t nLargestRun = 0;
  std::int64_t nLostAtSeam = 0;
  bool bTruncatedTail = false;
  std::int64_t nAccepted = kClipUnits;
  std::int64_t nRejected = 0;
  std::int64_t nAudioChunks = kClipUnits;
  std::vector<std::string> m_AudioTypes = {"alaw"};
  std::string m_szOutcome = "complete";
  std::int64_t nIdrFrames = 2;
  std::int64_t nFirstIdr = 0; // video frame numbers
  std::int64_t nLastIdr = kSecondIdr;
  bool bSps = true; // the clip's, in front of every IDR
};

struct Recording {
  Bytes m_File;
  Expected m_Expected;
};

struct RecordingCase {
  const char *m_szName;
  std::function<Recording()> m_Make;
};

std::int64_t Size(const KvfItem &item) { return static_cast<std::int64_t>(item.m_Bytes.size()); }

Recording Clean() {
  KvfSpec layout = ClipLayout();
  for (std::size_t i = 0; i < kClipUnits; ++i)
    layout.m_Items.push_back(ClipPacket(i));
  return {testing::BuildKvfFile(layout), {}};
}

// Stray bytes before the first packet, between two packets, behind an index
// frame (the header there is read without a search) and at the end.
Recording StrayRunsAndIndexFrames() {
  KvfSpec layout = ClipLayout();
  layout.m_Items.push_back(KvfItem::Stray(45));
  for (std::size_t i = 0; i < kClipUnits; ++i) {
    if (i == 17)
      layout.m_Items.push_back(KvfItem::Stray(13));
    if (i == kSecondIdr) {
      layout.m_Items.push_back(KvfItem::IndexFrame());
      layout.m_Items.push_back(KvfItem::Stray(5));
    }
    layout.m_Items.push_back(ClipPacket(i));
    if (i == 10)
      layout.m_Items.push_back(KvfItem::IndexFrame(200));
  }
  layout.m_Items.push_back(KvfItem::Stray(7));
  Expected e;
  e.nIndexFrames = 2;
  e.nSkippedBytes = 45 + 13 + 5 + 7;
  e.nSkippedRuns = 4;
  e.nLargestRun = 45;
  return {testing::BuildKvfFile(layout), e};
}

// Fifteen packets with byEntryFlag 1 ahead of the first IDR packet: the first
// search passes over them.
Recording PacketsBeforeTheFirstEntryPacket() {
  KvfSpec layout = ClipLayout();
  std::int64_t before = 0;
  for (std::size_t i = 10; i < kClipUnits; ++i) {
    layout.m_Items.push_back(ClipPacket(i));
    if (i < kSecondIdr)
      before += Size(layout.m_Items.back());
  }
  Expected e;
  e.nPackets = e.nAccepted = e.nAudioChunks = kClipUnits - kSecondIdr;
  e.nBeforeEntry = 15;
  e.nSkippedBytes = e.nLargestRun = before;
  e.nSkippedRuns = 1;
  e.nIdrFrames = 1;
  e.nLastIdr = 0;
  return {testing::BuildKvfFile(layout), e};
}

// A packet whose header begins 10 bytes before the end of the search window
// behind the packet before: the search passes over it and the packet is lost.
Recording HeaderLostAtAWindowSeam() {
  KvfSpec layout = ClipLayout();
  layout.m_Items.push_back(ClipPacket(0));
  layout.m_Items.push_back(KvfItem::Stray(kWindow - 10));
  for (std::size_t i = 1; i < kClipUnits; ++i)
    layout.m_Items.push_back(ClipPacket(i));
  Expected e;
  e.nPackets = e.nAccepted = e.nAudioChunks = kClipUnits - 1;
  e.nLostAtSeam = 1;
  e.nSkippedBytes = e.nLargestRun =
      static_cast<std::int64_t>(kWindow - 10) + Size(layout.m_Items[2]);
  e.nSkippedRuns = 1;
  e.nLastIdr = kSecondIdr - 1;
  return {testing::BuildKvfFile(layout), e};
}

// Two sub-frames per packet; in every fifth packet the second one announces
// a wrong length, packet 31 has an audio type outside 1..3, and packets 10
// to 14 carry mu-law.
Recording RefusedSubFrames() {
  KvfSpec layout = ClipLayout();
  for (std::size_t i = 0; i < kClipUnits; ++i) {
    const bool bMulaw = i >= 10 && i < 15;
    PacketSpec spec =
        ClipPacketSpec(i, bMulaw ? testing::kAudioTypeMulaw : testing::kAudioTypeAlaw, 2);
    if (i % 5 == 0)
      ++spec.m_Before[1][2];
    if (i == 31)
      spec.byAudioType = 9;
    layout.m_Items.push_back(KvfItem::Packet(testing::BuildFramePacket(spec)));
  }
  Expected e;
  e.nAccepted = e.nAudioChunks = 2 * kClipUnits - 12;
  e.nRejected = 12;
  e.m_AudioTypes = {"alaw", "mulaw"};
  return {testing::BuildKvfFile(layout), e};
}

Recording CutShortTail() {
  Recording r = Clean();
  r.m_File.resize(r.m_File.size() - 100);
  r.m_Expected.nPackets = r.m_Expected.nAccepted = r.m_Expected.nAudioChunks = kClipUnits - 1;
  r.m_Expected.bTruncatedTail = true;
  return r;
}

// Only packets with byEntryFlag 1: nothing to begin a conversion with.
Recording NoEntryPacket() {
  KvfSpec layout = ClipLayout();
  for (std::size_t i = 1; i < kSecondIdr; ++i)
    layout.m_Items.push_back(ClipPacket(i));
  Recording r{testing::BuildKvfFile(layout), {}};
  Expected &e = r.m_Expected;
  e.nPackets = e.nAccepted = e.nAudioChunks = 0;
  e.nBeforeEntry = kSecondIdr - 1;
  e.nSkippedBytes = e.nLargestRun = static_cast<std::int64_t>(r.m_File.size()) - 88;
  e.nSkippedRuns = 1;
  e.m_AudioTypes = {};
  e.m_szOutcome = "no_packet";
  e.nIdrFrames = 0;
  e.bSps = false;
  return r;
}

// The first packets without audio: the file is laid out for video only and
// its chunks move up behind the audio headers at the stop. The audio begins
// 400 ms late: one chunk of silence goes in front of it.
Recording AudioAfterAVideoOnlyStart() {
  KvfSpec layout = ClipLayout();
  for (std::size_t i = 0; i < kClipUnits; ++i)
    layout.m_Items.push_back(KvfItem::Packet(testing::BuildFramePacket(
        ClipPacketSpec(i, i < 10 ? testing::kAudioTypeNone : testing::kAudioTypeAlaw))));
  Expected e;
  e.nAccepted = kClipUnits - 10;
  e.nAudioChunks = e.nAccepted + 1;
  return {testing::BuildKvfFile(layout), e};
}

// Video payloads of 0 to 4 bytes, decided by the byte of the AVI file at the
// place of their fifth: a pad byte, the header of the chunk behind them (an
// audio chunk, the next video chunk) or of the index.
Recording TinyVideo() {
  struct Tiny {
    std::size_t nVideo;
    std::size_t nAudioPayload; // trailing, 0 for none
  };
  const Tiny packets[] = {{0, 164}, {1, 0}, {2, 160}, {3, 0},   {4, 164}, {1, 160}, {2, 0},
                          {0, 0},   {9, 0}, {3, 164}, {0, 160}, {2, 164}, {1, 0}};
  KvfSpec layout = ClipLayout();
  for (const Tiny &t : packets) {
    PacketSpec spec;
    spec.m_Video = Bytes{0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x21};
    spec.m_Video.resize(t.nVideo);
    if (t.nAudioPayload > 0) {
      spec.byAudioType = testing::kAudioTypeAlaw;
      spec.wSubFrameLen = static_cast<std::uint16_t>(t.nAudioPayload + 4);
      spec.m_After.push_back(testing::MakeSubFrame(Codes(t.nAudioPayload, t.nVideo)));
    }
    layout.m_Items.push_back(KvfItem::Packet(testing::BuildFramePacket(spec)));
  }
  // 13 frames at 25 fps against 7 sub-frames of about 20 ms: the audio falls
  // behind by more than 200 ms once, at packet 9 (2232 samples), where a
  // silence chunk precedes its sub-frame.
  Expected e;
  e.nPackets = std::size(packets);
  e.nAccepted = 7;
  e.nAudioChunks = 8;
  e.nIdrFrames = 1; // the 9-byte payload
  e.nFirstIdr = e.nLastIdr = 8;
  e.bSps = false;
  return {testing::BuildKvfFile(layout), e};
}

// Stand-in ADPCM sub-frames (audio type 3), one with a broken block header:
// it passes the acceptance test, but its decode fails and the conversion
// writes no chunk for it.
Recording VoiceAudio() {
  constexpr int kSamples = 320;
  std::array<std::uint8_t, standin::kStateBytes> state{};
  EXPECT_EQ(standin::EncReset(state.data(), standin::kModeAdpcm), standin::kOk);
  const int bytes = standin::SubFrameBytes(standin::kModeAdpcm, kSamples);
  KvfSpec layout = ClipLayout();
  for (std::size_t i = 0; i < kClipUnits; ++i) {
    std::vector<std::int16_t> pcm(kSamples);
    for (int k = 0; k < kSamples; ++k)
      pcm[static_cast<std::size_t>(k)] = static_cast<std::int16_t>(
          8000 * std::sin(0.05 * static_cast<double>(i * kSamples + static_cast<std::size_t>(k))));
    Bytes subFrame(static_cast<std::size_t>(bytes));
    EXPECT_EQ(standin::EncodeFrame(state.data(), pcm.data(), subFrame.data(), kSamples),
              standin::kOk);
    if (i == 7)
      subFrame[4 + 3] = 1; // the block header's fourth byte must be 0
    PacketSpec spec = ClipPacketSpec(i, testing::kAudioTypeNone);
    spec.byAudioType = testing::kAudioTypeVoice;
    spec.wSubFrameLen = static_cast<std::uint16_t>(bytes);
    spec.m_Before.push_back(subFrame);
    layout.m_Items.push_back(KvfItem::Packet(testing::BuildFramePacket(spec)));
  }
  Expected e;
  e.nAudioChunks = kClipUnits - 1;
  e.m_AudioTypes = {"voice"};
  return {testing::BuildKvfFile(layout), e};
}

const RecordingCase kCases[] = {
    {"Clean", Clean},
    {"StrayRunsAndIndexFrames", StrayRunsAndIndexFrames},
    {"PacketsBeforeTheFirstEntryPacket", PacketsBeforeTheFirstEntryPacket},
    {"HeaderLostAtAWindowSeam", HeaderLostAtAWindowSeam},
    {"RefusedSubFrames", RefusedSubFrames},
    {"CutShortTail", CutShortTail},
    {"NoEntryPacket", NoEntryPacket},
    {"AudioAfterAVideoOnlyStart", AudioAfterAVideoOnlyStart},
    {"TinyVideo", TinyVideo},
    {"VoiceAudio", VoiceAudio},
};

void PrintTo(const RecordingCase &c, std::ostream *os) { *os << c.m_szName; }

void ExpectCounts(const Json &o, const Expected &e) {
  EXPECT_TRUE(o["accepted"].b);
  EXPECT_TRUE(o["refusal"].IsNull());
  EXPECT_EQ(o["outcome"].s, e.m_szOutcome);
  EXPECT_EQ(o["packets"].Int(), e.nPackets);
  EXPECT_EQ(o["video_frames"].Int(), e.nPackets);
  EXPECT_EQ(o["index_frames"].Int(), e.nIndexFrames);
  EXPECT_EQ(o["packets_before_entry"].Int(), e.nBeforeEntry);
  EXPECT_EQ(o["skipped_bytes"].Int(), e.nSkippedBytes);
  EXPECT_EQ(o["skipped_runs"].Int(), e.nSkippedRuns);
  EXPECT_EQ(o["largest_skipped_run"].Int(), e.nLargestRun);
  EXPECT_EQ(o["lost_at_seam"].Int(), e.nLostAtSeam);
  EXPECT_EQ(o["truncated_tail"].type, Json::Type::kBool);
  EXPECT_EQ(o["truncated_tail"].b, e.bTruncatedTail);
  EXPECT_EQ(o["subframes_accepted"].Int(), e.nAccepted);
  EXPECT_EQ(o["subframes_rejected"].Int(), e.nRejected);
  EXPECT_EQ(o["audio_chunks"].Int(), e.nAudioChunks);
  std::vector<std::string> types;
  for (const Json &t : o["audio_types"].a)
    types.push_back(t.s);
  EXPECT_EQ(types, e.m_AudioTypes);
  EXPECT_EQ(o["idr_frames"].Int(), e.nIdrFrames);
  EXPECT_EQ(o["other_i_frames"].Int(), 0) << "the clip's I pictures are its IDRs";
  if (e.nIdrFrames > 0) {
    EXPECT_EQ(o["first_idr_frame"].Int(), e.nFirstIdr);
    EXPECT_EQ(o["last_idr_frame"].Int(), e.nLastIdr);
  } else {
    EXPECT_TRUE(o["first_idr_frame"].IsNull());
  }
  EXPECT_NEAR(o["duration_s"].n, static_cast<double>(e.nPackets) / 25.0, 0.0005);
  EXPECT_EQ(o["width"].Int(), Clip().m_nWidth);
  EXPECT_EQ(o["height"].Int(), Clip().m_nHeight);
  if (e.bSps) {
    EXPECT_EQ(o["sps_width"].Int(), Clip().m_nWidth);
    EXPECT_EQ(o["sps_height"].Int(), Clip().m_nHeight);
  } else {
    EXPECT_TRUE(o["sps_width"].IsNull());
  }
}

class Recordings : public ::testing::TestWithParam<RecordingCase> {
protected:
  TempDir m_Dir;
};

// The codec, the rate and where it came from, and audio that drifts.
TEST(KvfinfoStream, CodecRateAndSync) {
  TempDir dir;
  struct Case {
    const char *szName;
    std::uint16_t wFrameRate;
    std::size_t nSilentPackets; // without audio at the start
    int nSubFrames;             // of 40 ms per packet
    const char *szSource;
    double lag;
    double lead;
  };
  const Case cases[] = {
      {"header", 25, 0, 1, "header", 0.0, 0.0},
      // The clip's SPS says 25 fps (x264's VUI timing).
      {"timing", 0, 0, 1, "SPS timing", 0.0, 0.0},
      // 10 packets without audio: 0.4 s behind before the silence.
      {"late", 25, 10, 1, "header", 0.4, 0.0},
      // 80 ms of audio per 40 ms frame: ahead by 40 ms a packet, to the end.
      {"ahead", 25, 0, 2, "header", 0.0, 0.04 * kClipUnits},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.szName);
    KvfSpec layout = ClipLayout();
    layout.wFrameRate = c.wFrameRate;
    for (std::size_t i = 0; i < kClipUnits; ++i)
      layout.m_Items.push_back(KvfItem::Packet(testing::BuildFramePacket(ClipPacketSpec(
          i, i < c.nSilentPackets ? testing::kAudioTypeNone : testing::kAudioTypeAlaw,
          static_cast<std::size_t>(c.nSubFrames)))));
    const std::string kvf = dir.File(std::string(c.szName) + ".kvf");
    ASSERT_TRUE(testing::WriteFileBytes(kvf, testing::BuildKvfFile(layout)));
    const Json report = ProbeJson({kvf});
    ASSERT_EQ(report.a.size(), 1u);
    const Json &o = report.a[0];
    EXPECT_EQ(o["codec"].s, "h264");
    EXPECT_EQ(o["frame_rate_used"].n, 25.0);
    EXPECT_EQ(o["frame_rate_source"].s, c.szSource);
    EXPECT_NEAR(o["audio_max_lag_s"].n, c.lag, 0.0005);
    EXPECT_NEAR(o["audio_max_lead_s"].n, c.lead, 0.0005);
  }
}

// An H.265 recording (libx265, an IRAP picture every second) whose header
// gives no rate nor size: the codec, the rate of its SPS, its IRAP pictures.
TEST(KvfinfoStream, H265Recording) {
  TempDir dir;
  testing::H264ClipOptions options;
  options.nFps = 30;
  options.nWidth = 160;
  options.nHeight = 120;
  options.bHevc = true;
  const testing::H264Clip clip =
      testing::MakeH264Clip(testing::TestMediaDir() + "/kvfinfo", 2.0, options);
  KvfSpec layout;
  layout.wFrameRate = 0;
  layout.wWidth = 0;
  layout.wHeight = 0;
  for (std::size_t i = 0; i < clip.m_Units.size(); ++i) {
    PacketSpec spec;
    spec.m_Video = clip.m_Units[i];
    spec.byEntryFlag = clip.m_IdrFlags[i] ? 0 : 1;
    layout.m_Items.push_back(KvfItem::Packet(testing::BuildFramePacket(spec)));
  }
  const std::string kvf = dir.File("hevc.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, testing::BuildKvfFile(layout)));
  const Json report = ProbeJson({kvf});
  ASSERT_EQ(report.a.size(), 1u);
  const Json &o = report.a[0];
  EXPECT_EQ(o["codec"].s, "h265");
  EXPECT_EQ(o["frame_rate_used"].n, 30.0);
  EXPECT_EQ(o["frame_rate_source"].s, "SPS timing");
  EXPECT_EQ(o["sps_width"].Int(), 160);
  EXPECT_EQ(o["sps_height"].Int(), 120);
  EXPECT_EQ(o["idr_frames"].Int(), 2);
  EXPECT_EQ(o["key_frames"].Int(), 2);
  EXPECT_TRUE(o["other_i_frames"].IsNull()) << "H.265 key frames are its IRAP pictures alone";
  EXPECT_NEAR(o["duration_s"].n, 2.0, 0.0005);
}

// A camera that sends one IDR, then a non-IDR I picture every second (open
// GOP, no recovery point): the I pictures are key frames, counted apart from
// the IDR in the text, the JSON and the packet lines.
TEST(KvfinfoStream, NonIdrIPicturesAreKeyFramesCountedApart) {
  TempDir dir;
  testing::H264ClipOptions options;
  options.nWidth = 160;
  options.nHeight = 120;
  options.bOpenGop = true;
  const testing::H264Clip clip =
      testing::MakeH264Clip(testing::TestMediaDir() + "/kvfinfo", 3.0, options);
  ASSERT_EQ(clip.m_Units.size(), 75u);
  const std::string kvf = dir.File("open-gop.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, testing::BuildVideoRecording(clip)));

  const Json report = ProbeJson({kvf});
  ASSERT_EQ(report.a.size(), 1u);
  const Json &o = report.a[0];
  EXPECT_EQ(o["key_frames"].Int(), 3);
  EXPECT_EQ(o["idr_frames"].Int(), 1);
  EXPECT_EQ(o["other_i_frames"].Int(), 2);

  const ToolResult text = RunKvfinfo({kvf});
  ASSERT_EQ(text.m_nExitStatus, 0) << Describe({kvf}, text);
  EXPECT_NE(text.m_szStdout.find("75 frames, 3 key frames by the writer's rule, 1 IDR (frames 0 "
                                 "to 0), 2 other I pictures\n"),
            std::string::npos)
      << text.m_szStdout;

  // The packet rows end in "key IDR", "key I" or "-".
  const ToolResult packets = RunKvfinfo({"--packets", kvf});
  ASSERT_EQ(packets.m_nExitStatus, 0) << Describe({"--packets", kvf}, packets);
  std::vector<std::string> notes;
  for (const std::vector<std::string> &row : PacketRows(packets.m_szStdout))
    if (row[9] == "key")
      notes.push_back(row.size() > 10 ? "key " + row[10] : "key");
  EXPECT_EQ(notes, (std::vector<std::string>{"key IDR", "key I", "key I"}));
}

TEST_P(Recordings, CountsAreThoseOfTheLayoutAndTheConversionAgrees) {
  const Recording recording = GetParam().m_Make();
  const std::string kvf = m_Dir.File("in.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, recording.m_File));
  const Json report = ProbeJson({kvf});
  if (report.a.empty())
    return;
  const Json &o = report.a[0];
  EXPECT_EQ(o["file"].s, kvf);
  EXPECT_EQ(o["file_bytes"].Int(), static_cast<std::int64_t>(recording.m_File.size()));
  ExpectCounts(o, recording.m_Expected);

  // The conversion in the default audio mode writes what the probe says.
  const std::string avi = m_Dir.File("out.avi");
  const int h = RZ_AVICreatorCreate();
  ASSERT_EQ(RZ_KVFtoAVI(h, kvf.c_str(), avi.c_str()), 0);
  const int status = testing::WaitForRun(h);
  RZ_AVICreatorDelete(h);
  if (recording.m_Expected.m_szOutcome == "no_packet") {
    EXPECT_EQ(status, RZ_STATUS_NO_PACKET);
    EXPECT_TRUE(o["avi_bytes"].IsNull());
    EXPECT_FALSE(m_Dir.Exists("out.avi"));
    return;
  }
  ASSERT_EQ(status, RZ_STATUS_DONE);
  const testing::AviFile file = testing::ReadAviFile(avi);
  EXPECT_TRUE(file.m_Problems.empty());
  EXPECT_EQ(o["avi_bytes"].Int(), static_cast<std::int64_t>(m_Dir.Size("out.avi")));
  EXPECT_EQ(o["packets"].Int(), static_cast<std::int64_t>(file.CountChunks(FourCC("00dc"))));
  EXPECT_EQ(o["audio_chunks"].Int(), static_cast<std::int64_t>(file.CountChunks(FourCC("01wb"))));
  std::int64_t keys = 0;
  std::int64_t audioBytes = 0;
  for (const testing::AviIndexEntry &entry : file.m_Index) {
    if (entry.dwCkid == FourCC("00dc"))
      keys += (entry.dwFlags & testing::kAviIndexKeyFrame) != 0 ? 1 : 0;
    else
      audioBytes += entry.dwChunkLength;
  }
  EXPECT_EQ(o["key_frames"].Int(), keys);
  const bool bPcm = recording.m_Expected.m_AudioTypes == std::vector<std::string>{"voice"};
  EXPECT_NEAR(o["audio_duration_s"].n,
              static_cast<double>(audioBytes) / (bPcm ? 2 : 1) / kAudioRate, 0.0005);
}

INSTANTIATE_TEST_SUITE_P(Kvfinfo, Recordings, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RecordingCase> &param) {
                           return std::string(param.param.m_szName);
                         });

// --- The packet lines ----------------------------------------------------------

TEST(KvfinfoPackets, OneLinePerPacketAndIndexFrameInFileOrder) {
  TempDir dir;
  KvfSpec layout = ClipLayout();
  layout.m_Items.push_back(KvfItem::Stray(30));
  for (std::size_t i = 0; i < kClipUnits; ++i) {
    if (i == kSecondIdr)
      layout.m_Items.push_back(KvfItem::IndexFrame());
    layout.m_Items.push_back(ClipPacket(i));
  }
  std::vector<std::size_t> offsets;
  Bytes file = testing::BuildKvfFile(layout, &offsets);
  file.resize(file.size() - 50); // the last packet cut short
  const std::string kvf = dir.File("in.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, file));

  const ToolResult result = RunKvfinfo({"--packets", kvf});
  SCOPED_TRACE(Describe({"--packets", kvf}, result));
  ASSERT_EQ(result.m_nExitStatus, 0);
  const std::vector<std::vector<std::string>> rows = PacketRows(result.m_szStdout);
  ASSERT_EQ(rows.size(), layout.m_Items.size() - 1); // all but the stray run
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const KvfItem &item = layout.m_Items[r + 1];
    SCOPED_TRACE(r);
    EXPECT_EQ(rows[r][0], std::to_string(offsets[r + 1]));
    EXPECT_EQ(rows[r][1], std::to_string(item.m_Bytes.size()));
    if (item.m_Kind == KvfItem::Kind::kIndexFrame) {
      EXPECT_EQ(rows[r][3], "0");
      EXPECT_EQ(rows[r][8], "-");
      EXPECT_EQ(rows[r][9], "index");
    } else if (r + 1 == rows.size()) {
      EXPECT_EQ(rows[r][8], "-");
      EXPECT_EQ(rows[r][9], "cut");
    } else {
      const std::size_t unit = r < kSecondIdr ? r : r - 1;
      EXPECT_EQ(rows[r][2], Clip().m_IdrFlags[unit] ? "0" : "1");
      EXPECT_EQ(rows[r][4], std::to_string(Clip().m_Units[unit].size()));
      EXPECT_EQ(rows[r][7], "alaw");
      // The packet's time: its frame at the header's 25 fps.
      char time[16];
      std::snprintf(time, sizeof time, "%.3f", static_cast<double>(unit) / 25);
      EXPECT_EQ(rows[r][8], time);
      EXPECT_EQ(rows[r][9], Clip().m_IdrFlags[unit] ? "key" : "-");
    }
  }
}

// --- Refusals and exit codes ------------------------------------------------------

constexpr const char *kNotRegular = "not a regular file";

TEST(KvfinfoRefusals, EachCauseHasTheExitCodeOfKvf2avi) {
  struct Case {
    const char *m_szName;
    std::function<std::string(const TempDir &)> m_Setup; // the recording's path
    int m_nExit;
    const char *m_szReason;
  };
  const auto write = [](const TempDir &dir, const Bytes &bytes) {
    const std::string path = dir.File("in.kvf");
    EXPECT_TRUE(testing::WriteFileBytes(path, bytes));
    return path;
  };
  const Case cases[] = {
      {"missing", [](const TempDir &dir) { return dir.File("absent.kvf"); }, kExitNoInput,
       "No such file"},
      {"frame rate 31",
       [&write](const TempDir &dir) {
         KvfSpec layout = ClipLayout();
         layout.wFrameRate = 31;
         layout.m_Items.push_back(ClipPacket(0));
         return write(dir, testing::BuildKvfFile(layout));
       },
       kExitRefused, "frame rate 31 above 30"},
      {"type code 12",
       [&write](const TempDir &dir) {
         KvfSpec layout = ClipLayout();
         layout.wTypeCode = 12;
         return write(dir, testing::BuildKvfFile(layout));
       },
       kExitRefused, "type code 12 not one of 11, 21, 31, 32 or 41"},
      {"shorter than a header",
       [&write](const TempDir &dir) {
         return write(dir, Bytes{25, 0, 0x60, 1});
       },
       kExitRefused, "type code 0"},
      // Refused at once, without waiting for a writer or reading a device.
      {"a FIFO",
       [](const TempDir &dir) {
         const std::string path = dir.File("fifo.kvf");
         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
         return path;
       },
       kExitNoInput, kNotRegular},
      {"a folder", [](const TempDir &dir) { return dir.Path(); }, kExitNoInput, kNotRegular},
      {"a device", [](const TempDir &) { return std::string("/dev/zero"); }, kExitNoInput,
       kNotRegular},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.m_szName);
    TempDir dir;
    const std::string kvf = c.m_Setup(dir);
    const Json report = ProbeJson({kvf}, c.m_nExit);
    if (report.a.empty())
      continue;
    const Json &o = report.a[0];
    EXPECT_FALSE(o["accepted"].b);
    EXPECT_NE(o["refusal"].s.find(c.m_szReason), std::string::npos) << o["refusal"].s;
    EXPECT_TRUE(o["packets"].IsNull());
    EXPECT_TRUE(o["avi_bytes"].IsNull());

    const ToolResult text = RunKvfinfo({kvf});
    EXPECT_EQ(text.m_nExitStatus, c.m_nExit);
    EXPECT_NE(text.m_szStdout.find(c.m_szReason), std::string::npos) << text.m_szStdout;
    // kvf2avi ends with the same code for the same file.
    const std::vector<std::string> convert = {kKvf2avi, kvf, dir.File("out.avi")};
    const ToolResult converted = testing::RunTool(convert);
    EXPECT_EQ(converted.m_nExitStatus, c.m_nExit) << testing::DescribeRun(convert, converted);
    if (c.m_szReason == kNotRegular) {
      EXPECT_NE(converted.m_szStderr.find(kvf + ": cannot open the recording file: not a regular "
                                                "file"),
                std::string::npos)
          << converted.m_szStderr;
    }
    EXPECT_FALSE(dir.Exists("out.avi"));
  }
}

TEST(KvfinfoRefusals, SeveralFilesGiveOneArrayAndTheFirstRefusalsCode) {
  TempDir dir;
  KvfSpec good = ClipLayout();
  good.m_Items.push_back(ClipPacket(0));
  KvfSpec refused = good;
  refused.wTypeCode = 99;
  ASSERT_TRUE(testing::WriteFileBytes(dir.File("good.kvf"), testing::BuildKvfFile(good)));
  ASSERT_TRUE(testing::WriteFileBytes(dir.File("refused.kvf"), testing::BuildKvfFile(refused)));
  const std::vector<std::string> files = {dir.File("good.kvf"), dir.File("missing.kvf"),
                                          dir.File("refused.kvf")};
  const Json report = ProbeJson(files, kExitNoInput);
  if (report.a.empty())
    return;
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(report.a[i]["file"].s, files[i]);
  EXPECT_TRUE(report.a[0]["accepted"].b);
  EXPECT_EQ(report.a[0]["packets"].Int(), 1);
  EXPECT_FALSE(report.a[1]["accepted"].b);
  EXPECT_TRUE(report.a[1]["frame_rate"].IsNull());
  EXPECT_FALSE(report.a[2]["accepted"].b);
  EXPECT_EQ(report.a[2]["type_code"].Int(), 99);
}

TEST(KvfinfoArguments, HelpAndWrongArguments) {
  struct Case {
    std::vector<std::string> m_Args;
    int m_nExit;
  } cases[] = {
      {{"--help"}, 0},
      {{}, kExitUsage},
      {{"--json", "--packets", "a.kvf"}, kExitUsage},
      {{"--bogus", "a.kvf"}, kExitUsage},
  };
  for (const Case &c : cases) {
    const ToolResult result = RunKvfinfo(c.m_Args);
    SCOPED_TRACE(Describe(c.m_Args, result));
    EXPECT_EQ(result.m_nExitStatus, c.m_nExit);
    const std::string &usage = c.m_nExit == 0 ? result.m_szStdout : result.m_szStderr;
    EXPECT_NE(usage.find("Usage: kvfinfo [--json | --packets] RECORDING.kvf..."),
              std::string::npos);
  }
}

// A 30 fps camera whose recording claims 25, with 6 s of continuous audio:
// kvfinfo shows the three rates, the one the file gets, and no silence.
TEST(KvfinfoStream, TheAudioClockDecidesAgainstALyingHeader) {
  TempDir dir;
  constexpr int kCameraFps = 30;
  constexpr int kCameraSeconds = 6;
  const std::string media = testing::TestMediaDir() + "/kvfinfo";
  testing::H264ClipOptions options;
  options.nFps = kCameraFps;
  options.nWidth = 160;
  options.nHeight = 120;
  const testing::H264Clip clip = testing::MakeH264Clip(media, kCameraSeconds, options);
  const Bytes alaw =
      testing::EncodeG711(testing::MakeSinePcm(kCameraSeconds), testing::kAudioTypeAlaw, media);
  KvfSpec layout;
  layout.wFrameRate = 25;
  for (const Bytes &packet : testing::BuildCameraPackets(clip, alaw))
    layout.m_Items.push_back(KvfItem::Packet(packet));
  const std::string kvf = dir.File("thirty.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, testing::BuildKvfFile(layout)));
  const Json report = ProbeJson({kvf});
  ASSERT_EQ(report.a.size(), 1u);
  const Json &o = report.a[0];
  EXPECT_EQ(o["frame_rate"].Int(), 25);
  EXPECT_EQ(o["frame_rate_sps"].n, 30.0);
  EXPECT_NEAR(o["frame_rate_audio"].n, 30.0, 0.01);
  EXPECT_EQ(o["frame_rate_used"].n, 30.0);
  EXPECT_EQ(o["frame_rate_source"].s, "SPS timing");
  EXPECT_NEAR(o["duration_s"].n, 6.0, 0.0005);
  EXPECT_NEAR(o["audio_max_lag_s"].n, 0.0, 0.021);
  EXPECT_EQ(o["audio_silence_s"].n, 0.0);
  const ToolResult text = RunKvfinfo({kvf});
  EXPECT_NE(
      text.m_szStdout.find("frame rate:  header 25, SPS timing 30, audio 30: the file gets 30 fps"),
      std::string::npos)
      << text.m_szStdout;
  EXPECT_NE(text.m_szStdout.find("which the audio confirms against the header"), std::string::npos)
      << text.m_szStdout;
  EXPECT_EQ(text.m_szStdout.find("silence"), std::string::npos) << text.m_szStdout;
}

// A recording without a frame packet: no codec, the header's rate, and no
// word of silence.
TEST(KvfinfoStream, NoFramePacketHasNoCodec) {
  TempDir dir;
  KvfSpec layout;
  layout.m_Items.push_back(KvfItem::IndexFrame());
  const std::string kvf = dir.File("empty.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, testing::BuildKvfFile(layout)));
  const Json report = ProbeJson({kvf});
  ASSERT_EQ(report.a.size(), 1u);
  const Json &o = report.a[0];
  EXPECT_TRUE(o["codec"].IsNull());
  EXPECT_EQ(o["frame_rate_source"].s, "header");
  EXPECT_EQ(o["frame_rate_used"].n, 25.0);
  const ToolResult text = RunKvfinfo({kvf});
  EXPECT_NE(text.m_szStdout.find("codec:       none (no frame packet)"), std::string::npos)
      << text.m_szStdout;
  EXPECT_EQ(text.m_szStdout.find("silence"), std::string::npos) << text.m_szStdout;
}

// --- Without the voice codec ----------------------------------------------------------

// A copy of kvfinfo in a directory of its own has no voice codec beside it:
// the voice audio and the AVI size are unknown, the rest is counted as ever.
TEST(KvfinfoVoice, WithoutTheCodecTheAviSizeIsUnknown) {
  TempDir dir;
  const std::string tool = dir.File("kvfinfo");
  std::filesystem::copy_file(kTool, tool);
  const std::string kvf = dir.File("voice.kvf");
  ASSERT_TRUE(testing::WriteFileBytes(kvf, VoiceAudio().m_File));
  const Json report = ProbeJson({kvf}, 0, tool);
  if (report.a.empty())
    return;
  const Json &o = report.a[0];
  EXPECT_EQ(o["packets"].Int(), static_cast<std::int64_t>(kClipUnits));
  EXPECT_EQ(o["subframes_accepted"].Int(), static_cast<std::int64_t>(kClipUnits));
  EXPECT_TRUE(o["avi_bytes"].IsNull());
  EXPECT_TRUE(o["audio_duration_s"].IsNull());
  const ToolResult text = RunKvfinfo({kvf}, tool);
  EXPECT_NE(text.m_szStdout.find("size unknown"), std::string::npos) << text.m_szStdout;
}

// --- The sample recording ---------------------------------------------------------------

TEST(KvfinfoSample, TellsWhatTheSampleHoldsAndTheSizeKvf2aviWrites) {
  TempDir dir;
  const Json report = ProbeJson({kSample});
  if (report.a.empty())
    return;
  const Json &o = report.a[0];
  EXPECT_EQ(o["packets"].Int(), 100);
  EXPECT_EQ(o["index_frames"].Int(), 3);
  EXPECT_EQ(o["key_frames"].Int(), 4);
  EXPECT_EQ(o["h264_profile"].Int(), 66);
  EXPECT_EQ(o["sps_width"].Int(), 352);
  EXPECT_EQ(o["sps_height"].Int(), 288);
  EXPECT_NEAR(o["duration_s"].n, 4.0, 0.0005);
  EXPECT_NEAR(o["audio_duration_s"].n, 4.0, 0.0005);
  const std::string avi = dir.File("sample.avi");
  const std::vector<std::string> convert = {kKvf2avi, kSample, avi};
  const ToolResult converted = testing::RunTool(convert);
  ASSERT_EQ(converted.m_nExitStatus, 0) << testing::DescribeRun(convert, converted);
  EXPECT_EQ(o["avi_bytes"].Int(), static_cast<std::int64_t>(dir.Size("sample.avi")));
}

} // namespace
} // namespace velmora
