// The diagnosis of a crash: when the end of the run's output names a port
// that could not be bound, the processes on that port become the run's
// conflict report, for the page to offer adopt, replace or retry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "diagnostics/event.h"
#include "runtime/process_manager.h"

namespace harbrine {

// The run is still the crashed, unstopped, unrecovered run of `generation`.
bool is_conflict_still_pending(ProcessManager& manager, const std::string& service_id,
                               uint64_t generation);

// A task: waits (about half a second at most) for the run's terminal
// session to end, reads its output once, probes the port and stores the
// report unless the run moved on meanwhile. Writes nothing to the log.
void diagnose_port_conflict(const ManagerPtr& manager, const AppPtr& app, uint64_t generation,
                            std::string service_id, std::string path, uint64_t session_generation,
                            std::optional<Event> event_template);

}  // namespace harbrine
