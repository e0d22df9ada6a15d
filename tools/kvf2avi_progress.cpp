/*
 * Turns snapshots of a run's progress into text on standard error, for one recording or for a
 * batch. Each view compares a new snapshot with the last one it drew, returns early when there is
 * nothing to draw, and otherwise hands one text to Put. On a terminal the bar's line stays open
 * until Finish, so Finish has to come before other output.
 */
#include "kvf2avi_progress.h"

#include <cstdio>
#include <string>

#include <unistd.h>

#include "tool_output.h"

namespace velmora::kvf2avi {
namespace {

constexpr int kDonePercent = 100;
constexpr double kBytesPerMegabyte = 1e6;
// A terminal bar of a batch is redrawn at most this often, but for its last state.
constexpr double kRedrawSeconds = 0.1;

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

// nPercent must lie in 0 to 100, or one of the two counts turns negative and converts to a huge
// length. The division rounds down: 99 at width 40 gives 39 marks, so only 100 fills the bar.
std::string Bar(int nPercent, int nWidth) {
  const int nFilled = nPercent * nWidth / kDonePercent;
  std::string bar(static_cast<std::size_t>(nFilled), '#');
  bar.append(static_cast<std::size_t>(nWidth - nFilled), '.');
  return bar;
}

// Writes the lines of a view: on a terminal one line redrawn in place, else
// a line for each text.
class LineView : public ProgressView {
public:
  void Finish() override {
    if (m_bLineOpen)
      tools::WriteText(stderr, "\n");
    // Put may still follow: it then starts afresh and ignores the old length.
    m_bLineOpen = false;
  }

protected:
  bool OnTerminal() const { return m_bTerminal; }

  void Put(const std::string &text) {
    if (!m_bTerminal) {
      tools::Print(stderr, "%s\n", text.c_str());
      return;
    }
    std::string line = "\r" + text;
    // Blanks over the end of a longer line drawn before.
    if (m_bLineOpen && text.size() < m_nLineLength)
      line.append(m_nLineLength - text.size(), ' ');
    // Without the blanks: 50 characters after 53 get 3 blanks, and 50 is kept.
    m_nLineLength = text.size();
    tools::WriteText(stderr, line);
    std::fflush(stderr);
    m_bLineOpen = true;
  }

private:
  bool m_bTerminal = StderrIsTerminal();
  bool m_bLineOpen = false;
  std::size_t m_nLineLength = 0;
};

class SingleView : public LineView {
public:
  // The run counts a failed or skipped recording as whole, so its 100 would look like a success.
  void Show(const ProgressState &state) override {
    // A recording that failed or was skipped shows no last value.
    if (state.m_nFailed != 0 || state.m_nSkipped != 0 || state.m_nPercent == m_nShown)
      return;
    m_nShown = state.m_nPercent;
    char text[16];
    std::snprintf(text, sizeof text, OnTerminal() ? "%3d%%" : "%d%%", m_nShown);
    Put(OnTerminal() ? "converting [" + Bar(m_nShown, kBarWidth) + "] " + text : text);
  }

private:
  static constexpr int kBarWidth = 40;
  // Below every percentage, so that 0 is drawn too.
  int m_nShown = -1;
};

class BatchView : public LineView {
public:
  void Show(const ProgressState &state) override {
    const bool bCountsChanged = state.m_nConverted != m_Shown.m_nConverted ||
                                state.m_nFailed != m_Shown.m_nFailed ||
                                state.m_nSkipped != m_Shown.m_nSkipped || m_bFirst;
    if (!bCountsChanged && state.m_nPercent == m_Shown.m_nPercent)
      return;
    // A state held back here is not stored in m_Shown, so a later poll still finds it changed and
    // draws it.
    if (OnTerminal() && !m_bFirst && state.m_nPercent != kDonePercent &&
        state.m_dSeconds - m_dDrawnAt < kRedrawSeconds)
      return;
    m_bFirst = false;
    m_Shown = state;
    m_dDrawnAt = state.m_dSeconds;

    std::string text = std::to_string(state.m_nPercent) + "% " +
                       std::to_string(state.m_nConverted) + "/" + std::to_string(state.m_nTotal) +
                       " converted, " + std::to_string(state.m_nFailed) + " failed";
    if (state.m_nSkipped != 0)
      text += ", " + std::to_string(state.m_nSkipped) + " skipped";
    char rate[32];
    const double dMegabytes = static_cast<double>(state.m_nBytesConverted) / kBytesPerMegabyte;
    // The average since the run began: 250000000 bytes in 4 seconds show as 62.5 MB/s.
    std::snprintf(rate, sizeof rate, ", %.1f MB/s",
                  state.m_dSeconds > 0 ? dMegabytes / state.m_dSeconds : 0.0);
    text += rate;
    Put(OnTerminal() ? "[" + Bar(state.m_nPercent, kBarWidth) + "] " + text : text);
  }

private:
  static constexpr int kBarWidth = 24;
  bool m_bFirst = true;
  ProgressState m_Shown;
  double m_dDrawnAt = 0;
};

} // namespace

std::unique_ptr<ProgressView> MakeSingleView() { return std::make_unique<SingleView>(); }

std::unique_ptr<ProgressView> MakeBatchView() { return std::make_unique<BatchView>(); }

} // namespace velmora::kvf2avi
