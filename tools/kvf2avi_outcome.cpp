/*
 * Turns the result and status numbers of the library into an Outcome: an exit status, the path it
 * concerns and a sentence for the user. OutputRefusal judges an output before a conversion starts,
 * CreateFailure and StartFailure explain one that did not begin, and StatusFailure one that began
 * and failed. Where one number has several causes, the code looks at the paths again to tell them
 * apart, so the answer rests on the files as they are after the failure. ExitCodeTable hands out
 * the list of exit codes for the usage text.
 */
#include "kvf2avi_outcome.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "platform/file.h"
#include "platform/path.h"
#include "velmora.h"

namespace velmora::kvf2avi {
namespace {

// Paths the library takes: at most this many characters, counted as Windows
// counts them (platform::PathUnits).
constexpr std::size_t kMaxPathChars = 259;

// What the library accepts in a recording file's header, for the message
// that explains a refusal.
constexpr std::size_t kHeaderFieldsSize = 8;
// Offsets in bytes from the start of the file. Each field takes two bytes, so the type code at 6
// fills the last two of the eight that are read.
constexpr std::size_t kOffFrameRate = 0;
constexpr std::size_t kOffTypeCode = 6;
// Only quoted in the message; nothing here compares a frame rate with it.
constexpr unsigned kMaxFrameRate = 30;

// The usage text prints the entries in this order. A meaning that runs over two lines indents the
// second by seven blanks, the width of the number column in PrintUsage. Signals that a platform
// may lack stand under #ifdef, so the length of the table varies.
const ExitCodeText kExitCodes[] = {
    {kExitOk, "every recording was converted (or skipped with -n)"},
    {kExitUnknownResult, "the library gave a result that this kvf2avi does not know"},
    {kExitUsage, "wrong arguments"},
    {kExitCreateNoMemory, "no converter could be created: out of memory"},
    {kExitNoInput, "the recording file cannot be opened"},
    {kExitRefused, "the recording file's header is refused"},
    {kExitTooLarge, "the recording file is too large for this library"},
    {kExitBadPath, "a path is too long, or the output names the recording itself"},
    {kExitNoOutput, "the output file (or its folder) cannot be made"},
    {kExitNoMemory, "out of memory during the conversion"},
    {kExitNoPacket, "the recording file holds no packet a conversion can begin with"},
    {kExitSizeLimit, "the output reached the AVI size limit; it is kept, complete up to there"},
    {kExitWriteFailed, "the output could not be written (disk full); no output written"},
    {kExitInputLost, "the recording file could no longer be opened once the conversion began,\n"
                     "       or (a range or a join) it shrank or changed while it was read"},
    {kExitNoThread, "the conversion could not be started (no thread)"},
    {kExitTableFull, "no converter could be created: the library's table is full"},
    {kExitOutputExists, "the output file exists (a batch overwrites only with -y)"},
    {kExitMismatch, "the recordings to join cannot share one file; no output written"},
    {kExitRangePastEnd, "the range begins at or after the end of the recording; no output written"},
    {kExitPipeOutput,
     "the output is a pipe or a FIFO, which cannot take an AVI file; nothing written"},
#ifdef SIGHUP
    {kExitSignalBase + SIGHUP, "stopped by SIGHUP (the terminal closed)"},
#endif
    {kExitSignalBase + SIGINT, "interrupted by Ctrl-C (SIGINT)"},
#ifdef SIGQUIT
    {kExitSignalBase + SIGQUIT, "stopped by SIGQUIT"},
#endif
    {kExitSignalBase + SIGTERM, "stopped by SIGTERM"},
};

// Low byte first: the bytes 25 and 0 give 25, and 0 and 1 give 256. Both are widened to int before
// the shift, so no bits are lost.
unsigned ReadLe16(const unsigned char *p) { return static_cast<unsigned>(p[0] | p[1] << 8); }

// Why the recording file cannot be opened, as the system says it; empty
// when it opens. A file that is not a regular one is never opened here: a
// FIFO would hold the open until a writer came.
std::string OpenFailure(const std::string &path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  // A path that is missing or cannot be examined passes this test on purpose, so that fopen below
  // supplies the system's own reason.
  if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return "not a regular file";
  std::FILE *file = std::fopen(path.c_str(), "rb");
  // errno is read straight after fopen, before another call can change it.
  if (file == nullptr)
    return std::strerror(errno);
  std::fclose(file);
  return "";
}

std::string RefusalReason(const std::string &input) {
  // Begins as zeros, so bytes that could not be read show up as 0: a file of two bytes gives its
  // frame rate and type code 0.
  unsigned char fields[kHeaderFieldsSize] = {};
  if (std::FILE *file = std::fopen(input.c_str(), "rb")) {
    const std::size_t nRead = std::fread(fields, 1, sizeof fields, file);
    std::fclose(file);
    (void)nRead; // a short file leaves zeros, as the library reads it
  }
  return "not a recording file that can be converted: its header gives frame rate " +
         std::to_string(ReadLe16(fields + kOffFrameRate)) + " and type code " +
         std::to_string(ReadLe16(fields + kOffTypeCode)) + " (accepted: a frame rate of at most " +
         std::to_string(kMaxFrameRate) + ", type code 11, 21, 31, 32 or 41)";
}

} // namespace

const ExitCodeText *ExitCodeTable(std::size_t &nCount) {
  // Counted from the array itself, so the number fits whatever signals the platform has. The
  // pointer refers to static data, which the caller must not free.
  nCount = std::size(kExitCodes);
  return kExitCodes;
}

// For a converter that could not be created at all. The input is named only to say which recording
// was affected.
Outcome CreateFailure(int nResult, const std::string &input) {
  switch (nResult) {
  case RZ_ERR_NO_MEMORY:
    return {kExitCreateNoMemory, input, "cannot create a converter: out of memory"};
  case RZ_ERR_TABLE_FULL:
    return {kExitTableFull, input, "cannot create a converter: the library's table is full"};
  default:
    // A number not listed here is still reported, with its value in the text, instead of being
    // taken for success.
    return {kExitUnknownResult, input,
            "cannot create a converter (result " + std::to_string(nResult) + ")"};
  }
}

// Returns nothing when the conversion may go ahead. It only looks at the path, so a file that
// stands there is not changed by the question.
std::optional<Outcome> OutputRefusal(const std::string &output) {
  if (platform::IsPipePath(output.c_str()))
    return Outcome{kExitPipeOutput, output,
                   "a pipe or a FIFO cannot take an AVI file, whose head is written last, at its "
                   "start; nothing written (write to a file and read that)"};
  // Comes after the test for a pipe, so a path that is both gets the message about the pipe.
  if (platform::IsHeldByWriter(output.c_str()))
    return Outcome{kExitNoOutput, output,
                   "a recording or a conversion (of this or another program) is writing this "
                   "file; it is left as it is"};
  return std::nullopt;
}

// writePath is the temporary path used for writing, output the one the user gave. Messages blame
// the user's path and mention the temporary one only when its length is the cause.
Outcome StartFailure(int nResult, const std::string &input, const std::string &output,
                     const std::string &writePath) {
  switch (nResult) {
  case RZ_ERR_NO_INPUT: {
    // The creator is new and idle, so the cause is the file or the thread.
    const std::string cause = OpenFailure(input);
    // The file opens now, so it cannot explain the failure, and the thread is the cause that
    // remains.
    if (cause.empty())
      return {kExitNoThread, input, "the conversion could not be started (no thread for it)"};
    return {kExitNoInput, input, "cannot open the recording file: " + cause};
  }
  case RZ_ERR_REFUSED:
    return {kExitRefused, input, RefusalReason(input)};
  case RZ_ERR_TOO_LARGE:
    return {kExitTooLarge, input, "the library refuses recording files this large"};
  case RZ_ERR_BAD_ARGUMENT:
    // The result does not say which argument was bad, so the causes are tried in turn. The user's
    // own paths come first, since shortening them is the plainest remedy.
    for (const std::string *path : {&input, &output}) {
      const std::size_t nChars = platform::PathUnits(path->c_str());
      if (nChars > kMaxPathChars)
        return {kExitBadPath, *path,
                "path too long (" + std::to_string(nChars) + " characters, at most " +
                    std::to_string(kMaxPathChars) + ")"};
    }
    // The temporary name can be too long although the output fits: an output of 255 characters
    // whose temporary name adds 8 has 263, over the limit of 259.
    if (const std::size_t nChars = platform::PathUnits(writePath.c_str()); nChars > kMaxPathChars)
      return {kExitBadPath, output,
              "path too long for the temporary file beside it (" + writePath + ": " +
                  std::to_string(nChars) + " characters, at most " + std::to_string(kMaxPathChars) +
                  ")"};
    // No path was too long, so what is left is an output that names the recording itself.
    return {kExitBadPath, output, "the output would overwrite the recording file " + input};
  default:
    return {kExitUnknownResult, input,
            "the conversion could not be started (result " + std::to_string(nResult) + ")"};
  }
}

// For a conversion that began and then ended badly. nLastPercent is used only for the size limit,
// to say how far the kept file reaches.
Outcome StatusFailure(int nStatus, int nLastPercent, const std::string &input,
                      const std::string &output) {
  switch (nStatus) {
  // The start had succeeded, so this gets the code for a lost input and not the one for a file
  // that could not be opened at first.
  case RZ_STATUS_NO_INPUT:
    return {kExitInputLost, input, "the conversion could not open the recording file"};
  case RZ_STATUS_NO_OUTPUT:
    return {kExitNoOutput, output, "cannot open the output file for writing"};
  case RZ_STATUS_NO_MEMORY:
    return {kExitNoMemory, input, "out of memory during the conversion; no output written"};
  case RZ_STATUS_NO_PACKET:
    return {kExitNoPacket, input,
            "the file holds no frame packet a conversion can begin with; no output written"};
  case RZ_STATUS_SIZE_LIMIT:
    return {kExitSizeLimit, output,
            "the output reached the AVI size limit after " + std::to_string(nLastPercent) +
                " % of the recording; the file is complete up to there"};
  case RZ_STATUS_WRITE_FAILED: {
    // The library removes only a regular file that the run opened.
    std::error_code error;
    // Follows symbolic links, so a link to a device counts as the device. If the path cannot be
    // examined or is gone, the general message below applies.
    const auto status = std::filesystem::status(output, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
      return {kExitWriteFailed, output,
              "the output could not be written; it is not a regular file and is left as it is"};
    return {kExitWriteFailed, output,
            "the output file could not be written (is the disk full?); no output written"};
  }
  // Keeps an unknown status visible as a failure with its number.
  default:
    return {kExitUnknownResult, input,
            "the conversion failed (status " + std::to_string(nStatus) + ")"};
  }
}

} // namespace velmora::kvf2avi
