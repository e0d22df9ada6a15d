// kvf2avi: the exit code and the message of every way a conversion ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velmora::kvf2avi {

// Exit codes, one per cause; --help lists them from ExitCodeTable().
constexpr int kExitOk = 0;
constexpr int kExitUnknownResult = 1; // a result the library's header does not name
constexpr int kExitUsage = 2;
constexpr int kExitCreateNoMemory = 3;
constexpr int kExitNoInput = 4;
constexpr int kExitRefused = 5;
constexpr int kExitTooLarge = 6;
constexpr int kExitBadPath = 7;
constexpr int kExitNoOutput = 8;
constexpr int kExitNoMemory = 9;
constexpr int kExitNoPacket = 10;
constexpr int kExitSizeLimit = 11;
constexpr int kExitWriteFailed = 12;
constexpr int kExitInputLost = 13;
constexpr int kExitNoThread = 14;
constexpr int kExitTableFull = 15;
constexpr int kExitOutputExists = 16;
constexpr int kExitMismatch = 17;     // recordings to join that cannot share a file
constexpr int kExitRangePastEnd = 18; // a range that begins after the end
constexpr int kExitPipeOutput = 19;   // the output is a pipe, which cannot take an AVI file
// A signal ends the run with 128 + its number: 130 for SIGINT.
constexpr int kExitSignalBase = 128;

struct ExitCodeText {
  int m_nCode;
  const char *m_szMeaning;
};

// Every exit code with what it means, in ascending order.
const ExitCodeText *ExitCodeTable(std::size_t &nCount);

// How one recording ended when it did not convert: the exit code, the file
// the message is about and the reason.
struct Outcome {
  int m_nExit = kExitOk;
  std::string m_szPath;
  std::string m_szReason;
};

// RZ_AVICreatorCreateEx gave no handle.
Outcome CreateFailure(int nResult, const std::string &input);
// Why the output cannot be written before anything is: a pipe or a FIFO
// (an AVI file's head is written last, where a pipe has passed), or a file
// that a recording or a conversion of any program is writing. Empty when
// the output may be written.
std::optional<Outcome> OutputRefusal(const std::string &output);

// RZ_KVFtoAVI on a new creator did not start the conversion; writePath is
// the file it was to write, when not the output itself.
Outcome StartFailure(int nResult, const std::string &input, const std::string &output,
                     const std::string &writePath = std::string());
// RZ_AVIGetSwitchPercent ended on a negative status (or one the header does
// not name); nLastPercent is the last progress polled before it.
Outcome StatusFailure(int nStatus, int nLastPercent, const std::string &input,
                      const std::string &output);

} // namespace velmora::kvf2avi
