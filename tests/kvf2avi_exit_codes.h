// The exit codes that kvf2avi documents in its --help, as its tests expect
// them.
#pragma once

namespace velmora::kvf2avi_test {

// Gives each way a run can end a distinct exit status: 0 to 19 for outcomes of the tool's own, 128
// plus the signal number for a run cut short.
constexpr int kExitOk = 0;
constexpr int kExitUnknownResult = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCreateNoMemory = 3;
constexpr int kExitNoInput = 4;
constexpr int kExitRefused = 5;
constexpr int kExitTooLarge = 6;
constexpr int kExitBadPath = 7;
constexpr int kExitNoOutput = 8;
constexpr int kExitNoMemory = 9;
constexpr int kExitNoPacket = 10;
// Unlike other failed conversions, this one keeps its output, which is complete up to the limit.
constexpr int kExitSizeLimit = 11;
constexpr int kExitWriteFailed = 12;
constexpr int kExitInputLost = 13;
// A start result of -1 gives this code when the recording opens, and kExitNoInput when it does
// not.
constexpr int kExitNoThread = 14;
constexpr int kExitTableFull = 15;
constexpr int kExitOutputExists = 16;
constexpr int kExitMismatch = 17;
constexpr int kExitRangePastEnd = 18;
constexpr int kExitPipeOutput = 19;
constexpr int kExitHangup = 129;      // 128 + SIGHUP
constexpr int kExitInterrupted = 130; // 128 + SIGINT
constexpr int kExitQuit = 131;        // 128 + SIGQUIT
constexpr int kExitTerminated = 143;  // 128 + SIGTERM

// Filled by hand, so a new constant must be added here too; SIGHUP and SIGQUIT don't exist on
// Windows, hence the guards.
constexpr int kAllExitCodes[] = {
    kExitOk,          kExitUnknownResult, kExitUsage,       kExitCreateNoMemory, kExitNoInput,
    kExitRefused,     kExitTooLarge,      kExitBadPath,     kExitNoOutput,       kExitNoMemory,
    kExitNoPacket,    kExitSizeLimit,     kExitWriteFailed, kExitInputLost,      kExitNoThread,
    kExitTableFull,   kExitOutputExists,  kExitMismatch,    kExitRangePastEnd,   kExitPipeOutput,
#ifndef _WIN32
    kExitHangup,
#endif
    kExitInterrupted,
#ifndef _WIN32
    kExitQuit,
#endif
    kExitTerminated,
};

} // namespace velmora::kvf2avi_test
