/*
 * Chains starts and stops through callbacks on the manager's executor, so neither flow blocks a
 * worker while it waits. A project's batch lives in a BatchRun that its pending callback keeps
 * alive, and its destructor is the signal a newer batch of the same project waits for. A restart
 * keeps its permit and operation in a RestartRun through the stop and the wait, and ends in a
 * single call of its callback.
 */
#include "runtime/flows.h"

#include <asio/post.hpp>

#include "runtime/launch.h"
#include "runtime/start.h"
#include "runtime/stop.h"
#include "shell/app_handle.h"

namespace harbrine {
namespace {

constexpr auto kRestartWait = std::chrono::seconds(8);
constexpr std::string_view kInvalidReadinessMessage =
    "Invalid readiness configuration; edit the local HTTP URL before starting.";

// One project's start sequence. Dropping the last reference marks the task
// finished, on every way out.
struct BatchRun {
  ManagerPtr manager;
  AppPtr app;
  std::vector<Service> services;
  size_t next = 0;
  WatchReceiver cancel;
  std::shared_ptr<StartBatchTask> task;

  // The flag is stored before the signal, so whoever wakes on `done` already finds the task
  // finished.
  ~BatchRun() {
    task->finished.store(true);
    task->done.signal();
  }
};

// Notes in the service's record why the batch could not start it, adding an idle record when there
// is none, and emits the status once with_services has returned.
void record_batch_refusal(ProcessManager& manager, AppHandle& app, const Service& service,
                          RuntimeRefusal refusal) {
  manager.with_services([&](ServiceTable& services) {
    auto it = services.find(service.id);
    if (it == services.end()) {
      it = services.emplace(service.id, new_idle_runtime(service.project_id)).first;
    }
    ServiceRuntime& r = it->second;
    // An active run or a pending recovery keeps its record untouched; the status is still emitted
    // afterwards.
    if (is_active(r.process_status) || r.recovery_pending()) return;
    r.recovery = RecoveryInfo{new_operation_id(), RecoveryAction::Retry, RecoveryPhase::Error,
                              "start-failed"};
    // Only an unusable readiness configuration makes the service crashed. Any other refusal leaves
    // status and failure as they were and shows through the recovery entry alone.
    if (refusal == RuntimeRefusal::InvalidReadiness) {
      r.failure = ServiceFailure{FailureKind::Spawn, std::string(kInvalidReadinessMessage)};
      r.process_status = ProcessStatus::Crashed;
    }
    r.revision = manager.next_revision();
  });
  emit_service_status(manager, app, service.id);
}

// Launches at most one service per call and goes on from the `launched` callback; refused services
// are passed over inside the loop. With A, B and C where B is refused, the first call launches A,
// the second records B's refusal and launches C, and the third finds `next` at 3 and returns,
// which lets the run go.
void batch_step(std::shared_ptr<BatchRun> run) {
  while (run->next < run->services.size()) {
    if (run->cancel.value()) return;
    const Service service = run->services[run->next++];
    auto ticket = begin_owned_start(run->manager, run->app, service);
    if (!ticket) {
      record_batch_refusal(*run->manager, *run->app, service, ticket.error().code);
      continue;
    }
    // Read again because a cancel can arrive during begin_owned_start. The ticket exists by now
    // and must be closed: operation finished, run recorded idle, exit signalled. A stop of this
    // one service moves on to the next, while a cancel ends the batch.
    const bool cancelled = run->cancel.value();
    if (cancelled || ticket->stop_requested->load()) {
      ticket->operation.finish(Outcome::Cancelled);
      record_run_exit(*run->manager, *run->app, service.id, ticket->generation, ProcessStatus::Idle,
                      std::nullopt);
      ticket->exit_signal.signal();
      if (cancelled) return;
      continue;
    }
    // The next service is taken once this start has been recorded, from
    // the executor, so a long list does not hold one worker.
    spawn_service_in_terminal(run->manager, run->app, service, std::move(*ticket), [run] {
      asio::post(run->manager->executor(), [run] { batch_step(run); });
    });
    return;
  }
}

struct RestartRun {
  ManagerPtr manager;
  AppPtr app;
  Service service;
  std::optional<AdmissionPermit> permit;
  std::optional<Operation> operation;
  StatusCallback done;

  // Lets go of the operation and the permit first, so the callback runs with neither held. An
  // operation still here is dropped unfinished, which counts as failed. To be called once, since
  // `done` is moved out.
  void finish(Status result) {
    operation.reset();
    permit.reset();
    auto callback = std::move(done);
    callback(std::move(result));
  }
};

// Quitting is tested here because up to eight seconds may have passed since the restart was
// admitted.
void restart_start(const std::shared_ptr<RestartRun>& run) {
  if (run->manager->quitting()) {
    run->finish(fail("application is quitting"));
    return;
  }
  Operation op = std::move(*run->operation);
  run->operation.reset();
  auto ticket = start_service_run(run->manager, run->app, run->service, std::move(op), std::nullopt,
                                  std::nullopt);
  if (!ticket) {
    run->finish(fail(ticket.error().message));
    return;
  }
  spawn_start_task(run->manager, run->app, run->service, std::move(*ticket));
  // Success here means that the start was accepted and posted. A launch that fails later shows in
  // the service's record, not in `done`.
  run->finish({});
}

}  // namespace

Status start_project_services(const ManagerPtr& manager, const AppPtr& app,
                              const std::string& project_id, std::vector<Service> services) {
  auto permit = manager->admission().admit(AdmissionKind::Launch);
  if (!permit) return fail(permit.error());
  std::optional<StartBatch> previous = manager->take_start_batch(project_id);
  if (previous) previous->cancel.signal();

  StartBatch batch;
  batch.task = std::make_shared<StartBatchTask>();
  batch.task_done = batch.task->done.subscribe();
  auto run = std::make_shared<BatchRun>();
  run->manager = manager;
  run->app = app;
  run->services = std::move(services);
  run->cancel = batch.cancel.subscribe();
  run->task = batch.task;

  if (previous) {
    // The new sequence starts nothing before the older one has ended.
    auto old_cancel = std::make_shared<WatchSender>(std::move(previous->cancel));
    WatchReceiver old_done = std::move(previous->task_done);
    // The wait has no time limit, so the new batch stays behind for as long as the older one's
    // current launch takes. The callback also keeps the older cancel sender alive until then.
    old_done.async_wait(manager->executor(), std::nullopt, [run, old_cancel](WatchEnd) mutable {
      old_cancel.reset();
      batch_step(run);
    });
  } else {
    asio::post(manager->executor(), [run] { batch_step(run); });
  }
  // Leaves the run to its callback alone, so ~BatchRun fires when the batch ends and does not
  // depend on this function returning.
  run.reset();

  // A batch displaced meanwhile drops here, after the lock.
  std::optional<StartBatch> displaced = manager->put_start_batch(project_id, std::move(batch));
  return {};
}

void restart_service_flow(const ManagerPtr& manager, const AppPtr& app, Service service,
                          StatusCallback done) {
  auto permit = manager->admission().admit(AdmissionKind::Launch);
  if (!permit) {
    done(fail(permit.error()));
    return;
  }
  auto run = std::make_shared<RestartRun>();
  run->manager = manager;
  run->app = app;
  run->service = std::move(service);
  run->permit.emplace(std::move(*permit));
  run->done = std::move(done);
  Event e(EventKind::ServiceOperation, service_scopes(run->service.project_id, run->service.id));
  e.fact("kind", "restart").fact("ownership", "owned");
  run->operation.emplace(Operation::begin(manager->diagnostics(), std::move(e)));

  // The exit receiver is taken before the stop is asked for, so a run that ends at once is not
  // missed. An inactive service gives none and is started directly.
  std::optional<WatchReceiver> active_run =
      manager->with_services([&](ServiceTable& services) -> std::optional<WatchReceiver> {
        auto it = services.find(run->service.id);
        if (it == services.end() || !is_active(it->second.process_status)) {
          return std::nullopt;
        }
        return it->second.exit_watch;
      });
  if (!active_run) {
    restart_start(run);
    return;
  }
  if (Status stopped =
          without_code(stop_service_process(manager, app, run->service.id, std::nullopt));
      !stopped) {
    run->finish(std::move(stopped));
    return;
  }
  // Whichever comes first; a run still ending goes on with its own
  // escalation, and the start then refuses while it is recorded active.
  active_run->async_wait(manager->executor(), kRestartWait,
                         [run](WatchEnd) { restart_start(run); });
}

}  // namespace harbrine
