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

}  // namespace harbrine
