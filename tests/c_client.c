/* A C program that uses the shared library through the public header only. */
#include <stdio.h>

#include "velmora.h"

int main(void) {
  int handle;
  RZ_AVICreatorInit();
  handle = RZ_AVICreatorCreate();
  if (handle != 0) {
    fprintf(stderr, "create gave %d\n", handle);
    return 1;
  }
  if (RZ_AVIStartRecord(handle, NULL) != -99 || RZ_AVIStartRecord(-1, NULL) != -1) {
    fprintf(stderr, "start record results differ\n");
    return 1;
  }
  RZ_AVICreatorDelete(handle);
  return RZ_AVICreatorCleanup();
}
