// The service commands whose bodies live with the command surface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "runtime/process_manager.h"
#include "runtime/records.h"
#include "shell/app_handle.h"

namespace harbrine {

// Acknowledges a crash: the crashed run of `generation` and `revision`
// becomes idle with a new generation, its ports and sample dropped. Refused
// with "internal" without a configuration snapshot, kFinalizationInProgress
// while an update finalizes, and "state-changed" for everything else; a
// refusal changes and sends nothing.
Result<ServiceStatus> dismiss_service_crash(ProcessManager& manager, AppHandle& app,
                                            const std::string& service_id, uint64_t generation,
                                            uint64_t revision);

// Forgets a deleted service: its terminal session (the child is not
// signalled here) and log lines, and its record unless it is still live,
// which keeps running with its stop flag set.
void remove_service_state(ProcessManager& manager, const std::string& service_id);

}  // namespace harbrine
