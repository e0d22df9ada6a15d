// The tools' standard output and standard error. A console shows the bytes
// that a program writes in the console's own code page, which is seldom the
// one that the tools' text is in, so names in other languages came out
// garbled there. On a console these functions hand the text to WriteConsoleW
// as UTF-16; on a pipe or a file the bytes go out unchanged, as a program
// reading them expects. Elsewhere than on Windows the bytes always go out
// unchanged.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

// The printf dialect that the compiler checks formats against: mingw-w64's
// C runtime takes the C99 one (%zu, %lld), which gcc calls gnu_printf there.
#ifdef __MINGW_PRINTF_FORMAT
#  define VELMORA_TOOL_PRINTF __MINGW_PRINTF_FORMAT
#else
#  define VELMORA_TOOL_PRINTF printf
#endif

namespace velmora::tools {

// What the text handed to WriteText is in.
enum class TextEncoding {
  kProcess, // the process's code page: UTF-8 with the tools' manifest, the ANSI one without
  kUtf8,    // UTF-8 in any build, as the JSON of kvfinfo
};

// Writes text to stream, stdout or stderr; false when it could not be written.
bool WriteText(std::FILE *stream, std::string_view text,
               TextEncoding encoding = TextEncoding::kProcess);

// std::fprintf through WriteText: the count of bytes written, or -1.
int Print(std::FILE *stream, const char *format, ...)
    __attribute__((format(VELMORA_TOOL_PRINTF, 2, 3)));
int PrintArgs(std::FILE *stream, const char *format, std::va_list args)
    __attribute__((format(VELMORA_TOOL_PRINTF, 2, 0)));

// The two console calls behind WriteText, for tests to put their own in
// place of: whether the handle of a stream is a console, and the writing of
// UTF-16 text to one. The handle is a Windows HANDLE.
struct ConsoleCalls {
  bool (*m_pIsConsole)(void *handle) = nullptr;
  bool (*m_pWrite)(void *handle, const std::wstring &text) = nullptr;
};

// Puts calls in place of the current ones and returns those.
ConsoleCalls ReplaceConsoleCalls(const ConsoleCalls &calls);

} // namespace velmora::tools
