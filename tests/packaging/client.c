/* A client built against an installed Velmora: converts a recording file and
 * waits for the result. Exit status 0 when the output is complete and there. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <time.h>

#include <velmora.h>

int main(int argc, char **argv) {
  const struct timespec poll = {0, 20 * 1000 * 1000};
  int handle, result, status;
  FILE *out;
  if (argc != 3) {
    fprintf(stderr, "usage: %s INPUT.kvf OUTPUT.avi\n", argv[0]);
    return 2;
  }
  handle = RZ_AVICreatorCreate();
  if (handle < 0) {
    fprintf(stderr, "RZ_AVICreatorCreate: %d\n", handle);
    return 1;
  }
  result = RZ_KVFtoAVI(handle, argv[1], argv[2]);
  if (result != RZ_OK) {
    fprintf(stderr, "RZ_KVFtoAVI: %d\n", result);
    return 1;
  }
  do {
    nanosleep(&poll, NULL);
    status = RZ_AVIGetSwitchPercent(handle);
  } while (status >= 0 && status < RZ_STATUS_DONE);
  RZ_AVICreatorDelete(handle);
  out = fopen(argv[2], "rb");
  printf("status %d, output %s\n", status, out ? "present" : "missing");
  if (out)
    fclose(out);
  return status == RZ_STATUS_DONE && out ? 0 : 1;
}
