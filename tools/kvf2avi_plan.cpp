/*
 * Builds the list of conversions before any of them runs. PlanSingle makes one job from the two
 * names as given. PlanBatch passes plain arguments straight to its add step, and for a folder
 * first gathers the recordings with Walk and sorts them. The add step drops inputs already seen
 * and stops the plan when two inputs claim one output. Trouble with a single name or folder
 * becomes a job with m_Failure set, so that the rest of the batch can still run.
 */
#include "kvf2avi_plan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "tool_path.h"

namespace velmora::kvf2avi {
namespace {

namespace fs = std::filesystem;

constexpr const char *kRecordingExtension = ".kvf";
constexpr const char *kOutputExtension = ".avi";

// Compares in lower case, so CLIP.KVF counts. A file named just .kvf has no extension for
// std::filesystem and does not. The lambda takes unsigned char because tolower is undefined for
// negative values.
bool IsRecordingName(const fs::path &path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == kRecordingExtension;
}

// On an error file_size returns the largest value of its type, which would spoil a sum of sizes; 0
// takes its place.
std::uint64_t SizeOf(const fs::path &path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// A recording found in a folder, or a folder below it that cannot be read.
struct Found {
  fs::path m_Input;
  fs::path m_Relative; // below the folder given
  // Holds the system's message for a folder, and is empty for a recording.
  std::optional<std::string> m_szUnreadable;
};

// Collects the recordings below folder; folders reached through a symbolic
// link are not entered, so that a link cannot lead the walk in a circle.
void Walk(const fs::path &folder, const fs::path &relative, std::vector<Found> &found) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    found.push_back({folder, relative, error.message()});
    return;
  }
  // A failed increment sets the iterator to the end, so the loop stops and error tells why.
  // Recordings found before that stay in the list.
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    const fs::directory_entry &entry = *it;
    const fs::path name = entry.path().filename();
    std::error_code ignored;
    // is_directory follows links, hence the separate test for a symlink. A linked folder then
    // fails is_regular_file as well and is left out, while a link to a recording file is taken.
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
      Walk(entry.path(), relative / name, found);
    else if (entry.is_regular_file(ignored) && IsRecordingName(name))
      found.push_back({entry.path(), relative / name, std::nullopt});
  }
  if (error)
    found.push_back({folder, relative, error.message()});
}

// Resolves links and dots, so that two spellings of one existing file, such as a/../b.kvf and
// b.kvf, get one key. If that fails, the path is only tidied as text.
std::string SameFileKey(const fs::path &path) {
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(path, error);
  return (error ? path.lexically_normal() : canonical).string();
}

} // namespace

// m_bMakeFolder keeps its default, false: only a batch asks for the output's folder to be made.
Plan PlanSingle(const std::string &input, const std::string &output) {
  Plan plan;
  Job job;
  job.m_szInput = input;
  job.m_szOutput = output;
  job.m_nBytes = SizeOf(tools::PathOf(input));
  plan.m_Jobs.push_back(job);
  return plan;
}

// After false, plan still holds the jobs added before the clash and should not be run.
bool PlanBatch(const std::vector<std::string> &inputs, const std::string &outDir, Plan &plan,
               std::string &error) {
  const fs::path outRoot = tools::PathOf(outDir);
  std::set<std::string> seenInputs;
  std::map<std::string, std::string> outputOwners; // output -> the input written to it

  // Returns false only for a clash of outputs; a repeated input or an unusable name returns true
  // and the plan goes on.
  const auto add = [&](const fs::path &input, const fs::path &output) {
    if (!seenInputs.insert(SameFileKey(input)).second)
      return true;
    // The library takes the names in the process's code page.
    std::string szInput;
    std::string szOutput;
    if (!tools::NameOf(input, szInput) || !tools::NameOf(output, szOutput)) {
      Job job;
      job.m_szInput = input.string();
      job.m_Failure = Outcome{kExitNoInput, job.m_szInput,
                              "its name or its output's " + tools::UnnamedReason()};
      plan.m_Jobs.push_back(job);
      return true;
    }
    // Two inputs meet here when a/x.kvf and b/x.kvf are both named, as each becomes x.avi in
    // outDir. emplace keeps the earlier entry, which gives the message its first name.
    const std::string key = output.lexically_normal().string();
    const auto owner = outputOwners.emplace(key, input.string());
    if (!owner.second) {
      error = owner.first->second + " and " + input.string() + " would both be converted to " +
              output.string();
      return false;
    }
    Job job;
    job.m_szInput = szInput;
    job.m_szOutput = szOutput;
    job.m_nBytes = SizeOf(input);
    job.m_bMakeFolder = true;
    plan.m_Jobs.push_back(job);
    return true;
  };

  for (const std::string &argument : inputs) {
    const fs::path input = tools::PathOf(argument);
    std::error_code ignored;
    if (!fs::is_directory(input, ignored)) {
      // Whatever it is, the conversion says what is wrong with it.
      if (!add(input, outRoot / fs::path(input.filename()).replace_extension(kOutputExtension)))
        return false;
      continue;
    }
    std::vector<Found> found;
    Walk(input, fs::path(), found);
    // Directory iteration has no fixed order; sorting makes the jobs, and the clash reported
    // first, the same from run to run.
    std::sort(found.begin(), found.end(),
              [](const Found &a, const Found &b) { return a.m_Relative < b.m_Relative; });
    std::size_t nRecordings = 0;
    for (const Found &item : found) {
      if (item.m_szUnreadable) {
        Job job;
        job.m_szInput = item.m_Input.string();
        job.m_Failure =
            Outcome{kExitNoInput, job.m_szInput, "cannot read the folder: " + *item.m_szUnreadable};
        plan.m_Jobs.push_back(job);
        continue;
      }
      // Counted before add, so a folder whose recordings were all named earlier gives no warning.
      ++nRecordings;
      if (!add(item.m_Input,
               outRoot / fs::path(item.m_Relative).replace_extension(kOutputExtension)))
        return false;
    }
    if (nRecordings == 0)
      plan.m_Warnings.push_back(argument + ": no .kvf files in this folder");
  }
  return true;
}

} // namespace velmora::kvf2avi
