// The repair of one file, in place: a live recording that was cut short (the
// recorder crashed, lost power or was killed) is made into a complete AVI
// file. The whole chunks are kept, damage between them is passed over (left
// as JUNK), a chunk cut short at the end is cut off, and the writer's own
// finisher completes the file: the head, the movi list header and the idx1
// index, exactly as a stop after the last whole chunk would have written
// them. A video-only head with audio behind it has its chunks moved up
// behind the audio headers, in a way that a rerun after a kill finishes.
//
// It reads the file through RepairFile and writes it through a ByteSink, so
// that a file on disk and one in memory (the fuzz target's) take the same
// path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "avi/byte_sink.h"
#include "platform/file.h"
#include "tools/avirepair_head.h"

namespace velmora::repair {

// Exit codes, one per cause; the tool's --help lists them.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitNoInput = 2;
constexpr int kExitRefused = 3;
constexpr int kExitWriteFailed = 6;

// The file under repair: read first, and opened for writing only when it
// needs it, so that a complete file or one that is refused is only read.
class RepairFile {
public:
  virtual ~RepairFile() = default;
  // Reads up to size bytes at position, straight from the file: the count
  // read, fewer only where the file ends; -1 on failure. What the sink of
  // OpenForWriting wrote is read once the sink is flushed.
  virtual std::int64_t ReadAt(std::int64_t position, void *out, std::size_t size) = 0;
  // The length when the file was opened.
  virtual std::int64_t Length() const = 0;
  // A sink that writes the file, nullptr (errno set) when it cannot be
  // opened for writing.
  virtual std::unique_ptr<ByteSink> OpenForWriting() = 0;
};

// The points of a move of the chunks between its writes, in the order of
// each block's.
enum class MoveStep {
  kJournalled,     // the block is in the journal, and the mark says so
  kBlockWritten,   // the block is in its place
  kProgressMarked, // the mark says that it moved
};

struct RepairOptions {
  Audio audio = Audio::kUnsaid;   // what --audio says
  const char *szName = "";        // the file's name in messages
  std::FILE *pOut = nullptr;      // the report; nullptr says nothing
  std::FILE *pErr = nullptr;      // why it failed
  std::FILE *pProgress = nullptr; // the progress of a move, on a terminal
  // Hold off SIGINT, SIGTERM and SIGHUP while the chunks move.
  bool bHoldSignals = false;
  // A move goes in blocks of at most this many bytes (fewer where the room
  // that it claims is smaller).
  std::size_t nMoveBlockBytes = std::size_t{1} << 20;
  // Called at each point of a move, for tests that stop it there.
  std::function<void(MoveStep)> onMoveStep;
};

// One of the exit codes.
int Repair(RepairFile &file, const RepairOptions &options);

// A file in memory, for the fuzz target and tests: Bytes() is the file after
// the repair.
class MemoryRepairFile final : public RepairFile {
public:
  MemoryRepairFile(const std::uint8_t *data, std::size_t size);
  std::int64_t ReadAt(std::int64_t position, void *out, std::size_t size) override {
    return static_cast<std::int64_t>(m_Sink.ReadAt(position, out, size));
  }
  std::int64_t Length() const override { return static_cast<std::int64_t>(m_Sink.Bytes().size()); }
  std::unique_ptr<ByteSink> OpenForWriting() override;
  const std::vector<std::uint8_t> &Bytes() const { return m_Sink.Bytes(); }

private:
  MemorySink m_Sink;
};

// A file on disk: read through a file opened for reading, written through
// one opened for writing once the repair needs it. Only a regular file is
// opened, and a FIFO, a device or a directory is refused before anything
// waits on it.
class DiskRepairFile final : public RepairFile {
public:
  explicit DiskRepairFile(const char *szPath) : m_szPath(szPath) {}
  // False when the file cannot be opened (errno set), bRegular false when it
  // is no regular file.
  bool Open(bool &bRegular);
  std::int64_t ReadAt(std::int64_t position, void *out, std::size_t size) override {
    return m_Reader.ReadAt(position, out, size);
  }
  std::int64_t Length() const override { return m_nLength; }
  std::unique_ptr<ByteSink> OpenForWriting() override;

private:
  const char *m_szPath;
  platform::File m_Reader;
  std::int64_t m_nLength = -1;
};

} // namespace velmora::repair
