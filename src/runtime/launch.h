// The start task of one run: the terminal, the process in the user's login
// shell, the terminal session's registration, and the watcher of its end.
#pragma once

#include "config/service.h"
#include "runtime/process_manager.h"
#include "runtime/start.h"

namespace harbrine {

// Runs once and never waits for the process; a failure to open the terminal
// or to start the process is recorded on the run.
void spawn_service_in_terminal(const ManagerPtr& manager, const AppPtr& app, Service service,
                               StartTicket ticket);
// The same, posted to the executor: the caller returns at once.
void spawn_start_task(const ManagerPtr& manager, const AppPtr& app, Service service,
                      StartTicket ticket);

}  // namespace harbrine
