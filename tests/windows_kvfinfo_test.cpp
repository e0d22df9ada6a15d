// kvfinfo.exe --json on a recording whose name is in another language, with
// standard output a pipe: the JSON is UTF-8 and names the file rightly, in
// the tool with the manifest (UTF-8 code page) and in kvfinfo_ansi.exe,
// which has none and so gets its paths in the ANSI code page (1252 under
// Wine's en_US). This program has the manifest, so its strings are UTF-8.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/windows_api.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace velmora {
namespace {

using testing::RunTool;
using testing::ToolResult;

const std::string kSample = std::string(VELMORA_SOURCE_DIR) + "/samples/sample.kvf";

bool IsUtf8(const std::string &text) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), nullptr, 0) > 0;
}

// The "file" member as kvfinfo writes it: the path with each backslash doubled.
std::string JsonFileMember(const std::string &path) {
  std::string escaped;
  for (const char c : path) {
    if (c == '\\')
      escaped += '\\';
    escaped += c;
  }
  return "\"file\": \"" + escaped + "\"";
}

void ExpectJsonNames(const std::string &tool, const std::string &name) {
  testing::TempDir dir;
  const std::string kvf = dir.File(name);
  std::filesystem::copy_file(std::filesystem::u8path(kSample), std::filesystem::u8path(kvf));
  const std::vector<std::string> argv = {std::string(VELMORA_BIN_DIR) + "/" + tool, "--json", kvf};
  const ToolResult run = RunTool(argv);
  SCOPED_TRACE(testing::DescribeRun(argv, run));
  ASSERT_TRUE(run.Ok());
  EXPECT_TRUE(IsUtf8(run.m_szStdout)) << "the JSON is not valid UTF-8";
  EXPECT_NE(run.m_szStdout.find(JsonFileMember(kvf)), std::string::npos);
}

TEST(WindowsKvfinfo, JsonIsUtf8WithTheManifest) {
  ExpectJsonNames("kvfinfo.exe", "S\u00fcd.kvf");
  ExpectJsonNames("kvfinfo.exe", "\u043a\u0430\u043c\u0435\u0440\u0430.kvf");
}

// Before, the name went into the JSON in the ANSI code page: "S\xfc" "d".
TEST(WindowsKvfinfo, JsonIsUtf8WithoutTheManifest) {
  ExpectJsonNames("kvfinfo_ansi.exe", "S\u00fcd.kvf");
}

} // namespace
} // namespace velmora
