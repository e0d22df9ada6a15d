// What the fuzz targets share: checks that abort (so that libFuzzer keeps the
// input), a scratch directory per process, a plain restatement of the packet
// header rule to compare the library against, and the AVI structure check.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/avi_reader.h"
#include "support/media_fixture.h"

namespace velmora::fuzz {

// Prints what went wrong and aborts; libFuzzer reports the input as a crash.
[[noreturn]] inline void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void Fail(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("fuzz check failed: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

// An empty directory of this process, made on first use and removed at exit.
// libFuzzer's workers are processes of their own, so each gets its own.
inline const std::string &ScratchDir() {
  static const std::string s_Dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      Fail("cannot make a scratch directory");
    return pattern;
  }();
  static const bool s_bCleanup = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(s_Dir, ignored);
    });
    return true;
  }();
  (void)s_bCleanup;
  return s_Dir;
}

inline bool FileExists(const std::string &path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

inline void RemoveFile(const std::string &path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// --- Packet header rule, restated byte by byte ---------------------------------

constexpr std::size_t kPacketHeaderBytes = 32;
constexpr std::uint64_t kPacketLenLimit = 0x100000;

inline std::uint64_t Byte(const std::uint8_t *p, std::size_t i) { return p[i]; }
inline std::uint64_t Le16At(const std::uint8_t *p, std::size_t i) {
  return Byte(p, i) + 256 * Byte(p, i + 1);
}
inline std::uint64_t Le32At(const std::uint8_t *p, std::size_t i) {
  return Le16At(p, i) + 65536 * Le16At(p, i + 2);
}

// Whether the 32 bytes at h form a packet header in a search mode: 0 takes
// any header, 1 also wants an entry flag of 0, every other mode takes none.
// Wide arithmetic throughout, so that nothing can wrap.
inline bool ReferencePacketRule(const std::uint8_t *h, std::int32_t mode) {
  if (mode != 0 && mode != 1)
    return false;
  if (h[0] != 0 || h[1] != 0 || h[2] != 0 || h[3] != 2)
    return false;
  const std::uint64_t packetLen = Le32At(h, 4);
  const std::uint64_t videoLen = Le32At(h, 20);
  if (packetLen > kPacketLenLimit || videoLen > kPacketLenLimit)
    return false;
  const std::uint64_t audio = (Byte(h, 24) + Byte(h, 25)) * Le16At(h, 26);
  if (packetLen != kPacketHeaderBytes + audio + videoLen)
    return false;
  return mode == 0 || h[8] == 0;
}

// The lowest position whose 32 bytes pass, or -1.
inline std::int64_t ReferenceFind(const std::uint8_t *buffer, std::size_t length,
                                  std::int32_t mode) {
  for (std::size_t i = 0; i + kPacketHeaderBytes <= length; ++i)
    if (ReferencePacketRule(buffer + i, mode))
      return static_cast<std::int64_t>(i);
  return -1;
}

// --- AVI output ------------------------------------------------------------------

// The bytes must be a consistent AVI file as the library writes it; name
// says which file in the message.
inline testing::AviFile RequireAviStructure(const testing::Bytes &bytes, const char *name) {
  if (bytes.empty())
    Fail("%s is missing or empty", name);
  const std::vector<std::string> problems = testing::CheckAviStructure(bytes.data(), bytes.size());
  if (!problems.empty()) {
    for (const std::string &problem : problems)
      std::fprintf(stderr, "  %s\n", problem.c_str());
    Fail("%s is not a consistent AVI file (%zu problems)", name, problems.size());
  }
  return testing::ParseAvi(bytes.data(), bytes.size());
}

inline testing::AviFile RequireAviStructure(const std::string &path) {
  return RequireAviStructure(testing::ReadFileBytes(path), path.c_str());
}

// Lengths of the chunks with this id, in file order.
inline std::vector<std::uint32_t> ChunkLengths(const testing::AviFile &avi, std::uint32_t dwId) {
  std::vector<std::uint32_t> lengths;
  for (const testing::AviChunk &chunk : avi.m_Chunks)
    if (chunk.dwId == dwId)
      lengths.push_back(chunk.dwLength);
  return lengths;
}

} // namespace velmora::fuzz
