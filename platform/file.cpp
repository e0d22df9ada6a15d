#include "platform/file.h"

namespace velmora::platform {

File &File::operator=(File &&other) noexcept {
  if (this != &other) {
    Close();
    m_hFile = other.m_hFile;
    other.m_hFile = kNoFile;
  }
  return *this;
}

bool File::WriteAt(std::int64_t position, const void *data, std::size_t size) {
  const FilePiece piece{data, size};
  return SystemWrite(WriteOp::kWrite, position, &piece, 1);
}

bool File::WriteGatherAt(std::int64_t position, const FilePiece *pieces, std::size_t count) {
  return SystemWrite(WriteOp::kWrite, position, pieces, count);
}

bool File::Truncate(std::int64_t length) {
  return SystemWrite(WriteOp::kTruncate, length, nullptr, 0);
}

} // namespace velmora::platform
