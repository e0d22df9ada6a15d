// avirepair: makes a live recording that was cut short (the recorder crashed,
// lost power or was killed) into a complete AVI file, in place. It keeps the
// whole chunks, cuts off what follows the last of them and completes the file
// with the finisher of the stop: the head, the movi list header and the idx1
// index, exactly as a stop after the last whole chunk would have written them.
//
// An open live file holds a head from its first packet on, kept current every
// second of packets, which tells the layout and the streams; a file of an
// earlier version holds zeros there, and --audio says what its audio is.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "avi/avi_headers.h"
#include "avi/avi_writer.h"
#include "avi/byte_sink.h"
#include "avi/bytestream.h"
#include "avi/frame_packet.h"
#include "platform/file.h"
#include "tools/tool_path.h"
#include "tools/tool_version.h"

namespace velmora {
namespace {

// Exit codes, one per cause; --help lists them.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitNoInput = 2;
constexpr int kExitRefused = 3;
constexpr int kExitWriteFailed = 6;

// Where the fields that the repair reads stand in the head.
constexpr std::size_t kOffRiffLength = 4;
constexpr std::size_t kOffAviType = 8;
constexpr std::size_t kOffHdrlList = 12;
constexpr std::size_t kOffHdrlLength = 16;
constexpr std::size_t kOffHdrlType = 20;
constexpr std::size_t kOffAvih = 24;
constexpr std::size_t kOffAvihWidth = kOffAvih + kChunkHeaderSize + 32;
constexpr std::size_t kOffAvihHeight = kOffAvihWidth + 4;
// A stream list: LIST, length, strl, then the strh chunk.
constexpr std::size_t kOffStrhInList = kListHeaderSize;
constexpr std::size_t kOffFccTypeInList = kOffStrhInList + kChunkHeaderSize;
constexpr std::size_t kOffRateInList = kOffFccTypeInList + 24;
constexpr std::size_t kOffStrfInList = kListHeaderSize + kStrhChunkSize;
constexpr std::size_t kVideoList = kHdrlBlockSize;
constexpr std::size_t kAudioList = static_cast<std::size_t>(kVideoOnlyHeaderEnd);
constexpr std::size_t kOffFormatTag = kAudioList + kOffStrfInList + kChunkHeaderSize;
static_assert(kOffAvihWidth == 64 && kOffRateInList + kVideoList == 132 && kOffFormatTag == 296);

// hdrl list lengths of the two heads.
constexpr std::uint32_t kVideoOnlyHdrlLength = 192;
constexpr std::uint32_t kVideoAudioHdrlLength = 300;
constexpr std::uint32_t kAudioListLength = kAudioStreamListSize - kChunkHeaderSize;

// The frame rate of a file whose head is zeros, as the writer takes a live
// recording's.
constexpr std::uint32_t kDefaultFrameRate = 25;
// The largest picture side that the head's 16-bit fields take.
constexpr std::uint32_t kMaxSide = 0xFFFF;

// How much of a video payload the writer needs to judge the chunk, once it
// has seen an SPS: the key-frame test looks at no more.
constexpr std::size_t kPayloadPrefix = kSliceScanBytes;

// The chunks of a video-only file that got audio move up behind the audio
// headers: by this much.
constexpr std::int64_t kAudioHeadersShift = kVideoAudioFirstChunk - kVideoOnlyFirstChunk;
// The zeros that claim the room of the move go out in blocks of this size.
constexpr std::size_t kMoveRoomBlock = std::size_t{64} << 10;

const char *g_szProgram = "avirepair";

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "Usage: %s [--audio none|alaw|mulaw|pcm|aac] FILE.avi\n"
               "Makes a live recording that was cut short (a crash, a power loss, a killed\n"
               "recorder) into a complete AVI file, in place: keeps every whole chunk, cuts\n"
               "off what follows the last of them and writes the head, the movi list header\n"
               "and the idx1 index as the stop of the recording would have. A complete file\n"
               "is left as it is.\n"
               "\n"
               "  --audio KIND  what the file's audio is, for a file whose head does not say:\n"
               "                one of an earlier version (zeros where the head belongs), or\n"
               "                one whose head describes no audio stream although audio\n"
               "                chunks follow; none, alaw, mulaw, pcm (voice codec\n"
               "                decoded) or aac\n"
               "  -h, --help    show this text and exit\n"
               "  --version     show the version and exit\n"
               "\n"
               "A file that got its audio only after its first packet has its chunks moved\n"
               "up by 108 bytes: let that run finish, a move cut short cannot be repeated.\n"
               "Any other run that is cut short can be run again.\n"
               "\n"
               "Exit status:\n"
               "  0  the file is complete: repaired, or it was already\n"
               "  1  wrong arguments\n"
               "  2  the file cannot be opened or read\n"
               "  3  not a recording this tool can repair; the file is left unchanged\n"
               "  6  writing the file failed; run it again once the cause is gone\n",
               g_szProgram);
}

enum class Audio { kUnsaid, kNone, kAlaw, kMulaw, kPcm, kAac };

const char *AudioName(Audio audio) {
  switch (audio) {
  case Audio::kUnsaid:
    break;
  case Audio::kNone:
    return "none";
  case Audio::kAlaw:
    return "alaw";
  case Audio::kMulaw:
    return "mulaw";
  case Audio::kPcm:
    return "pcm";
  case Audio::kAac:
    return "aac";
  }
  return "unsaid";
}

bool ParseAudio(const char *text, Audio &audio) {
  for (Audio a : {Audio::kNone, Audio::kAlaw, Audio::kMulaw, Audio::kPcm, Audio::kAac}) {
    if (std::strcmp(text, AudioName(a)) == 0) {
      audio = a;
      return true;
    }
  }
  return false;
}

struct Options {
  Audio audio = Audio::kUnsaid;
  bool m_bHelp = false;
  const char *m_szPath = nullptr;
};

// False, with a message, for arguments that do not fit the usage.
bool ParseArguments(int argc, char **argv, Options &options) {
  static const char kAudioOption[] = "--audio";
  constexpr std::size_t kAudioOptionChars = sizeof kAudioOption - 1;
  bool bOptionsEnd = false;
  int nPositional = 0;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!bOptionsEnd && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        bOptionsEnd = true;
      } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
        options.m_bHelp = true;
      } else if (std::strncmp(arg, kAudioOption, kAudioOptionChars) == 0 &&
                 (arg[kAudioOptionChars] == '\0' || arg[kAudioOptionChars] == '=')) {
        const char *value = arg[kAudioOptionChars] == '=' ? arg + kAudioOptionChars + 1
                            : i + 1 < argc                ? argv[++i]
                                                          : nullptr;
        if (value == nullptr || !ParseAudio(value, options.audio)) {
          std::fprintf(stderr, "%s: --audio takes none, alaw, mulaw, pcm or aac%s%s%s\n",
                       g_szProgram, value != nullptr ? ", not '" : "",
                       value != nullptr ? value : "", value != nullptr ? "'" : "");
          return false;
        }
      } else {
        std::fprintf(stderr, "%s: unknown option '%s'\n", g_szProgram, arg);
        return false;
      }
      continue;
    }
    if (nPositional == 0)
      options.m_szPath = arg;
    ++nPositional;
  }
  if (options.m_bHelp)
    return true;
  if (nPositional != 1) {
    std::fprintf(stderr, "%s: expected one FILE.avi, got %d file arguments\n", g_szProgram,
                 nPositional);
    return false;
  }
  return true;
}

// Positioned reads of the file, each straight from the file: the walk reads
// a few bytes per chunk and skips the rest.
class FileReader {
public:
  ~FileReader() { Close(); }

  // False when the file cannot be opened; bRegular tells whether it is a
  // regular file, and only then is its length looked up.
  bool Open(const char *szPath, bool &bRegular) {
    m_pFile = std::fopen(szPath, "rb");
    if (m_pFile == nullptr)
      return false;
    std::setvbuf(m_pFile, nullptr, _IONBF, 0);
    bRegular = platform::IsRegularFile(m_pFile);
    if (!bRegular)
      return true;
    if (platform::FileSeek(m_pFile, 0, SEEK_END) != 0)
      return false;
    m_nLength = platform::FileTell(m_pFile);
    return m_nLength >= 0;
  }
  void Close() {
    if (m_pFile != nullptr)
      std::fclose(m_pFile);
    m_pFile = nullptr;
  }
  std::FILE *File() const { return m_pFile; }
  std::int64_t Length() const { return m_nLength; }

  // Up to size bytes at position, fewer at the end of the file. A small read
  // is served from a window of the file read from its position on, so that
  // the headers of chunks that lie close together cost one read. A failed
  // read is remembered.
  std::size_t Read(std::int64_t position, void *out, std::size_t size) {
    if (size > kWindowBytes)
      return ReadFile(position, out, size);
    const std::int64_t windowEnd = m_nWindowAt + static_cast<std::int64_t>(m_nWindowHeld);
    if (position < m_nWindowAt || position + static_cast<std::int64_t>(size) > windowEnd) {
      m_nWindowAt = position;
      m_nWindowHeld = ReadFile(position, m_Window, sizeof m_Window);
    }
    const auto offset = static_cast<std::size_t>(position - m_nWindowAt);
    const std::size_t n = std::min(size, m_nWindowHeld - offset);
    std::memcpy(out, m_Window + offset, n);
    return n;
  }
  bool Failed() const { return m_bFailed; }

private:
  static constexpr std::size_t kWindowBytes = 4096;

  std::size_t ReadFile(std::int64_t position, void *out, std::size_t size) {
    if (platform::FileSeek(m_pFile, position, SEEK_SET) != 0) {
      m_bFailed = true;
      return 0;
    }
    const std::size_t got = std::fread(out, 1, size, m_pFile);
    if (got < size && std::ferror(m_pFile) != 0)
      m_bFailed = true;
    std::clearerr(m_pFile);
    return got;
  }

  std::FILE *m_pFile = nullptr;
  std::int64_t m_nLength = -1;
  bool m_bFailed = false;
  std::uint8_t m_Window[kWindowBytes];
  std::int64_t m_nWindowAt = 0;
  std::size_t m_nWindowHeld = 0;
};

// What the head of the file says.
struct Head {
  enum class Kind {
    kHead,    // the head of a live file, or of a finished one
    kZeros,   // zeros in front of the first chunk
    kUnknown, // neither: not a recording of ours
  };
  Kind kind = Kind::kUnknown;
  AviLayout layout = AviLayout::kVideoOnly;
  Audio audio = Audio::kNone; // kNone: the head describes no audio stream
  std::uint16_t wFormatTag = 0;
  bool bUnknownFormat = false;
  std::uint32_t dwRate = 0;
  std::uint32_t dwWidth = 0;
  std::uint32_t dwHeight = 0;
  std::uint32_t dwRiffLength = 0;
  std::uint32_t dwMoviLength = 0;
};

bool IsChunkId(std::uint32_t id) { return id == kVideoChunkId || id == kAudioChunkId; }

bool AllZero(const std::uint8_t *bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

bool IsMoviList(const std::uint8_t *bytes) {
  return ReadLe32(bytes) == kListId && ReadLe32(bytes + 8) == kMoviType;
}

bool IsStreamList(const std::uint8_t *list, std::uint32_t fccType) {
  return ReadLe32(list) == kListId && ReadLe32(list + 8) == kStrlType &&
         ReadLe32(list + kOffStrhInList) == kStrhId &&
         ReadLe32(list + kOffFccTypeInList) == fccType;
}

Audio AudioOfFormat(std::uint16_t wFormatTag) {
  switch (wFormatTag) {
  case WAVE_FORMAT_ALAW:
    return Audio::kAlaw;
  case WAVE_FORMAT_MULAW:
    return Audio::kMulaw;
  case WAVE_FORMAT_PCM:
    return Audio::kPcm;
  case WAVE_FORMAT_RAW_AAC1:
    return Audio::kAac;
  default:
    return Audio::kUnsaid;
  }
}

// bytes: the file's first kVideoAudioFirstChunk + 8 bytes (zeros past its end).
Head ReadHead(const std::uint8_t *bytes, std::int64_t fileLength) {
  Head head;
  const auto has = [fileLength](std::int64_t n) { return fileLength >= n; };
  const bool bRiff =
      ReadLe32(bytes) == kRiffId && ReadLe32(bytes + kOffAviType) == kAviType &&
      ReadLe32(bytes + kOffHdrlList) == kListId && ReadLe32(bytes + kOffHdrlType) == kHdrlType &&
      ReadLe32(bytes + kOffAvih) == kAvihId && IsStreamList(bytes + kVideoList, kVidsType);
  if (bRiff) {
    const std::uint32_t hdrlLength = ReadLe32(bytes + kOffHdrlLength);
    const std::uint8_t *audioList = bytes + kAudioList;
    if (hdrlLength == kVideoOnlyHdrlLength && has(kVideoOnlyFirstChunk) &&
        IsMoviList(bytes + kVideoOnlyHeaderEnd)) {
      head.kind = Head::Kind::kHead;
      head.layout = AviLayout::kVideoOnly;
    } else if (has(kVideoAudioFirstChunk) && IsMoviList(bytes + kVideoAudioHeaderEnd)) {
      head.layout = AviLayout::kVideoAudio;
      if (hdrlLength == kVideoOnlyHdrlLength && ReadLe32(audioList) == kJunkId &&
          ReadLe32(audioList + 4) == kAudioListLength) {
        head.kind = Head::Kind::kHead; // room for audio that had not come
      } else if (hdrlLength == kVideoAudioHdrlLength && IsStreamList(audioList, kAudsType) &&
                 ReadLe32(audioList + kOffStrfInList) == kStrfId) {
        head.kind = Head::Kind::kHead;
        head.wFormatTag = ReadLe16(bytes + kOffFormatTag);
        head.audio = AudioOfFormat(head.wFormatTag);
        head.bUnknownFormat = head.audio == Audio::kUnsaid;
      }
    }
    if (head.kind == Head::Kind::kHead) {
      head.dwRiffLength = ReadLe32(bytes + kOffRiffLength);
      head.dwMoviLength = ReadLe32(bytes + LayoutOffsets(head.layout).nHeaderEnd + 4);
      head.dwRate = ReadLe32(bytes + kVideoList + kOffRateInList);
      // A rate of the stream's own timing (dwScale not 1): the writer reads it
      // from the SPS again.
      if (ReadLe32(bytes + kVideoList + kOffRateInList - 4) != 1)
        head.dwRate = 0;
      head.dwWidth = ReadLe32(bytes + kOffAvihWidth);
      head.dwHeight = ReadLe32(bytes + kOffAvihHeight);
    }
    return head;
  }
  // An earlier version wrote the head at the stop only.
  for (AviLayout layout : {AviLayout::kVideoOnly, AviLayout::kVideoAudio}) {
    const auto first = static_cast<std::size_t>(LayoutOffsets(layout).nFirstChunk);
    if (has(static_cast<std::int64_t>(first + kChunkHeaderSize)) && AllZero(bytes, first) &&
        IsChunkId(ReadLe32(bytes + first))) {
      head.kind = Head::Kind::kZeros;
      head.layout = layout;
      return head;
    }
  }
  return head;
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
bool ChooseAudio(const Head &head, const Options &options, Audio &audio) {
  if (head.kind == Head::Kind::kHead && head.audio != Audio::kNone) {
    if (options.audio != Audio::kUnsaid && options.audio != head.audio) {
      std::fprintf(stderr,
                   "%s: %s: the head describes %s audio, not %s; the file is left unchanged\n",
                   g_szProgram, options.m_szPath, AudioName(head.audio), AudioName(options.audio));
      return false;
    }
    audio = head.audio;
    return true;
  }
  audio = options.audio;
  return true;
}

std::int32_t AudioTypeOf(Audio audio) {
  switch (audio) {
  case Audio::kMulaw:
    return kAudioTypeMulaw;
  case Audio::kPcm:
    return kAudioTypeVoice;
  case Audio::kAlaw:
  case Audio::kAac: // the format follows from the AAC mode
    return kAudioTypeAlaw;
  case Audio::kUnsaid:
  case Audio::kNone:
    break;
  }
  return kAudioTypeNone;
}

int Repair(const Options &options) {
  const char *szPath = options.m_szPath;
  FileReader reader;
  bool bRegular = false;
  if (!reader.Open(szPath, bRegular)) {
    std::fprintf(stderr, "%s: %s: cannot open: %s\n", g_szProgram, szPath, std::strerror(errno));
    return kExitNoInput;
  }
  if (!bRegular) {
    std::fprintf(stderr, "%s: %s: not a regular file\n", g_szProgram, szPath);
    return kExitRefused;
  }
  std::uint8_t headBytes[kVideoAudioFirstChunk + kChunkHeaderSize] = {};
  reader.Read(0, headBytes, sizeof headBytes);
  if (reader.Failed()) {
    std::fprintf(stderr, "%s: %s: cannot read: %s\n", g_szProgram, szPath, std::strerror(errno));
    return kExitNoInput;
  }
  const Head head = ReadHead(headBytes, reader.Length());
  if (head.kind == Head::Kind::kUnknown) {
    std::fprintf(stderr,
                 "%s: %s: not a recording this tool repairs: neither the head of a live "
                 "recording nor zeros in its place lie in front of its first chunk\n",
                 g_szProgram, szPath);
    return kExitRefused;
  }
  if (head.bUnknownFormat) {
    std::fprintf(stderr,
                 "%s: %s: the head describes audio of format 0x%04X, which no recording has\n",
                 g_szProgram, szPath, head.wFormatTag);
    return kExitRefused;
  }
  const std::uint32_t rate = head.dwRate != 0 ? head.dwRate : kDefaultFrameRate;

  Walk whole;
  if (IsComplete(reader, head, whole)) {
    std::printf("%s: %s: already complete (%u packets, %.2f s at %u fps, %u audio chunks); "
                "left unchanged\n",
                g_szProgram, szPath, whole.nVideo, Seconds(whole.nVideo, rate), rate, whole.nAudio);
    return kExitOk;
  }
  if (reader.Failed()) {
    std::fprintf(stderr, "%s: %s: cannot read: %s\n", g_szProgram, szPath, std::strerror(errno));
    return kExitNoInput;
  }

  Audio audio = Audio::kUnsaid;
  if (!ChooseAudio(head, options, audio))
    return kExitRefused;
  if (head.kind == Head::Kind::kZeros && audio == Audio::kUnsaid) {
    std::fprintf(stderr,
                 "%s: %s: the head is zeros (a file of an earlier version, or one cut before "
                 "its first head): say what its audio is with --audio "
                 "none|alaw|mulaw|pcm|aac; the file is left unchanged\n",
                 g_szProgram, szPath);
    return kExitRefused;
  }

  // The file is opened for writing only now, so that a complete file or one
  // that is refused needs no more than reading.
  platform::File file = platform::OpenUpdateFile(szPath);
  if (!file.IsOpen()) {
    std::fprintf(stderr, "%s: %s: cannot open for writing: %s\n", g_szProgram, szPath,
                 std::strerror(errno));
    return kExitNoInput;
  }
  AviStreamInfo info;
  info.wFrameRate = static_cast<std::uint16_t>(std::min<std::uint32_t>(head.dwRate, kMaxSide));
  info.wWidth = static_cast<std::uint16_t>(std::min(head.dwWidth, kMaxSide));
  info.wHeight = static_cast<std::uint16_t>(std::min(head.dwHeight, kMaxSide));
  info.bAac = audio == Audio::kAac;
  AviWriter writer;
  writer.Resume(MakeOutputSink(std::move(file), kConvertSinkBuffer), info, head.layout,
                AudioTypeOf(audio));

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
    std::fprintf(stderr, "%s: %s: cannot read: %s; the file is left unchanged\n", g_szProgram,
                 szPath, std::strerror(errno));
    return kExitNoInput;
  }
  if (walk.nVideo + walk.nAudio == 0) {
    std::fprintf(stderr,
                 "%s: %s: no whole chunk behind the head (%s); nothing to keep, the file is "
                 "left unchanged\n",
                 g_szProgram, szPath, StopText(walk).c_str());
    return kExitRefused;
  }
  if (walk.nAudio > 0 && (audio == Audio::kUnsaid || audio == Audio::kNone)) {
    std::fprintf(stderr,
                 "%s: %s: %u audio chunks, and %s: say what the audio is with --audio "
                 "alaw|mulaw|pcm|aac; the file is left unchanged\n",
                 g_szProgram, szPath, walk.nAudio,
                 audio == Audio::kNone ? "--audio none" : "the head describes no audio stream");
    return kExitRefused;
  }
  const std::int64_t fileLength = reader.Length();
  reader.Close();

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
      std::fprintf(stderr,
                   "%s: %s: no room for the chunks to move up behind the audio headers and for "
                   "the index; nothing has moved: run it again once there is room\n",
                   g_szProgram, szPath);
      return kExitWriteFailed;
    }
    std::printf("%s: %s: audio began after the head was laid out: moving %lld bytes of chunks "
                "up behind the audio headers; do not interrupt this\n",
                g_szProgram, szPath, static_cast<long long>(walk.nEnd - kVideoOnlyFirstChunk));
    std::fflush(stdout);
  }
  const AviWriter::Finished finished = writer.Finish();
  if (finished != AviWriter::Finished::kComplete) {
    if (bMove)
      std::fprintf(stderr,
                   "%s: %s: writing failed while the chunks moved; the file may be damaged\n",
                   g_szProgram, szPath);
    else
      std::fprintf(stderr,
                   "%s: %s: writing the head or the index failed; run it again once the cause "
                   "is gone\n",
                   g_szProgram, szPath);
    return kExitWriteFailed;
  }
  std::printf("%s: %s: kept %u packets (%.2f s at %u fps) and %u audio chunks; cut %lld bytes "
              "(%s)\n",
              g_szProgram, szPath, walk.nVideo, Seconds(walk.nVideo, rate), rate, walk.nAudio,
              static_cast<long long>(fileLength - walk.nEnd), StopText(walk).c_str());
  return kExitOk;
}

} // namespace
} // namespace velmora

int main(int argc, char **argv) {
  using namespace velmora;
  if (tools::AskedForVersion(argc, argv))
    return tools::PrintVersion(g_szProgram);
  tools::Arguments arguments(argc, argv);
  std::string unnamed;
  if (!arguments.Ok(unnamed)) {
    std::fprintf(stderr, "%s: %s %s; the file is left unchanged\n", g_szProgram, unnamed.c_str(),
                 tools::UnnamedReason().c_str());
    return kExitUsage;
  }
  Options options;
  if (!ParseArguments(arguments.Count(), arguments.Values(), options)) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (options.m_bHelp) {
    PrintUsage(stdout);
    return kExitOk;
  }
  return Repair(options);
}
