// An output file written under a temporary name in its own folder and put in
// place by a rename only once it is complete, so that a file already at the
// final path survives every failure and interruption, and no partial file
// ever carries the final name.
#pragma once

#include <string>

namespace velmora::tools {

// Whether two paths name one existing file, devices and pipes included
// (std::filesystem::equivalent does not compare those).
bool NamesSameFile(const std::string &a, const std::string &b);

class StagedOutput {
public:
  // Where to write the output that is to end up at finalPath: a temporary
  // file ".NAME.PID.partial" beside it (beside the file that a symbolic link
  // at finalPath names). An existing output that is not a regular file (a
  // device; a pipe is refused before) cannot be replaced by a rename and is
  // written in place.
  static StagedOutput For(const std::string &finalPath);

  StagedOutput() = default;
  StagedOutput(StagedOutput &&other) noexcept;
  StagedOutput &operator=(StagedOutput &&other) noexcept;
  StagedOutput(const StagedOutput &) = delete;
  StagedOutput &operator=(const StagedOutput &) = delete;
  // Discards what was not committed.
  ~StagedOutput();

  // The path to write to.
  const std::string &WritePath() const { return m_szWritePath; }
  // Whether the output is written in place, with no temporary file.
  bool InPlace() const { return m_szWritePath == m_szTarget; }
  // Whether a file stood at the final path when the output was staged.
  bool Existed() const { return m_bExisted; }

  // Puts the temporary file in place of the final path (with the permissions
  // of the file it replaces). False, with the reason, when the rename fails;
  // the temporary file is then removed.
  bool Commit(std::string &error);
  // Removes the temporary file; the final path is left as it was.
  void Discard();

private:
  std::string m_szTarget;    // the file the rename replaces
  std::string m_szWritePath; // the temporary file, or m_szTarget in place
  bool m_bExisted = false;
  bool m_bPending = false; // a temporary file may stand at m_szWritePath
};

} // namespace velmora::tools
