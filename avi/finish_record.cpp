#include "avi/finish_record.h"

#include <cstdio>
#include <new>

#include "api/creator.h"
#include "api/creator_table.h"
#include "avi/bytestream.h"
#include "avi/chunk_writer.h"
#include "platform/debug.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "velmora.h"

namespace velmora {

namespace {

constexpr std::uint32_t kListId = FourCC("LIST");
constexpr std::uint32_t kMoviId = FourCC("movi");
constexpr std::uint32_t kIdx1Id = FourCC("idx1");
constexpr std::int64_t kIndexEntryBytes = 16;
// The fifth payload byte of a video chunk is the first NAL header behind a
// 4-byte start code; bit 0x04 is set for IDR slices, SEI and SPS.
constexpr std::int64_t kKeyByteOffset = 4;
constexpr std::uint8_t kKeyNalBit = 0x04;

// Audio chunks written into a file that was reserved for video only move up
// behind the audio headers: one pass, large blocks, back to front.
void MakeRoomForAudioHeaders(AVICreator &creator, std::int64_t dataEnd) {
  const std::int64_t from = LayoutOffsets(AviLayout::kVideoOnly).nFirstChunk;
  const std::int64_t shift = LayoutOffsets(AviLayout::kVideoAudio).nFirstChunk - from;
  constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
  std::uint8_t small[4096];
  std::uint8_t *block = new (std::nothrow) std::uint8_t[kLargeBlock];
  const std::size_t blockSize = block != nullptr ? kLargeBlock : sizeof small;
  std::uint8_t *buffer = block != nullptr ? block : small;

  std::int64_t end = dataEnd;
  while (end > from) {
    const std::int64_t begin = end - from > static_cast<std::int64_t>(blockSize)
                                   ? end - static_cast<std::int64_t>(blockSize)
                                   : from;
    const auto n = static_cast<std::size_t>(end - begin);
    platform::FileSeek(creator.m_pFile, begin, SEEK_SET);
    const std::size_t got = std::fread(buffer, 1, n, creator.m_pFile);
    platform::FileSeek(creator.m_pFile, begin + shift, SEEK_SET);
    std::fwrite(buffer, 1, got, creator.m_pFile);
    end = begin;
  }
  delete[] block;
  creator.m_nDataEnd = dataEnd + shift;
  creator.m_nMoviOffset = LayoutOffsets(AviLayout::kVideoAudio).nMoviOffset;
  platform::FileSeek(creator.m_pFile, creator.m_nDataEnd, SEEK_SET);
}

// The frames that the AAC stage still holds belong to this file.
void DrainAacStage(AVICreator &creator) {
  std::uint8_t frame[kAacOutputRoom];
  for (;;) {
    const int produced = creator.m_AacEnc.AacDrain(frame);
    if (produced == 0)
      return;
    if (produced < 0) {
      platform::DebugOutput(L"AAC encode error\n");
      return;
    }
    WriteAudioChunk(creator, frame, static_cast<std::uint32_t>(produced));
  }
}

// A file without a packet holds no chunks, whatever an earlier file left in
// the counters.
void ForgetEarlierFile(AVICreator &creator) {
  creator.m_nChunkCount = 0;
  creator.m_nAudioChunkCount = 0;
  creator.m_nMaxChunkSize = 0;
  creator.m_nFileAudioType = 0;
  creator.m_nMoviOffset = LayoutOffsets(AviLayout::kVideoOnly).nMoviOffset;
}

struct IndexEntry {
  std::uint32_t ckid;
  std::uint32_t dwFlags;
  std::uint32_t dwChunkOffset;
  std::uint32_t dwChunkLength;
};

// Index entries count in groups of four, and only complete groups reach the
// file when the scan fails. Groups are appended in batches, so the scan's
// reads stay buffered between two appends; the file gets the same bytes as
// with one append per group.
class EntryBatch {
public:
  explicit EntryBatch(std::FILE *file)
      : m_pFile(file), m_pLarge(new (std::nothrow) std::uint8_t[kLargeBytes]),
        m_pBytes(m_pLarge != nullptr ? m_pLarge : m_Small),
        m_nCapacity(m_pLarge != nullptr ? kLargeBytes : sizeof m_Small) {}
  ~EntryBatch() { delete[] m_pLarge; }
  EntryBatch(const EntryBatch &) = delete;
  EntryBatch &operator=(const EntryBatch &) = delete;

  void Add(const IndexEntry &e) {
    ByteWriter(m_pBytes + m_nBytes, kEntryBytes)
        .Fcc(e.ckid)
        .U32(e.dwFlags)
        .U32(e.dwChunkOffset)
        .U32(e.dwChunkLength);
    m_nBytes += kEntryBytes;
    if (m_nBytes == m_nCapacity)
      Append(m_nBytes);
  }
  // Everything, at the end of the scan.
  void AppendAll() { Append(m_nBytes); }
  // Complete groups of four only, when the scan fails.
  void AppendGroups() { Append(m_nBytes - m_nBytes % (kEntriesPerGroup * kEntryBytes)); }

private:
  static constexpr std::size_t kEntryBytes = 16;
  static constexpr std::size_t kEntriesPerGroup = 4;
  static constexpr std::size_t kLargeBytes = 4096 * kEntriesPerGroup * kEntryBytes;

  void Append(std::size_t n) {
    if (n > 0) {
      platform::FileSeek(m_pFile, 0, SEEK_END);
      std::fwrite(m_pBytes, 1, n, m_pFile);
    }
    m_nBytes = 0;
  }

  std::FILE *m_pFile;
  std::uint8_t *m_pLarge;
  std::uint8_t m_Small[kEntriesPerGroup * kEntryBytes];
  std::uint8_t *m_pBytes;
  std::size_t m_nCapacity;
  std::size_t m_nBytes = 0;
};

} // namespace

std::int32_t WriteMoviList(AviLayout layout, std::int64_t length, AVICreator &creator) {
  if (creator.m_pFile == nullptr || length <= 0)
    return 1;
  std::uint8_t bytes[12];
  ByteWriter(bytes, sizeof bytes).Fcc(kListId).U32(static_cast<std::uint32_t>(length)).Fcc(kMoviId);
  platform::FileSeek(creator.m_pFile, LayoutOffsets(layout).nHeaderEnd, SEEK_SET);
  std::fwrite(bytes, 1, sizeof bytes, creator.m_pFile);
  return 0;
}

std::int32_t WriteIndexHeader(std::int32_t count, AVICreator &creator) {
  if (creator.m_pFile == nullptr || count <= 0)
    return 1;
  std::uint8_t bytes[8];
  ByteWriter(bytes, sizeof bytes)
      .Fcc(kIdx1Id)
      .U32(static_cast<std::uint32_t>(kIndexEntryBytes * count));
  platform::FileSeek(creator.m_pFile, 0, SEEK_END);
  std::fwrite(bytes, 1, sizeof bytes, creator.m_pFile);
  return 0;
}

std::int32_t WriteIndex(AVICreator &creator, std::int32_t count, AviLayout layout,
                        std::int64_t dataEnd) {
  std::FILE *file = creator.m_pFile;
  if (file == nullptr || count <= 0)
    return 1;
  std::uint8_t key = 0; // not cleared between chunks
  EntryBatch entries(file);
  WriteIndexHeader(count, creator);

  const std::int64_t moviCode = LayoutOffsets(layout).nHeaderEnd + 8;
  std::int64_t offset = 4; // the first chunk, counted from the "movi" code
  for (std::int32_t i = 0; i < count; ++i) {
    platform::FileSeek(file, moviCode + offset, SEEK_SET);
    std::uint8_t header[kChunkHeaderSize];
    const std::int64_t chunkAt = moviCode + offset;
    // The scan never reads past the chunk data.
    if (chunkAt + kChunkHeaderBytes > dataEnd ||
        std::fread(header, 1, sizeof header, file) != sizeof header) {
      entries.AppendGroups();
      return 1;
    }
    const std::uint32_t id = ReadLe32(header);
    const std::uint32_t length = ReadLe32(header + 4);
    if (chunkAt + ChunkFileBytes(length) - (length & 1) > dataEnd) {
      entries.AppendGroups();
      return 1;
    }

    if (id == kVideoChunkId) {
      platform::FileSeek(file, kKeyByteOffset, SEEK_CUR);
      std::uint8_t byte = 0;
      if (std::fread(&byte, 1, 1, file) == 1)
        key = byte;
      entries.Add({id, (key & kKeyNalBit) ? AVIIF_KEYFRAME : 0u, static_cast<std::uint32_t>(offset),
                   length});
    } else if (id == kAudioChunkId) {
      entries.Add({id, AVIIF_KEYFRAME, static_cast<std::uint32_t>(offset), length});
    } else {
      std::printf("frame header erro, and the fcc is 0x%x,The i = %d\n", id, i);
      entries.AppendGroups();
      return 1;
    }
    offset += ChunkFileBytes(length);
  }
  entries.AppendAll();
  return 0;
}

std::int32_t FinishRecord(AVICreator &creator) {
  platform::MutexLockGuard hold(creator.m_hMutex);
  if (creator.m_pFile == nullptr)
    return 0;

  if (!creator.m_bHeaderReserved)
    ForgetEarlierFile(creator);
  else if (creator.m_nAudioMode == kAudioModeAac)
    DrainAacStage(creator);

  std::int64_t end = platform::FileTell(creator.m_pFile);
  if (end == -1)
    std::printf("ftell has error\n");

  // The layout follows what the file holds.
  AviLayout layout = creator.m_nMoviOffset == LayoutOffsets(AviLayout::kVideoAudio).nMoviOffset
                         ? AviLayout::kVideoAudio
                         : AviLayout::kVideoOnly;
  if (layout == AviLayout::kVideoOnly && creator.m_nAudioChunkCount > 0 && end >= 0) {
    MakeRoomForAudioHeaders(creator, end);
    end = creator.m_nDataEnd;
    layout = AviLayout::kVideoAudio;
  }

  const std::int32_t chunks = creator.m_nChunkCount;
  WriteHeaders(layout, creator, creator.m_FileHeader.wWidth, creator.m_FileHeader.wHeight,
               static_cast<std::uint32_t>(chunks - creator.m_nAudioChunkCount),
               static_cast<std::uint32_t>(end + kIndexEntryBytes * chunks),
               static_cast<std::uint32_t>(creator.m_nMaxChunkSize));
  WriteMoviList(layout, end - creator.m_nMoviOffset, creator);
  const std::int32_t result =
      WriteIndex(creator, chunks, layout, end >= 0 ? end : creator.m_nDataEnd);

  std::fclose(creator.m_pFile);
  creator.m_pFile = nullptr;
  return result != 0 ? 1 : 0;
}

} // namespace velmora

extern "C" RZ_API int RZ_CALL RZ_AVIStopRecord(int hCreator) {
  velmora::AVICreator *creator = velmora::LookupCreator(hCreator);
  if (creator == nullptr)
    return velmora::kErrNoCreator;
  return velmora::FinishRecord(*creator);
}
