#include "tool_output.h"

#include <algorithm>
#include <vector>

#ifdef _WIN32
#  include <io.h>

#  include "platform/win32/windows_api.h"
#  include "tool_path.h"
#endif

namespace velmora::tools {

namespace {

#ifdef _WIN32

// A handle is a console when the console answers for it; on a pipe or a
// file GetConsoleMode fails.
bool IsConsoleHandle(void *handle) {
  DWORD mode = 0;
  return GetConsoleMode(static_cast<HANDLE>(handle), &mode) != 0;
}

// WriteConsoleW takes a count that fits a DWORD; a long text goes in parts.
bool WriteConsoleText(void *handle, const std::wstring &text) {
  constexpr std::size_t kMaxUnits = 1 << 20;
  for (std::size_t done = 0; done < text.size();) {
    const std::size_t units = std::min(text.size() - done, kMaxUnits);
    DWORD written = 0;
    if (!WriteConsoleW(static_cast<HANDLE>(handle), text.data() + done, static_cast<DWORD>(units),
                       &written, nullptr) ||
        written == 0)
      return false;
    done += written;
  }
  return true;
}

ConsoleCalls g_ConsoleCalls{IsConsoleHandle, WriteConsoleText};

#else

ConsoleCalls g_ConsoleCalls;

#endif

} // namespace

bool WriteText(std::FILE *stream, std::string_view text, TextEncoding encoding) {
  if (text.empty())
    return true;
#ifdef _WIN32
  const intptr_t handle = _get_osfhandle(_fileno(stream));
  void *console = reinterpret_cast<void *>(handle);
  if (handle != -1 && g_ConsoleCalls.m_pIsConsole(console)) {
    // What the C runtime still holds for the stream goes out first.
    std::fflush(stream);
    return g_ConsoleCalls.m_pWrite(
        console, WideOf(text, encoding == TextEncoding::kUtf8 ? CP_UTF8 : CP_ACP));
  }
#else
  (void)encoding;
#endif
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

int Print(std::FILE *stream, const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  const int nWritten = PrintArgs(stream, format, args);
  va_end(args);
  return nWritten;
}

int PrintArgs(std::FILE *stream, const char *format, std::va_list args) {
  std::va_list measure;
  va_copy(measure, args);
  const int size = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (size < 0)
    return -1;
  std::vector<char> text(static_cast<std::size_t>(size) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return WriteText(stream, std::string_view(text.data(), static_cast<std::size_t>(size))) ? size
                                                                                          : -1;
}

ConsoleCalls ReplaceConsoleCalls(const ConsoleCalls &calls) {
  const ConsoleCalls previous = g_ConsoleCalls;
  g_ConsoleCalls = calls;
  return previous;
}

} // namespace velmora::tools
