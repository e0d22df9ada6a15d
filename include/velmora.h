/*
 * Velmora: AVI files from the frame packets and recording files of a digital
 * video recorder. Plain C interface, usable from C and C++.
 *
 * Every function returns a 32-bit signed result: 0 (or a handle) on success,
 * a small negative code on failure. Handles are 0..2047.
 */
#ifndef VELMORA_H
#define VELMORA_H

#if defined(_WIN32)
#  if defined(VELMORA_BUILDING_LIBRARY)
#    define RZ_API __declspec(dllexport)
#  else
#    define RZ_API __declspec(dllimport)
#  endif
#  define RZ_CALL __stdcall
#else
#  define RZ_API __attribute__((visibility("default")))
#  define RZ_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Audio modes of a creator. */
#define RZ_AUDIO_MODE_KEEP 0 /* G.711 written as it comes, voice codec as PCM */
#define RZ_AUDIO_MODE_AAC 1  /* all audio re-encoded to AAC-LC, 8000 Hz mono */

/* Forgets every creator (without destroying it); returns 0. */
RZ_API int RZ_CALL RZ_AVICreatorInit(void);

/* RZ_AVICreatorCreateEx with audio mode 0. */
RZ_API int RZ_CALL RZ_AVICreatorCreate(void);

/* Makes a creator in the lowest free slot. Returns its handle, -4 when the
 * table is full, -3 when it cannot be allocated. */
RZ_API int RZ_CALL RZ_AVICreatorCreateEx(int nAudioMode);

/* Destroys a creator, waiting for its conversion to end. Always 0. */
RZ_API int RZ_CALL RZ_AVICreatorDelete(int hCreator);

/* Destroys every creator. Always 0. */
RZ_API int RZ_CALL RZ_AVICreatorCleanup(void);

/* Opens the output file of a live recording (an open one stays open and its
 * chunk area starts afresh). 0; -1 no such creator, or it is converting;
 * -99 null path; -2 when the file cannot be opened. */
RZ_API int RZ_CALL RZ_AVIStartRecord(int hCreator, const char *szAviPath);

/* Writes one frame packet (32-byte header and payload) into the recording.
 * The packet's header gives every length; nPacketLen is not looked at.
 * 0; -1 no such creator or the creator is converting; -99 null packet; -5
 * the packet would carry the file past 4 GiB; -6 the output could not be
 * written (disk full): the file is cut back to the end of the previous
 * packet, and later packets may succeed once there is room. */
RZ_API int RZ_CALL RZ_AVIPutData(int hCreator, const void *pPacket, int nPacketLen);

/* Completes the recording: headers, movi list, idx1 index. 0; 1 when the
 * index could not be written (no packet in the file, or a write failed);
 * -1 no such creator. The file is closed in every case. */
RZ_API int RZ_CALL RZ_AVIStopRecord(int hCreator);

/* Starts converting a KVF recording file to AVI on a worker thread and
 * returns once the worker holds the creator. 0 started; -1 no such creator,
 * a conversion or live recording still running on it, the recording file
 * cannot be opened or no thread can be started; -2 the file header is refused
 * or a conversion stands between 1 and 99 %; -5 a recording file of 2 GiB or
 * more; -99 a null path, a path of 260 characters or more, or an output path
 * that names the recording file itself. */
RZ_API int RZ_CALL RZ_KVFtoAVI(int hCreator, const char *szKvfPath, const char *szAviPath);

/* Progress 0..100 of the conversion, or its negative status: -1 the
 * recording file could not be opened, -2 the output file could not be
 * opened, -3 out of memory, -4 no packet to begin with, -6 the output could
 * not be written (disk full); the output file is removed after -3, -4, -6. */
RZ_API int RZ_CALL RZ_AVIGetSwitchPercent(int hCreator);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_H */
