#include "avi/finish_record.h"

#include <cstdio>
#include <new>

#include "api/creator.h"
#include "api/creator_table.h"
#include "avi/bytestream.h"
#include "avi/chunk_writer.h"
#include "avi/put_frame.h"
#include "platform/debug.h"
#include "platform/file.h"
#include "platform/mutex.h"

namespace velmora {

namespace {

constexpr std::uint32_t kListId = FourCC("LIST");
constexpr std::uint32_t kMoviId = FourCC("movi");
constexpr std::uint32_t kIdx1Id = FourCC("idx1");
// The fifth payload byte of a video chunk is the first NAL header behind a
// 4-byte start code; bit 0x04 is set for IDR slices, SEI and SPS.
constexpr std::int64_t kKeyByteOffset = 4;
constexpr std::uint8_t kKeyNalBit = 0x04;

// Audio chunks written into a file that was reserved for video only move up
// behind the audio headers: one pass, large blocks, back to front. False when
// a seek, read or write failed.
bool MakeRoomForAudioHeaders(AVICreator &creator, std::int64_t dataEnd) {
  const std::int64_t from = LayoutOffsets(AviLayout::kVideoOnly).nFirstChunk;
  const std::int64_t shift = LayoutOffsets(AviLayout::kVideoAudio).nFirstChunk - from;
  constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
  std::uint8_t small[4096];
  std::uint8_t *block = new (std::nothrow) std::uint8_t[kLargeBlock];
  const std::size_t blockSize = block != nullptr ? kLargeBlock : sizeof small;
  std::uint8_t *buffer = block != nullptr ? block : small;

  bool moved = true;
  std::int64_t end = dataEnd;
  while (end > from && moved) {
    const std::int64_t begin = end - from > static_cast<std::int64_t>(blockSize)
                                   ? end - static_cast<std::int64_t>(blockSize)
                                   : from;
    const auto n = static_cast<std::size_t>(end - begin);
    moved = platform::FileSeek(creator.m_pFile, begin, SEEK_SET) == 0 &&
            std::fread(buffer, 1, n, creator.m_pFile) == n &&
            platform::FileSeek(creator.m_pFile, begin + shift, SEEK_SET) == 0 &&
            platform::FileWrite(creator.m_pFile, buffer, n) == n;
    end = begin;
  }
  delete[] block;
  creator.m_nDataEnd = dataEnd + shift;
  creator.m_nMoviOffset = LayoutOffsets(AviLayout::kVideoAudio).nMoviOffset;
  return platform::FileSeek(creator.m_pFile, creator.m_nDataEnd, SEEK_SET) == 0 && moved;
}

// The frames that the AAC stage still holds belong to this file. False when
// one could not be written: it is cut off again, and the rest stays unwritten.
bool DrainAacStage(AVICreator &creator) {
  std::uint8_t frame[kAacOutputRoom];
  for (;;) {
    const int produced = creator.m_AacEnc.AacDrain(frame);
    if (produced == 0)
      return true;
    if (produced < 0) {
      platform::DebugOutput(L"AAC encode error\n");
      return true;
    }
    const std::int64_t end = creator.m_nDataEnd;
    if (!WriteAudioChunk(creator, frame, static_cast<std::uint32_t>(produced))) {
      platform::FileTruncate(creator.m_pFile, end);
      platform::FileSeek(creator.m_pFile, end, SEEK_SET);
      return false;
    }
  }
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

  // Each returns false when the seek or the write of an append failed.
  bool Add(const IndexEntry &e) {
    ByteWriter(m_pBytes + m_nBytes, kEntryBytes)
        .Fcc(e.ckid)
        .U32(e.dwFlags)
        .U32(e.dwChunkOffset)
        .U32(e.dwChunkLength);
    m_nBytes += kEntryBytes;
    return m_nBytes < m_nCapacity || Append(m_nBytes);
  }
  // Everything, at the end of the scan.
  bool AppendAll() { return Append(m_nBytes); }
  // Complete groups of four only, when the scan fails.
  bool AppendGroups() { return Append(m_nBytes - m_nBytes % (kEntriesPerGroup * kEntryBytes)); }

private:
  static constexpr auto kEntryBytes = static_cast<std::size_t>(kIndexEntryBytes);
  static constexpr std::size_t kEntriesPerGroup = 4;
  static constexpr std::size_t kLargeBytes = 4096 * kEntriesPerGroup * kEntryBytes;

  bool Append(std::size_t n) {
    const bool appended = n == 0 || (platform::FileSeek(m_pFile, 0, SEEK_END) == 0 &&
                                     platform::FileWrite(m_pFile, m_pBytes, n) == n);
    m_nBytes = 0;
    return appended;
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
  const bool written =
      platform::FileSeek(creator.m_pFile, LayoutOffsets(layout).nHeaderEnd, SEEK_SET) == 0 &&
      platform::FileWrite(creator.m_pFile, bytes, sizeof bytes) == sizeof bytes;
  return written ? 0 : kErrWriteFailed;
}

std::int32_t WriteIndexHeader(std::int32_t count, AVICreator &creator) {
  if (creator.m_pFile == nullptr || count <= 0)
    return 1;
  std::uint8_t bytes[8];
  ByteWriter(bytes, sizeof bytes)
      .Fcc(kIdx1Id)
      .U32(static_cast<std::uint32_t>(kIndexEntryBytes * count));
  const bool written = platform::FileSeek(creator.m_pFile, 0, SEEK_END) == 0 &&
                       platform::FileWrite(creator.m_pFile, bytes, sizeof bytes) == sizeof bytes;
  return written ? 0 : kErrWriteFailed;
}

std::int32_t WriteIndex(AVICreator &creator, std::int32_t count, AviLayout layout,
                        std::int64_t dataEnd) {
  std::FILE *file = creator.m_pFile;
  if (file == nullptr || count <= 0)
    return 1;
  std::uint8_t key = 0; // not cleared between chunks
  EntryBatch entries(file);
  if (WriteIndexHeader(count, creator) != 0)
    return kErrWriteFailed;
  // The scan's seeks also send out the appended entries, so a full disk may
  // show at any of them.
  const auto scanFailed = [&entries] {
    return entries.AppendGroups() ? std::int32_t{1} : kErrWriteFailed;
  };

  const std::int64_t moviCode = LayoutOffsets(layout).nHeaderEnd + 8;
  std::int64_t offset = 4; // the first chunk, counted from the "movi" code
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int64_t chunkAt = moviCode + offset;
    if (platform::FileSeek(file, chunkAt, SEEK_SET) != 0)
      return kErrWriteFailed;
    std::uint8_t header[kChunkHeaderSize];
    // The scan never reads past the chunk data.
    if (chunkAt + kChunkHeaderBytes > dataEnd ||
        std::fread(header, 1, sizeof header, file) != sizeof header)
      return scanFailed();
    const std::uint32_t id = ReadLe32(header);
    const std::uint32_t length = ReadLe32(header + 4);
    if (chunkAt + ChunkFileBytes(length) - (length & 1) > dataEnd)
      return scanFailed();

    bool added = true;
    if (id == kVideoChunkId) {
      if (platform::FileSeek(file, kKeyByteOffset, SEEK_CUR) != 0)
        return kErrWriteFailed;
      std::uint8_t byte = 0;
      if (std::fread(&byte, 1, 1, file) == 1)
        key = byte;
      added = entries.Add({id, (key & kKeyNalBit) ? AVIIF_KEYFRAME : 0u,
                           static_cast<std::uint32_t>(offset), length});
    } else if (id == kAudioChunkId) {
      added = entries.Add({id, AVIIF_KEYFRAME, static_cast<std::uint32_t>(offset), length});
    } else {
      std::printf("frame header erro, and the fcc is 0x%x,The i = %d\n", id, i);
      return scanFailed();
    }
    if (!added)
      return kErrWriteFailed;
    offset += ChunkFileBytes(length);
  }
  return entries.AppendAll() ? 0 : kErrWriteFailed;
}

std::int32_t FinishRecord(AVICreator &creator) {
  bool writeFailed = false;
  return FinishRecord(creator, writeFailed);
}

std::int32_t FinishRecord(AVICreator &creator, bool &writeFailed) {
  writeFailed = false;
  platform::MutexLockGuard hold(creator.m_hMutex);
  if (creator.m_pFile == nullptr)
    return 0;

  // Every step is tried, whatever failed before it: the file gets as much of
  // its structure as the disk takes.
  bool written = true;
  if (!creator.m_bHeaderReserved)
    // A file without a packet holds no chunks, whatever an earlier file left
    // in the counters.
    ResetFileCounters(creator, AviLayout::kVideoOnly);
  else if (creator.m_nAudioMode == kAudioModeAac && !DrainAacStage(creator))
    written = false;

  std::int64_t end = platform::FileTell(creator.m_pFile);
  if (end == -1) {
    std::printf("ftell has error\n");
    written = false;
  }

  // The layout follows what the file holds.
  AviLayout layout = creator.m_nMoviOffset == LayoutOffsets(AviLayout::kVideoAudio).nMoviOffset
                         ? AviLayout::kVideoAudio
                         : AviLayout::kVideoOnly;
  if (layout == AviLayout::kVideoOnly && creator.m_nAudioChunkCount > 0 && end >= 0) {
    if (!MakeRoomForAudioHeaders(creator, end))
      written = false;
    end = creator.m_nDataEnd;
    layout = AviLayout::kVideoAudio;
  }

  const std::int32_t chunks = creator.m_nChunkCount;
  const auto videoFrames = static_cast<std::uint32_t>(chunks - creator.m_nAudioChunkCount);
  const auto riffSize = static_cast<std::uint32_t>(end + kIndexEntryBytes * chunks);
  if (WriteHeaders(layout, creator, creator.m_FileHeader.wWidth, creator.m_FileHeader.wHeight,
                   videoFrames, riffSize, static_cast<std::uint32_t>(creator.m_nMaxChunkSize)) != 0)
    written = false;
  if (WriteMoviList(layout, end - creator.m_nMoviOffset, creator) == kErrWriteFailed)
    written = false;
  const std::int32_t index =
      WriteIndex(creator, chunks, layout, end >= 0 ? end : creator.m_nDataEnd);
  if (index == kErrWriteFailed)
    written = false;

  // The close sends out what is still buffered: it decides as much as any write.
  if (platform::FileClose(creator.m_pFile) != 0)
    written = false;
  creator.m_pFile = nullptr;
  writeFailed = !written;
  return index != 0 || !written ? 1 : 0;
}

} // namespace velmora
