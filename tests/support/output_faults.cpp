#include "support/output_faults.h"

#include <atomic>
#include <initializer_list>

namespace velmora::testing {

namespace {

constexpr int kOps = 3; // FileOp::kWrite, kTruncate, kClose

// nArmed counts down to the failing op. A persistent fault stops at 1, so
// that each op from then on is the failing one. The conversion workers ask
// from their own threads.
struct OpState {
  std::atomic<int> nArmed{0};
  std::atomic<bool> bPersistent{false};
  std::atomic<std::int64_t> nOps{0};
};

class OutputFaultLayer final : public platform::FileLayer {
public:
  bool Refuses(FileOp op) override {
    OpState &state = StateOf(op);
    state.nOps.fetch_add(1, std::memory_order_relaxed);
    int n = state.nArmed.load(std::memory_order_relaxed);
    while (n > 0) {
      if (n == 1 && state.bPersistent.load(std::memory_order_relaxed))
        return true;
      if (state.nArmed.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
        return n == 1;
    }
    return false;
  }

  OpState &StateOf(FileOp op) { return m_States[static_cast<int>(op)]; }

  void Arm(FileOp op, int nth, bool bPersistent) {
    OpState &state = StateOf(op);
    state.nArmed.store(0, std::memory_order_relaxed);
    state.bPersistent.store(bPersistent, std::memory_order_relaxed);
    state.nArmed.store(nth, std::memory_order_relaxed);
  }

private:
  OpState m_States[kOps];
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
  for (const FileOp op : {FileOp::kWrite, FileOp::kTruncate, FileOp::kClose})
    Layer().Arm(op, 0, false);
}

bool OutputFaultPending(FileOp op) {
  const OpState &state = Layer().StateOf(op);
  return !state.bPersistent.load(std::memory_order_relaxed) &&
         state.nArmed.load(std::memory_order_relaxed) > 0;
}

std::int64_t OutputOps(FileOp op) {
  return Layer().StateOf(op).nOps.load(std::memory_order_relaxed);
}

} // namespace velmora::testing
