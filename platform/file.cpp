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

} // namespace velmora::platform
