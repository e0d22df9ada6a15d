/*
 * Serves positioned reads through one window that is refilled at the position asked for whenever a
 * small read is not wholly inside it, while larger reads bypass it.
 */
#include "tools/avirepair_reader.h"

#include <algorithm>
#include <cstring>

namespace velmora::repair {

std::size_t FileReader::Read(std::int64_t position, void *out, std::size_t size) {
  if (size > kWindowBytes)
    return ReadFile(position, out, size);
  const std::int64_t windowEnd = m_nWindowAt + static_cast<std::int64_t>(m_nWindowHeld);
  if (position < m_nWindowAt || position + static_cast<std::int64_t>(size) > windowEnd) {
    m_nWindowAt = position;
    m_nWindowHeld = ReadFile(position, m_Window, sizeof m_Window);
  }
  const auto offset = static_cast<std::size_t>(position - m_nWindowAt);
  // Cannot wrap: the offset is 0 after a refill and otherwise lies within the held bytes.
  const std::size_t n = std::min(size, m_nWindowHeld - offset);
  std::memcpy(out, m_Window + offset, n);
  return n;
}

std::size_t FileReader::ReadFile(std::int64_t position, void *out, std::size_t size) {
  if (position < 0 || position >= m_nLength)
    return 0;
  const auto expected = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(size), m_nLength - position));
  const std::int64_t got = m_File.ReadAt(position, out, expected);
  // Only bytes the file should hold count, so reading past the end is no failure.
  if (got < static_cast<std::int64_t>(expected))
    m_bFailed = true;
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

} // namespace velmora::repair
