/**
 * @file velmora.h
 * @brief Velmora: AVI files from the frame packets and recording files of a
 * digital video recorder. Plain C interface, usable from C and C++.
 *
 * A creator does one live recording or one conversion at a time; up to 2048
 * exist at once, each named by its handle. A live recording:
 * RZ_AVICreatorCreateEx(), RZ_AVIStartRecord(), one RZ_AVIPutData() per frame
 * packet, RZ_AVIStopRecord(). A conversion: RZ_AVICreatorCreateEx(),
 * RZ_KVFtoAVI(), then RZ_AVIGetSwitchPercent() until it gives
 * #RZ_STATUS_DONE or a negative status. RZ_AVICreatorDelete() gives the
 * creator back.
 *
 * Every function returns a 32-bit signed result: 0 (or a handle) on success,
 * a small negative code on failure; the names below give each value. Handles
 * are 0..2047; a handle outside that range is treated as a free slot.
 *
 * @par Threads
 * RZ_AVICreatorInit, RZ_AVICreatorCreate, RZ_AVICreatorCreateEx,
 * RZ_AVICreatorDelete and RZ_AVICreatorCleanup may be called from several
 * threads at once; each creator gets a handle of its own, and a delete or
 * cleanup that waits for a conversion holds up no other thread. One creator is
 * used from one thread at a time (RZ_AVIGetSwitchPercent excepted, which may
 * poll it from any thread), and never while another thread destroys or
 * forgets it; different creators may be used on different threads at the same
 * time. Once the delete or cleanup of a converting creator has returned, the
 * library may be unloaded, although its worker thread is still finishing.
 */
#ifndef VELMORA_H
#define VELMORA_H

/**
 * @def RZ_API
 * @brief Marks the exports: dllexport while building velmora.dll, dllimport
 * for its clients, default visibility in the shared library elsewhere.
 *
 * @def RZ_CALL
 * @brief The calling convention of the exports: __stdcall on Windows (the
 * names are not decorated), the platform's own elsewhere.
 */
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

/** @name The version of this library
 * The project's version, which the Windows build's DLLs and programs carry in
 * their version resource as well; a client compiled against this header can
 * compare it with the DLL's own (GetFileVersionInfo).
 * @{ */
#define VELMORA_VERSION_MAJOR 0 /**< changes where callers must change */
#define VELMORA_VERSION_MINOR 1 /**< changes with added behaviour */
#define VELMORA_VERSION_PATCH 0 /**< changes with fixes alone */
/** @} */

#ifdef __cplusplus
extern "C" {
#endif

/** @name Audio modes of a creator (the argument of RZ_AVICreatorCreateEx())
 * @{ */
#define RZ_AUDIO_MODE_KEEP 0 /**< G.711 written as it comes, voice codec as PCM */
#define RZ_AUDIO_MODE_AAC 1  /**< all audio re-encoded to AAC-LC, 8000 Hz mono */

/** Added to the audio mode of RZ_AVICreatorCreateEx(): the creator's live
 * recordings are OpenDML (AVI 2.0) files, which have no 4 GiB limit. The
 * audio mode is the value without this bit. */
#define RZ_LARGE_FILES 0x100
/** @} */

/** @name Results of the exports
 * Several causes share a value; the entry of each function says which of
 * them it returns.
 * @{ */
#define RZ_OK 0                   /**< success */
#define RZ_ERR_NO_CREATOR (-1)    /**< free slot, or the creator is busy */
#define RZ_ERR_NO_INPUT (-1)      /**< RZ_KVFtoAVI(): recording missing, or no thread */
#define RZ_ERR_OPEN_OUTPUT (-2)   /**< RZ_AVIStartRecord(): the file cannot be opened */
#define RZ_ERR_REFUSED (-2)       /**< RZ_KVFtoAVI(): header refused, or a run at 1..99 % */
#define RZ_ERR_NO_MEMORY (-3)     /**< RZ_AVICreatorCreateEx(): no memory for the creator */
#define RZ_ERR_TABLE_FULL (-4)    /**< RZ_AVICreatorCreateEx(): 2048 creators exist */
#define RZ_ERR_TOO_LARGE (-5)     /**< past the AVI size limit */
#define RZ_ERR_WRITE_FAILED (-6)  /**< the output could not be written (disk full) */
#define RZ_ERR_BAD_ARGUMENT (-99) /**< null pointer, path too long, output = input */
#define RZ_STOP_INCOMPLETE 1      /**< RZ_AVIStopRecord(): headers or index not written */
/** @} */

/** @name Values of RZ_AVIGetSwitchPercent() besides the progress 0..99
 * @{ */
#define RZ_STATUS_DONE 100      /**< the AVI file is complete */
#define RZ_STATUS_NO_INPUT (-1) /**< the recording file could not be opened */
#define RZ_STATUS_NO_OUTPUT                                                                        \
  (-2) /**< the output cannot be opened or is another's (of any process) */
#define RZ_STATUS_NO_MEMORY (-3)    /**< out of memory */
#define RZ_STATUS_NO_PACKET (-4)    /**< no packet a conversion can begin with */
#define RZ_STATUS_SIZE_LIMIT (-5)   /**< the output reached the AVI size limit */
#define RZ_STATUS_WRITE_FAILED (-6) /**< the output could not be written */
/** @} */

/** Forgets every creator (without destroying it).
 * @return #RZ_OK. */
RZ_API int RZ_CALL RZ_AVICreatorInit(void);

/** RZ_AVICreatorCreateEx() with #RZ_AUDIO_MODE_KEEP.
 * @return the handle 0..2047; #RZ_ERR_TABLE_FULL; #RZ_ERR_NO_MEMORY. */
RZ_API int RZ_CALL RZ_AVICreatorCreate(void);

/** Makes a creator in the lowest free slot.
 * @param nAudioMode #RZ_AUDIO_MODE_KEEP or #RZ_AUDIO_MODE_AAC (any other
 *        value keeps the audio), #RZ_LARGE_FILES added for OpenDML live
 *        recordings.
 * @return its handle 0..2047.
 * @retval RZ_ERR_TABLE_FULL 2048 creators exist.
 * @retval RZ_ERR_NO_MEMORY no memory for the creator. */
RZ_API int RZ_CALL RZ_AVICreatorCreateEx(int nAudioMode);

/** Destroys a creator, waiting for its conversion to end; a live recording
 * left open is completed first, as RZ_AVIStopRecord() completes it.
 * @param hCreator a handle; a free slot is left as it is.
 * @return always #RZ_OK. */
RZ_API int RZ_CALL RZ_AVICreatorDelete(int hCreator);

/** Destroys every creator, as RZ_AVICreatorDelete() destroys each.
 * @return always #RZ_OK. */
RZ_API int RZ_CALL RZ_AVICreatorCleanup(void);

/** Opens the output file of a live recording. On a creator whose file is
 * open already it opens nothing: that file stays open with all it holds, and
 * the next packets are appended to it. The creator is the file's one writer
 * until the stop: another creator, of this process or another, cannot open
 * it (readers such as players still can). A device (/dev/null, NUL) is
 * written as it comes, without truncation.
 * @param hCreator the creator.
 * @param szAviPath the AVI file to write, created or truncated.
 * @retval RZ_OK the file is open (or was open already).
 * @retval RZ_ERR_NO_CREATOR no such creator, or it is converting.
 * @retval RZ_ERR_BAD_ARGUMENT a null path.
 * @retval RZ_ERR_OPEN_OUTPUT the file cannot be opened; another creator, of
 *         this process or another, holds it open, under whatever path (the
 *         file is left as it is); or the path names a pipe or a FIFO, which
 *         cannot take an AVI file (its head is written last); nothing is
 *         written to it. */
RZ_API int RZ_CALL RZ_AVIStartRecord(int hCreator, const char *szAviPath);

/** Writes one frame packet (32-byte header and payload) into the recording.
 * Once a second of frames, with the refresh of the file's head, what the
 * file holds is flushed to the disk (fdatasync; FlushFileBuffers on
 * Windows): a power cut loses at most the packets since, which avirepair
 * recovers as far as the disk kept them.
 * A live packet is trusted: its header gives every length, so a header that
 * claims more bytes than the caller's buffer holds makes the library read
 * past that buffer. On a creator without an open file (never started,
 * stopped, or its start failed) it writes nothing and returns #RZ_OK.
 * @param hCreator the creator.
 * @param pPacket the packet; the buffer must hold all that its header
 *        describes.
 * @param nPacketLen not looked at.
 * @retval RZ_OK the packet's chunks are in the file (or no file is open).
 * @retval RZ_ERR_NO_CREATOR no such creator, or it is converting.
 * @retval RZ_ERR_BAD_ARGUMENT a null packet.
 * @retval RZ_ERR_TOO_LARGE the packet would carry the file past 4 GiB (past
 *         256 segments of 1 GiB for an #RZ_LARGE_FILES creator); the file
 *         stays complete.
 * @retval RZ_ERR_WRITE_FAILED the output could not be written (disk full):
 *         the file is cut back to the end of the previous packet, and later
 *         packets may succeed once there is room. */
RZ_API int RZ_CALL RZ_AVIPutData(int hCreator, const void *pPacket, int nPacketLen);

/** Completes the recording: headers, movi list, idx1 index, flushed to the
 * disk before it returns. The file is closed in every case. On a creator
 * without an open file it writes nothing.
 * @param hCreator the creator.
 * @retval RZ_OK the file is complete (or no file was open).
 * @retval RZ_STOP_INCOMPLETE the headers or the index could not be written
 *         (no packet in the file, or a write failed).
 * @retval RZ_ERR_NO_CREATOR no such creator. */
RZ_API int RZ_CALL RZ_AVIStopRecord(int hCreator);

/** Starts converting a KVF recording file to AVI on a worker thread and
 * returns once the worker holds the creator; RZ_AVIGetSwitchPercent() tells
 * how it goes, and gives 0 from the moment this returns #RZ_OK until the new
 * run progresses: never what an earlier run on the creator left. A recording
 * file of 2 GiB or more becomes an OpenDML (AVI 2.0) file, a smaller one an
 * AVI 1.0 file, whatever the creator's mode. The finished file is flushed
 * to the disk before the progress reaches #RZ_STATUS_DONE. While it runs the
 * creator is the output's one writer, as in a live recording.
 * @param hCreator the creator.
 * @param szKvfPath the recording file.
 * @param szAviPath the AVI file to write.
 * @retval RZ_OK the conversion started.
 * @retval RZ_ERR_NO_CREATOR no such creator, or a conversion or live
 *         recording still running on it.
 * @retval RZ_ERR_NO_INPUT the recording file cannot be opened or is not a
 *         regular file (a FIFO, a device or a directory is refused at once,
 *         without waiting on it), or no thread can be started (the same
 *         value as #RZ_ERR_NO_CREATOR).
 * @retval RZ_ERR_REFUSED the file header is refused, or a conversion stands
 *         between 1 and 99 %.
 * @retval RZ_ERR_BAD_ARGUMENT a null path, a path of 260 characters or more
 *         (counted as Windows counts them, in UTF-16 units, on every
 *         system), an output path that names the recording file itself, or
 *         one that names a pipe or a FIFO (which cannot take an AVI file,
 *         whose head is written last); nothing is written. */
RZ_API int RZ_CALL RZ_KVFtoAVI(int hCreator, const char *szKvfPath, const char *szAviPath);

/** How the conversion goes; may be polled from any thread.
 * @param hCreator the creator.
 * @return the progress 0..99, #RZ_STATUS_DONE, or the conversion's negative
 *         status: #RZ_STATUS_NO_INPUT, #RZ_STATUS_NO_OUTPUT,
 *         #RZ_STATUS_NO_MEMORY, #RZ_STATUS_NO_PACKET, #RZ_STATUS_SIZE_LIMIT,
 *         #RZ_STATUS_WRITE_FAILED; #RZ_ERR_NO_CREATOR for a free slot, which
 *         has the value of #RZ_STATUS_NO_INPUT. After #RZ_STATUS_NO_MEMORY,
 *         #RZ_STATUS_NO_PACKET and #RZ_STATUS_WRITE_FAILED the output file is
 *         removed; after #RZ_STATUS_SIZE_LIMIT it is kept, complete up to the
 *         packet that did not fit. */
RZ_API int RZ_CALL RZ_AVIGetSwitchPercent(int hCreator);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_H */
