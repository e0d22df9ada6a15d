// Positioned reads of the file under repair, each straight from the file:
// the walk reads a few bytes per chunk and skips the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/avirepair_repair.h"

namespace velmora::repair {

class FileReader {
public:
  // Reads file, of length bytes, which the caller keeps open.
  FileReader(RepairFile &file, std::int64_t length) : m_File(file), m_nLength(length) {}

  std::int64_t Length() const { return m_nLength; }

  // Up to size bytes at position, fewer at the end of the file. A small read
  // is served from a window of the file read from its position on, so that
  // the headers of chunks that lie close together cost one read. A read that
  // gets less than the file holds there is remembered as failed.
  std::size_t Read(std::int64_t position, void *out, std::size_t size);
  bool Failed() const { return m_bFailed; }
  // The file was written and is now length bytes long.
  void Resize(std::int64_t length) {
    m_nLength = length;
    m_nWindowHeld = 0;
  }

private:
  static constexpr std::size_t kWindowBytes = 4096;

  std::size_t ReadFile(std::int64_t position, void *out, std::size_t size);

  RepairFile &m_File;
  std::int64_t m_nLength;
  bool m_bFailed = false;
  std::uint8_t m_Window[kWindowBytes];
  std::int64_t m_nWindowAt = 0;
  std::size_t m_nWindowHeld = 0;
};

} // namespace velmora::repair
