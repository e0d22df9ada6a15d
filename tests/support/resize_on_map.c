/* A test seam for a recording that changes size while it is scanned, loaded
 * into kvf2avi with LD_PRELOAD: every read-only shared mapping of a regular
 * file whose name ends with VELMORA_RESIZE_SUFFIX is made as asked, and then
 * the file is cut (or grown) to VELMORA_RESIZE_TO bytes, before the program
 * reads a byte of the mapping. The scan then meets the change at the same
 * place every run, with no race against a thread of the test.
 *
 * Under AddressSanitizer the program must be run with
 * ASAN_OPTIONS=verify_asan_link_order=0: this library is loaded ahead of the
 * sanitizer's runtime. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef void *(*MmapFunction)(void *, size_t, int, int, int, off_t);

static int EndsWith(const char *text, const char *suffix) {
  const size_t n = strlen(text);
  const size_t m = strlen(suffix);
  return n >= m && strcmp(text + n - m, suffix) == 0;
}

/* Cuts or grows the file that fd names to the size asked for, once it is one
 * of those asked about. */
static void Resize(int fd) {
  const char *suffix = getenv("VELMORA_RESIZE_SUFFIX");
  const char *to = getenv("VELMORA_RESIZE_TO");
  if (suffix == NULL || to == NULL)
    return;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0)
    return;
  path[n] = '\0';
  struct stat st;
  if (!EndsWith(path, suffix) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return;
  if (truncate(path, (off_t)strtoll(to, NULL, 10)) != 0)
    perror("resize_on_map: truncate");
}

/* Seen by the program in the C library's place (the build hides symbols
 * by default). */
__attribute__((visibility("default"))) void *mmap(void *address, size_t length, int protection,
                                                  int flags, int fd, off_t offset) {
  static MmapFunction next = NULL;
  if (next == NULL) {
    void *symbol = dlsym(RTLD_NEXT, "mmap");
    memcpy(&next, &symbol, sizeof next);
  }
  void *mapped = next(address, length, protection, flags, fd, offset);
  if (mapped != MAP_FAILED && fd >= 0 && protection == PROT_READ && (flags & MAP_SHARED) != 0)
    Resize(fd);
  return mapped;
}
