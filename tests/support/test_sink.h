// A sink for tests of the writer: the file's bytes in memory, and its n-th
// write, flush or close failing as on a full disk, or that one and every one
// after it. What the sink did is kept in a TestSinkLog of the test's, which
// outlives the sink (a writer releases its sink at Finish).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "avi/byte_sink.h"

namespace velmora::testing {

struct TestSinkLog {
  std::vector<std::uint8_t> m_Bytes;
  // The operations made so far, the failed one included; the writes and
  // flushes that a failed sink skips do not count.
  std::int64_t nWrites = 0;
  std::int64_t nFlushes = 0;
  std::int64_t nCloses = 0;
  // The ordinals that fail (0 = the first of the log); -1: none.
  std::int64_t nFailWrite = -1;
  std::int64_t nFailFlush = -1;
  std::int64_t nFailClose = -1;
  // Every operation at or past its failing ordinal fails, as on a disk that
  // has filled up.
  bool bFull = false;

  // From now on every write, flush and close fails.
  void FillUp() {
    nFailWrite = nWrites;
    nFailFlush = nFlushes;
    nFailClose = nCloses;
    bFull = true;
  }
};

class TestSink final : public ByteSink {
public:
  explicit TestSink(TestSinkLog &log) : m_Log(log) {}

protected:
  bool DoWrite(std::int64_t position, const void *data, std::size_t size) override {
    if (Fails(m_Log.nWrites, m_Log.nFailWrite))
      return false;
    const auto at = static_cast<std::size_t>(position);
    if (m_Log.m_Bytes.size() < at + size)
      m_Log.m_Bytes.resize(at + size);
    std::memcpy(m_Log.m_Bytes.data() + at, data, size);
    return true;
  }
  bool DoTruncate(std::int64_t length) override {
    m_Log.m_Bytes.resize(static_cast<std::size_t>(length));
    return true;
  }
  bool DoFlush() override { return !Fails(m_Log.nFlushes, m_Log.nFailFlush); }
  bool DoClose() override { return !Fails(m_Log.nCloses, m_Log.nFailClose); }

private:
  // Counts one operation; true when it is to fail.
  bool Fails(std::int64_t &count, std::int64_t failAt) const {
    const std::int64_t ordinal = count++;
    return failAt >= 0 && (ordinal == failAt || (m_Log.bFull && ordinal > failAt));
  }

  TestSinkLog &m_Log;
};

} // namespace velmora::testing
