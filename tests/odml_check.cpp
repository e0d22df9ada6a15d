// odml_check: checks an OpenDML file with the tests' structural reader and
// prints its segments, frames and audio chunks; exits with 1 when the file
// has a problem, listing each.
//
//   odml_check [--max-segment BYTES] FILE.avi
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/odml_reader.h"

int main(int argc, char **argv) {
  std::uint64_t maxSegment = 0;
  int arg = 1;
  if (arg + 1 < argc && std::strcmp(argv[arg], "--max-segment") == 0) {
    maxSegment = std::strtoull(argv[arg + 1], nullptr, 10);
    arg += 2;
  }
  if (arg + 1 != argc) {
    std::fprintf(stderr, "usage: odml_check [--max-segment BYTES] FILE.avi\n");
    return 2;
  }
  const velmora::testing::OdmlFile file = velmora::testing::ReadOdmlFile(argv[arg], maxSegment);
  const unsigned long long audio = file.m_Streams.size() > 1 ? file.m_Streams[1].nChunks : 0;
  std::printf("length=%llu segments=%zu frames=%u first_segment_frames=%u audio_chunks=%llu "
              "idx1_entries=%llu problems=%zu\n",
              static_cast<unsigned long long>(file.m_nFileLength), file.m_Segments.size(),
              file.dwDmlhTotalFrames, file.dwAvihTotalFrames, audio,
              static_cast<unsigned long long>(file.m_nIdx1Entries), file.m_Problems.size());
  for (const std::string &problem : file.m_Problems)
    std::printf("problem: %s\n", problem.c_str());
  return file.m_Problems.empty() ? 0 : 1;
}
