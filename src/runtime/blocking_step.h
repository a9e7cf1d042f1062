// The calls of the runtime that may block. Each is made on the blocking
// pool (or a thread of its own), never on a worker, which must stay free
// for the timers and tasks of every run; a test's hook sees each one start.
#pragma once

#include <functional>
#include <mutex>

#include "runtime/process_manager.h"

namespace harbrine {

enum class BlockingStep {
  Launch,         // the shell's look-up, the terminal and the exec
  GroupScan,      // one look through /proc for a group that still drains
  ConflictProbe,  // a crash diagnosis's look at who holds the port
  OperationGate,  // a recovery's or a crash report's wait for the operation gate
};

// Calls the hook, if one is set, on this thread.
void enter_blocking_step(BlockingStep step);
// A test's seam: `hook` is called at the start of each such step, on the
// thread that makes it. Empty: none.
void set_blocking_step_hook(std::function<void(BlockingStep)> hook);

// The operation gate for a step of the runtime's own: a commit holds the
// gate across its fsync, so only a thread that may wait takes it.
std::unique_lock<std::mutex> take_operation_gate(ProcessManager& manager);

}  // namespace harbrine
