#include "avi/chunk_writer.h"

#include <cstdio>

#include "api/creator.h"

namespace velmora {

void WriteChunk(AVICreator &creator, std::uint32_t id, const std::uint8_t *data,
                std::uint32_t length) {
  if (creator.m_pFile == nullptr)
    return;
  std::uint8_t header[kChunkHeaderSize];
  WriteLe32(header, id);
  WriteLe32(header + 4, length);
  std::fwrite(header, 1, sizeof header, creator.m_pFile);
  if (length > 0)
    std::fwrite(data, 1, length, creator.m_pFile);
  if (length & 1)
    std::fputc(0, creator.m_pFile);
  creator.m_nDataEnd += ChunkFileBytes(length);
}

void WriteAudioChunk(AVICreator &creator, const std::uint8_t *data, std::uint32_t length) {
  WriteChunk(creator, kAudioChunkId, data, length);
  ++creator.m_nChunkCount;
  ++creator.m_nAudioChunkCount;
}

} // namespace velmora
