/* A client program as a Visual C++ developer builds one from the SDK: the
 * header and velmora.lib, nothing of mingw-w64 (no C runtime either: only
 * kernel32's own calls). It converts a recording and waits for the end:
 *
 *   sdk_client RECORDING.kvf OUTPUT.avi
 *
 * Exit status 0 when the conversion reached 100, 1 otherwise, 2 for wrong
 * arguments. */
#include "velmora.h"

#define WINAPI __stdcall
__declspec(dllimport) char *WINAPI GetCommandLineA(void);
__declspec(dllimport) void WINAPI Sleep(unsigned long milliseconds);
__declspec(dllimport) void WINAPI ExitProcess(unsigned int status);

/* Splits the command line in place: arguments apart by spaces, a quoted one
 * kept whole. Returns the count, at most max. */
static int SplitArguments(char *line, char **args, int max) {
  int count = 0;
  while (*line != '\0' && count < max) {
    while (*line == ' ' || *line == '\t')
      ++line;
    if (*line == '\0')
      break;
    if (*line == '"') {
      args[count++] = ++line;
      while (*line != '\0' && *line != '"')
        ++line;
    } else {
      args[count++] = line;
      while (*line != '\0' && *line != ' ' && *line != '\t')
        ++line;
    }
    if (*line != '\0')
      *line++ = '\0';
  }
  return count;
}

static unsigned int Convert(const char *kvf, const char *avi) {
  int percent = 0;
  int polls;
  const int handle = RZ_AVICreatorCreate();
  if (handle < 0)
    return 1;
  if (RZ_KVFtoAVI(handle, kvf, avi) != RZ_OK) {
    RZ_AVICreatorDelete(handle);
    return 1;
  }
  for (polls = 0; polls < 60000; ++polls) {
    percent = RZ_AVIGetSwitchPercent(handle);
    if (percent < 0 || percent == RZ_STATUS_DONE)
      break;
    Sleep(1);
  }
  RZ_AVICreatorDelete(handle);
  RZ_AVICreatorCleanup();
  return percent == RZ_STATUS_DONE ? 0 : 1;
}

void Start(void) {
  char *args[4];
  const int count = SplitArguments(GetCommandLineA(), args, 4);
  ExitProcess(count == 3 ? Convert(args[1], args[2]) : 2);
}
