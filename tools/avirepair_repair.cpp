#include "tools/avirepair_repair.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "avi/avi_writer.h"
#include "avi/bytestream.h"
#include "tools/avirepair_reader.h"

namespace velmora::repair {
namespace {

// The frame rate of a file whose head is zeros, as the writer takes a live
// recording's.
constexpr std::uint32_t kDefaultFrameRate = 25;
// The largest picture side that the head's 16-bit fields take.
constexpr std::uint32_t kMaxSide = 0xFFFF;

// How much of a video payload the writer needs to judge the chunk, once it
// has seen an SPS: the key-frame test looks at no more.
constexpr std::size_t kPayloadPrefix = 64;

// The chunks of a video-only file that got audio move up behind the audio
// headers: by this much.
constexpr std::int64_t kAudioHeadersShift = kVideoAudioFirstChunk - kVideoOnlyFirstChunk;
// The zeros that claim the room of the move go out in blocks of this size.
constexpr std::size_t kMoveRoomBlock = std::size_t{64} << 10;

// One line of the report, behind the tool's and the file's names.
void Say(std::FILE *out, const RepairOptions &options, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void Say(std::FILE *out, const RepairOptions &options, const char *format, ...) {
  if (out == nullptr)
    return;
  std::fprintf(out, "avirepair: %s: ", options.szName);
  std::va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
  std::fflush(out);
}

// Where the walk over the chunks stopped.
enum class Stop {
  kFileEnd,    // the file ends behind the last whole chunk
  kCutHeader,  // in the middle of a chunk header
  kCutPayload, // the chunk's payload (or its pad byte) runs past the end
  kOtherId,    // a code that is no chunk of ours: an index, damage
  kSizeLimit,  // the next chunk would carry the finished file past 4 GiB
  kReadFailed,
};

struct Chunk {
  std::uint32_t id;
  std::int64_t nOffset; // of the chunk header
  std::uint32_t dwLength;
  const std::uint8_t *prefix; // the first bytes of the payload
  std::size_t nPrefix;
};

struct Walk {
  Stop stop = Stop::kFileEnd;
  std::int64_t nEnd = 0; // behind the last whole chunk
  std::uint32_t nVideo = 0;
  std::uint32_t nAudio = 0;
  std::uint32_t dwStopId = 0; // the code met at kOtherId
  bool bVisitorStopped = false;

  std::uint32_t Chunks() const { return nVideo + nAudio; }
};

// Walks the chunks from the layout's first one while they are whole; visit
// sees each and may end the walk by returning false.
template <typename Visit> Walk WalkChunks(FileReader &reader, AviLayout layout, Visit &&visit) {
  Walk walk;
  std::int64_t at = LayoutOffsets(layout).nFirstChunk;
  walk.nEnd = at;
  const std::int64_t length = reader.Length();
  std::uint8_t bytes[kChunkHeaderSize + kPayloadPrefix];
  for (;;) {
    if (at == length) {
      walk.stop = Stop::kFileEnd;
      break;
    }
    const std::size_t got = reader.Read(at, bytes, sizeof bytes);
    if (reader.Failed()) {
      walk.stop = Stop::kReadFailed;
      break;
    }
    if (got < kChunkHeaderSize) {
      walk.stop = Stop::kCutHeader;
      break;
    }
    const std::uint32_t id = ReadLe32(bytes);
    const std::uint32_t dwLength = ReadLe32(bytes + 4);
    if (!IsChunkId(id)) {
      walk.stop = Stop::kOtherId;
      walk.dwStopId = id;
      break;
    }
    const std::int64_t next = at + ChunkFileBytes(dwLength);
    if (next > length) {
      walk.stop = Stop::kCutPayload;
      break;
    }
    // The finished file: its chunks, moved up when audio joins a video-only
    // head, and one index entry for each of them.
    const bool bAudio = id == kAudioChunkId || walk.nAudio > 0;
    const std::int64_t shift = layout == AviLayout::kVideoOnly && bAudio ? kAudioHeadersShift : 0;
    const std::int64_t finished = next + shift + kChunkHeaderBytes +
                                  kIndexEntryBytes * (static_cast<std::int64_t>(walk.Chunks()) + 1);
    if (finished > kMaxAviFileBytes) {
      walk.stop = Stop::kSizeLimit;
      break;
    }
    const Chunk chunk{id, at, dwLength, bytes + kChunkHeaderSize,
                      std::min<std::size_t>(got - kChunkHeaderSize, dwLength)};
    if (!visit(chunk)) {
      walk.bVisitorStopped = true;
      break;
    }
    (id == kVideoChunkId ? walk.nVideo : walk.nAudio) += 1;
    at = next;
    walk.nEnd = at;
  }
  return walk;
}

// Whether the file is complete: an idx1 index right behind the movi list
// that the head describes, ending the file, with one entry per chunk that
// points at it, and a RIFF length of the file's.
bool IsComplete(FileReader &reader, const Head &head, Walk &walk) {
  if (head.kind != Head::Kind::kHead ||
      static_cast<std::int64_t>(head.dwRiffLength) != reader.Length() - 8)
    return false;
  const std::int64_t moviCode = LayoutOffsets(head.layout).nMoviOffset;
  const std::int64_t indexAt = moviCode + head.dwMoviLength;
  std::uint8_t header[kChunkHeaderSize];
  if (reader.Read(indexAt, header, sizeof header) != sizeof header || ReadLe32(header) != kIdx1Id ||
      indexAt + kChunkHeaderBytes + ReadLe32(header + 4) != reader.Length() ||
      ReadLe32(header + 4) % kIndexEntryBytes != 0)
    return false;

  // The entries are read in blocks beside the walk.
  constexpr std::size_t kEntriesPerBlock = 4096;
  constexpr auto kEntry = static_cast<std::size_t>(kIndexEntryBytes);
  std::vector<std::uint8_t> block(kEntriesPerBlock * kEntry);
  std::size_t held = 0;
  std::size_t next = 0;
  std::int64_t blockAt = indexAt + kChunkHeaderBytes;
  const std::int64_t indexEnd = reader.Length();
  bool bMatches = true;
  walk = WalkChunks(reader, head.layout, [&](const Chunk &chunk) {
    if (next == held) {
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), indexEnd - blockAt));
      held = reader.Read(blockAt, block.data(), want);
      blockAt += static_cast<std::int64_t>(held);
      next = 0;
      if (held < kEntry) {
        bMatches = false;
        return false;
      }
    }
    const std::uint8_t *entry = block.data() + next;
    next += kEntry;
    bMatches = ReadLe32(entry) == chunk.id &&
               static_cast<std::int64_t>(ReadLe32(entry + 8)) == chunk.nOffset - moviCode &&
               ReadLe32(entry + 12) == chunk.dwLength;
    return bMatches;
  });
  return bMatches && !walk.bVisitorStopped && walk.stop == Stop::kOtherId && walk.nEnd == indexAt &&
         kIndexEntryBytes * static_cast<std::int64_t>(walk.Chunks()) == indexEnd - indexAt - 8;
}

std::string StopText(const Walk &walk) {
  switch (walk.stop) {
  case Stop::kFileEnd:
    return "the file ends behind it";
  case Stop::kCutHeader:
    return "a chunk header cut short follows";
  case Stop::kCutPayload:
    return "a chunk cut short follows";
  case Stop::kOtherId:
    return walk.dwStopId == kIdx1Id ? "an index follows, which is rebuilt"
                                    : "bytes that are no chunk follow";
  case Stop::kSizeLimit:
    return "the next chunk would carry the file past 4 GiB";
  case Stop::kReadFailed:
    break;
  }
  return "reading failed";
}

double Seconds(std::uint32_t packets, std::uint32_t rate) {
  return static_cast<double>(packets) / static_cast<double>(rate);
}

// The audio the repair goes by: what the head says, or --audio for a head
// that says nothing of it. Unsaid when neither tells; false, with a message,
// when the two disagree.
bool ChooseAudio(const Head &head, const RepairOptions &options, Audio &audio) {
  if (head.kind == Head::Kind::kHead && head.audio != Audio::kNone) {
    if (options.audio != Audio::kUnsaid && options.audio != head.audio) {
      Say(options.pErr, options,
          "the head describes %s audio, not %s; the file is left unchanged\n",
          AudioName(head.audio), AudioName(options.audio));
      return false;
    }
    audio = head.audio;
    return true;
  }
  audio = options.audio;
  return true;
}

} // namespace

int Repair(RepairFile &file, const RepairOptions &options) {
  FileReader reader(file.Reader(), file.Length());
  std::uint8_t headBytes[kHeadBytes] = {};
  reader.Read(0, headBytes, sizeof headBytes);
  if (reader.Failed()) {
    Say(options.pErr, options, "cannot read: %s\n", std::strerror(errno));
    return kExitNoInput;
  }
  const Head head = ReadHead(headBytes, reader.Length());
  if (head.kind == Head::Kind::kUnknown) {
    Say(options.pErr, options,
        "not a recording this tool repairs: neither the head of a live "
        "recording nor zeros in its place lie in front of its first chunk\n");
    return kExitRefused;
  }
  if (head.bUnknownFormat) {
    Say(options.pErr, options,
        "the head describes audio of format 0x%04X, which no recording has\n", head.wFormatTag);
    return kExitRefused;
  }
  const std::uint32_t rate = head.dwRate != 0 ? head.dwRate : kDefaultFrameRate;

  Walk whole;
  if (IsComplete(reader, head, whole)) {
    Say(options.pOut, options,
        "already complete (%u packets, %.2f s at %u fps, %u audio chunks); "
        "left unchanged\n",
        whole.nVideo, Seconds(whole.nVideo, rate), rate, whole.nAudio);
    return kExitOk;
  }
  if (reader.Failed()) {
    Say(options.pErr, options, "cannot read: %s\n", std::strerror(errno));
    return kExitNoInput;
  }

  Audio audio = Audio::kUnsaid;
  if (!ChooseAudio(head, options, audio))
    return kExitRefused;
  if (head.kind == Head::Kind::kZeros && audio == Audio::kUnsaid) {
    Say(options.pErr, options,
        "the head is zeros (a file of an earlier version, or one cut before "
        "its first head): say what its audio is with --audio "
        "none|alaw|mulaw|pcm|aac; the file is left unchanged\n");
    return kExitRefused;
  }

  // The file is opened for writing only now, so that a complete file or one
  // that is refused needs no more than reading.
  std::unique_ptr<ByteSink> sink = file.OpenForWriting();
  if (sink == nullptr) {
    Say(options.pErr, options, "cannot open for writing: %s\n", std::strerror(errno));
    return kExitNoInput;
  }
  AviStreamInfo info;
  info.wFrameRate = static_cast<std::uint16_t>(std::min<std::uint32_t>(head.dwRate, kMaxSide));
  info.wWidth = static_cast<std::uint16_t>(std::min(head.dwWidth, kMaxSide));
  info.wHeight = static_cast<std::uint16_t>(std::min(head.dwHeight, kMaxSide));
  info.bAac = audio == Audio::kAac;
  AviWriter writer;
  writer.Resume(std::move(sink), info, head.layout, AudioTypeOf(audio));

  // The writer counts the chunks as the stop would have; while it has seen
  // no SPS it gets each video payload whole, to find the picture size.
  std::vector<std::uint8_t> payload;
  bool bPayloadRead = true;
  const Walk walk = WalkChunks(reader, head.layout, [&](const Chunk &chunk) {
    if (chunk.id == kAudioChunkId) {
      writer.TakeChunk(chunk.id, nullptr, 0, chunk.dwLength);
      return true;
    }
    if (writer.State().bSpsFound || chunk.nPrefix == chunk.dwLength) {
      writer.TakeChunk(chunk.id, chunk.prefix, chunk.nPrefix, chunk.dwLength);
      return true;
    }
    payload.resize(chunk.dwLength);
    bPayloadRead = reader.Read(chunk.nOffset + kChunkHeaderBytes, payload.data(), payload.size()) ==
                   payload.size();
    if (bPayloadRead)
      writer.TakeChunk(chunk.id, payload.data(), payload.size(), chunk.dwLength);
    return bPayloadRead;
  });
  if (walk.stop == Stop::kReadFailed || !bPayloadRead || reader.Failed()) {
    Say(options.pErr, options, "cannot read: %s; the file is left unchanged\n",
        std::strerror(errno));
    return kExitNoInput;
  }
  if (walk.nVideo + walk.nAudio == 0) {
    Say(options.pErr, options,
        "no whole chunk behind the head (%s); nothing to keep, the file is "
        "left unchanged\n",
        StopText(walk).c_str());
    return kExitRefused;
  }
  if (walk.nAudio > 0 && (audio == Audio::kUnsaid || audio == Audio::kNone)) {
    Say(options.pErr, options,
        "%u audio chunks, and %s: say what the audio is with --audio "
        "alaw|mulaw|pcm|aac; the file is left unchanged\n",
        walk.nAudio, audio == Audio::kNone ? "--audio none" : "the head describes no audio stream");
    return kExitRefused;
  }
  const std::int64_t fileLength = reader.Length();

  writer.Sink()->Truncate(walk.nEnd);
  // A video-only head with audio behind it: the finisher moves the chunks up
  // behind the audio headers, over the bytes they stand in. The room that the
  // file grows by is claimed first, with zeros (a rerun cuts them off), so
  // that a full disk shows before any chunk has moved.
  const bool bMove = head.layout == AviLayout::kVideoOnly && walk.nAudio > 0;
  if (bMove) {
    const std::vector<std::uint8_t> zeros(kMoveRoomBlock, 0);
    const std::int64_t finishedEnd = FinishedFileBytes(writer.State());
    for (std::int64_t at = walk.nEnd; at < finishedEnd;) {
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(finishedEnd - at, static_cast<std::int64_t>(zeros.size())));
      writer.Sink()->Write(at, zeros.data(), n);
      at += static_cast<std::int64_t>(n);
    }
    writer.Sink()->Flush();
    if (writer.Sink()->Failed()) {
      writer.Sink()->Truncate(walk.nEnd);
      Say(options.pErr, options,
          "no room for the chunks to move up behind the audio headers and for "
          "the index; nothing has moved: run it again once there is room\n");
      return kExitWriteFailed;
    }
    Say(options.pOut, options,
        "audio began after the head was laid out: moving %lld bytes of chunks "
        "up behind the audio headers; do not interrupt this\n",
        static_cast<long long>(walk.nEnd - kVideoOnlyFirstChunk));
    std::fflush(stdout);
  }
  const AviWriter::Finished finished = writer.Finish();
  if (finished != AviWriter::Finished::kComplete) {
    if (bMove)
      Say(options.pErr, options,
          "writing failed while the chunks moved; the file may be damaged\n");
    else
      Say(options.pErr, options,
          "writing the head or the index failed; run it again once the cause "
          "is gone\n");
    return kExitWriteFailed;
  }
  Say(options.pOut, options,
      "kept %u packets (%.2f s at %u fps) and %u audio chunks; cut %lld bytes "
      "(%s)\n",
      walk.nVideo, Seconds(walk.nVideo, rate), rate, walk.nAudio,
      static_cast<long long>(fileLength - walk.nEnd), StopText(walk).c_str());
  return kExitOk;
}

// Writes through to the caller's sink, which outlives the writer.
class BorrowedSink final : public ByteSink {
public:
  explicit BorrowedSink(ByteSink &inner) : m_Inner(inner) {}

protected:
  bool DoWrite(std::int64_t position, const void *data, std::size_t size) override {
    m_Inner.Write(position, data, size);
    return !m_Inner.Failed();
  }
  std::size_t DoRead(std::int64_t position, void *out, std::size_t size) override {
    return m_Inner.Read(position, out, size);
  }
  bool DoTruncate(std::int64_t length) override {
    m_Inner.Truncate(length);
    return !m_Inner.Failed();
  }
  bool DoFlush() override {
    m_Inner.Flush();
    return !m_Inner.Failed();
  }
  bool DoClose() override { return !m_Inner.Failed(); }

private:
  ByteSink &m_Inner;
};

MemoryRepairFile::MemoryRepairFile(const std::uint8_t *data, std::size_t size) {
  m_Sink.Write(0, data, size);
}

std::unique_ptr<ByteSink> MemoryRepairFile::OpenForWriting() {
  return std::make_unique<BorrowedSink>(m_Sink);
}

} // namespace velmora::repair
