/*
 * Puts one file layer under the program's output during static initialization, to make chosen
 * operations fail and to log what was done to the files. Refuses counts each operation and lets
 * that operation's countdown decide, without the record lock. Changed and Mark append to one list
 * under m_RecordLock, between StartRecording and StopRecording. The free functions at the end
 * forward to this single layer, so faults, counts and recordings are shared by the whole program.
 */
#include "support/output_faults.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "platform/fault.h"

namespace velmora::testing {

namespace {

// The conversion workers ask from their own threads.
struct OpState {
  platform::FaultCountdown countdown;
  // Refused operations count too, and nothing resets the total, so a test has to compare the
  // values before and after its own work.
  std::atomic<std::int64_t> nOps{0};
};

class OutputFaultLayer final : public platform::FileLayer {
public:
  bool Refuses(FileOp op) override {
    OpState &state = StateOf(op);
    state.nOps.fetch_add(1, std::memory_order_relaxed);
    return state.countdown.Hit();
  }

  void Changed(const platform::FileChange &change) override {
    std::lock_guard<std::mutex> hold(m_RecordLock);
    if (!m_bRecording)
      return;
    RecordedChange kept;
    kept.op = change.op;
    kept.nAt = change.nAt;
    kept.bEmptied = change.bEmptied;
    switch (change.op) {
    case FileOp::kOpen:
      // Later changes are matched by handle alone, so the path is kept here; a handle that is used
      // again gets its new path.
      m_Paths[change.hFile] = change.szPath;
      kept.szPath = change.szPath;
      break;
    case FileOp::kRename:
      kept.szPath = change.szPath;
      kept.szTo = change.szTo;
      break;
    case FileOp::kSyncFolder:
      kept.szPath = change.szPath;
      break;
    default: {
      const auto known = m_Paths.find(change.hFile);
      // A file opened before the recording began is none of its files.
      if (known == m_Paths.end())
        return;
      // Copied before the erase below, which leaves the iterator invalid.
      kept.szPath = known->second;
      if (change.op == FileOp::kClose)
        m_Paths.erase(known);
      const auto *bytes = static_cast<const std::uint8_t *>(change.pData);
      if (change.op == FileOp::kWrite)
        kept.m_Data.assign(bytes, bytes + change.nSize);
    }
    }
    m_Changes.push_back(std::move(kept));
  }

  void StartRecording() {
    std::lock_guard<std::mutex> hold(m_RecordLock);
    m_Changes.clear();
    m_Paths.clear();
    m_bRecording = true;
  }
  // A mark takes its place among the changes in the order the lock is won, so it divides those
  // recorded before it from those after.
  void Mark(std::int64_t nMark) {
    std::lock_guard<std::mutex> hold(m_RecordLock);
    RecordedChange mark;
    mark.bMark = true;
    mark.nMark = nMark;
    m_Changes.push_back(std::move(mark));
  }
  std::vector<RecordedChange> StopRecording() {
    std::lock_guard<std::mutex> hold(m_RecordLock);
    m_bRecording = false;
    m_Paths.clear();
    // The result is built before hold releases the lock, so no other thread can touch the list
    // during the move.
    return std::move(m_Changes);
  }

  OpState &StateOf(FileOp op) { return m_States[static_cast<int>(op)]; }

  void Arm(FileOp op, int nth, bool bPersistent) { StateOf(op).countdown.Arm(nth, bPersistent); }

private:
  OpState m_States[platform::kFileOps];
  std::mutex m_RecordLock;
  bool m_bRecording = false;
  std::map<std::intptr_t, std::string> m_Paths; // of the files open, by handle
  std::vector<RecordedChange> m_Changes;
};

// Never destroyed: files opened under it may outlive any test.
OutputFaultLayer &Layer() {
  static OutputFaultLayer *const s_pLayer = new OutputFaultLayer;
  return *s_pLayer;
}

// Before main, so that no output file of the program misses the layer.
const bool g_bInstalled = (platform::InstallFileLayer(&Layer()), true);

} // namespace

void FailOutput(FileOp op, int nth) { Layer().Arm(op, nth, false); }

void FailOutputFrom(FileOp op, int nth) { Layer().Arm(op, nth, true); }

void ClearOutputFaults() {
  // Touches the countdowns only: operation counts and a running recording stay as they are.
  for (int op = 0; op < platform::kFileOps; ++op)
    Layer().Arm(static_cast<FileOp>(op), 0, false);
}

bool OutputFaultPending(FileOp op) { return Layer().StateOf(op).countdown.Pending(); }

void StartRecordingOutputs() { Layer().StartRecording(); }

void MarkRecordedOutputs(std::int64_t nMark) { Layer().Mark(nMark); }

std::vector<RecordedChange> StopRecordingOutputs() { return Layer().StopRecording(); }

std::int64_t OutputOps(FileOp op) {
  return Layer().StateOf(op).nOps.load(std::memory_order_relaxed);
}

} // namespace velmora::testing
