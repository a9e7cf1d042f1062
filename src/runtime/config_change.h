// What follows every configuration commit on the runtime's side: each run
// compared again with its stored definition, the verdicts that changed
// published, the journal's labels refreshed, then "config-changed"; and the
// traced reads of the owner's configuration that the commands share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "config/config_owner.h"
#include "core/result.h"
#include "diagnostics/operation.h"
#include "runtime/process_manager.h"
#include "runtime/records.h"

namespace harbrine {

class AppHandle;

// A copy of the owner's configuration, or "Configuration owner unavailable."
Result<AppConfig> owner_config_snapshot(AppHandle& app);

// A started "config.operation" of `kind` ("load" or "save"); inert without a
// registered journal.
Operation begin_config_operation(AppHandle& app, std::string_view kind);
// Ends the guard: one left unfinished is recorded failed, category unknown.
void finish_config_operation(Operation op);

// owner_config_snapshot inside a "load" operation; refreshes the journal's
// labels from what it read.
Result<AppConfig> load_config_traced(AppHandle& app);

// Compares `runtime` with the stored definition of `service_id`. A service
// no longer stored gets its run's stop request for good. Returns the new
// status when `config_matches` changed (with a fresh revision).
std::optional<ServiceStatus> config_matches_runtime(const AppConfig& config,
                                                    ProcessManager& manager,
                                                    const std::string& service_id,
                                                    ServiceRuntime& runtime);

// After a commit, with neither the owner's lock nor the operation gate held
// by this call (a caller may hold the gate): the changed statuses, then the
// journal's labels, then "config-changed" {store_epoch, revision (text),
// origin, ui_write_id}. The recomputation is done when it returns.
void publish_config_change(AppHandle& app, const ConfigSnapshot& snapshot, std::string_view origin,
                           std::optional<std::string> ui_write_id);

}  // namespace harbrine
