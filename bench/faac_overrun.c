/* libfaac alone, configured and called as Velmora's AAC stage calls it
 * (audio/aac_encoder.cpp): faacEncOpen for 8000 Hz mono, the same seven
 * settings, faacEncSetConfiguration, one faacEncEncode per block of 1024
 * samples, then calls without input until the held-back frames are out, and
 * faacEncClose. The input is two seconds of silence, then twenty of
 * full-scale white noise (what random A-law bytes decode to).
 *
 *   faac_overrun [ROOM]
 *
 * ROOM is the output buffer given to each faacEncEncode: by default the
 * maxOutputBytes that faacEncOpen reports (what the stage gives it now),
 * else for instance 1024 (what it gave it before). With a buffer smaller
 * than a frame, libfaac 1.30 prints "frame buffer overrun", returns -1, and
 * keeps the 40-byte bitstream it opened for the frame; since it returns
 * before its rate control sees the frame, the quality that the silence
 * raised stays, and every noise frame after it fails the same way. Built with
 * AddressSanitizer, LeakSanitizer then reports those blocks at the exit:
 *
 *   cc -g -fsanitize=address bench/faac_overrun.c -lfaac -o faac_overrun
 *   ./faac_overrun 1024   # leaks 40 bytes per failed frame
 *   ./faac_overrun        # none
 */
#include <faac.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kSampleRate = 8000, kQuietSeconds = 2, kNoiseSeconds = 20, kMaxFlushCalls = 16 };

int main(int argc, char **argv) {
  unsigned long inputSamples = 0;
  unsigned long maxOutputBytes = 0;
  faacEncHandle encoder = faacEncOpen(kSampleRate, 1, &inputSamples, &maxOutputBytes);
  if (encoder == NULL || inputSamples == 0) {
    fprintf(stderr, "faac_overrun: no encoder\n");
    return 1;
  }
  faacEncConfigurationPtr config = faacEncGetCurrentConfiguration(encoder);
  config->mpegVersion = MPEG4;
  config->aacObjectType = LOW;
  config->allowMidside = 1;
  config->useTns = 0;
  config->bitRate = 16000;
  config->outputFormat = 0;
  config->inputFormat = FAAC_INPUT_16BIT;
  if (faacEncSetConfiguration(encoder, config) == 0) {
    fprintf(stderr, "faac_overrun: configuration refused\n");
    return 1;
  }
  const unsigned long room = argc > 1 ? strtoul(argv[1], NULL, 10) : maxOutputBytes;
  unsigned char *out = malloc(room > maxOutputBytes ? room : maxOutputBytes);
  short *block = malloc(inputSamples * sizeof *block);
  if (out == NULL || block == NULL)
    return 1;

  const unsigned long blocks = (kQuietSeconds + kNoiseSeconds) * kSampleRate / inputSamples;
  const unsigned long quietBlocks = kQuietSeconds * kSampleRate / inputSamples;
  unsigned long frames = 0;
  unsigned long failed = 0;
  unsigned long firstFailed = 0;
  int largest = 0;
  unsigned int seed = 1;
  for (unsigned long b = 0; b < blocks; ++b) {
    for (unsigned long i = 0; i < inputSamples; ++i) {
      seed = seed * 1103515245u + 12345u;
      block[i] = b < quietBlocks ? 0 : (short)((int)((seed >> 8) % 65536u) - 32768);
    }
    /* With FAAC_INPUT_16BIT the encoder reads the buffer as 16-bit samples. */
    const int result =
        faacEncEncode(encoder, (int *)block, (unsigned int)inputSamples, out, (unsigned int)room);
    if (result < 0 && failed++ == 0)
      firstFailed = b;
    if (result > 0)
      ++frames;
    largest = result > largest ? result : largest;
  }
  for (int flush = 0; flush < kMaxFlushCalls && frames <= blocks; ++flush) {
    const int result = faacEncEncode(encoder, NULL, 0, out, (unsigned int)room);
    if (result < 0)
      ++failed;
    if (result > 0)
      ++frames;
  }
  free(block);
  free(out);
  char *id = NULL;
  char *copyright = NULL;
  faacEncGetVersion(&id, &copyright);
  faacEncClose(encoder);
  printf("libfaac %s, maxOutputBytes %lu, room %lu: %lu blocks (%lu of silence), %lu frames, "
         "largest %d bytes, %lu calls failed",
         id != NULL ? id : "?", maxOutputBytes, room, blocks, quietBlocks, frames, largest, failed);
  if (failed > 0)
    printf(", the first at block %lu", firstFailed);
  printf("\n");
  return failed > 0 ? 3 : 0;
}
