/*
 * Admits a service start and keeps its record honest until the run is over or has failed; no
 * process is created in these functions. A start passes the admission check, then swaps a new
 * Starting record into the service table in one locked step, and only afterwards records and
 * publishes the change. The caller gets a ticket holding the operation, the stop flag, the exit
 * sender and the generation. That generation ties later work to this run: failure recording and
 * the readiness probe both look the record up by it.
 */
#include "runtime/start.h"

#include <chrono>
#include <utility>

#include "core/utf8.h"
#include "runtime/events.h"
#include "runtime/shell.h"
#include "shell/app_handle.h"

namespace harbrine {
namespace {

Event service_operation_event(const Service& service, std::string_view kind,
                              std::string_view ownership) {
  Event e(EventKind::ServiceOperation, service_scopes(service.project_id, service.id));
  e.fact("kind", std::string(kind)).fact("ownership", std::string(ownership));
  return e;
}

}  // namespace

Result<StartTicket, RuntimeError> start_service_run(
    const ManagerPtr& manager, const AppPtr& app, const Service& service, Operation operation,
    std::optional<ExpectedRecovery> expected_recovery,
    std::optional<uint64_t> expected_generation) {
  // Held in a local until the function returns, so the permit covers the table change and the
  // publishing after it.
  auto permit = manager->admission().admit(AdmissionKind::Launch);
  if (!permit) return refuse(RuntimeRefusal::FinalizationInProgress);
  if (service.readiness && !validate_readiness_url(*service.readiness)) {
    return refuse(RuntimeRefusal::InvalidReadiness);
  }
  const std::string run_id = new_operation_id();
  operation.set_run(run_id);

  struct Accepted {
    WatchSender exit_signal;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    uint64_t generation;
    bool had_metrics;
  };
  // The replaced record (and whatever it holds: a pending operation that
  // records as it drops, an exit signal) goes after the lock.
  std::optional<ServiceRuntime> replaced;
  Result<Accepted, RuntimeError> accepted =
      manager->with_services([&](ServiceTable& services) -> Result<Accepted, RuntimeError> {
        auto it = services.find(service.id);
        ServiceRuntime* old = it == services.end() ? nullptr : &it->second;
        // No record counts as generation 0. A caller expecting 0 passes only while the service has
        // no record or one of generation 0; one expecting 4 is refused once the record is at 5.
        if (expected_generation && (old ? old->generation : 0) != *expected_generation) {
          return refuse(RuntimeRefusal::StateChanged);
        }
        if (!expected_recovery) {
          // A plain start gives way to a recovery that is already pending.
          if (old && old->recovery_pending()) return refuse(RuntimeRefusal::StateChanged);
        } else {
          // A recovery goes on only from the very record it was planned for: same generation, no
          // longer active, no stop requested, and the same recovery operation still pending. The
          // null test must stay first, since the rest reads through `old`.
          if (!old || old->generation != expected_recovery->generation ||
              is_active(old->process_status) || old->stop_requested->load() ||
              !old->recovery_pending() ||
              old->recovery->operation_id != expected_recovery->operation_id) {
            return refuse(RuntimeRefusal::StateChanged);
          }
        }
        // Only a plain start can be refused here; the recovery branch has already turned an active
        // record away.
        if (old && is_active(old->process_status)) return refuse(RuntimeRefusal::AlreadyRunning);
        const bool had_metrics = old && old->metrics.has_value();

        ServiceRuntime r;
        r.generation = manager->next_generation();
        WatchSender exit_signal;
        // Subscribe before the sender is moved into `out`: the record keeps the watching end, the
        // ticket gets the sending one.
        r.exit_watch = exit_signal.subscribe();
        r.revision = manager->next_revision();
        r.process_status = ProcessStatus::Starting;
        r.ownership = Ownership::Owned;
        r.run_id = run_id;
        r.operation_id = operation.id();
        r.project_id = service.project_id;
        r.launch_spec = service;
        r.config_matches = true;
        if (service.readiness) {
          ReadinessState rs;
          rs.url = service.readiness->url;
          r.readiness = rs;
        }
        r.started_at = std::chrono::steady_clock::now();
        // Filled before `r` is moved into the table. The stop flag is shared, so a stop set on the
        // record is seen through the ticket.
        Accepted out{std::move(exit_signal), r.stop_requested, r.generation, had_metrics};
        // `old` points into the table, so its contents must be moved out before the next line
        // overwrites that entry.
        if (old) replaced = std::move(*old);
        services.insert_or_assign(service.id, std::move(r));
        return out;
      });
  replaced.reset();
  if (!accepted) return make_err(std::move(accepted).error());
  operation.record(Outcome::Accepted);
  publish_process_state(*manager, *app, service.id, ProcessStatus::Starting, std::nullopt,
                        accepted->generation);
  // The new record starts without metrics, so an empty value is sent in place of the replaced
  // run's last ones.
  if (accepted->had_metrics) {
    json::Object metrics;
    metrics.push_back({service.id, json::Value()});
    (void)emit_service_metrics(*app, std::move(metrics));
  }
  return StartTicket{std::move(operation), accepted->stop_requested,
                     std::move(accepted->exit_signal), accepted->generation};
}

Result<StartTicket, RuntimeError> begin_owned_start(const ManagerPtr& manager, const AppPtr& app,
                                                    const Service& service,
                                                    std::optional<uint64_t> expected_generation) {
  Operation op =
      Operation::begin(manager->diagnostics(), service_operation_event(service, "start", "owned"));
  return start_service_run(manager, app, service, std::move(op), std::nullopt, expected_generation);
}

Operation begin_recovery_operation(std::optional<Diagnostics> diagnostics, const Service& service,
                                   std::string run_id, RecoveryAction action) {
  // Replace gives "restart" and Adopt gives "adopt"; any other action counts as a "start".
  const std::string_view kind = action == RecoveryAction::Replace ? "restart"
                                : action == RecoveryAction::Adopt ? "adopt"
                                                                  : "start";
  Operation op =
      Operation::begin(std::move(diagnostics),
                       service_operation_event(
                           service, kind, action == RecoveryAction::Adopt ? "adopted" : "owned"));
  op.set_run(std::move(run_id));
  return op;
}

bool record_start_failure(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                          uint64_t generation, FailureKind kind, std::string_view message) {
  const bool changed = manager.with_current_run(service_id, generation, [&](ServiceRuntime& r) {
    // A requested stop wins over the failure: the record stays as it is, no status is sent and the
    // caller gets false.
    if (r.stop_requested->load()) return false;
    r.failure = ServiceFailure{kind, cut_code_points(message, kFailureMessageLimit)};
    r.process_status = ProcessStatus::Crashed;
    r.readiness.reset();
    r.revision = manager.next_revision();
    return true;
  });
  if (changed) emit_service_status(manager, app, service_id);
  return changed;
}

// Takes the settings from the run's own launch spec, as they were when it started, and calls the
// hook after the record access has ended. Without a launch spec, readiness settings or hooks,
// nothing is probed.
void spawn_readiness_probe(const ManagerPtr& manager, const AppPtr& app,
                           const std::string& service_id, uint64_t generation) {
  std::optional<Config> readiness = manager->with_current_run(
      service_id, generation, [&](ServiceRuntime& r) -> std::optional<Config> {
        if (!r.launch_spec) return std::nullopt;
        return r.launch_spec->readiness;
      });
  if (!readiness) return;
  if (auto hooks = manager->hooks()) {
    hooks->start_readiness_probe(manager, app, service_id, generation, *readiness);
  }
}

}  // namespace harbrine
