// velmora.dll as a client program meets it: loaded at run time from another
// directory than the program's (this one is built into a directory of its
// own) and driven through its exports, found by their plain names. The DLL
// looks for the voice codec in its own directory, not in the program's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/windows_api.h"

#include "avi/bytestream.h"
#include "support/temp_dir.h"
#include "support/voice_frames.h"
#include "velmora.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Loads velmora.dll once for the suite and drives it through function pointers looked up by name.
// The global handle is shared by the tests; the setup of each test resolves the entries, and its
// teardown cleans up the creators. A recording goes through create, start, put, stop and delete,
// and the AVI it leaves is then read back and split into chunks. The expected audio comes from a
// codec linked into the test program, while the DLL has to find and load its own.
constexpr const char *kExportNames[] = {
    "RZ_AVICreatorInit",    "RZ_AVICreatorCreate",   "RZ_AVICreatorCreateEx", "RZ_AVICreatorDelete",
    "RZ_AVICreatorCleanup", "RZ_AVIStartRecord",     "RZ_AVIPutData",         "RZ_AVIStopRecord",
    "RZ_KVFtoAVI",          "RZ_AVIGetSwitchPercent"};

constexpr std::chrono::milliseconds kPollInterval{10};
// The "RIFF" id, the size and the form type take four bytes each; the first chunk follows them.
constexpr std::size_t kRiffHeaderBytes = 12;
constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::uint8_t kAudioTypeVoice = 3;
// Has to equal the sum of the fields that VoicePacket writes, since it also sizes the buffer and
// enters the packet's total length.
constexpr std::size_t kPacketHeaderBytes = 32;
constexpr std::uint32_t kPacketSync = 0x02000000;

HMODULE g_hDll = nullptr;

// Gives a null pointer when the name is not exported, so callers must check before they call. The
// step through void * avoids compiler warnings about casts between unrelated function types.
template <typename Fn> Fn Export(const char *name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(g_hDll, name)));
}

class WindowsDll : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const fs::path dll = fs::absolute(fs::path(VELMORA_BIN_DIR) / "velmora.dll");
    // The altered search path makes the loader look for the DLL's dependencies in the DLL's own
    // directory instead of the program's. It requires an absolute path, hence fs::absolute above.
    // A failed load leaves null, which SetUp reports.
    g_hDll = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  void SetUp() override {
    ASSERT_NE(g_hDll, nullptr) << "velmora.dll not loaded from " << VELMORA_BIN_DIR;
    m_pCreateEx = Export<decltype(&RZ_AVICreatorCreateEx)>("RZ_AVICreatorCreateEx");
    m_pDelete = Export<decltype(&RZ_AVICreatorDelete)>("RZ_AVICreatorDelete");
    m_pStart = Export<decltype(&RZ_AVIStartRecord)>("RZ_AVIStartRecord");
    m_pPut = Export<decltype(&RZ_AVIPutData)>("RZ_AVIPutData");
    m_pStop = Export<decltype(&RZ_AVIStopRecord)>("RZ_AVIStopRecord");
    m_pConvert = Export<decltype(&RZ_KVFtoAVI)>("RZ_KVFtoAVI");
    m_pPercent = Export<decltype(&RZ_AVIGetSwitchPercent)>("RZ_AVIGetSwitchPercent");
    m_pCleanup = Export<decltype(&RZ_AVICreatorCleanup)>("RZ_AVICreatorCleanup");
    for (void *entry : {reinterpret_cast<void *>(m_pCreateEx), reinterpret_cast<void *>(m_pDelete),
                        reinterpret_cast<void *>(m_pStart), reinterpret_cast<void *>(m_pPut),
                        reinterpret_cast<void *>(m_pStop), reinterpret_cast<void *>(m_pConvert),
                        reinterpret_cast<void *>(m_pPercent), reinterpret_cast<void *>(m_pCleanup)})
      ASSERT_NE(entry, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when the pointers may still be
    // null.
    if (m_pCleanup != nullptr)
      m_pCleanup();
  }

  // decltype takes the signatures from velmora.h without evaluating the functions, so the types
  // follow the header and the program needs no link to the DLL.
  decltype(&RZ_AVICreatorCreateEx) m_pCreateEx = nullptr;
  decltype(&RZ_AVICreatorDelete) m_pDelete = nullptr;
  decltype(&RZ_AVIStartRecord) m_pStart = nullptr;
  decltype(&RZ_AVIPutData) m_pPut = nullptr;
  decltype(&RZ_AVIStopRecord) m_pStop = nullptr;
  decltype(&RZ_KVFtoAVI) m_pConvert = nullptr;
  decltype(&RZ_AVIGetSwitchPercent) m_pPercent = nullptr;
  decltype(&RZ_AVICreatorCleanup) m_pCleanup = nullptr;
  // A member outlives TearDown, so the creators are cleaned up before the directory object is
  // destroyed.
  testing::TempDir m_Dir;
};

// A file that cannot be opened gives an empty result, which the callers' size checks then catch.
Bytes ReadWhole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The payloads of the chunks with this id in the file's movi list.
std::vector<Bytes> MoviChunks(const Bytes &file, std::uint32_t fccId) {
  std::vector<Bytes> found;
  std::size_t pos = kRiffHeaderBytes;
  // Walks the top-level chunks and goes into the movi list alone. A position is used only once a
  // whole chunk header fits behind it, so a truncated file ends the walk.
  while (pos + kChunkHeaderBytes <= file.size()) {
    const std::uint32_t id = ReadLe32(&file[pos]);
    const std::uint32_t length = ReadLe32(&file[pos + 4]);
    if (id == FourCC("LIST") && pos + kChunkHeaderBytes + 4 <= file.size() &&
        ReadLe32(&file[pos + kChunkHeaderBytes]) == FourCC("movi")) {
      // A LIST length counts from behind the 8-byte header and includes the list type, so the
      // chunks start 12 bytes in while the end is measured from 8.
      std::size_t inner = pos + kChunkHeaderBytes + 4;
      const std::size_t end = std::min(file.size(), pos + kChunkHeaderBytes + length);
      while (inner + kChunkHeaderBytes <= end) {
        const std::uint32_t innerLength = ReadLe32(&file[inner + 4]);
        const std::size_t data = inner + kChunkHeaderBytes;
        if (ReadLe32(&file[inner]) == fccId && data + innerLength <= end)
          found.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(data),
                             file.begin() + static_cast<std::ptrdiff_t>(data + innerLength));
        // Chunks are padded to an even size, but the length field leaves the pad byte out: a
        // payload of 5 bytes moves the position on by 8 + 5 + 1 = 14.
        inner = data + innerLength + (innerLength & 1);
      }
    }
    pos += kChunkHeaderBytes + length + (length & 1);
  }
  return found;
}

// One packet: a voice sub-frame ahead of a short IDR picture.
Bytes VoicePacket(const std::vector<std::uint8_t> &subFrame) {
  const Bytes video = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21};
  Bytes packet(kPacketHeaderBytes);
  ByteWriter header(packet.data(), packet.size());
  const std::uint8_t reserved[4] = {};
  // The total covers header, sub-frame and picture: with a 168-byte ADPCM sub-frame it is 32 + 168
  // + 8 = 208. The writer fills the buffer already sized above, so the fields must add up to 32
  // bytes.
  header.U32(kPacketSync)
      .U32(static_cast<std::uint32_t>(kPacketHeaderBytes + subFrame.size() + video.size()))
      .U8(0) // an entry packet
      .Bytes(reserved, 3)
      .U32(1) // no index frame
      .Bytes(reserved, 4)
      .U32(static_cast<std::uint32_t>(video.size()))
      .U8(0) // sub-frames after the video
      .U8(1) // sub-frames before it
      .U16(static_cast<std::uint32_t>(subFrame.size()))
      .U8(kAudioTypeVoice)
      .Bytes(reserved, 3);
  // The order has to match the header, which announces one sub-frame before the video and none
  // after it.
  packet.insert(packet.end(), subFrame.begin(), subFrame.end());
  packet.insert(packet.end(), video.begin(), video.end());
  return packet;
}

TEST_F(WindowsDll, EveryExportIsFoundByItsPlainName) {
  for (const char *name : kExportNames) {
    SCOPED_TRACE(name);
    EXPECT_NE(GetProcAddress(g_hDll, name), nullptr);
  }
  // An internal function must stay hidden, which shows that the DLL exports selected names and not
  // its whole symbol table.
  EXPECT_EQ(GetProcAddress(g_hDll, "LoadVoiceCodec"), nullptr);
}

TEST_F(WindowsDll, VoiceAudioIsDecodedByTheCodecBesideTheDll) {
  // A copy of the codec in this directory could be loaded in place of the one beside the DLL, and
  // the test would then prove nothing about the search.
  ASSERT_FALSE(fs::exists(fs::path(VELMORA_BIN_DIR) / "dllclient" / "AudioDecV33.dll"));
  constexpr std::size_t kSamples = testing::kVoiceFrame40ms;
  testing::VoiceState encoder{};
  ASSERT_EQ(standin::EncReset(encoder.data(), standin::kModeAdpcm), 0);
  const std::vector<std::int16_t> tone = testing::Sine(kSamples, 500.0, 10000.0);
  const std::vector<std::uint8_t> subFrame =
      testing::EncodeSubFrame(encoder, standin::kModeAdpcm, tone);
  ASSERT_FALSE(subFrame.empty());

  const int h = m_pCreateEx(RZ_AUDIO_MODE_KEEP);
  ASSERT_GE(h, 0);
  const std::string avi = m_Dir.File("voice.avi");
  ASSERT_EQ(m_pStart(h, avi.c_str()), 0);
  const Bytes packet = VoicePacket(subFrame);
  ASSERT_EQ(m_pPut(h, packet.data(), static_cast<int>(packet.size())), 0);
  // The file is read only after the stop, when the recording has been finished.
  ASSERT_EQ(m_pStop(h), 0);
  EXPECT_EQ(m_pDelete(h), 0);

  const std::vector<Bytes> audio = MoviChunks(ReadWhole(avi), FourCC("01wb"));
  ASSERT_EQ(audio.size(), 1u);
  // ADPCM decoding depends on earlier frames. A freshly reset block matches the DLL's here because
  // this is the first sub-frame of the recording.
  testing::VoiceState decoder{};
  ASSERT_EQ(standin::DecReset(decoder.data(), standin::kModeAdpcm), 0);
  std::int16_t pcm[standin::kMaxOutputSamples];
  std::int16_t count = 0;
  ASSERT_EQ(standin::DecodeFrame(decoder.data(), subFrame.data(), pcm, &count), 0);
  // Two bytes a sample, low byte first as WAVE data requires: 320 samples make 640 bytes.
  Bytes expected(2 * static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i)
    WriteLe16(&expected[2 * i], static_cast<std::uint16_t>(pcm[i]));
  EXPECT_EQ(audio[0], expected) << "the sub-frame, decoded to 16-bit PCM";

  // GetModuleHandleW finds only modules that are already loaded and loads nothing itself, so a
  // handle here means that the recording brought the codec in.
  HMODULE codec = GetModuleHandleW(L"AudioDecV33.dll");
  ASSERT_NE(codec, nullptr);
  wchar_t path[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(codec, path, MAX_PATH), 0u);
  // Compares the files themselves and not the path texts, which may differ in case or separators.
  EXPECT_TRUE(fs::equivalent(fs::path(path), fs::path(VELMORA_BIN_DIR) / "AudioDecV33.dll"));
}

TEST_F(WindowsDll, ConvertsTheSampleRecordingOnItsWorkerThread) {
  const std::string kvf = std::string(VELMORA_SOURCE_DIR) + "/samples/sample.kvf";
  const std::string avi = m_Dir.File("sample.avi");
  const int h = m_pCreateEx(RZ_AUDIO_MODE_KEEP);
  ASSERT_GE(h, 0);
  ASSERT_EQ(m_pConvert(h, kvf.c_str(), avi.c_str()), 0);
  int percent = m_pPercent(h);
  // The conversion runs on while this thread polls. A negative value means failure and also ends
  // the loop, so the check behind it reports the failure instead of waiting for a finish that
  // cannot come.
  while (percent >= 0 && percent < RZ_STATUS_DONE) {
    std::this_thread::sleep_for(kPollInterval);
    percent = m_pPercent(h);
  }
  EXPECT_EQ(percent, RZ_STATUS_DONE);
  EXPECT_EQ(m_pDelete(h), 0);

  const Bytes file = ReadWhole(avi);
  ASSERT_GE(file.size(), kRiffHeaderBytes);
  EXPECT_EQ(ReadLe32(&file[0]), FourCC("RIFF"));
  // The RIFF size leaves out its own id and size field, 8 bytes in all.
  EXPECT_EQ(ReadLe32(&file[4]), file.size() - kChunkHeaderBytes);
  // The sample holds 100 pictures, each with 40 ms of A-law.
  EXPECT_EQ(MoviChunks(file, FourCC("00dc")).size(), 100u);
  EXPECT_EQ(MoviChunks(file, FourCC("01wb")).size(), 100u);
}

} // namespace
} // namespace velmora
