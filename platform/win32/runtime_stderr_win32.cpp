// velmora.dll only: its one fwrite. The library writes its files through
// Win32 handles and no C stream; what still called the C runtime's fwrite are
// the failure messages of the static runtime itself (mingw-w64's
// pseudo-relocation report, libstdc++'s message before std::terminate),
// which go to stderr. Defined here, fwrite is not imported from msvcrt.dll:
// it sends what the stream still buffers, then the bytes straight to the
// stream's system handle.
#include <cstdint>
#include <cstdio>
#include <io.h>

#include "platform/win32/windows_api.h"

extern "C" std::size_t fwrite(const void *data, std::size_t size, std::size_t count,
                              std::FILE *stream) {
  if (size == 0 || count == 0)
    return 0;
  if (count > SIZE_MAX / size)
    return 0;
  std::fflush(stream);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle == INVALID_HANDLE_VALUE)
    return 0;
  const auto *bytes = static_cast<const unsigned char *>(data);
  const std::size_t total = size * count;
  std::size_t done = 0;
  while (done < total) {
    const std::size_t left = total - done;
    const DWORD want = left < (DWORD{1} << 30) ? static_cast<DWORD>(left) : (DWORD{1} << 30);
    DWORD put = 0;
    if (!WriteFile(handle, bytes + done, want, &put, nullptr) || put == 0)
      break;
    done += put;
  }
  return done / size;
}
