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
  return !Refused(FileOp::kWrite) && SystemWriteAt(position, data, size);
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
