/* wine_status.exe PROGRAM [ARGS...]: runs PROGRAM with the rest of this
 * command line, waits for it, writes its exit status in decimal to the file
 * that VELMORA_WINE_STATUS names, and exits with that status.
 *
 * cmake/wine-run.sh starts the programs of a cross build through it. Once a
 * Windows process has ended, the wineserver gives its Unix process one
 * second to go and then kills it with SIGKILL; on a loaded machine that
 * happens to programs that had finished, and Wine's own exit status then says
 * "killed". The status written here was taken from the ended process itself,
 * before anything could kill this one. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

enum { kStartTries = 5, kStartRetryMs = 200 };

/* The command line after its first argument (this program's name). */
static wchar_t *SkipFirstArgument(wchar_t *line) {
  if (*line == L'"') {
    ++line;
    while (*line != L'\0' && *line != L'"')
      ++line;
    if (*line == L'"')
      ++line;
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t')
      ++line;
  }
  while (*line == L' ' || *line == L'\t')
    ++line;
  return line;
}

/* Writes status to the file of the Unix path in VELMORA_WINE_STATUS, turned
 * into its Windows form by Wine's own kernel32 entry. */
static void WriteStatus(DWORD status) {
  typedef wchar_t *(CDECL * ToDosFn)(const char *);
  char unixPath[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("VELMORA_WINE_STATUS", unixPath, MAX_PATH);
  ToDosFn toDos = (ToDosFn)(void (*)(void))GetProcAddress(GetModuleHandleW(L"kernel32"),
                                                          "wine_get_dos_file_name");
  wchar_t *dosPath;
  FILE *file;
  if (length == 0 || length >= MAX_PATH || toDos == NULL || (dosPath = toDos(unixPath)) == NULL)
    return;
  file = _wfopen(dosPath, L"w");
  HeapFree(GetProcessHeap(), 0, dosPath);
  if (file != NULL) {
    fprintf(file, "%lu\n", status);
    fclose(file);
  }
}

int main(void) {
  wchar_t *command = SkipFirstArgument(GetCommandLineW());
  STARTUPINFOW startup;
  PROCESS_INFORMATION child;
  DWORD status = 1;

  if (*command == L'\0') {
    fputs("usage: wine_status PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  /* Under load Wine now and then fails a start with ERROR_INTERNAL_ERROR that
   * the next try does not meet; any other error is the program's own. */
  for (int tries = 1;; ++tries) {
    if (CreateProcessW(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child))
      break;
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || tries == kStartTries) {
      fprintf(stderr, "wine_status: %ls cannot be started (error %lu)\n", command, error);
      return 127;
    }
    Sleep(kStartRetryMs);
  }
  WaitForSingleObject(child.hProcess, INFINITE);
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  WriteStatus(status);
  return (int)status;
}
