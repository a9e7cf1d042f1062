// Recovery of a crashed service: retry, adopt the process that holds its
// port, or replace it (stop the holders, wait for the port, start again).
// The request is judged against the run and the conflict report the user
// saw; every later step checks again, under the locks, that the recovery it
// belongs to is still the pending one, so nothing acts on a world that moved
// on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/service.h"
#include "core/result.h"
#include "runtime/flows.h"
#include "runtime/process_manager.h"
#include "runtime/records.h"

namespace harbrine {

// The flow's own result codes.
inline constexpr std::string_view kStateChanged = "state-changed";
inline constexpr std::string_view kNotEligible = "not-eligible";
inline constexpr std::string_view kConfigSave = "config-save";
inline constexpr std::string_view kConflictChanged = "conflict-changed";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kStopFailed = "stop-failed";
inline constexpr std::string_view kPortNotFree = "port-not-free";
inline constexpr std::string_view kStartFailed = "start-failed";

// What every step of one accepted recovery carries.
struct RecoveryContext {
  ManagerPtr manager;
  AppPtr app;
  std::string service_id;
  std::string operation_id;  // of the pending recovery block
  RecoveryAction action = RecoveryAction::Retry;
  uint64_t generation = 0;  // of the record when the recovery began
};

// The configured service, or a code. The caller holds the operation gate.
Result<Service> check_recovery_preconditions(const RecoveryContext& ctx);
// Turns the record into an adopted run of `holders` (one native group).
Status adopt_port_holder(const RecoveryContext& ctx, uint16_t port,
                         const std::vector<PortHolder>& holders);
// Starts the service as a new owned run.
Status start_after_recovery(const RecoveryContext& ctx);
// SIGTERM (SIGKILL with `force`) to the holder's pid while it is still the
// same process.
Status stop_port_holder(const RecoveryContext& ctx, const PortHolder& holder, bool force);

// Sets the record's recovery to phase "error" with `error`, unless another
// recovery is pending or the run moved on; always emits the status.
void record_recovery_error(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                           uint64_t generation, std::string_view action, std::string_view error);

bool process_identity_matches(const PortHolder& holder);
// (kind, identity) of each holder, or none as soon as one has no identity.
std::optional<std::vector<std::pair<HolderKind, std::string>>> collect_holder_identities(
    const std::vector<PortHolder>& holders);
bool same_holder_set(const std::vector<PortHolder>& a, const std::vector<PortHolder>& b);

// The holders of a TCP port now, or an error text.
using HolderProbe =
    std::function<void(uint16_t port, std::function<void(Result<std::vector<PortHolder>>)>)>;
// Installs the probe the flow uses (none: every probe fails, "internal");
// the application installs manager_holder_probe, tests their own.
void set_holder_probe(HolderProbe probe);

// Timing of a replace; tests shorten it.
struct ReplaceTiming {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds force_after{5000};
  std::chrono::milliseconds give_up_after{8000};
};
void set_replace_timing_for_tests(std::optional<ReplaceTiming> timing);

// The whole flow; `done` gets success or the code (on the executor).
void recover_service_flow(const ManagerPtr& manager, const AppPtr& app,
                          const std::string& service_id, uint64_t generation,
                          std::optional<uint64_t> issue_revision, const std::string& action,
                          StatusCallback done);

// The command bodies: a failure is also recorded on the record.
void recover_service(const ManagerPtr& manager, const AppPtr& app, const std::string& service_id,
                     uint64_t generation, std::optional<uint64_t> issue_revision,
                     const std::string& action, StatusCallback done);
void recovery_save_failed(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                          uint64_t generation, const std::string& action);

}  // namespace harbrine
