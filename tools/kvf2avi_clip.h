// kvf2avi: the forms that cut and join, run on the library's core instead of
// its exports: a time range of a recording (--from, --to, --duration), and
// recordings joined into one file (--join), alone or for each recording of
// a batch.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora::kvf2avi {

struct ClipOptions {
  std::optional<double> m_dFrom; // seconds
  std::optional<double> m_dTo;
  std::optional<double> m_dDuration;
  bool m_bJoin = false;

  bool Active() const { return m_bJoin || m_dFrom || m_dTo || m_dDuration; }
};

// Takes argv[i] when it is an option of ClipOptions (moving i past its
// value): true. bError, with a message, when its value is wrong.
bool ParseClipOption(int argc, char **argv, int &i, ClipOptions &options, bool &bError);

// False, with a message, when the options do not go together.
bool CheckClipOptions(const ClipOptions &options);

struct ClipCommand {
  ClipOptions m_Clip;
  int m_nAudioMode = 0;
  bool m_bReplace = false;       // -y
  bool m_bKeep = false;          // -n
  const char *m_szOut = nullptr; // -o: the joined file, or the folder of a batch
  std::vector<std::string> m_Files;
};

// Runs the command and returns kvf2avi's exit status.
int RunClipCommand(const ClipCommand &command);

} // namespace velmora::kvf2avi
