/*
 * Ends the processes of services, records how a run ended and sweeps up at shutdown. A stop takes
 * a snapshot of the record, then returns to it for each step by generation, so a run that replaced
 * the old one keeps its own record. It stores the stop as the pending operation, raises the stop
 * flag and sends SIGTERM; the SIGKILL follows from the manager's executor, so the caller does not
 * wait for the process to end. record_run_exit settles the record and finishes the operation it
 * finds there. The SIGKILLs depend on an identity text, a leader mark or a held session, because
 * the kernel reuses freed numbers.
 */
#include "runtime/stop.h"

#include <signal.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <thread>

#include "runtime/group_signal.h"
#include "runtime/proc_stat.h"
#include "runtime/spawn.h"
#include "shell/app_handle.h"

namespace harbrine {

Result<void, RuntimeError> stop_service_process(const ManagerPtr& manager, const AppPtr& app,
                                                const std::string& service_id,
                                                std::optional<uint64_t> expected_generation) {
  // Copies that outlive the table access: the flag is shared and the exit watch belongs to this
  // run, so both still refer to it after the record has moved to another generation.
  struct Seen {
    uint64_t generation;
    ProcessStatus status;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    WatchReceiver exit_watch;
  };
  Result<std::optional<Seen>, RuntimeError> seen = manager->with_services(
      [&](ServiceTable& services) -> Result<std::optional<Seen>, RuntimeError> {
        auto it = services.find(service_id);
        if (expected_generation) {
          if (it == services.end()) {
            // Generation 0 stands for a service without a record: expecting 0 passes and ends
            // below as a stop with nothing to do, while expecting 3 is refused.
            if (*expected_generation != 0) return refuse(RuntimeRefusal::StateChanged);
          } else {
            const ServiceRuntime& r = it->second;
            if (r.generation != *expected_generation) return refuse(RuntimeRefusal::StateChanged);
            const bool owned_alone = r.ownership == Ownership::Owned && r.adopted_pids.empty();
            // An inactive run passes whatever its ownership, since stopping it sends no signal and
            // changes the record alone.
            if (is_active(r.process_status) && !owned_alone) {
              return refuse(RuntimeRefusal::NotOwned);
            }
          }
        }
        if (it == services.end()) return std::optional<Seen>();
        const ServiceRuntime& r = it->second;
        return std::optional<Seen>(
            Seen{r.generation, r.process_status, r.stop_requested, r.exit_watch});
      });
  if (!seen) return make_err(std::move(seen).error());
  if (!seen->has_value()) return {};
  Seen s = std::move(**seen);

  // Each step runs on the record while it still has the generation read
  // above.
  const auto on_current = [&](auto&& body) {
    return manager->with_current_run(service_id, s.generation, body);
  };

  // There is no process to signal, so the record is settled on the spot. A crashed service loses
  // its failure and exit code here and reads as stopped.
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
  // The operation needs the run's project, ownership and run id, so it is built inside the
  // callback; it stays empty when the run has been replaced since the snapshot.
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
  // A start still pending when the stop arrives ends as cancelled. The check keeps an operation
  // that already has an outcome from getting a second one.
  if (replaced && !replaced->finished()) replaced->finish(Outcome::Cancelled);
  replaced.reset();
  // An operation that could not be stored (the run moved on) drops here,
  // recorded as failed.
  op.reset();

  // Raised before the signals below, and through the snapshot's pointer, so the holders of this
  // run's flag see it even when the record has moved on.
  s.stop_requested->store(true);
  // With the recovery gone, a recovery action that still expects one no longer finds it on the
  // record.
  if (on_current([&](ServiceRuntime& r) {
        r.recovery.reset();
        r.revision = manager->next_revision();
      })) {
    emit_service_status(*manager, *app, service_id);
  }

  std::vector<int32_t> adopted;
  std::optional<int32_t> pgid;
  std::shared_ptr<LeaderMark> leader;
  ProcessStatus status = s.status;
  // Read again because a run that was starting at the snapshot may have received its group since;
  // the old values would leave that group without a signal.
  if (!on_current([&](ServiceRuntime& r) {
        adopted = r.adopted_pids;
        pgid = r.pgid;
        leader = r.leader;
        status = r.process_status;
      })) {
    return {};
  }

  if (!adopted.empty()) {
    std::vector<std::pair<int32_t, std::string>> holders;
    on_current([&](ServiceRuntime& r) { holders = r.holder_identities; });
    // Adopted processes are signalled one by one. A pid that now belongs to another process has
    // another start time, so its identity text differs and it is passed over.
    for (const auto& [pid, identity] : holders) {
      if (process_identity(pid) == identity) ::kill(pid, SIGTERM);
    }
    kill_stragglers_later(manager, std::move(holders));
    return {};
  }
  if (pgid) {
    (void)signal_group(*pgid, SIGTERM);
    // One template serves both escalation events, the request recorded now and the result recorded
    // by escalate_stop, so they carry the same run and operation ids.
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
    escalate_stop(manager, *pgid, s.exit_watch, std::move(event_template), std::move(leader));
    return {};
  }
  // No group exists to signal, so the stop writes the new status itself instead of waiting for an
  // exit.
  if (status == ProcessStatus::Starting) {
    record_run_exit(*manager, *app, service_id, s.generation, ProcessStatus::Idle, std::nullopt);
  }
  return {};
}

bool record_run_exit(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                     uint64_t generation, ProcessStatus status, std::optional<int32_t> exit_code) {
  const bool final_status = !is_active(status);
  std::optional<Operation> pending;
  const bool current = manager.with_current_run(service_id, generation, [&](ServiceRuntime& r) {
    r.process_status = status;
    r.exit_code = exit_code;
    if (final_status) {
      r.readiness.reset();
      if (status == ProcessStatus::Crashed) {
        // A terminal or spawn failure recorded earlier names the cause and is kept. Otherwise exit
        // code 1 gives "Process exited with code 1", and a missing code counts as an end by
        // signal.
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
    // Dropped whatever the new status is, so a later stop does not signal a group id that may have
    // been freed.
    r.pgid.reset();
    // Moved out so that it is finished after the callback; for a stopped service this is the stop
    // operation stored by stop_service_process.
    if (final_status) pending = std::exchange(r.pending_operation, std::nullopt);
  });
  if (!current) return false;
  if (pending && !pending->finished()) pending->finish(Outcome::Succeeded);
  pending.reset();
  publish_process_state(manager, app, service_id, status, exit_code, generation);
  return true;
}

void kill_group_after_grace(int32_t pgid, const std::shared_ptr<LeaderMark>& leader,
                            const SessionMembers& session) {
  std::this_thread::sleep_for(kRunnerStopGrace);
  // While the leader is unreaped, its pid cannot be given to a new process, so the group id still
  // means this group.
  signal_unreaped_group(leader, pgid, SIGKILL);
  session.signal(SIGKILL);
}

void stop_all_processes(const ManagerPtr& manager) {
  // Set before waiting for the lifecycle lock, so code that checks the flag can see the shutdown
  // while another holder still has the lock. The lock is then kept until the sweep returns.
  manager->quitting_.store(true);
  std::unique_lock<std::mutex> lifecycle = manager->lock_lifecycle();

  std::unordered_map<std::string, StartBatch> batches = manager->take_all_start_batches();
  for (auto& [id, batch] : batches) batch.cancel.signal();
  batches.clear();

  // Runs without a group yet get up to 600 ms to receive one, looked at every 50 ms. Together with
  // the 400 ms grace below that makes the sweep's second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  std::vector<std::pair<int32_t, std::shared_ptr<LeaderMark>>> groups;
  for (;;) {
    // Each pass rebuilds the list from the table, so a group found twice is not listed twice and
    // the last pass decides.
    groups.clear();
    const bool waiting_for_group = manager->with_services([&](ServiceTable& services) {
      bool missing = false;
      for (auto& [id, r] : services) {
        if (r.process_status != ProcessStatus::Starting &&
            r.process_status != ProcessStatus::Running) {
          continue;
        }
        r.stop_requested->store(true);
        if (r.pgid) {
          groups.emplace_back(*r.pgid, r.leader);
        } else {
          missing = true;
        }
      }
      return missing;
    });
    if (!waiting_for_group || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  manager->with_action_runs([&](const ActionRunTable& runs) {
    for (const auto& [id, run] : runs) {
      if (run.running && run.pgid) groups.emplace_back(*run.pgid, run.leader);
    }
  });
  // A runner's jobs are in groups of their own: its whole session goes.
  std::vector<SessionMembers> sessions;
  for (auto& group : manager->live_runner_groups()) {
    // Gathered before the first SIGTERM, while the leader can still be there, and before the pair
    // is moved into the list on the next line.
    sessions.push_back(stopping_session(group.first, group.second));
    groups.push_back(std::move(group));
  }

  if (groups.empty()) return;
  // The groups share one grace period: ten of them still cost 400 ms, not four seconds.
  for (const auto& [g, leader] : groups) signal_unreaped_group(leader, g, SIGTERM);
  for (const SessionMembers& session : sessions) session.signal(SIGTERM);
  std::this_thread::sleep_for(kRunnerStopGrace);
  // A run whose leader was reaped meanwhile has freed its group id; the
  // sessions' members are held by their pidfds.
  for (const auto& [g, leader] : groups) signal_unreaped_group(leader, g, SIGKILL);
  for (const SessionMembers& session : sessions) session.signal(SIGKILL);
}

std::optional<std::string> process_identity(int32_t pid) {
  const std::optional<ProcStat> stat = proc_stat_of(pid);
  // An empty result equals no remembered text, so the callers that compare identities skip a
  // process that is gone or unreadable.
  if (!stat) return std::nullopt;
  return identity_text(pid, stat->start);
}

void escalate_stop(const ManagerPtr& manager, int32_t pgid, WatchReceiver exit_watch,
                   std::optional<Event> event_template, std::shared_ptr<LeaderMark> leader) {
  auto diag = manager->diagnostics();
  // The handler owns the leader mark and the template, since this function returns at once and the
  // handler may run up to five seconds later.
  exit_watch.async_wait(manager->executor(), kStopGrace,
                        [pgid, diag, leader = std::move(leader),
                         event_template = std::move(event_template)](WatchEnd end) mutable {
                          // A watch that closed without reading true is a run that has not
                          // ended: only True spares the group.
                          const bool ended = end == WatchEnd::True;
                          if (!ended) signal_unreaped_group(leader, pgid, SIGKILL);
                          if (event_template && diag) {
                            Event e = std::move(*event_template);
                            e.fact("stage", ended ? "graceful" : "forced")
                                .fact("result", ended ? "completed" : "timeout")
                                .with_outcome(Outcome::Observed);
                            record_event(*diag, std::move(e));
                          }
                        });
}

void kill_stragglers_later(const ManagerPtr& manager,
                           std::vector<std::pair<int32_t, std::string>> holders) {
  auto timer = std::make_shared<asio::steady_timer>(manager->executor(), kStopGrace);
  // The handler holds the timer itself; otherwise the timer would be destroyed on return and the
  // wait cancelled.
  timer->async_wait([timer, holders = std::move(holders)](const std::error_code&) {
    for (const auto& [pid, identity] : holders) {
      // The identity is compared again because the pid may have been reused during the grace
      // period; signal 0 merely asks whether the process can be signalled.
      if (process_identity(pid) == identity && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
  });
}
}  // namespace harbrine
