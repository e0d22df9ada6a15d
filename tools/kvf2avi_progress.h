// kvf2avi: the progress shown on standard error while recordings convert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora::kvf2avi {

struct ProgressState {
  int m_nPercent = 0; // of the run, by the bytes of its recordings
  std::size_t m_nConverted = 0;
  std::size_t m_nFailed = 0;
  std::size_t m_nSkipped = 0;
  std::size_t m_nTotal = 0;
  std::uint64_t m_nBytesConverted = 0; // recording bytes read so far
  double m_dSeconds = 0;               // since the run began
};

class ProgressView {
public:
  virtual ~ProgressView() = default;
  // Called after every poll; the view decides what and when to draw.
  virtual void Show(const ProgressState &state) = 0;
  // Ends the line of a bar, so that what follows starts on a line of its own.
  virtual void Finish() = 0;
};

// One recording: a bar "converting [###...] NN%" redrawn in place on a
// terminal, otherwise a line "NN%" for each new value.
std::unique_ptr<ProgressView> MakeSingleView();

// A batch: one bar for all recordings with the files converted and failed
// and the rate, redrawn in place on a terminal at most ten times a second;
// otherwise one line each time the percentage or a count changes.
std::unique_ptr<ProgressView> MakeBatchView();

} // namespace velmora::kvf2avi
