/*
 * Keeps the table of action runs and takes each entry from started to finished. start_action_run
 * registers the entry and posts run_action_process, which ends by calling finish_action_run with
 * the same run id. stop_action marks the entry and signals its group, but leaves the final state
 * to that process task. An entry is checked and changed within one hold of the table's lock, while
 * runs are finished and events emitted after it is released.
 */
#include "runtime/actions.h"

#include <signal.h>

#include <asio/post.hpp>
#include <utility>
#include <vector>

#include "diagnostics/event.h"
#include "runtime/events.h"
#include "runtime/group_signal.h"
#include "runtime/stop.h"
#include "shell/app_handle.h"

namespace harbrine {

json::Value to_json(const ActionRun& run) {
  json::Object o;
  o.push_back({"action_id", run.action_id});
  o.push_back({"running", run.running});
  o.push_back({"exit_code",
               run.exit_code ? json::Value(static_cast<int64_t>(*run.exit_code)) : json::Value()});
  return json::Value(std::move(o));
}

std::map<std::string, ActionRun> action_runs_snapshot(ProcessManager& manager) {
  // Copies the plain fields under the lock, so callers can build JSON from the result without
  // holding it.
  return manager.with_action_runs([](const ActionRunTable& runs) {
    std::map<std::string, ActionRun> out;
    for (const auto& [id, run] : runs) out.emplace(id, ActionRun{id, run.running, run.exit_code});
    return out;
  });
}

Status start_action_run(const ManagerPtr& manager, const AppPtr& app, const ProjectAction& action) {
  auto permit = manager->admission().admit(AdmissionKind::Launch);
  if (!permit) return fail(permit.error());

  const std::optional<Diagnostics> diag = manager->diagnostics();
  std::vector<Scope> scopes{Scope(ScopeKind::Action, action.id)};
  if (diag) {
    if (auto project = scope_label_project(*diag, action.id)) {
      scopes.emplace_back(ScopeKind::Project, std::move(*project));
    }
  }
  Event e(EventKind::ActionOperation, std::move(scopes));
  e.fact("kind", "run").fact("ownership", "owned");
  Operation op = Operation::begin(diag, std::move(e));
  // Tells this run apart from earlier and later ones of the same action; the process task hands it
  // back, and an entry with another id is left alone.
  const std::string run_id = new_operation_id();
  op.set_run(run_id);

  std::optional<ActionRunEntry> replaced;
  // The check for a running entry and the registration share one lock hold, so of two simultaneous
  // starts one is refused.
  const bool refused = manager->with_action_runs([&](ActionRunTable& runs) {
    auto it = runs.find(action.id);
    if (it != runs.end() && it->second.running) return true;
    ActionRunEntry entry;
    entry.run_id = run_id;
    entry.run_operation.emplace(std::move(op));
    entry.running = true;
    if (it != runs.end()) {
      replaced.emplace(std::exchange(it->second, std::move(entry)));
    } else {
      runs.emplace(action.id, std::move(entry));
    }
    return false;
  });
  // A replaced entry's operations drop here, outside the lock; a refused
  // run's operation drops unfinished with `op` (recorded as failed).
  replaced.reset();
  if (refused) return fail("`" + action.name + "` is already running");

  (void)emit_action_run(*app, ActionRun{action.id, true, std::nullopt});
  // Clears the previous run's lines before the task is posted; done later, it could remove the
  // first lines of the new run.
  manager->logs().remove(action.id);
  // The spawn waits for the shell's exec: on the blocking pool when there is
  // one.
  auto task = [manager, app, action, run_id] { run_action_process(manager, app, action, run_id); };
  if (asio::thread_pool* pool = manager->blocking_pool()) {
    asio::post(*pool, std::move(task));
  } else {
    asio::post(manager->executor(), std::move(task));
  }
  return {};
}

void finish_action_run(ProcessManager& manager, AppHandle& app, const std::string& action_id,
                       const std::string& run_id, std::optional<int32_t> exit_code) {
  std::optional<Operation> run_op;
  std::optional<Operation> cancel_op;
  bool cancelled = false;
  manager.with_action_runs([&](ActionRunTable& runs) {
    auto it = runs.find(action_id);
    if (it == runs.end() || it->second.run_id != run_id) return;
    ActionRunEntry& r = it->second;
    // Both operations are moved out of the entry so that they can be finished after the lock is
    // released.
    run_op = std::exchange(r.run_operation, std::nullopt);
    cancel_op = std::exchange(r.cancel_operation, std::nullopt);
    cancelled = r.cancelled;
    r.running = false;
    r.pgid.reset();
    r.exit_code = exit_code;
    // Signals the exit that stop_action subscribed to for its escalation.
    r.exit_signal.signal();
  });
  if (run_op) {
    if (exit_code) run_op->fact("exit_code", static_cast<int64_t>(*exit_code));
    // A cancel outranks the exit code: a cancelled run that exits with 0 is still Cancelled.
    // Otherwise 0 is Succeeded, while 3 or no code at all is Failed.
    Outcome outcome = Outcome::Failed;
    if (cancelled) {
      outcome = Outcome::Cancelled;
    } else if (exit_code && *exit_code == 0) {
      outcome = Outcome::Succeeded;
    }
    run_op->finish(outcome);
  }
  if (cancel_op && !cancel_op->finished()) cancel_op->finish(Outcome::Succeeded);
  (void)emit_action_run(app, ActionRun{action_id, false, exit_code});
}

Status run_action(const ManagerPtr& manager, const AppPtr& app, const ProjectAction& action) {
  return start_action_run(manager, app, action);
}

void stop_action(const ManagerPtr& manager, const std::string& action_id) {
  const std::optional<Diagnostics> diag = manager->diagnostics();
  struct Signal {
    int32_t pgid;
    std::shared_ptr<LeaderMark> leader;
    WatchReceiver exit_watch;
  };
  std::optional<Signal> signal;
  std::optional<Operation> replaced;
  manager->with_action_runs([&](ActionRunTable& runs) {
    auto it = runs.find(action_id);
    if (it == runs.end() || !it->second.running) return;
    ActionRunEntry& r = it->second;
    // Marked whatever the group: a run whose shell is still being spawned
    // reads the mark and kills its group itself.
    r.cancelled = true;
    if (r.run_operation) {
      // The cancel operation starts from the run operation's event, with its kind changed. A
      // second stop puts a new one in place of the first, which is dropped after the lock is
      // released.
      Event e = r.run_operation->event();
      e.fact("kind", "cancel");
      Operation cancel = Operation::begin(diag, std::move(e));
      cancel.record(Outcome::Accepted);
      replaced = std::exchange(r.cancel_operation, std::move(cancel));
    }
    // There is no group before the shell is recorded, nor after the process side has cleared it
    // while the last output is flushed. The stop then leaves just the mark.
    if (!r.pgid) return;
    // The group id is cleared here before its leader is reaped, so it is
    // still this run's own while the lock is held.
    (void)signal_group(*r.pgid, SIGTERM);
    // Subscribes while the entry is known to be running; finish_action_run needs the same lock, so
    // it cannot signal the exit before the subscription.
    signal = Signal{*r.pgid, r.leader, r.exit_signal.subscribe()};
  });
  replaced.reset();
  if (signal) {
    // Runs after the lock is released, with copies of what it needs, so the entry may change or be
    // replaced meanwhile.
    escalate_stop(manager, signal->pgid, std::move(signal->exit_watch), std::nullopt,
                  std::move(signal->leader));
  }
}

json::Value get_action_runs(ProcessManager& manager) {
  json::Object out;
  // Walks a map, so the object lists the actions in order of their ids.
  for (const auto& [id, run] : action_runs_snapshot(manager)) out.push_back({id, to_json(run)});
  return json::Value(std::move(out));
}

}  // namespace harbrine
