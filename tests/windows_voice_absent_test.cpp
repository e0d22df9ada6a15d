// The voice codec binding on Windows without AudioDecV33.dll beside the
// program (this one is built into a directory of its own). A copy of the DLL
// sits in the current directory during the first load, which must not find
// it there, although the plain LoadLibrary search would.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/win32/windows_api.h"

#include "api/creator.h"
#include "audio/voice_codec.h"
#include "platform/library.h"
#include "support/debug_capture.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr char kLibraryFile[] = "AudioDecV33.dll";
constexpr wchar_t kLibraryFileW[] = L"AudioDecV33.dll";
constexpr wchar_t kDecodeError[] = L"HI_VOICE_DecodeFrame decode error\n";
constexpr std::int32_t kPlainAudioMode = 0;

// What the environment saw before any test ran.
struct FirstLoad {
  bool bCopied = false;
  std::string szError;
  int nResult = 1; // of the process's first LoadVoiceCodec
};
FirstLoad g_First;

// Makes the current directory a temporary one that holds the stand-in, then
// calls LoadVoiceCodec for the first time in this process.
class CurrentDirectoryWithLibrary : public ::testing::Environment {
public:
  void SetUp() override {
    std::error_code error;
    m_Previous = fs::current_path(error);
    m_pDir = new testing::TempDir;
    const fs::path source = fs::path(VELMORA_BIN_DIR) / kLibraryFile;
    g_First.bCopied = fs::copy_file(source, fs::path(m_pDir->File(kLibraryFile)), error);
    if (!g_First.bCopied) {
      g_First.szError = "cannot copy " + source.string() + ": " + error.message();
    } else {
      fs::current_path(m_pDir->Path(), error);
      if (error)
        g_First.szError = "cannot enter " + m_pDir->Path() + ": " + error.message();
    }
    g_First.nResult = LoadVoiceCodec();
  }

  void TearDown() override {
    std::error_code error;
    if (!m_Previous.empty())
      fs::current_path(m_Previous, error);
    delete m_pDir;
    m_pDir = nullptr;
  }

private:
  fs::path m_Previous;
  testing::TempDir *m_pDir = nullptr;
};

const ::testing::Environment *const g_pEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurrentDirectoryWithLibrary);

TEST(WindowsVoiceAbsent, FirstLoadReportsTheMissingLibraryLaterLoadsZero) {
  EXPECT_EQ(g_First.nResult, kVoiceLibraryMissing);
  EXPECT_EQ(LoadVoiceCodec(), kVoiceLoaded);
  const VoiceCodecEntries &entries = VoiceCodec();
  EXPECT_EQ(entries.pEncReset, nullptr);
  EXPECT_EQ(entries.pDecReset, nullptr);
  EXPECT_EQ(entries.pEncodeFrame, nullptr);
  EXPECT_EQ(entries.pDecodeFrame, nullptr);
}

TEST(WindowsVoiceAbsent, CurrentDirectoryIsNeverSearched) {
  ASSERT_TRUE(g_First.bCopied) << g_First.szError;
  ASSERT_TRUE(g_First.szError.empty()) << g_First.szError;
  ASSERT_TRUE(fs::exists(fs::current_path() / kLibraryFile));
  EXPECT_EQ(g_First.nResult, kVoiceLibraryMissing);
  AVICreator creator(kPlainAudioMode);
  EXPECT_EQ(platform::LibraryLoad(kLibraryFile), nullptr);
  EXPECT_EQ(GetModuleHandleW(kLibraryFileW), nullptr);

  // The copy is a DLL that loads: by its path through the OS layer, and by
  // its bare name through the plain search order, which takes the current
  // directory in.
  platform::LibraryHandle byPath = platform::LibraryLoad(std::string(".\\") + kLibraryFile);
  ASSERT_NE(byPath, nullptr);
  EXPECT_NE(platform::LibrarySymbol(byPath, "HI_VOICE_DecodeFrame"), nullptr);
  HMODULE plain = LoadLibraryW(kLibraryFileW);
  EXPECT_EQ(plain, reinterpret_cast<HMODULE>(byPath));
  // Unloaded again, so that the directory can go.
  if (plain != nullptr)
    FreeLibrary(plain);
  FreeLibrary(reinterpret_cast<HMODULE>(byPath));
}

TEST(WindowsVoiceAbsent, CreatorHasNoDecoderAndDecodingFails) {
  testing::DebugCapture capture;
  AVICreator creator(kPlainAudioMode);
  EXPECT_EQ(creator.m_Voice.m_nDecMode, 0);

  const std::uint8_t alaw[] = {0x00, 0x01, 0x01, 0x00, 0xD5, 0xD5};
  std::int16_t pcm[kMaxDecodedSamples];
  std::fill(std::begin(pcm), std::end(pcm), std::int16_t{0x5A5A});
  std::int16_t count = -1;
  for (int type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    capture.Clear();
    EXPECT_EQ(DecodeVoiceFrame(creator.m_Voice, alaw, type, pcm, count), -1);
    EXPECT_EQ(capture.Texts(), std::vector<std::wstring>{kDecodeError});
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(std::all_of(std::begin(pcm), std::end(pcm), [](std::int16_t s) { return s == 0; }));
    EXPECT_EQ(creator.m_Voice.m_nDecMode, 0);
  }
}

} // namespace
} // namespace velmora
