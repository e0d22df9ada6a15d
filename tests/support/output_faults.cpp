#include "support/output_faults.h"

#include <atomic>

#include "platform/fault.h"

namespace velmora::testing {

namespace {


// The conversion workers ask from their own threads.
struct OpState {
  platform::FaultCountdown countdown;
  std::atomic<std::int64_t> nOps{0};
};

class OutputFaultLayer final : public platform::FileLayer {
public:
  bool Refuses(FileOp op) override {
    OpState &state = StateOf(op);
    state.nOps.fetch_add(1, std::memory_order_relaxed);
    return state.countdown.Hit();
  }

  OpState &StateOf(FileOp op) { return m_States[static_cast<int>(op)]; }

  void Arm(FileOp op, int nth, bool bPersistent) { StateOf(op).countdown.Arm(nth, bPersistent); }

private:
  OpState m_States[platform::kFileOps];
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
  for (int op = 0; op < platform::kFileOps; ++op)
    Layer().Arm(static_cast<FileOp>(op), 0, false);
}

bool OutputFaultPending(FileOp op) { return Layer().StateOf(op).countdown.Pending(); }

std::int64_t OutputOps(FileOp op) {
  return Layer().StateOf(op).nOps.load(std::memory_order_relaxed);
}

} // namespace velmora::testing
