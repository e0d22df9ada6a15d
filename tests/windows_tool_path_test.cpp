// The tools' path conversions and their output helper where the process's
// code page is not UTF-8, as where Windows does not honour the tools'
// manifest: this program has none, and Wine gives it the code page of the
// locale (1252 for en_US and de_DE).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/windows_api.h"
#include "tools/tool_output.h"
#include "tools/tool_path.h"

namespace velmora {
namespace {

TEST(ToolPath, NamesInTheAnsiCodePageAndThoseItCannotHold) {
  if (GetACP() != 1252)
    GTEST_SKIP() << "the process's code page is " << GetACP() << ", not 1252";
  std::string name;
  ASSERT_TRUE(tools::NameOf(std::filesystem::path(L"in\\S\u00fcd.kvf"), name));
  EXPECT_EQ(name, "in\\S\xfc"
                  "d.kvf");
  EXPECT_EQ(tools::PathOf(name).wstring(), L"in\\S\u00fcd.kvf");
  EXPECT_FALSE(
      tools::NameOf(std::filesystem::path(L"\u043a\u0430\u043c\u0435\u0440\u0430.kvf"), name))
      << "no character of 1252 may stand in for a Cyrillic one";
  EXPECT_NE(tools::UnnamedReason().find("1252"), std::string::npos);
}

// What kvfinfo's JSON takes its strings through: UTF-8 whatever the code page.
TEST(ToolPath, Utf8OfConvertsFromTheAnsiCodePage) {
  if (GetACP() != 1252)
    GTEST_SKIP() << "the process's code page is " << GetACP() << ", not 1252";
  EXPECT_EQ(tools::Utf8Of("in\\S\xfc"
                          "d.kvf"),
            "in\\S\u00fcd.kvf");
  EXPECT_EQ(tools::Utf8Of("plain.kvf"), "plain.kvf");
}

// A stream on one end of a pipe, and what its other end received.
class PipeStream {
public:
  PipeStream() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0))
      return;
    m_hRead = read;
    m_pStream =
        _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(write), _O_WRONLY | _O_BINARY), "wb");
  }
  ~PipeStream() {
    Close();
    if (m_hRead != nullptr)
      CloseHandle(m_hRead);
  }
  PipeStream(const PipeStream &) = delete;
  PipeStream &operator=(const PipeStream &) = delete;

  std::FILE *Stream() const { return m_pStream; }
  // Closes the stream and reads all that it wrote.
  std::string Received() {
    Close();
    std::string bytes;
    char buffer[256];
    DWORD nRead = 0;
    while (ReadFile(m_hRead, buffer, sizeof buffer, &nRead, nullptr) && nRead > 0)
      bytes.append(buffer, nRead);
    return bytes;
  }

private:
  void Close() {
    if (m_pStream != nullptr)
      std::fclose(m_pStream);
    m_pStream = nullptr;
  }

  HANDLE m_hRead = nullptr;
  std::FILE *m_pStream = nullptr;
};

// The console calls of the tests: the stream under test is a console when
// g_pConsole is its handle, and what goes to a console is kept in g_Written.
void *g_pConsole = nullptr;
std::vector<std::wstring> g_Written;

bool IsTestConsole(void *handle) { return handle == g_pConsole; }
bool KeepWritten(void *, const std::wstring &text) {
  g_Written.push_back(text);
  return true;
}

void *HandleOf(std::FILE *stream) {
  return reinterpret_cast<void *>(_get_osfhandle(_fileno(stream)));
}

// The helper's choice: a console gets UTF-16 through the console call, from
// the text in the code page that it is in; a pipe, the bytes unchanged.
// Wine gives a program that CTest runs no console (GetConsoleMode fails on
// every handle, and AllocConsole makes none that answers), so the check of a
// console itself is the test's own; on a pipe it is the real one.
class ToolOutput : public ::testing::Test {
protected:
  void SetUp() override {
    g_pConsole = nullptr;
    g_Written.clear();
    m_Previous = tools::ReplaceConsoleCalls({IsTestConsole, KeepWritten});
  }
  void TearDown() override { tools::ReplaceConsoleCalls(m_Previous); }

  tools::ConsoleCalls m_Previous;
};

const char kUtf8Names[] = "S\xc3\xbc"
                          "d \xd0\xba\xd0\xb0\xd0\xbc\xd0\xb5\xd1\x80\xd0\xb0";
const wchar_t kWideNames[] = L"S\u00fcd \u043a\u0430\u043c\u0435\u0440\u0430";

TEST_F(ToolOutput, AConsoleGetsTheNamesAsUtf16) {
  if (GetACP() != 1252)
    GTEST_SKIP() << "the process's code page is " << GetACP() << ", not 1252";
  PipeStream pipe;
  ASSERT_NE(pipe.Stream(), nullptr);
  g_pConsole = HandleOf(pipe.Stream());
  // What the C runtime holds goes first, and stays in its order.
  std::fputs("held ", pipe.Stream());
  EXPECT_EQ(tools::Print(pipe.Stream(), "%s: %d\n",
                         "S\xfc"
                         "d",
                         3),
            7);
  EXPECT_TRUE(tools::WriteText(pipe.Stream(), kUtf8Names, tools::TextEncoding::kUtf8));
  EXPECT_EQ(g_Written, (std::vector<std::wstring>{L"S\u00fcd: 3\n", kWideNames}));
  EXPECT_EQ(pipe.Received(), "held ");
}

TEST_F(ToolOutput, APipeGetsTheBytesUnchanged) {
  PipeStream pipe;
  ASSERT_NE(pipe.Stream(), nullptr);
  // The real check of a console: GetConsoleMode fails on a pipe.
  tools::ReplaceConsoleCalls({m_Previous.m_pIsConsole, KeepWritten});
  EXPECT_EQ(tools::Print(pipe.Stream(), "%s\n", kUtf8Names), static_cast<int>(sizeof kUtf8Names));
  EXPECT_TRUE(tools::WriteText(pipe.Stream(),
                               "S\xfc"
                               "d",
                               tools::TextEncoding::kProcess));
  EXPECT_TRUE(g_Written.empty());
  EXPECT_EQ(pipe.Received(), std::string(kUtf8Names) + "\n" +
                                 "S\xfc"
                                 "d");
}

TEST(ToolPath, ArgumentsComeFromTheWideCommandLine) {
  // The test's own command line: the program and the filter CTest gives it.
  int argc = 0;
  while (__argv[argc] != nullptr)
    ++argc;
  tools::Arguments arguments(argc, __argv);
  std::string unnamed;
  EXPECT_TRUE(arguments.Ok(unnamed)) << unnamed;
  ASSERT_EQ(arguments.Count(), argc);
  for (int i = 0; i < argc; ++i)
    EXPECT_STREQ(arguments.Values()[i], __argv[i]);
  EXPECT_EQ(arguments.Values()[argc], nullptr);
}

} // namespace
} // namespace velmora
