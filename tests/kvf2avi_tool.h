// What the kvf2avi tests share: running the built tool and reading what it
// prints.
#pragma once

#include <string>
#include <vector>

#include "support/tool_run.h"

#ifndef VELMORA_BIN_DIR
#  error "VELMORA_BIN_DIR must name the build tree's bin directory"
#endif

namespace velmora::kvf2avi_test {

inline const std::string kTool = std::string(VELMORA_BIN_DIR) + "/kvf2avi";

// One run of the tool with its command line, for failure messages.
struct ToolRun {
  std::vector<std::string> m_Argv;
  testing::ToolResult m_Result;
  std::string Describe() const { return testing::DescribeRun(m_Argv, m_Result); }
};

inline ToolRun RunKvf2aviWith(const std::vector<std::string> &args,
                              const testing::ToolOptions &options = {}) {
  ToolRun run;
  run.m_Argv = {kTool};
  run.m_Argv.insert(run.m_Argv.end(), args.begin(), args.end());
  run.m_Result = testing::RunTool(run.m_Argv, options);
  return run;
}

inline bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

} // namespace velmora::kvf2avi_test
