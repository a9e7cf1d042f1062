// The manager itself, the start transaction, stopping one service, recording
// a run's end and the shutdown sweep.
#include "runtime/process_manager.h"

#include <signal.h>

#include <thread>

#include "core/fatal.h"
#include "runtime/events.h"
#include "runtime/shell.h"
#include "shell/app_handle.h"

namespace harbrine {

// ---- the manager ----

std::shared_ptr<ProcessManager> ProcessManager::create(asio::any_io_executor executor,
                                                       asio::thread_pool* blocking) {
  return std::make_shared<ProcessManager>(Key{}, std::move(executor), blocking);
}

ProcessManager::ProcessManager(Key, asio::any_io_executor executor, asio::thread_pool* blocking)
    : executor_(std::move(executor)), blocking_(blocking) {}

ProcessManager::~ProcessManager() = default;

void ProcessManager::set_diagnostics(Diagnostics diagnostics) {
  with_lock(slots_mutex_, [&] {
    if (!diagnostics_) diagnostics_ = diagnostics;
  });
  terminals.set_diagnostics(std::move(diagnostics));
}

std::optional<Diagnostics> ProcessManager::diagnostics() const {
  return with_lock(slots_mutex_, [&] { return diagnostics_; });
}

void ProcessManager::set_hooks(std::shared_ptr<RuntimeHooks> hooks) {
  with_lock(slots_mutex_, [&] { hooks_ = std::move(hooks); });
}

std::shared_ptr<RuntimeHooks> ProcessManager::hooks() const {
  return with_lock(slots_mutex_, [&] { return hooks_; });
}

std::vector<PendingCrash> ProcessManager::take_pending_crashes() {
  return with_lock(crashes_mutex_, [&] {
    crash_notice_scheduled_.store(false);
    return std::exchange(pending_crashes_, {});
  });
}

bool ProcessManager::queue_crash(PendingCrash crash) {
  with_lock(crashes_mutex_, [&] { pending_crashes_.push_back(std::move(crash)); });
  return !crash_notice_scheduled_.exchange(true);
}

bool ProcessManager::any_service_active() {
  return with_lock(services_mutex, [&] {
    for (const auto& [id, r] : services) {
      if (is_active(r.process_status)) return true;
    }
    return false;
  });
}

bool ProcessManager::any_recovery_pending() {
  return with_lock(services_mutex, [&] {
    for (const auto& [id, r] : services) {
      if (r.recovery_pending()) return true;
    }
    return false;
  });
}

bool ProcessManager::any_action_running() {
  return with_lock(action_runs_mutex, [&] {
    for (const auto& [id, run] : action_runs) {
      if (run.running) return true;
    }
    return false;
  });
}

bool ProcessManager::any_project_start_unfinished() {
  return with_lock(start_batches_mutex, [&] {
    for (const auto& [id, b] : start_batches) {
      if (b.task && !b.task->finished.load()) return true;
    }
    return false;
  });
}

bool ProcessManager::any_live_runner_session() { return !terminals.live_runner_sessions().empty(); }

// ---- start ----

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
  auto permit = manager->admission->admit(AdmissionKind::Launch);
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
      with_lock(manager->services_mutex, [&]() -> Result<Accepted, RuntimeError> {
        auto it = manager->services.find(service.id);
        ServiceRuntime* old = it == manager->services.end() ? nullptr : &it->second;
        if (expected_generation && (old ? old->generation : 0) != *expected_generation) {
          return refuse(RuntimeRefusal::StateChanged);
        }
        if (!expected_recovery) {
          if (old && old->recovery_pending()) return refuse(RuntimeRefusal::StateChanged);
        } else {
          if (!old || old->generation != expected_recovery->generation ||
              is_active(old->process_status) || old->stop_requested->load() ||
              !old->recovery_pending() ||
              old->recovery->operation_id != expected_recovery->operation_id) {
            return refuse(RuntimeRefusal::StateChanged);
          }
        }
        if (old && is_active(old->process_status)) return refuse(RuntimeRefusal::AlreadyRunning);
        const bool had_metrics = old && old->metrics.has_value();

        ServiceRuntime r;
        r.generation = manager->next_generation();
        WatchSender exit_signal;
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
        Accepted out{std::move(exit_signal), r.stop_requested, r.generation, had_metrics};
        if (old) replaced = std::move(*old);
        manager->services.insert_or_assign(service.id, std::move(r));
        return out;
      });
  replaced.reset();
  if (!accepted) return make_err(std::move(accepted).error());
  operation.record(Outcome::Accepted);
  publish_process_state(*manager, *app, service.id, ProcessStatus::Starting, std::nullopt,
                        accepted->generation);
  if (accepted->had_metrics) {
    json::Object metrics;
    metrics.push_back({service.id, json::Value()});
    (void)emit_service_metrics(*app, std::move(metrics));
  }
  return StartTicket{std::move(operation), accepted->stop_requested,
                     std::move(accepted->exit_signal), accepted->generation};
}

Result<StartTicket, RuntimeError> begin_owned_start(const ManagerPtr& manager, const AppPtr& app,
                                                    const Service& service) {
  Operation op =
      Operation::begin(manager->diagnostics(), service_operation_event(service, "start", "owned"));
  return start_service_run(manager, app, service, std::move(op), std::nullopt, std::nullopt);
}

Operation begin_recovery_operation(std::optional<Diagnostics> diagnostics, const Service& service,
                                   std::string run_id, RecoveryAction action) {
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
  const bool changed = with_lock(manager.services_mutex, [&] {
    auto it = manager.services.find(service_id);
    if (it == manager.services.end()) return false;
    ServiceRuntime& r = it->second;
    if (r.generation != generation || r.stop_requested->load()) return false;
    r.failure = ServiceFailure{kind, cut_code_points(message, kFailureMessageLimit)};
    r.process_status = ProcessStatus::Crashed;
    r.readiness.reset();
    r.revision = manager.next_revision();
    return true;
  });
  if (changed) emit_service_status(manager, app, service_id);
  return changed;
}

void spawn_readiness_probe(const ManagerPtr& manager, const AppPtr& app,
                           const std::string& service_id, uint64_t generation) {
  std::optional<Config> readiness =
      with_lock(manager->services_mutex, [&]() -> std::optional<Config> {
        auto it = manager->services.find(service_id);
        if (it == manager->services.end() || it->second.generation != generation ||
            !it->second.launch_spec) {
          return std::nullopt;
        }
        return it->second.launch_spec->readiness;
      });
  if (!readiness) return;
  if (auto hooks = manager->hooks()) {
    hooks->start_readiness_probe(manager, app, service_id, generation, *readiness);
  }
}

// ---- stop ----

Result<void, RuntimeError> stop_service_process(const ManagerPtr& manager, const AppPtr& app,
                                                const std::string& service_id,
                                                std::optional<uint64_t> expected_generation) {
  struct Seen {
    uint64_t generation;
    ProcessStatus status;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    WatchReceiver exit_watch;
  };
  Result<std::optional<Seen>, RuntimeError> seen =
      with_lock(manager->services_mutex, [&]() -> Result<std::optional<Seen>, RuntimeError> {
        auto it = manager->services.find(service_id);
        if (expected_generation) {
          if (it == manager->services.end()) {
            if (*expected_generation != 0) return refuse(RuntimeRefusal::StateChanged);
          } else {
            const ServiceRuntime& r = it->second;
            if (r.generation != *expected_generation) return refuse(RuntimeRefusal::StateChanged);
            const bool owned_alone = r.ownership == Ownership::Owned && r.adopted_pids.empty();
            if (is_active(r.process_status) && !owned_alone)
              return refuse(RuntimeRefusal::NotOwned);
          }
        }
        if (it == manager->services.end()) return std::optional<Seen>();
        const ServiceRuntime& r = it->second;
        return std::optional<Seen>(
            Seen{r.generation, r.process_status, r.stop_requested, r.exit_watch});
      });
  if (!seen) return make_err(std::move(seen).error());
  if (!seen->has_value()) return {};
  Seen s = std::move(**seen);

  // Runs `body` on the record while it still has the generation read above.
  const auto on_current = [&](auto&& body) {
    return with_lock(manager->services_mutex, [&] {
      auto it = manager->services.find(service_id);
      if (it == manager->services.end() || it->second.generation != s.generation) {
        return false;
      }
      body(it->second);
      return true;
    });
  };

  if (!is_active(s.status)) {
    if (on_current([&](ServiceRuntime& r) {
          r.stop_requested->store(true);
          r.failure.reset();
          r.conflict.reset();
          r.recovery.reset();
          r.process_status = ProcessStatus::Stopped;
          r.exit_code.reset();
          r.revision = manager->next_revision();
        })) {
      emit_service_status(*manager, *app, service_id);
    }
    return {};
  }

  const auto diag = manager->diagnostics();
  std::optional<Operation> op;
  on_current([&](ServiceRuntime& r) {
    Event e(EventKind::ServiceOperation, service_scopes(r.project_id, service_id));
    e.fact("kind", "stop").fact("ownership", std::string(ownership_word(r.ownership)));
    op = Operation::begin(diag, std::move(e));
    op->set_run(r.run_id);
  });
  if (op) op->record(Outcome::Accepted);
  std::optional<Operation> replaced;
  if (op) {
    on_current(
        [&](ServiceRuntime& r) { replaced = std::exchange(r.pending_operation, std::move(op)); });
  }
  if (replaced && !replaced->finished()) replaced->finish(Outcome::Cancelled);
  replaced.reset();
  // An operation that could not be stored (the run moved on) drops here,
  // recorded as failed.
  op.reset();

  s.stop_requested->store(true);
  if (on_current([&](ServiceRuntime& r) {
        r.recovery.reset();
        r.revision = manager->next_revision();
      })) {
    emit_service_status(*manager, *app, service_id);
  }

  std::vector<int32_t> adopted;
  std::optional<int32_t> pgid;
  ProcessStatus status = s.status;
  if (!on_current([&](ServiceRuntime& r) {
        adopted = r.adopted_pids;
        pgid = r.pgid;
        status = r.process_status;
      })) {
    return {};
  }

  if (!adopted.empty()) {
    std::vector<std::pair<int32_t, std::string>> holders;
    on_current([&](ServiceRuntime& r) { holders = r.holder_identities; });
    for (const auto& [pid, identity] : holders) {
      if (process_identity(pid) == identity) ::kill(pid, SIGTERM);
    }
    kill_stragglers_later(manager, std::move(holders));
    return {};
  }
  if (pgid) {
    if (*pgid > 0) ::kill(-*pgid, SIGTERM);
    std::optional<Event> event_template;
    if (diag) {
      on_current([&](ServiceRuntime& r) {
        Event e(EventKind::ServiceStopEscalation, service_scopes(r.project_id, service_id));
        e.with_run(r.run_id).with_operation(r.operation_id);
        event_template = std::move(e);
      });
    }
    if (event_template) {
      Event requested = *event_template;
      requested.fact("stage", "graceful")
          .fact("result", "requested")
          .with_outcome(Outcome::Observed);
      record_event(*diag, std::move(requested));
    }
    escalate_stop(manager, *pgid, s.exit_watch, std::move(event_template));
    return {};
  }
  if (status == ProcessStatus::Starting) {
    record_run_exit(*manager, *app, service_id, s.generation, ProcessStatus::Idle, std::nullopt);
  }
  return {};
}

bool record_run_exit(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                     uint64_t generation, ProcessStatus status, std::optional<int32_t> exit_code) {
  const bool final_status = !is_active(status);
  std::optional<Operation> pending;
  const bool current = with_lock(manager.services_mutex, [&] {
    auto it = manager.services.find(service_id);
    if (it == manager.services.end() || it->second.generation != generation) return false;
    ServiceRuntime& r = it->second;
    r.process_status = status;
    r.exit_code = exit_code;
    if (final_status) {
      r.readiness.reset();
      if (status == ProcessStatus::Crashed) {
        const bool start_failure = r.failure && (r.failure->kind == FailureKind::Terminal ||
                                                 r.failure->kind == FailureKind::Spawn);
        if (!start_failure) {
          r.failure =
              exit_code
                  ? ServiceFailure{FailureKind::Exit,
                                   "Process exited with code " + std::to_string(*exit_code)}
                  : ServiceFailure{FailureKind::Signal, "Process terminated without an exit code"};
        }
      } else {
        r.failure.reset();
        r.conflict.reset();
        r.recovery.reset();
      }
    }
    r.revision = manager.next_revision();
    r.pgid.reset();
    if (final_status) pending = std::exchange(r.pending_operation, std::nullopt);
    return true;
  });
  if (!current) return false;
  if (pending && !pending->finished()) pending->finish(Outcome::Succeeded);
  pending.reset();
  publish_process_state(manager, app, service_id, status, exit_code, generation);
  return true;
}

void kill_group_after_grace(int32_t pgid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (pgid > 0) ::kill(-pgid, SIGKILL);
}

void stop_all_processes(const ManagerPtr& manager) {
  manager->quitting_.store(true);
  std::lock_guard<std::mutex> lifecycle(manager->lifecycle_lock);

  std::unordered_map<std::string, StartBatch> batches = with_lock(
      manager->start_batches_mutex, [&] { return std::exchange(manager->start_batches, {}); });
  for (auto& [id, batch] : batches) batch.cancel.signal();
  batches.clear();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  std::vector<int32_t> groups;
  for (;;) {
    groups.clear();
    const bool waiting_for_group = with_lock(manager->services_mutex, [&] {
      bool missing = false;
      for (auto& [id, r] : manager->services) {
        if (r.process_status != ProcessStatus::Starting &&
            r.process_status != ProcessStatus::Running) {
          continue;
        }
        r.stop_requested->store(true);
        if (r.pgid) {
          groups.push_back(*r.pgid);
        } else {
          missing = true;
        }
      }
      return missing;
    });
    if (!waiting_for_group || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  with_lock(manager->action_runs_mutex, [&] {
    for (const auto& [id, run] : manager->action_runs) {
      if (run.running && run.pgid) groups.push_back(*run.pgid);
    }
  });
  for (int32_t pid : manager->terminals.live_runner_sessions()) groups.push_back(pid);

  if (groups.empty()) return;
  for (int32_t g : groups) {
    if (g > 0) ::kill(-g, SIGTERM);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  for (int32_t g : groups) {
    if (g > 0) ::kill(-g, SIGKILL);
  }
}

}  // namespace harbrine
