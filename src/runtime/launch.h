// The start task of one run: the terminal, the process in the user's login
// shell, the terminal session's registration, and the watcher of its end.
#pragma once

#include <functional>

#include "config/service.h"
#include "runtime/process_manager.h"
#include "runtime/start.h"

namespace harbrine {

// Never waits for the process; a failure to open the terminal or to start
// the process is recorded on the run. The look-up of the shell and the wait
// for the exec run on the blocking pool; `launched` is called on the
// executor once the start has been recorded (at once, on this thread, when
// the manager has no pool).
void spawn_service_in_terminal(const ManagerPtr& manager, const AppPtr& app, Service service,
                               StartTicket ticket, std::function<void()> launched = {});
// The same, posted to the executor: the caller returns at once.
void spawn_start_task(const ManagerPtr& manager, const AppPtr& app, Service service,
                      StartTicket ticket);

// The calls of a run that may block, each made on the blocking pool.
enum class BlockingStep {
  Launch,     // the shell's look-up, the terminal and the exec
  GroupScan,  // one look through /proc for a group that still drains
};
// A test's seam: `hook` is called at the start of each such step, on the
// thread that makes it. Empty: none.
void set_blocking_step_hook(std::function<void(BlockingStep)> hook);

}  // namespace harbrine
