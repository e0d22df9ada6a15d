// The tools' path conversions where the process's code page is not UTF-8, as
// where Windows does not honour the tools' manifest: this program has none,
// and Wine gives it the code page of the locale (1252 for en_US and de_DE).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/win32/windows_api.h"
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
