// The AAC encoder stage: how it stages PCM into encoder blocks, how it opens
// and closes, which creators hold an open one, and whether ordinary tools
// decode what it produces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <faac.h>

#include "api/creator.h"
#include "api/creator_table.h"
#include "audio/aac_encoder.h"
#include "platform/fault.h"
#include "support/aac_adts.h"
#include "support/avi_reader.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"
#include "velmora.h"

// The leak check of the sanitizer build, called while the test runs.
#if defined(__SANITIZE_ADDRESS__)
#  define VELMORA_LEAK_CHECK 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define VELMORA_LEAK_CHECK 1
#  endif
#endif
#ifndef VELMORA_LEAK_CHECK
#  define VELMORA_LEAK_CHECK 0
#endif
#if VELMORA_LEAK_CHECK
#  include <sanitizer/lsan_interface.h>
#endif

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBlockSamples = 1024; // libfaac's frame for one channel
constexpr std::uint32_t kBlockBytes = 2 * kBlockSamples;
constexpr std::uint32_t kSubFrameSamples = 160; // what one voice sub-frame decodes to
constexpr std::uint32_t kSubFrameBytes = 2 * kSubFrameSamples;
// A new encoder holds back a few frames; more than this many would be a fault.
constexpr int kMaxHeldBackBlocks = 8;

// Distinct samples, so that misplaced bytes show.
std::vector<std::int16_t> Ramp(std::size_t samples) {
  std::vector<std::int16_t> pcm(samples);
  for (std::size_t i = 0; i < samples; ++i)
    pcm[i] = static_cast<std::int16_t>(i * 7 % 32749);
  return pcm;
}

class AacStage : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(m_Stage.AacOpen(), kAacOpened); }
  void TearDown() override { platform::FaultDisarmAll(); }

  // Hands the stage the next pcmBytes of the ramp; the ramp moves on only
  // when the stage takes them.
  int Feed(std::uint32_t pcmBytes) {
    const int result = m_Stage.AacEncodePcm(m_Pcm.data() + m_nFed / 2, pcmBytes, m_Out.data());
    if (result >= 0)
      m_nFed += pcmBytes;
    return result;
  }

  // Whatever was fed and not yet encoded waits, in order, at the buffer's start.
  void ExpectWaitingIsTailOfFed() const {
    const std::uint32_t waiting = m_nFed % kBlockBytes;
    ASSERT_EQ(m_Stage.m_nPcmBytes, waiting);
    const auto *fed = reinterpret_cast<const std::uint8_t *>(m_Pcm.data());
    EXPECT_EQ(std::memcmp(m_Stage.m_pPcmBuf, fed + m_nFed - waiting, waiting), 0);
  }

  // Whole blocks until the first frame comes out; returns the blocks that
  // gave none, or -1 when none came out.
  int BlocksUntilFirstFrame() {
    for (int block = 0; block < kMaxHeldBackBlocks; ++block) {
      m_nFed = 0;
      const int result = Feed(kBlockBytes);
      EXPECT_GE(result, 0);
      EXPECT_EQ(m_Stage.m_nPcmBytes, 0u);
      if (result > 0)
        return block;
    }
    return -1;
  }

  AacEncoder m_Stage;
  std::vector<std::int16_t> m_Pcm = Ramp(64 * kBlockSamples);
  std::uint32_t m_nFed = 0;
  std::array<std::uint8_t, kAacOutputRoom> m_Out{};
};

TEST_F(AacStage, OpenTakesTheEncodersFrameSize) {
  EXPECT_NE(m_Stage.m_hEncoder, nullptr);
  EXPECT_EQ(m_Stage.m_nInputSamples, kBlockSamples);
  // libfaac encodes into a buffer of the size it asks for.
  EXPECT_GT(m_Stage.m_nMaxOutputBytes, 0u);
  EXPECT_NE(m_Stage.m_pPcmBuf, nullptr);
  EXPECT_EQ(m_Stage.m_nPcmBytes, 0u);
}

TEST_F(AacStage, SubFramesOf160SamplesFillBlocksAndCarryTheRest) {
  for (std::uint32_t call = 1; call <= 6; ++call) {
    ASSERT_EQ(Feed(kSubFrameBytes), 0);
    ASSERT_EQ(m_Stage.m_nPcmBytes, call * kSubFrameBytes);
  }
  // 2240 bytes: one block goes to the encoder, 192 bytes stay.
  ASSERT_GE(Feed(kSubFrameBytes), 0);
  EXPECT_EQ(m_Stage.m_nPcmBytes, 192u);
  ExpectWaitingIsTailOfFed();

  // Further on, every call keeps exactly the unencoded rest, and frames come.
  int frames = 0;
  while (m_nFed + kSubFrameBytes <= m_Pcm.size() * 2) {
    const int result = Feed(kSubFrameBytes);
    ASSERT_GE(result, 0);
    ASSERT_LE(result, static_cast<int>(kAacOutputRoom));
    frames += result > 0 ? 1 : 0;
    ASSERT_EQ(m_Stage.m_nPcmBytes, m_nFed % kBlockBytes);
  }
  ExpectWaitingIsTailOfFed();
  EXPECT_GT(frames, 0);
}

struct StagingCase {
  const char *szName;
  std::uint32_t nWaiting;  // bytes staged before the call
  std::uint32_t nPcmBytes; // the call's count
  int nResult;
  std::uint32_t nWaitingAfter;
};

void PrintTo(const StagingCase &c, std::ostream *os) { *os << c.szName; }

class AacStaging : public AacStage, public ::testing::WithParamInterface<StagingCase> {};

TEST_P(AacStaging, OneCall) {
  const StagingCase &c = GetParam();
  if (c.nWaiting > 0) {
    ASSERT_EQ(Feed(c.nWaiting), 0);
  }
  ASSERT_EQ(m_Stage.m_nPcmBytes, c.nWaiting);

  // A new encoder gives no frame for its first block.
  EXPECT_EQ(Feed(c.nPcmBytes), c.nResult);
  EXPECT_EQ(m_Stage.m_nPcmBytes, c.nWaitingAfter);
  ExpectWaitingIsTailOfFed();
}

INSTANTIATE_TEST_SUITE_P(
    Counts, AacStaging,
    ::testing::Values(
        StagingCase{"BlockOnEmptyStage", 0, kBlockBytes, 0, 0},
        StagingCase{"BlockBehindWaitingPcm", kSubFrameBytes, kBlockBytes, 0, kSubFrameBytes},
        StagingCase{"BlockBehindFullestStage", kBlockBytes - 2, kBlockBytes, 0, kBlockBytes - 2},
        StagingCase{"InputCompletingABlock", 6 * kSubFrameBytes, kSubFrameBytes, 0, 192},
        StagingCase{"SingleSamples", 2, kSubFrameBytes - 2, 0, kSubFrameBytes},
        StagingCase{"ZeroBytesOnEmptyStage", 0, 0, 0, 0},
        StagingCase{"ZeroBytesBehindWaitingPcm", 6 * kSubFrameBytes, 0, 0, 6 * kSubFrameBytes},
        StagingCase{"OneByteOverABlock", 0, kBlockBytes + 1, kAacInputTooLong, 0},
        StagingCase{"OverABlockBehindWaitingPcm", kSubFrameBytes, kBlockBytes + 1, kAacInputTooLong,
                    kSubFrameBytes},
        StagingCase{"NegativeSampleCount", kSubFrameBytes, static_cast<std::uint32_t>(-2 * 2),
                    kAacInputTooLong, kSubFrameBytes},
        StagingCase{"NegativeSubFrame", 0, static_cast<std::uint32_t>(-160 * 2), kAacInputTooLong,
                    0}),
    [](const ::testing::TestParamInfo<StagingCase> &test) { return test.param.szName; });

TEST_F(AacStage, NewEncoderHoldsBackItsFirstFramesWhileConsumingBlocks) {
  const int heldBack = BlocksUntilFirstFrame();
  ASSERT_GT(heldBack, 0) << "a frame came out of the very first block, or none at all";
  RecordProperty("held_back_blocks", heldBack);
}

TEST_F(AacStage, ReopenDropsWaitingPcmAndStartsAFreshEncoder) {
  const int heldBack = BlocksUntilFirstFrame();
  ASSERT_GT(heldBack, 0);
  m_nFed = 0;
  ASSERT_EQ(Feed(6 * kSubFrameBytes), 0);

  ASSERT_EQ(m_Stage.AacOpen(), kAacOpened);
  EXPECT_NE(m_Stage.m_hEncoder, nullptr);
  EXPECT_NE(m_Stage.m_pPcmBuf, nullptr);
  EXPECT_EQ(m_Stage.m_nPcmBytes, 0u);
  // The old encoder would give a frame for every block by now.
  EXPECT_EQ(BlocksUntilFirstFrame(), heldBack);
}

TEST_F(AacStage, CloseTwiceIsHarmlessAndTheStageOpensAgain) {
  ASSERT_EQ(Feed(kSubFrameBytes), 0);
  m_Stage.AacClose();
  m_Stage.AacClose();
  EXPECT_EQ(m_Stage.m_hEncoder, nullptr);
  EXPECT_EQ(m_Stage.m_pPcmBuf, nullptr);
  EXPECT_EQ(m_Stage.m_nPcmBytes, 0u);

  ASSERT_EQ(m_Stage.AacOpen(), kAacOpened);
  EXPECT_EQ(m_Stage.m_nInputSamples, kBlockSamples);
  EXPECT_EQ(m_Stage.m_nPcmBytes, 0u);
}

TEST_F(AacStage, StagingBufferFailureLeavesTheStageClosed) {
  ASSERT_EQ(Feed(kSubFrameBytes), 0);
  platform::FaultArm(platform::FaultPoint::kAacStagingAlloc, 1);
  EXPECT_EQ(m_Stage.AacOpen(), kAacNoStagingBuffer);
  EXPECT_EQ(m_Stage.m_hEncoder, nullptr);
  EXPECT_EQ(m_Stage.m_pPcmBuf, nullptr);
  EXPECT_EQ(m_Stage.m_nPcmBytes, 0u);
  EXPECT_EQ(m_Stage.AacEncodePcm(m_Pcm.data(), kBlockBytes, m_Out.data()), kAacStageClosed);

  // The failure was that one allocation's; the next open works.
  EXPECT_EQ(m_Stage.AacOpen(), kAacOpened);
}

// A closed stage, however it got so, refuses every call and keeps nothing.
TEST(AacClosedStage, RefusesEveryCallAndBuffersNothing) {
  const std::vector<std::int16_t> pcm = Ramp(kBlockSamples);
  std::array<std::uint8_t, kAacOutputRoom> out{};
  const std::uint32_t counts[] = {0, kSubFrameBytes, kBlockBytes, kBlockBytes + 1,
                                  static_cast<std::uint32_t>(-2 * 2)};

  AacEncoder neverOpened;
  AacEncoder closed;
  ASSERT_EQ(closed.AacOpen(), kAacOpened);
  ASSERT_EQ(closed.AacEncodePcm(pcm.data(), kSubFrameBytes, out.data()), 0);
  closed.AacClose();
  AacEncoder failedOpen;
  platform::FaultArm(platform::FaultPoint::kAacStagingAlloc, 1);
  ASSERT_EQ(failedOpen.AacOpen(), kAacNoStagingBuffer);
  platform::FaultDisarmAll();

  for (AacEncoder *stage : {&neverOpened, &closed, &failedOpen}) {
    for (std::uint32_t count : counts) {
      SCOPED_TRACE(count);
      EXPECT_EQ(stage->AacEncodePcm(pcm.data(), count, out.data()), kAacStageClosed);
      EXPECT_EQ(stage->m_pPcmBuf, nullptr);
      EXPECT_EQ(stage->m_nPcmBytes, 0u);
    }
  }
  neverOpened.AacClose();
}

// Creators, made through the exports as callers make them.
class AacCreator : public ::testing::TestWithParam<std::int32_t> {
protected:
  void SetUp() override { RZ_AVICreatorCleanup(); }
  void TearDown() override {
    platform::FaultDisarmAll();
    RZ_AVICreatorCleanup();
  }
};

TEST_P(AacCreator, OnlyTheAacModeOpensTheStage) {
  const std::int32_t mode = GetParam();
  const int handle = RZ_AVICreatorCreateEx(mode);
  ASSERT_GE(handle, 0);
  AVICreator *creator = LookupCreator(handle);
  ASSERT_NE(creator, nullptr);
  ASSERT_EQ(creator->m_nAudioMode, mode);
  AacEncoder &stage = creator->m_AacEnc;

  const std::vector<std::int16_t> pcm = Ramp(kBlockSamples);
  std::array<std::uint8_t, kAacOutputRoom> out{};
  if (mode == kAudioModeAac) {
    EXPECT_NE(stage.m_hEncoder, nullptr);
    EXPECT_EQ(stage.m_nInputSamples, kBlockSamples);
    EXPECT_NE(stage.m_pPcmBuf, nullptr);
    EXPECT_EQ(stage.AacEncodePcm(pcm.data(), kSubFrameBytes, out.data()), 0);
    EXPECT_EQ(stage.m_nPcmBytes, kSubFrameBytes);
  } else {
    EXPECT_EQ(stage.m_hEncoder, nullptr);
    EXPECT_EQ(stage.m_pPcmBuf, nullptr);
    EXPECT_EQ(stage.AacEncodePcm(pcm.data(), kSubFrameBytes, out.data()), kAacStageClosed);
    EXPECT_EQ(stage.m_nPcmBytes, 0u);
  }
  EXPECT_EQ(RZ_AVICreatorDelete(handle), 0);
  EXPECT_EQ(LookupCreator(handle), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, AacCreator, ::testing::Values(1, 0, 2, -1),
                         [](const ::testing::TestParamInfo<std::int32_t> &test) {
                           return test.param < 0 ? "ModeMinus" + std::to_string(-test.param)
                                                 : "Mode" + std::to_string(test.param);
                         });

TEST(AacCreatorStageFailure, CreatorIsMadeAndDestroyedWithAStageThatNeverOpened) {
  RZ_AVICreatorCleanup();
  platform::FaultArm(platform::FaultPoint::kAacStagingAlloc, 1);
  const int handle = RZ_AVICreatorCreateEx(kAudioModeAac);
  platform::FaultDisarmAll();
  ASSERT_GE(handle, 0);
  AVICreator *creator = LookupCreator(handle);
  ASSERT_NE(creator, nullptr);
  EXPECT_EQ(creator->m_AacEnc.m_hEncoder, nullptr);
  EXPECT_EQ(creator->m_AacEnc.m_pPcmBuf, nullptr);
  EXPECT_EQ(creator->m_AacEnc.m_nPcmBytes, 0u);
  EXPECT_EQ(RZ_AVICreatorDelete(handle), 0);
  EXPECT_EQ(LookupCreator(handle), nullptr);
  // A creator record built directly goes the same way.
  platform::FaultArm(platform::FaultPoint::kAacStagingAlloc, 1);
  { AVICreator direct(kAudioModeAac); }
  platform::FaultDisarmAll();
}

// What the stage writes, framed as ADTS and read by ffprobe and ffmpeg.
constexpr double kPi = 3.14159265358979323846;
constexpr std::uint32_t kToneHz = 440;
constexpr double kToneAmplitude = 8000.0;
constexpr std::uint32_t kToneSeconds = 3;
constexpr std::uint32_t kSlackSamples = kAacSampleRate / 10; // 0.1 s
// Share of the decoded signal's energy that must lie at the tone's frequency.
constexpr double kMinToneEnergyShare = 0.9;

struct CommandResult {
  int nExit = -1;
  std::string szOut;
  std::string szErr;
};

std::string ReadWhole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command and takes its standard output and error apart.
CommandResult RunCommand(const std::string &command, const testing::TempDir &dir) {
  CommandResult result;
  const std::string errPath = dir.File("stderr.txt");
  std::FILE *pipe = popen((command + " 2>'" + errPath + "'").c_str(), "r");
  if (pipe == nullptr)
    return result;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    result.szOut.append(chunk.data(), n);
  const int status = pclose(pipe);
  result.nExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.szErr = ReadWhole(errPath);
  return result;
}

// The value of "key" in ffprobe's JSON, without quotes; empty when absent.
std::string JsonValue(const std::string &json, const std::string &key) {
  std::size_t pos = json.find("\"" + key + "\":");
  if (pos == std::string::npos)
    return {};
  pos = json.find_first_not_of(' ', pos + key.size() + 3);
  if (pos == std::string::npos)
    return {};
  if (json[pos] == '"') {
    const std::size_t end = json.find('"', pos + 1);
    return json.substr(pos + 1, end - pos - 1);
  }
  return json.substr(pos, json.find_first_of(",\n}", pos) - pos);
}

// Energy at one frequency (Goertzel) as a share of the whole signal's energy.
double ToneEnergyShare(const std::int16_t *pcm, std::size_t samples, double hz) {
  const double w = 2.0 * kPi * hz / kAacSampleRate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0, total = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const double s0 = pcm[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += static_cast<double>(pcm[i]) * pcm[i];
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A pure tone of N samples gives N^2 A^2 / 4 here and N A^2 / 2 in total.
  return total > 0 ? 2.0 * power / (static_cast<double>(samples) * total) : 0.0;
}

bool HaveTool(const char *name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(AacStageThroughFfmpeg, SineDecodesAsAacLc8000HzMono) {
  for (const char *tool : {"ffprobe", "ffmpeg"})
    ASSERT_TRUE(HaveTool(tool)) << tool << " is not on PATH; this check needs Debian's ffmpeg";

  testing::TempDir dir;
  const std::string aacPath = dir.File("tone.aac");
  std::FILE *file = std::fopen(aacPath.c_str(), "wb");
  ASSERT_NE(file, nullptr);

  AacEncoder stage;
  ASSERT_EQ(stage.AacOpen(), kAacOpened);
  const std::uint32_t fedSamples = kToneSeconds * kAacSampleRate;
  std::vector<std::int16_t> tone(fedSamples);
  for (std::uint32_t i = 0; i < fedSamples; ++i)
    tone[i] = static_cast<std::int16_t>(
        std::lround(kToneAmplitude * std::sin(2.0 * kPi * kToneHz * i / kAacSampleRate)));

  std::array<std::uint8_t, kAacOutputRoom> out{};
  std::uint32_t frames = 0;
  std::uint32_t heldBack = 0; // blocks that went in and gave no frame
  for (std::uint32_t at = 0; at + kSubFrameSamples <= fedSamples; at += kSubFrameSamples) {
    const std::uint32_t waiting = stage.m_nPcmBytes;
    const int result = stage.AacEncodePcm(tone.data() + at, kSubFrameBytes, out.data());
    ASSERT_GE(result, 0);
    ASSERT_LE(result, static_cast<int>(kAacOutputRoom));
    if (result > 0) {
      ASSERT_TRUE(testing::WriteAdtsFrame(file, out.data(), static_cast<std::size_t>(result)));
      ++frames;
    } else if (waiting + kSubFrameBytes >= kBlockBytes) {
      ++heldBack;
    }
  }
  ASSERT_EQ(std::fclose(file), 0);
  ASSERT_GT(frames, 0u);

  const CommandResult probe =
      RunCommand("ffprobe -v error -show_streams -of json '" + aacPath + "'", dir);
  ASSERT_EQ(probe.nExit, 0) << probe.szErr;
  EXPECT_EQ(probe.szErr, "");
  EXPECT_EQ(JsonValue(probe.szOut, "codec_name"), "aac") << probe.szOut;
  EXPECT_EQ(JsonValue(probe.szOut, "profile"), "LC");
  EXPECT_EQ(JsonValue(probe.szOut, "sample_rate"), "8000");
  EXPECT_EQ(JsonValue(probe.szOut, "channels"), "1");

  const CommandResult decode = RunCommand("ffmpeg -v error -i '" + aacPath + "' -f s16le -", dir);
  ASSERT_EQ(decode.nExit, 0) << decode.szErr;
  EXPECT_EQ(decode.szErr, "");
  const std::size_t decodedSamples = decode.szOut.size() / 2;

  // The stage never flushes: what still waits in it is not in the file, and
  // neither are the frames the encoder still holds back. Every frame written
  // decodes to a whole frame of samples: the encoder's priming frame, which
  // decodes to none, is not among them.
  const std::uint32_t stagedSamples = stage.m_nPcmBytes / 2;
  const std::uint32_t encodedSamples = fedSamples - stagedSamples;
  EXPECT_EQ(encodedSamples % kBlockSamples, 0u);
  EXPECT_EQ(encodedSamples / kBlockSamples, frames + heldBack);
  const auto expectedSamples = static_cast<long>(frames * kBlockSamples);
  EXPECT_LE(std::labs(static_cast<long>(decodedSamples) - expectedSamples),
            static_cast<long>(kSlackSamples))
      << "fed " << fedSamples << ", staged " << stagedSamples << ", held back " << heldBack
      << " blocks, " << frames << " frames, decoded " << decodedSamples;

  // The tone itself came through: the first frames carry the encoder's
  // start-up, so look at the second half.
  std::vector<std::int16_t> decoded(decodedSamples);
  std::memcpy(decoded.data(), decode.szOut.data(), decodedSamples * 2);
  const std::size_t half = decodedSamples / 2;
  EXPECT_GE(ToneEnergyShare(decoded.data() + half, decodedSamples - half, kToneHz),
            kMinToneEnergyShare);
}

// The drain ends a stream with every frame it needs, one per block it took
// (the encoder's priming frame is not handed out), also for streams shorter
// than the encoder's start-up delay.
TEST(AacDrain, EndsEveryStreamWithOneFramePerBlock) {
  for (std::size_t samples : {std::size_t{160}, std::size_t{1024}, std::size_t{1500},
                              std::size_t{3 * 1024}, std::size_t{10 * 1024 + 300}}) {
    SCOPED_TRACE(samples);
    AacEncoder stage;
    ASSERT_EQ(stage.AacOpen(), kAacOpened);
    const std::vector<std::int16_t> pcm = Ramp(samples);
    std::array<std::uint8_t, kAacOutputRoom> out{};
    std::size_t frames = 0;
    for (std::size_t at = 0; at < samples; at += 160) {
      const std::size_t n = samples - at < 160 ? samples - at : 160;
      const int r = stage.AacEncodePcm(&pcm[at], static_cast<std::uint32_t>(2 * n), out.data());
      ASSERT_GE(r, 0);
      frames += r > 0 ? 1 : 0;
    }
    int r = 0;
    while ((r = stage.AacDrain(out.data())) > 0)
      ++frames;
    EXPECT_EQ(r, 0);
    EXPECT_EQ(frames, (samples + 1023) / 1024);
    EXPECT_EQ(stage.AacDrain(out.data()), 0); // drained stays drained
  }
}

// libfaac's first frame of a stream is a data stream element (the encoder's
// name) without audio: decoders give no samples for it, and players that
// place audio by chunk would play everything one frame late. The stage hands
// out libfaac's frames but that one, for every freshly opened encoder.
std::vector<Bytes> LibfaacFrames(const std::vector<std::int16_t> &pcm) {
  unsigned long inputSamples = 0;
  unsigned long maxOutputBytes = 0;
  faacEncHandle encoder = faacEncOpen(kAacSampleRate, kAacChannels, &inputSamples, &maxOutputBytes);
  EXPECT_NE(encoder, nullptr);
  if (encoder == nullptr)
    return {};
  faacEncConfigurationPtr config = faacEncGetCurrentConfiguration(encoder);
  config->mpegVersion = MPEG4;
  config->aacObjectType = LOW;
  config->allowMidside = 1;
  config->useTns = 0;
  config->bitRate = kAacBitRate;
  config->outputFormat = 0;
  config->inputFormat = FAAC_INPUT_16BIT;
  EXPECT_NE(faacEncSetConfiguration(encoder, config), 0);
  std::vector<Bytes> frames;
  std::array<std::uint8_t, kAacOutputRoom> out{};
  const auto take = [&frames, &out](int result) {
    EXPECT_GE(result, 0);
    if (result > 0)
      frames.emplace_back(out.begin(), out.begin() + result);
  };
  std::vector<std::int16_t> block(kBlockSamples);
  std::size_t blocks = 0;
  for (std::size_t at = 0; at < pcm.size(); at += kBlockSamples, ++blocks) {
    const std::size_t n = std::min<std::size_t>(kBlockSamples, pcm.size() - at);
    std::copy(pcm.begin() + static_cast<std::ptrdiff_t>(at),
              pcm.begin() + static_cast<std::ptrdiff_t>(at + n), block.begin());
    take(faacEncEncode(encoder, reinterpret_cast<int32_t *>(block.data()),
                       static_cast<unsigned int>(n), out.data(), kAacOutputRoom));
  }
  for (int flush = 0; flush < 16 && frames.size() <= blocks; ++flush)
    take(faacEncEncode(encoder, nullptr, 0, out.data(), kAacOutputRoom));
  faacEncClose(encoder);
  return frames;
}

std::vector<Bytes> StageFrames(AacEncoder &stage, const std::vector<std::int16_t> &pcm) {
  std::vector<Bytes> frames;
  std::array<std::uint8_t, kAacOutputRoom> out{};
  for (std::size_t at = 0; at < pcm.size(); at += kSubFrameSamples) {
    const std::size_t n = std::min<std::size_t>(kSubFrameSamples, pcm.size() - at);
    const int r = stage.AacEncodePcm(&pcm[at], static_cast<std::uint32_t>(2 * n), out.data());
    EXPECT_GE(r, 0);
    if (r > 0)
      frames.emplace_back(out.begin(), out.begin() + r);
  }
  int r = 0;
  while ((r = stage.AacDrain(out.data())) > 0)
    frames.emplace_back(out.begin(), out.begin() + r);
  EXPECT_EQ(r, 0);
  return frames;
}

TEST(AacPriming, StageHandsOutLibfaacsFramesButTheFirst) {
  constexpr std::uint8_t kDataStreamElement = 6; // id_syn_ele, the top three bits
  const std::vector<std::int16_t> pcm = Ramp(7 * kBlockSamples + 500);
  const std::vector<Bytes> raw = LibfaacFrames(pcm);
  ASSERT_EQ(raw.size(), 9u) << "eight blocks and libfaac's first frame";
  ASSERT_FALSE(raw[0].empty());
  EXPECT_EQ(raw[0][0] >> 5, kDataStreamElement) << "no audio in libfaac's first frame";
  const std::vector<Bytes> expected(raw.begin() + 1, raw.end());

  AacEncoder stage;
  ASSERT_EQ(stage.AacOpen(), kAacOpened);
  EXPECT_EQ(StageFrames(stage, pcm), expected);
  // The next file's encoder drops its own first frame again.
  ASSERT_EQ(stage.AacOpen(), kAacOpened);
  EXPECT_EQ(StageFrames(stage, pcm), expected);
}

TEST(AacDrain, UnfedAndClosedStages) {
  std::array<std::uint8_t, kAacOutputRoom> out{};
  AacEncoder stage;
  EXPECT_EQ(stage.AacDrain(out.data()), kAacStageClosed);
  ASSERT_EQ(stage.AacOpen(), kAacOpened);
  EXPECT_EQ(stage.AacDrain(out.data()), 0);
}

// --- Loud noise after silence ------------------------------------------------

constexpr std::size_t kQuietSeconds = 2;
constexpr std::uint8_t kALawSilenceCode = 0xD5;
constexpr std::size_t kNoiseSeconds = 20;

// Full-scale white noise, as A-law bytes at random decode to.
std::vector<std::int16_t> QuietThenNoise() {
  std::vector<std::int16_t> pcm((kQuietSeconds + kNoiseSeconds) * kAacSampleRate, 0);
  std::minstd_rand rng(11);
  for (std::size_t i = kQuietSeconds * kAacSampleRate; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(rng() % 65536) - 32768);
  return pcm;
}

// Silence raises libfaac's quality as far as it goes, and the noise behind it
// then comes in frames of about a kilobyte until the rate control catches up.
// Each must fit the buffer that the stage gives libfaac: one that does not
// fails, and libfaac 1.30 keeps the 40-byte bitstream it opened for it and
// never lowers its quality again, so that every noise frame after it fails
// (and leaks) as well. Every block gives its frame, within the stage's limit.
TEST(AacNoise, NoiseAfterSilenceEncodesEveryBlock) {
  const std::vector<std::int16_t> pcm = QuietThenNoise();
  AacEncoder stage;
  ASSERT_EQ(stage.AacOpen(), kAacOpened);
  std::array<std::uint8_t, kAacOutputRoom> out{};
  std::size_t frames = 0;
  int largest = 0;
  for (std::size_t at = 0; at < pcm.size(); at += kSubFrameSamples) {
    const int r = stage.AacEncodePcm(&pcm[at], kSubFrameBytes, out.data());
    ASSERT_GE(r, 0) << "the block that ends at sample " << at + kSubFrameSamples;
    frames += r > 0 ? 1 : 0;
    largest = std::max(largest, r);
  }
  int r = 0;
  while ((r = stage.AacDrain(out.data())) > 0)
    ++frames;
  EXPECT_EQ(r, 0);
  EXPECT_EQ(frames, (pcm.size() + kBlockSamples - 1) / kBlockSamples);
  EXPECT_LE(largest, static_cast<int>(kAacOutputRoom));
}

// The same through a creator in the AAC mode, as a client records: after it
// is deleted, nothing of libfaac's is left, and the file has a frame for every
// block of audio.
TEST(AacNoise, ACreatorRecordingNoiseAfterSilenceKeepsNothingOfLibfaac) {
  testing::TempDir dir;
  const std::string avi = dir.File("noise.avi");
  constexpr std::size_t kPacketSamples = 320; // 40 ms, one packet a picture at 25 fps
  const std::size_t nPackets = (kQuietSeconds + kNoiseSeconds) * kAacSampleRate / kPacketSamples;
  std::minstd_rand rng(5);
  const Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0x44};
  const int h = RZ_AVICreatorCreateEx(RZ_AUDIO_MODE_AAC);
  ASSERT_GE(h, 0);
  ASSERT_EQ(RZ_AVIStartRecord(h, avi.c_str()), RZ_OK);
  for (std::size_t i = 0; i < nPackets; ++i) {
    Bytes alaw(kPacketSamples, kALawSilenceCode);
    if (i * kPacketSamples >= kQuietSeconds * kAacSampleRate)
      for (auto &b : alaw)
        b = static_cast<std::uint8_t>(rng());
    testing::PacketSpec fields;
    fields.m_Video = idr;
    fields.m_Before = {testing::MakeSubFrame(alaw)};
    fields.wSubFrameLen = static_cast<std::uint16_t>(fields.m_Before[0].size());
    fields.byAudioType = testing::kAudioTypeAlaw;
    const Bytes packet = testing::BuildFramePacket(fields);
    ASSERT_EQ(RZ_AVIPutData(h, packet.data(), static_cast<int>(packet.size())), RZ_OK) << i;
  }
  ASSERT_EQ(RZ_AVIStopRecord(h), RZ_OK);
  ASSERT_EQ(RZ_AVICreatorDelete(h), RZ_OK);
#if VELMORA_LEAK_CHECK
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer's report is above";
#endif

  const testing::AviFile file = testing::ReadAviFile(avi);
  ASSERT_TRUE(file.m_Problems.empty()) << file.m_Problems.front();
  std::size_t audioChunks = 0;
  for (const testing::AviChunk &chunk : file.m_Chunks)
    audioChunks += (chunk.dwId & 0xFFFF0000u) == 0x62770000u ? 1 : 0; // "..wb"
  EXPECT_EQ(audioChunks, (nPackets * kPacketSamples + kBlockSamples - 1) / kBlockSamples);
}

} // namespace
} // namespace velmora
