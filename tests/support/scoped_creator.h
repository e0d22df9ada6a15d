// A creator for one test, deleted with it.
#pragma once

#include "velmora.h"

namespace velmora::testing {

class ScopedCreator {
public:
  explicit ScopedCreator(int nAudioMode) : m_hCreator(RZ_AVICreatorCreateEx(nAudioMode)) {}
  ~ScopedCreator() {
    if (m_hCreator >= 0)
      RZ_AVICreatorDelete(m_hCreator);
  }
  ScopedCreator(const ScopedCreator &) = delete;
  ScopedCreator &operator=(const ScopedCreator &) = delete;
  int Handle() const { return m_hCreator; }

private:
  int m_hCreator;
};

} // namespace velmora::testing
