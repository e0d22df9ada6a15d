#include "platform/file.h"

#include <atomic>
#include <utility>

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
    FileChange change;
    change.hFile = m_hFile;
    change.nAt = position;
    change.pData = pieces[i].pData;
    change.nSize = pieces[i].nSize;
    Tell(change);
    position += static_cast<std::int64_t>(pieces[i].nSize);
  }
  return true;
}

bool File::Truncate(std::int64_t length) {
  if (Refused(FileOp::kTruncate) || !SystemTruncate(length))
    return false;
  FileChange change;
  change.op = FileOp::kTruncate;
  change.hFile = m_hFile;
  change.nAt = length;
  Tell(change);
  return true;
}

bool File::Sync(FileSync what) {
  if (Refused(FileOp::kSync) || !SystemSync(what))
    return false;
  FileChange change;
  change.op = FileOp::kSync;
  change.hFile = m_hFile;
  Tell(change);
  return true;
}

bool File::Close() {
  if (!IsOpen())
    return true;
  // A refused close still lets the file go, as a failing close does.
  const bool refused = Refused(FileOp::kClose);
  FileChange change;
  change.op = FileOp::kClose;
  change.hFile = m_hFile;
  const bool closed = SystemClose();
  Tell(change);
  m_pLayer = nullptr;
  return closed && !refused;
}

void File::TakeLayer(const char *path, bool bEmptied) {
  m_pLayer = g_pLayer.load(std::memory_order_acquire);
  FileChange change;
  change.op = FileOp::kOpen;
  change.hFile = m_hFile;
  change.szPath = path;
  change.bEmptied = bEmptied;
  Tell(change);
}

File OpenOutputFile(const char *path) {
  File file = File::SystemOpenOutput(path);
  if (file.IsOpen())
    file.TakeLayer(path, true);
  return file;
}

File OpenUpdateFile(const char *path) {
  File file = File::SystemOpenUpdate(path);
  if (file.IsOpen())
    file.TakeLayer(path, false);
  return file;
}

OutputOpen OpenSoleOutput(const char *path, File &file, bool bEmpty) {
  file.Close();
  File opened;
  const OutputOpen result = File::SystemOpenSole(path, opened);
  if (result != OutputOpen::kRegular && result != OutputOpen::kDevice)
    return result;
  // The cut is the open's, as C's "wb+" makes it, not a Truncate of the
  // layer's: only now that the file is held may it destroy what it holds.
  const bool bCut = bEmpty && result == OutputOpen::kRegular;
  if (bCut && !opened.SystemTruncate(0))
    return OutputOpen::kCannotOpen;
  opened.TakeLayer(path, bCut);
  file = std::move(opened);
  return result;
}

bool RenameFile(const char *from, const char *to) {
  FileLayer *layer = g_pLayer.load(std::memory_order_acquire);
  if (layer != nullptr && layer->Refuses(FileOp::kRename)) {
    File::SetDiskFull();
    return false;
  }
  if (!File::SystemRename(from, to))
    return false;
  FileChange change;
  change.op = FileOp::kRename;
  change.szPath = from;
  change.szTo = to;
  if (layer != nullptr)
    layer->Changed(change);
  // The rename stands whether or not its folder flushes; a flush refused by
  // the layer is not told.
  if ((layer == nullptr || !layer->Refuses(FileOp::kSyncFolder)) && File::SystemSyncFolderOf(to) &&
      layer != nullptr) {
    change.op = FileOp::kSyncFolder;
    change.szPath = to;
    change.szTo = nullptr;
    layer->Changed(change);
  }
  return true;
}

} // namespace velmora::platform
