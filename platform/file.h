// Files of the library: read and written at explicit positions through the
// system's own calls (POSIX descriptors, Win32 handles), so that no position
// anywhere is narrower than 64 bits; and the few operations on C streams
// that standard C I/O lacks or limits to 32 bits, for the tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace velmora::platform {

// How opening a file went.
enum class FileOpen {
  kOpened,
  kCannotOpen, // missing, no access, a folder on Windows...
  kNotRegular, // a device, a pipe, a socket or a folder: not opened
};

// The operations that change a file, as a FileLayer sees them.
enum class FileOp {
  kWrite,      // WriteAt
  kTruncate,   // Truncate
  kClose,      // Close
  kSync,       // Sync
  kRename,     // RenameFile
  kSyncFolder, // the flush of a renamed file's folder, within RenameFile
  kOpen,       // an open for writing: told to the layer, never refused
};
constexpr int kFileOps = 7;

// A change that reached the system, as a FileLayer is told of it.
struct FileChange {
  FileOp op = FileOp::kWrite;
  std::intptr_t hFile = -1;     // the file's descriptor or HANDLE; -1 for kRename, kSyncFolder
  std::int64_t nAt = 0;         // kWrite: the position; kTruncate: the length
  const void *pData = nullptr;  // kWrite: the bytes
  std::size_t nSize = 0;        // kWrite: their count
  const char *szPath = nullptr; // kOpen: the path; kRename: the old one; kSyncFolder: a file in it
  const char *szTo = nullptr;   // kRename: the new path
  bool bEmptied = false;        // kOpen: the open cut the file to nothing
};

// What a test puts under the files opened for writing (OpenOutputFile,
// OpenUpdateFile, OpenSoleOutput) and the renames, to make them fail as a
// full disk does and to see what reaches the disk: every operation that
// changes such a file asks the layer first. One refused does not reach
// the system and fails with errno ENOSPC (and ERROR_DISK_FULL on Windows);
// a refused Close still releases the file. The library installs none.
class FileLayer {
public:
  // True to fail this op.
  virtual bool Refuses(FileOp op) = 0;
  // Told of each change that the system made, in the order made, from
  // whichever thread made it: what a test records to rebuild the disk.
  virtual void Changed(const FileChange &change) { (void)change; }

protected:
  ~FileLayer() = default;
};

// What a flush makes durable.
enum class FileSync {
  kData, // the bytes written and the length (fdatasync)
  kAll,  // the file's metadata as well (fsync)
};

// Files opened for writing from now on go through layer (null: none). A
// file keeps the layer of its open, so the layer outlives them all.
void InstallFileLayer(FileLayer *layer);

// How opening an output went.
enum class OutputOpen {
  kRegular,    // a regular file, held as its one writer, not yet cut
  kDevice,     // a device (/dev/null, NUL): no length to cut, nothing to flush
  kCannotOpen, // errno set
  kInUse,      // another writer holds the file; it is left as it is
  kPipe,       // a pipe, a FIFO or a socket: an AVI file cannot go there
};

// Opens path for reading and writing, created where it is missing, as the
// one writer of the file: on POSIX an open-file-description write lock
// (F_OFD_SETLK) on a regular file, on Windows a share mode that lets readers
// in and no other writer. Readers (players, probes) still open it. A file
// that another writer holds is left as it is (kInUse), and so is a pipe
// (kPipe); both come back closed. A regular file is emptied here once it is
// held, so that the truncation never reaches another's file; the caller
// that must check it first asks for bEmpty false and cuts it itself.
class File;
OutputOpen OpenSoleOutput(const char *path, File &file, bool bEmpty = true);

// One piece of a gathered write: size bytes at data.
struct FilePiece {
  const void *pData;
  std::size_t nSize;
};

// An open file; closed when it goes. Positions and lengths are bytes from
// the start of the file.
class File {
public:
  File() = default;
  ~File() { Close(); }
  File(File &&other) noexcept : m_hFile(other.m_hFile), m_pLayer(other.m_pLayer) {
    other.m_hFile = kNoFile;
    other.m_pLayer = nullptr;
  }
  File &operator=(File &&other) noexcept;
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  bool IsOpen() const { return m_hFile != kNoFile; }

  // Reads up to size bytes at position: the count read, fewer only where
  // the file ends; -1 on failure.
  std::int64_t ReadAt(std::int64_t position, void *out, std::size_t size);
  // Writes all size bytes at position (a gap before it reads as zeros);
  // false on failure.
  bool WriteAt(std::int64_t position, const void *data, std::size_t size);
  // Writes the count pieces one behind the other from position on, all of
  // them (in one system call where the system has one); false on failure.
  bool WriteGatherAt(std::int64_t position, const FilePiece *pieces, std::size_t count);
  // The file's length; -1 on failure.
  std::int64_t Length() const;
  // Cuts or extends the file to length bytes.
  bool Truncate(std::int64_t length);
  // Makes what was written reach the disk, so that a power cut keeps it
  // (fdatasync or fsync; FlushFileBuffers on Windows, which flushes both).
  // Only a regular file has anything to flush: a device refuses.
  bool Sync(FileSync what);
  // Whether the file is a regular file on a disk, not a device, a pipe or a
  // socket: only such a file is ever removed after a failed run.
  bool IsRegular() const;
  // Releases the file; false when the system reports a failure.
  bool Close();

  // A descriptor, or a HANDLE's value; -1 is neither.
  using Native = std::intptr_t;
  static constexpr Native kNoFile = -1;
  // Takes over an open descriptor or HANDLE (kNoFile gives a closed File).
  static File FromNative(Native handle) { return File(handle); }
  Native NativeHandle() const { return m_hFile; }

private:
  explicit File(Native handle) : m_hFile(handle) {}
  friend File OpenOutputFile(const char *path);
  friend File OpenUpdateFile(const char *path);
  friend OutputOpen OpenSoleOutput(const char *path, File &file, bool bEmpty);
  friend bool RenameFile(const char *from, const char *to);

  // Every operation that changes the file starts here with its op, before
  // the system's call (WriteAt, Truncate and Close in file.cpp; WriteGatherAt
  // takes kWrite as WriteAt does). Without a layer, the
  // library's case, it costs one test of a null pointer.
  bool Refused(FileOp op) { return m_pLayer != nullptr && RefusedByLayer(op); }
  bool RefusedByLayer(FileOp op);
  // Tells the layer of a change that the system made.
  void Tell(const FileChange &change) const {
    if (m_pLayer != nullptr)
      m_pLayer->Changed(change);
  }
  // Puts the layer of the opens over the file, and tells it of the open.
  void TakeLayer(const char *path, bool bEmptied);
  // The system's calls behind WriteAt and WriteGatherAt, Truncate, Sync and
  // Close.
  bool SystemWriteGatherAt(std::int64_t position, const FilePiece *pieces, std::size_t count);
  bool SystemTruncate(std::int64_t length);
  bool SystemSync(FileSync what);
  bool SystemClose();
  // Sets errno, and on Windows the last error, as a full disk does.
  static void SetDiskFull();
  // The system's opens behind OpenOutputFile, OpenUpdateFile and
  // OpenSoleOutput.
  static File SystemOpenOutput(const char *path);
  static File SystemOpenUpdate(const char *path);
  static OutputOpen SystemOpenSole(const char *path, File &file);
  // The system's calls behind RenameFile.
  static bool SystemRename(const char *from, const char *to);
  static bool SystemSyncFolderOf(const char *path);

  Native m_hFile = kNoFile;
  FileLayer *m_pLayer = nullptr; // that of the open, for a file opened for writing
};

// The opens set errno when they fail, as the C library's do.

// Opens path for reading and writing, created or emptied (C's "wb+"). Not
// open when it cannot be.
File OpenOutputFile(const char *path);

// Opens an existing file for reading and writing, as it is (C's "rb+"), as
// its one writer, as OpenSoleOutput does: not open, errno EBUSY, when another
// writer holds it.
File OpenUpdateFile(const char *path);

// Whether a writer holds the file at path as OpenSoleOutput does (a
// recording or a conversion of any process writes it). False for a file
// that does not exist or is not a regular one.
bool IsHeldByWriter(const char *path);

// Whether path names a pipe, a FIFO or a socket, where an AVI file cannot go.
bool IsPipePath(const char *path);
// Whether path names a device (/dev/null; NUL, which Windows has in every
// folder): written in place, never replaced.
bool IsDevicePath(const char *path);

// Renames from to to, replacing a file there, and makes the rename reach the
// disk: on POSIX rename(), then a flush of to's folder; on Windows
// MoveFileExW with MOVEFILE_WRITE_THROUGH. A folder whose system cannot be
// flushed leaves the rename made. False, errno set, when the rename fails.
bool RenameFile(const char *from, const char *to);

// Opens a recording file for reading. Anything but a regular file is
// refused with kNotRegular, and the open never blocks: a FIFO without a
// writer or a device is not waited for.
FileOpen OpenRecordingFile(const char *path, File &file);

// --- C streams, for the tools and the tests (velmora.dll uses none) ---

// Positions of a C stream as 64-bit values; -1 on failure.
std::int64_t FileTell(std::FILE *file);
// Returns 0 on success.
int FileSeek(std::FILE *file, std::int64_t offset, int whence);

// Flushes the stream and cuts the file to length bytes; the cut is made even
// when the flush fails, so that nothing behind length survives. Returns 0
// when both succeeded.
int FileTruncate(std::FILE *file, std::int64_t length);

// Whether an open stream is a regular file on a disk, not a device, a pipe
// or a socket: only such a file is ever removed after a failed run.
bool IsRegularFile(std::FILE *file);

// What tells one file from another, whatever path names it.
struct FileIdentity {
  std::uint64_t nVolume = 0;
  std::uint64_t nFile = 0;
  bool operator==(const FileIdentity &other) const {
    return nVolume == other.nVolume && nFile == other.nFile;
  }
};

// The identity of the existing file at path; false when there is none.
bool IdentifyFile(const char *path, FileIdentity &identity);
// The identity of an open file.
bool IdentifyOpenFile(const File &file, FileIdentity &identity);

// Whether two paths name the same existing file, however they are spelled.
bool SameFile(const char *a, const char *b);

// A read-only mapping of a file's first nLength bytes, so that reads
// scattered over a large file cost no system call each. pData is null where
// the system gives none (and on Windows, which reads instead), and where the
// mapping cannot be guarded.
//
// A mapping is guarded against a file that shrinks under it: a read of a page
// that the file no longer holds (or that the system cannot read) finds zeros
// instead of raising SIGBUS, and MappingLostFrom tells from where. The first
// mapping installs a SIGBUS handler for this, which passes every other SIGBUS
// on to the handler that was there before, or to the default action; once
// another handler has replaced it, no file is mapped.
struct FileMapping {
  const std::uint8_t *pData = nullptr;
  std::int64_t nLength = 0;
  std::int32_t nGuard = -1; // the guard that watches it
};
FileMapping MapFile(const File &file, std::int64_t nLength);
// The offset (a page's) from which the mapping holds zeros where the file's
// bytes could not be read, or -1 while every read has found the file.
std::int64_t MappingLostFrom(const FileMapping &mapping);
void UnmapFile(FileMapping &mapping);

} // namespace velmora::platform
