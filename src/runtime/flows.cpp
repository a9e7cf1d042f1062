// The flows built on the start transaction and the stop: the start batch of
// a project, the restart, and the command bodies.
#include <asio/post.hpp>

#include "core/fatal.h"
#include "runtime/process_manager.h"
#include "shell/app_handle.h"

namespace harbrine {
namespace {

constexpr auto kRestartWait = std::chrono::seconds(8);
constexpr std::string_view kInvalidReadinessMessage =
    "Invalid readiness configuration; edit the local HTTP URL before starting.";

void spawn_start_task(const ManagerPtr& manager, const AppPtr& app, Service service,
                      StartTicket ticket) {
  asio::post(manager->executor(),
             [manager, app, service = std::move(service), ticket = std::move(ticket)]() mutable {
               spawn_service_in_terminal(manager, app, std::move(service), std::move(ticket));
             });
}

// One project's start sequence. Dropping the last reference marks the task
// finished, on every way out.
struct BatchRun {
  ManagerPtr manager;
  AppPtr app;
  std::vector<Service> services;
  size_t next = 0;
  WatchReceiver cancel;
  std::shared_ptr<StartBatchTask> task;

  ~BatchRun() {
    task->finished.store(true);
    task->done.signal();
  }
};

void record_batch_refusal(ProcessManager& manager, AppHandle& app, const Service& service,
                          RuntimeRefusal refusal) {
  with_lock(manager.services_mutex, [&] {
    auto it = manager.services.find(service.id);
    if (it == manager.services.end()) {
      it = manager.services.emplace(service.id, new_idle_runtime(service.project_id)).first;
    }
    ServiceRuntime& r = it->second;
    if (is_active(r.process_status) || r.recovery_pending()) return;
    r.recovery = RecoveryInfo{new_operation_id(), RecoveryAction::Retry, RecoveryPhase::Error,
                              "start-failed"};
    if (refusal == RuntimeRefusal::InvalidReadiness) {
      r.failure = ServiceFailure{FailureKind::Spawn, std::string(kInvalidReadinessMessage)};
      r.process_status = ProcessStatus::Crashed;
    }
    r.revision = manager.next_revision();
  });
  emit_service_status(manager, app, service.id);
}

void batch_step(std::shared_ptr<BatchRun> run) {
  while (run->next < run->services.size()) {
    if (run->cancel.value()) return;
    const Service service = run->services[run->next++];
    auto ticket = begin_owned_start(run->manager, run->app, service);
    if (!ticket) {
      record_batch_refusal(*run->manager, *run->app, service, ticket.error().code);
      continue;
    }
    const bool cancelled = run->cancel.value();
    if (cancelled || ticket->stop_requested->load()) {
      ticket->operation.finish(Outcome::Cancelled);
      record_run_exit(*run->manager, *run->app, service.id, ticket->generation, ProcessStatus::Idle,
                      std::nullopt);
      ticket->exit_signal.signal();
      if (cancelled) return;
      continue;
    }
    // The start task completes in one pass, so it has ended before the next
    // service is taken. The next step goes back to the executor so a long
    // list does not hold one worker.
    spawn_service_in_terminal(run->manager, run->app, service, std::move(*ticket));
    asio::post(run->manager->executor(), [run] { batch_step(run); });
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

  void finish(Status result) {
    operation.reset();
    permit.reset();
    auto callback = std::move(done);
    callback(std::move(result));
  }
};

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
  run->finish({});
}

struct RestartAll {
  ManagerPtr manager;
  AppPtr app;
  std::vector<Service> services;
  size_t next = 0;
  std::optional<std::string> first_error;
  StatusCallback done;
};

void restart_next(const std::shared_ptr<RestartAll>& all) {
  if (all->next >= all->services.size()) {
    auto callback = std::move(all->done);
    if (all->first_error) {
      callback(fail(*all->first_error));
    } else {
      callback({});
    }
    return;
  }
  Service service = all->services[all->next++];
  restart_service_flow(all->manager, all->app, std::move(service), [all](Status result) {
    if (!result && !all->first_error) all->first_error = result.error();
    restart_next(all);
  });
}

// Removes the project's start batch from the table, if it has one.
std::optional<StartBatch> take_start_batch(ProcessManager& manager, const std::string& project_id) {
  return with_lock(manager.start_batches_mutex, [&] {
    std::optional<StartBatch> out;
    if (auto it = manager.start_batches.find(project_id); it != manager.start_batches.end()) {
      out = std::move(it->second);
      manager.start_batches.erase(it);
    }
    return out;
  });
}

}  // namespace

Status start_project_services(const ManagerPtr& manager, const AppPtr& app,
                              const std::string& project_id, std::vector<Service> services) {
  auto permit = manager->admission->admit(AdmissionKind::Launch);
  if (!permit) return fail(permit.error());
  std::optional<StartBatch> previous = take_start_batch(*manager, project_id);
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
    old_done.async_wait(manager->executor(), std::nullopt, [run, old_cancel](WatchEnd) mutable {
      old_cancel.reset();
      batch_step(run);
    });
  } else {
    asio::post(manager->executor(), [run] { batch_step(run); });
  }
  run.reset();

  std::optional<StartBatch> displaced = with_lock(manager->start_batches_mutex, [&] {
    std::optional<StartBatch> out;
    auto it = manager->start_batches.find(project_id);
    if (it != manager->start_batches.end()) out = std::move(it->second);
    manager->start_batches.insert_or_assign(project_id, std::move(batch));
    return out;
  });
  return {};
}

void restart_service_flow(const ManagerPtr& manager, const AppPtr& app, Service service,
                          StatusCallback done) {
  auto permit = manager->admission->admit(AdmissionKind::Launch);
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

  std::optional<WatchReceiver> active_run =
      with_lock(manager->services_mutex, [&]() -> std::optional<WatchReceiver> {
        auto it = manager->services.find(run->service.id);
        if (it == manager->services.end() || !is_active(it->second.process_status)) {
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

// ---- command bodies ----

Status start_service(const ManagerPtr& manager, const AppPtr& app, const Service& service) {
  if (manager->quitting()) return fail("application is quitting");
  auto ticket = begin_owned_start(manager, app, service);
  if (!ticket) return fail(ticket.error().message);
  spawn_start_task(manager, app, service, std::move(*ticket));
  return {};
}

void restart_service(const ManagerPtr& manager, const AppPtr& app, Service service,
                     StatusCallback done) {
  restart_service_flow(manager, app, std::move(service), std::move(done));
}

void restart_services(const ManagerPtr& manager, const AppPtr& app, std::vector<Service> services,
                      StatusCallback done) {
  auto all = std::make_shared<RestartAll>();
  all->manager = manager;
  all->app = app;
  all->services = std::move(services);
  all->done = std::move(done);
  restart_next(all);
}

Status start_project(const ManagerPtr& manager, const AppPtr& app, const std::string& project_id,
                     std::vector<Service> services) {
  return start_project_services(manager, app, project_id, std::move(services));
}

Status stop_service(const ManagerPtr& manager, const AppPtr& app, const std::string& service_id) {
  return without_code(stop_service_process(manager, app, service_id, std::nullopt));
}

Status stop_project(const ManagerPtr& manager, const AppPtr& app, const std::string& project_id,
                    const std::vector<std::string>& service_ids) {
  std::optional<StartBatch> batch = take_start_batch(*manager, project_id);
  if (batch) batch->cancel.signal();
  batch.reset();
  for (const auto& id : service_ids) {
    if (Status s = stop_service(manager, app, id); !s) return s;
  }
  return {};
}

json::Value terminal_read(ProcessManager& manager, const std::string& id, uint64_t after) {
  auto chunk = manager.terminals.read(id, after);
  return chunk ? to_json(*chunk) : json::Value();
}

Status terminal_write(ProcessManager& manager, const std::string& id, uint64_t generation,
                      const std::vector<uint8_t>& bytes) {
  return manager.terminals.write(id, generation, bytes);
}

Status terminal_resize(ProcessManager& manager, const std::string& id, uint64_t generation,
                       uint16_t cols, uint16_t rows) {
  return manager.terminals.resize(id, generation, cols, rows);
}

}  // namespace harbrine
