// The pictures of a file as ffmpeg decodes them, one hash each: how tests
// tell which picture a player shows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tool_run.h"

namespace velmora::testing {

// The picture hashes of a file or stream (ffmpeg's input arguments), in
// presentation order.
inline std::vector<std::string> FrameHashes(const std::vector<std::string> &input) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
  argv.insert(argv.end(), input.begin(), input.end());
  for (const char *arg : {"-map", "0:v:0", "-pix_fmt", "yuv420p", "-f", "framemd5", "-"})
    argv.emplace_back(arg);
  const ToolResult run = RunTool(argv);
  EXPECT_TRUE(run.Ok()) << DescribeRun(argv, run);
  std::vector<std::string> hashes;
  std::size_t begin = 0;
  while (begin < run.m_szStdout.size()) {
    std::size_t end = run.m_szStdout.find('\n', begin);
    if (end == std::string::npos)
      end = run.m_szStdout.size();
    const std::string line = run.m_szStdout.substr(begin, end - begin);
    const std::size_t comma = line.rfind(", ");
    if (!line.empty() && line[0] != '#' && comma != std::string::npos)
      hashes.push_back(line.substr(comma + 2));
    begin = end + 1;
  }
  return hashes;
}

} // namespace velmora::testing
