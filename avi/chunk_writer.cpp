/*
 * Appends chunks to the creator's stream in separate writes and advances the end offset, then the
 * counters, only past the last point of failure.
 */
#include "avi/chunk_writer.h"

#include <cstdio>

#include "api/creator.h"
#include "platform/file.h"

namespace velmora {

bool WriteChunk(AVICreator &creator, std::uint32_t id, const std::uint8_t *data,
                std::uint32_t length) {
  std::FILE *file = creator.m_pFile;
  if (file == nullptr)
    return true;
  std::uint8_t header[kChunkHeaderSize];
  WriteLe32(header, id);
  WriteLe32(header + 4, length);
  if (platform::FileWrite(file, header, sizeof header) != sizeof header)
    return false;
  // With length 0, data is never read and may be null.
  if (length > 0 && platform::FileWrite(file, data, length) != length)
    return false;
  if ((length & 1) != 0 && platform::FilePutByte(file, 0) != 0)
    return false;
  // The pad is not in the stored length: 5 data bytes add the header plus 6.
  creator.m_nDataEnd += ChunkFileBytes(length);
  return true;
}

bool WriteAudioChunk(AVICreator &creator, const std::uint8_t *data, std::uint32_t length) {
  if (!WriteChunk(creator, kAudioChunkId, data, length))
    return false;
  ++creator.m_nChunkCount;
  ++creator.m_nAudioChunkCount;
  return true;
}

} // namespace velmora
