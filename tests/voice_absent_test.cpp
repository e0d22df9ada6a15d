// The voice codec binding without libAudioDecV33.so beside the program (this
// one is built into a directory of its own). A copy of the library sits in
// the current directory during the first load, which must not find it there.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "api/creator.h"
#include "audio/voice_codec.h"
#include "support/debug_capture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr char kLibraryFile[] = "libAudioDecV33.so";
constexpr wchar_t kDecodeError[] = L"HI_VOICE_DecodeFrame decode error\n";
constexpr std::int32_t kPlainAudioMode = 0;

// What the environment saw before any test ran.
struct FirstLoad {
  bool bCopied = false;
  bool bCopyLoads = false; // the copy is a library that dlopen accepts
  std::string szError;
  int nResult = 1; // of the process's first LoadVoiceCodec
};
FirstLoad g_First;

// Opens the copy by its path in a child process, so this process never has it.
bool LoadsInChild(const std::string &path) {
  const pid_t child = fork();
  if (child == 0) {
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    _exit(library != nullptr && dlsym(library, "HI_VOICE_DecodeFrame") != nullptr ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool AnyVoiceLibraryMapped() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *data) {
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "AudioDecV33") != nullptr)
          *static_cast<bool *>(data) = true;
        return 0;
      },
      &found);
  return found;
}

// Makes the current directory a temporary one that holds the stand-in, then
// calls LoadVoiceCodec for the first time in this process.
class CurrentDirectoryWithLibrary : public ::testing::Environment {
public:
  void SetUp() override {
    std::error_code error;
    m_Previous = fs::current_path(error);
    std::string pattern = (fs::temp_directory_path(error) / "velmora-novoice-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
      g_First.szError = "mkdtemp failed";
    } else {
      m_Directory = name.data();
      const fs::path source = fs::path(VELMORA_BIN_DIR) / kLibraryFile;
      g_First.bCopied = fs::copy_file(source, m_Directory / kLibraryFile, error);
      if (!g_First.bCopied)
        g_First.szError = "cannot copy " + source.string() + ": " + error.message();
      else if (chdir(m_Directory.c_str()) != 0)
        g_First.szError = "cannot enter " + m_Directory.string();
      else
        g_First.bCopyLoads = LoadsInChild("./" + std::string(kLibraryFile));
    }
    g_First.nResult = LoadVoiceCodec();
  }

  void TearDown() override {
    std::error_code error;
    if (!m_Previous.empty())
      fs::current_path(m_Previous, error);
    if (!m_Directory.empty())
      fs::remove_all(m_Directory, error);
  }

private:
  fs::path m_Previous;
  fs::path m_Directory;
};

const ::testing::Environment *const g_pEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurrentDirectoryWithLibrary);

TEST(VoiceAbsent, FirstLoadReportsTheMissingLibraryLaterLoadsZero) {
  EXPECT_EQ(g_First.nResult, kVoiceLibraryMissing);
  EXPECT_EQ(LoadVoiceCodec(), kVoiceLoaded);
  EXPECT_EQ(LoadVoiceCodec(), kVoiceLoaded);
  const VoiceCodecEntries &entries = VoiceCodec();
  EXPECT_EQ(entries.pEncReset, nullptr);
  EXPECT_EQ(entries.pDecReset, nullptr);
  EXPECT_EQ(entries.pEncodeFrame, nullptr);
  EXPECT_EQ(entries.pDecodeFrame, nullptr);
}

TEST(VoiceAbsent, CurrentDirectoryIsNeverSearched) {
  ASSERT_TRUE(g_First.bCopied) << g_First.szError;
  ASSERT_TRUE(g_First.bCopyLoads) << "the copy in the current directory must be loadable";
  EXPECT_TRUE(fs::exists(fs::current_path() / kLibraryFile));
  EXPECT_EQ(g_First.nResult, kVoiceLibraryMissing);
  AVICreator creator(kPlainAudioMode);
  EXPECT_FALSE(AnyVoiceLibraryMapped());
}

TEST(VoiceAbsent, CreatorHasNoDecoderAndDecodingFails) {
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
    EXPECT_EQ(creator.m_Voice.m_nDecMode, 0) << "no reset entry, so the mode stays unset";
  }
}

} // namespace
} // namespace velmora
