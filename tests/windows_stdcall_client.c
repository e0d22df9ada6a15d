/* A 32-bit client program as the recorder's own are written: it loads
 * velmora.dll at run time, finds every export by its plain name with
 * GetProcAddress, and calls each through a __stdcall pointer of the header's
 * type. Every call goes through CallChecked, which measures the stack pointer
 * around it: a __stdcall function takes its arguments off the stack itself,
 * so the stack pointer must be where it was before they were pushed. A
 * function of another convention leaves it 4 bytes per argument off, which a
 * real client notices only as a corrupted stack later on.
 *
 *   windows_stdcall_client VELMORA.DLL RECORDING.KVF OUTDIR
 *
 * records a live file from the recording's first packet (OUTDIR/live.avi)
 * and converts the recording (OUTDIR/converted.avi). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "velmora.h"

#if !defined(__i386__)
#  error "the client checks the stack of 32-bit x86 calls"
#endif

/* int CallChecked(FARPROC fn, const int *args, int count, int *pMoved): pushes
 * count arguments (args[0] last, so that it lies on top), calls fn and gives
 * its result; *pMoved is the stack pointer after the call less the one before
 * the arguments were pushed. The stack is put back as it was either way. */
int CallChecked(FARPROC fn, const int *args, int count, int *pMoved);
__asm__(".text\n"
        ".globl _CallChecked\n"
        "_CallChecked:\n"
        "  pushl %ebp\n"
        "  movl %esp, %ebp\n"
        "  pushl %esi\n"
        "  pushl %edi\n"
        "  movl 12(%ebp), %esi\n" /* args */
        "  movl 16(%ebp), %ecx\n" /* count */
        "  movl %esp, %edi\n"     /* the stack pointer before the arguments */
        "1:\n"
        "  testl %ecx, %ecx\n"
        "  jz 2f\n"
        "  decl %ecx\n"
        "  pushl (%esi,%ecx,4)\n"
        "  jmp 1b\n"
        "2:\n"
        "  call *8(%ebp)\n"
        "  movl %esp, %ecx\n"
        "  subl %edi, %ecx\n"
        "  movl 20(%ebp), %edx\n"
        "  movl %ecx, (%edx)\n"
        "  movl %edi, %esp\n"
        "  popl %edi\n"
        "  popl %esi\n"
        "  popl %ebp\n"
        "  ret\n");

typedef int(RZ_CALL *NoArgFn)(void);
typedef int(RZ_CALL *HandleFn)(int);
typedef int(RZ_CALL *StartFn)(int, const char *);
typedef int(RZ_CALL *PutFn)(int, const void *, int);
typedef int(RZ_CALL *ConvertFn)(int, const char *, const char *);

static int __cdecl CdeclProbe(int a, int b) { return a + b; }

static HMODULE g_hDll;
static int g_nFailures;
static int g_nCalls;

static FARPROC Find(const char *name) {
  FARPROC entry = GetProcAddress(g_hDll, name);
  if (entry == NULL) {
    fprintf(stderr, "velmora.dll has no export named %s\n", name);
    exit(1);
  }
  return entry;
}

/* Calls fn with count arguments and fails the run unless the stack pointer
 * came back and the result is expected (any result when expected is NULL). */
static int Call(const char *name, FARPROC fn, const int *args, int count, const int *expected) {
  int moved = 0;
  const int result = CallChecked(fn, args, count, &moved);
  ++g_nCalls;
  if (moved != 0) {
    fprintf(stderr, "%s: the stack pointer is %d bytes off after the call\n", name, moved);
    ++g_nFailures;
  }
  if (expected != NULL && result != *expected) {
    fprintf(stderr, "%s gave %d, expected %d\n", name, result, *expected);
    ++g_nFailures;
  }
  return result;
}

/* The function pointers pass as FARPROC to CallChecked; their declared
 * types check that the header's declarations are what the DLL has. */
#define FN(type, name) ((FARPROC)(type)Find(name))
#define ARG(p) ((int)(INT_PTR)(p))

/* The first packet of a recording at which a conversion may begin: behind
 * the 88-byte file header, the sync word 00 00 00 02, the total length at
 * offset 4 and an entry flag of 0 at offset 8. Its offset, or -1. */
static long FindFirstPacket(const unsigned char *data, long size, int *pLength) {
  long at;
  for (at = 88; at + 32 <= size; ++at) {
    const unsigned char *p = data + at;
    const long length = (long)(p[4] | p[5] << 8 | p[6] << 16 | (unsigned long)p[7] << 24);
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 2 && p[8] == 0 && length >= 32 &&
        length <= size - at) {
      *pLength = (int)length;
      return at;
    }
  }
  return -1;
}

/* The whole file in a buffer of malloc's; its size, or -1. */
static long ReadWhole(const char *path, unsigned char **pData) {
  long size = -1;
  FILE *file = fopen(path, "rb");
  if (file == NULL)
    return -1;
  if (fseek(file, 0, SEEK_END) == 0 && (size = ftell(file)) > 0 && fseek(file, 0, SEEK_SET) == 0) {
    *pData = (unsigned char *)malloc((size_t)size);
    if (*pData == NULL || fread(*pData, 1, (size_t)size, file) != (size_t)size)
      size = -1;
  }
  fclose(file);
  return size;
}

int main(int argc, char **argv) {
  static const int kZero = 0;
  static const int kFirst = 0;
  static const int kSecond = 1;
  static const int kNoCreator = RZ_ERR_NO_CREATOR;
  static const int kDone = RZ_STATUS_DONE;
  char live[MAX_PATH];
  char converted[MAX_PATH];
  unsigned char *recording = NULL;
  const unsigned char *packet;
  long recordingLen;
  long packetAt = -1;
  int packetLen = 0;
  int percent = 0;
  int polls;

  if (argc != 4) {
    fprintf(stderr, "usage: %s VELMORA.DLL RECORDING.KVF OUTDIR\n", argv[0]);
    return 2;
  }
  {
    /* The check itself: a __cdecl function leaves its two arguments behind. */
    const int probeArgs[] = {2, 3};
    int moved = 0;
    if (CallChecked((FARPROC)CdeclProbe, probeArgs, 2, &moved) != 5 || moved != -8) {
      fprintf(stderr, "the stack check does not see a __cdecl call (%d bytes)\n", moved);
      return 1;
    }
  }
  g_hDll = LoadLibraryA(argv[1]);
  if (g_hDll == NULL) {
    fprintf(stderr, "%s cannot be loaded (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  recordingLen = ReadWhole(argv[2], &recording);
  if (recordingLen > 0)
    packetAt = FindFirstPacket(recording, recordingLen, &packetLen);
  if (packetAt < 0) {
    fprintf(stderr, "no packet read from %s\n", argv[2]);
    return 1;
  }
  packet = recording + packetAt;
  snprintf(live, sizeof live, "%s/live.avi", argv[3]);
  snprintf(converted, sizeof converted, "%s/converted.avi", argv[3]);
  {
    FARPROC init = FN(NoArgFn, "RZ_AVICreatorInit");
    FARPROC create = FN(NoArgFn, "RZ_AVICreatorCreate");
    FARPROC createEx = FN(HandleFn, "RZ_AVICreatorCreateEx");
    FARPROC start = FN(StartFn, "RZ_AVIStartRecord");
    FARPROC put = FN(PutFn, "RZ_AVIPutData");
    FARPROC stop = FN(HandleFn, "RZ_AVIStopRecord");
    FARPROC convert = FN(ConvertFn, "RZ_KVFtoAVI");
    FARPROC percentOf = FN(HandleFn, "RZ_AVIGetSwitchPercent");
    FARPROC remove = FN(HandleFn, "RZ_AVICreatorDelete");
    FARPROC cleanup = FN(NoArgFn, "RZ_AVICreatorCleanup");
    const int keepAudio[] = {RZ_AUDIO_MODE_KEEP};
    const int first[] = {0};
    const int second[] = {1};
    const int freeSlot[] = {7};
    const int startArgs[] = {0, ARG(live)};
    const int putArgs[] = {0, ARG(packet), packetLen};
    const int convertArgs[] = {1, ARG(argv[2]), ARG(converted)};

    Call("RZ_AVICreatorInit", init, NULL, 0, &kZero);
    Call("RZ_AVICreatorCreate", create, NULL, 0, &kFirst);
    Call("RZ_AVICreatorCreateEx", createEx, keepAudio, 1, &kSecond);
    Call("RZ_AVIStartRecord", start, startArgs, 2, &kZero);
    Call("RZ_AVIPutData", put, putArgs, 3, &kZero);
    Call("RZ_AVIStopRecord", stop, first, 1, &kZero);
    Call("RZ_AVIGetSwitchPercent", percentOf, freeSlot, 1, &kNoCreator);
    Call("RZ_KVFtoAVI", convert, convertArgs, 3, &kZero);
    for (polls = 0; polls < 30000; ++polls) {
      percent = Call("RZ_AVIGetSwitchPercent", percentOf, second, 1, NULL);
      if (percent < 0 || percent == kDone)
        break;
      Sleep(1);
    }
    if (percent != kDone) {
      fprintf(stderr, "the conversion ended at %d\n", percent);
      ++g_nFailures;
    }
    Call("RZ_AVICreatorDelete", remove, first, 1, &kZero);
    Call("RZ_AVICreatorDelete", remove, second, 1, &kZero);
    Call("RZ_AVICreatorCleanup", cleanup, NULL, 0, &kZero);
  }
  free(recording);
  if (g_nFailures != 0) {
    fprintf(stderr, "%d of %d calls failed\n", g_nFailures, g_nCalls);
    return 1;
  }
  printf("%d calls through __stdcall pointers, the stack pointer kept by every one\n", g_nCalls);
  return 0;
}
