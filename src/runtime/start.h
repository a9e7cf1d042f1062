// The start transaction that every way of starting a service goes through:
// it checks admission, the readiness setting and the current record,
// replaces the record with a new run in the starting state and hands back a
// ticket for the start task (runtime/launch.h). Also the operations a start
// records, the recording of a start that failed, and the readiness probe's
// start.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/service.h"
#include "core/result.h"
#include "diagnostics/operation.h"
#include "diagnostics/recorder.h"
#include "runtime/process_manager.h"
#include "runtime/records.h"
#include "runtime/refusal.h"
#include "runtime/watch.h"

namespace harbrine {

// A failure message is kept to its first 512 code points
// (cut_code_points, core/utf8.h).
inline constexpr size_t kFailureMessageLimit = 512;

// What an accepted start hands to its start task.
struct StartTicket {
  Operation operation;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  WatchSender exit_signal;
  uint64_t generation = 0;
};

// The pending recovery a recovery action expects to find on the record.
struct ExpectedRecovery {
  std::string operation_id;
  uint64_t generation = 0;
};

Result<StartTicket, RuntimeError> start_service_run(
    const ManagerPtr& manager, const AppPtr& app, const Service& service, Operation operation,
    std::optional<ExpectedRecovery> expected_recovery, std::optional<uint64_t> expected_generation);
// The transaction with a fresh "start" operation of an owned run.
Result<StartTicket, RuntimeError> begin_owned_start(
    const ManagerPtr& manager, const AppPtr& app, const Service& service,
    std::optional<uint64_t> expected_generation = std::nullopt);
// The service.operation of a recovery action: kind "restart" for Replace,
// "adopt" for Adopt, "start" otherwise; ownership "adopted" for Adopt,
// "owned" otherwise; its run is `run_id`.
Operation begin_recovery_operation(std::optional<Diagnostics> diagnostics, const Service& service,
                                   std::string run_id, RecoveryAction action);
// True when the failure was recorded (the run was current and no stop was
// requested) and published.
bool record_start_failure(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                          uint64_t generation, FailureKind kind, std::string_view message);
// Starts the readiness probe of the run when its launch spec has a
// readiness setting and hooks are installed.
void spawn_readiness_probe(const ManagerPtr& manager, const AppPtr& app,
                           const std::string& service_id, uint64_t generation);

}  // namespace harbrine
