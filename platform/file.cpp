#include "platform/file.h"

#include <atomic>

namespace velmora::platform {

namespace {
std::atomic<FileLayer *> g_pLayer{nullptr};
} // namespace

void InstallFileLayer(FileLayer *layer) { g_pLayer.store(layer, std::memory_order_release); }

File &File::operator=(File &&other) noexcept {
  if (this != &other) {
    Close();
    m_hFile = other.m_hFile;
    m_pLayer = other.m_pLayer;
    other.m_hFile = kNoFile;
    other.m_pLayer = nullptr;
  }
  return *this;
}

bool File::RefusedByLayer(FileOp op) {
  if (!m_pLayer->Refuses(op))
    return false;
  SetDiskFull();
  return true;
}

bool File::WriteAt(std::int64_t position, const void *data, std::size_t size) {
  const FilePiece piece{data, size};
  return WriteGatherAt(position, &piece, 1);
}

bool File::WriteGatherAt(std::int64_t position, const FilePiece *pieces, std::size_t count) {
  if (m_pLayer == nullptr)
    return SystemWriteGatherAt(position, pieces, count);
  // Under a layer each piece is a write of its own: those before the one it
  // refuses reach the file, as the start of a write that the disk cut short.
  for (std::size_t i = 0; i < count; ++i) {
    if (pieces[i].nSize == 0)
      continue;
    if (Refused(FileOp::kWrite) || !SystemWriteGatherAt(position, pieces + i, 1))
      return false;
    position += static_cast<std::int64_t>(pieces[i].nSize);
  }
  return true;
}

bool File::Truncate(std::int64_t length) {
  return !Refused(FileOp::kTruncate) && SystemTruncate(length);
}

bool File::Close() {
  if (!IsOpen())
    return true;
  // A refused close still lets the file go, as a failing close does.
  const bool refused = Refused(FileOp::kClose);
  const bool closed = SystemClose();
  m_pLayer = nullptr;
  return closed && !refused;
}

File OpenOutputFile(const char *path) {
  File file = File::SystemOpenOutput(path);
  if (file.IsOpen())
    file.m_pLayer = g_pLayer.load(std::memory_order_acquire);
  return file;
}

File OpenUpdateFile(const char *path) {
  File file = File::SystemOpenUpdate(path);
  if (file.IsOpen())
    file.m_pLayer = g_pLayer.load(std::memory_order_acquire);
  return file;
}

} // namespace velmora::platform
