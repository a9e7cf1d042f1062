// The ProcessManager: the one shared state object of the service runtime.
// It owns one runtime record per service, the counters that stamp every
// change, the operation gate, the start batches, the action runs, the
// terminal sessions, the log rings and the admission gate, and it is handed
// the asynchronous runtime (an executor whose worker threads run the tasks,
// and a blocking pool) by the application.
//
// Locks, outermost first: lifecycle lock; operation gate; the ConfigOwner's
// mutex (never together with the services lock here); the admission gate's
// mutex; the services lock; then one of the start batches, the action runs,
// the runner records or the terminal registry; then one session's output or
// writer lock. The log rings, the CPU history and the pending-crash list
// are leaves. Events are emitted, permits taken and dropped, and tasks
// spawned with none of these held.
//
// The tables are reached only through the members that hold their lock for
// the length of a body; a body must not emit, take a permit, spawn a task or
// take a lock that comes before its own.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fatal.h"
#include "diagnostics/operation.h"
#include "diagnostics/recorder.h"
#include "runtime/admission_gate.h"
#include "runtime/cpu_history.h"
#include "runtime/detached_threads.h"
#include "runtime/hooks.h"
#include "runtime/logs.h"
#include "runtime/port_probe.h"
#include "runtime/proc_walks.h"
#include "runtime/records.h"
#include "runtime/terminal.h"
#include "runtime/watch.h"

namespace harbrine {

class AppHandle;

// A crash waiting for the notification task, which empties the list.
struct PendingCrash {
  std::string service_name;
  std::optional<int32_t> exit_code;
};

// The latest run of one action (runtime/actions.h). A new run replaces the
// entry; entries are never removed.
struct ActionRunEntry {
  std::string run_id;  // tells this run from a later one of the same action
  std::optional<Operation> run_operation;
  std::optional<Operation> cancel_operation;  // of the latest stop request
  // The shell's group once spawned; cleared before its leader is reaped.
  std::optional<int32_t> pgid;
  std::shared_ptr<LeaderMark> leader;
  std::optional<int32_t> exit_code;  // of a run that exited normally
  WatchSender exit_signal;           // true once the run has ended
  bool cancelled = false;
  bool running = false;
};

// A terminal runner: what the caller chose to be reported back, and the
// shell it started, whose reaped mark its wait thread sets, so no later
// signal reaches a group that reused the shell's id.
struct RunnerRecord {
  std::optional<std::string> project_id;
  uint32_t n = 0;
  int32_t pid = 0;
  std::shared_ptr<LeaderMark> leader;
};

// A start batch of start_project.
struct StartBatchTask {
  std::atomic<bool> finished{false};
  WatchSender done;  // signalled when the task ends
};
struct StartBatch {
  WatchSender cancel;
  std::shared_ptr<StartBatchTask> task;
  WatchReceiver task_done;
};

using ServiceTable = std::unordered_map<std::string, ServiceRuntime>;
using ActionRunTable = std::unordered_map<std::string, ActionRunEntry>;  // by action id
using RunnerTable = std::unordered_map<std::string, RunnerRecord>;       // by runner id

class ProcessManager : public std::enable_shared_from_this<ProcessManager>,
                       public FinalizationProbe {
  struct Key {};

 public:
  // `executor` runs every task of the runtime (its worker threads are the
  // application's); `blocking` is the blocking pool, may be null.
  static std::shared_ptr<ProcessManager> create(asio::any_io_executor executor,
                                                asio::thread_pool* blocking = nullptr);
  ProcessManager(Key, asio::any_io_executor executor, asio::thread_pool* blocking);
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;
  ~ProcessManager() override;

  const asio::any_io_executor& executor() const { return executor_; }
  asio::thread_pool* blocking_pool() const { return blocking_; }

  // Set once (the setup hook); later calls keep the first handle. Also
  // fills the terminal registry's slot.
  void set_diagnostics(Diagnostics diagnostics);
  std::optional<Diagnostics> diagnostics() const;

  void set_hooks(std::shared_ptr<RuntimeHooks> hooks);
  std::shared_ptr<RuntimeHooks> hooks() const;

  AdmissionGate& admission() const { return *admission_; }
  TerminalSessions& terminals() { return terminals_; }
  DetachedThreads& detached_threads() { return detached_threads_; }
  LogStore& logs() { return logs_; }
  // The lsof and docker settings of every probe, with the docker location
  // found once. Changed only before the first probe (tests).
  PortProbes& port_probes() { return port_probes_; }
  CpuHistory& cpu_history() { return cpu_history_; }
  // The walk of /proc that the sampler and the port scan share each tick.
  const std::shared_ptr<ProcWalks>& proc_walks() const { return proc_walks_; }

  bool quitting() const { return quitting_.load(); }
  // Only the update install task calls this, when installing or
  // relaunching failed after stop_all_processes set the flag.
  void clear_quitting_after_failed_install() { quitting_.store(false); }

  std::unique_lock<std::mutex> lock_lifecycle() {
    return std::unique_lock<std::mutex>(lifecycle_lock_);
  }
  std::unique_lock<std::mutex> lock_operation_gate() {
    return std::unique_lock<std::mutex>(operation_gate_);
  }

  uint64_t next_revision() { return revision_counter_.fetch_add(1) + 1; }
  uint64_t next_generation() { return generation_counter_.fetch_add(1) + 1; }

  // ---- the services table ----

  // Runs `body(ServiceTable&)` under the services lock and returns what it
  // returned.
  template <class F>
  decltype(auto) with_services(F&& body) {
    return with_lock(services_mutex_, [&]() -> decltype(auto) { return body(services_); });
  }

  // Runs `body(ServiceRuntime&)` under the services lock on the record of
  // `id` while it is still of `generation`, and returns what `body` returned
  // (true for a body that returns nothing). A record that is gone or on
  // another generation runs nothing and gives a value-initialised result:
  // false, an empty optional.
  template <class F>
  auto with_current_run(const std::string& id, uint64_t generation, F&& body) {
    using R = std::invoke_result_t<F&, ServiceRuntime&>;
    return with_lock(services_mutex_, [&] {
      auto it = services_.find(id);
      const bool current = it != services_.end() && it->second.generation == generation;
      if constexpr (std::is_void_v<R>) {
        if (current) body(it->second);
        return current;
      } else {
        return current ? body(it->second) : R{};
      }
    });
  }

  // ---- the action runs ----

  template <class F>
  decltype(auto) with_action_runs(F&& body) {
    return with_lock(action_runs_mutex_, [&]() -> decltype(auto) { return body(action_runs_); });
  }

  // ---- the runner records ----

  template <class F>
  decltype(auto) with_runners(F&& body) {
    return with_lock(runners_mutex_, [&]() -> decltype(auto) { return body(runners_); });
  }
  // The groups of the alive runner sessions, each with its shell's reaped
  // mark when it has a record. Takes the registry lock, then the runner
  // records' lock, never both at once.
  std::vector<std::pair<int32_t, std::shared_ptr<LeaderMark>>> live_runner_groups();

  // ---- the start batches, one per project ----

  // Installs `batch` for the project and hands back the one it displaced.
  std::optional<StartBatch> put_start_batch(const std::string& project_id, StartBatch batch);
  // Removes the project's start batch, if it has one.
  std::optional<StartBatch> take_start_batch(const std::string& project_id);
  std::unordered_map<std::string, StartBatch> take_all_start_batches();

  // ---- crashes for the notification task ----

  // `take` empties the list and clears the scheduled flag.
  std::vector<PendingCrash> take_pending_crashes();
  // Queues one crash; true when the caller must start the notification task.
  bool queue_crash(PendingCrash crash);

  // ---- FinalizationProbe: each takes one runtime lock and reads ----

  bool any_service_active() override;
  bool any_recovery_pending() override;
  bool any_action_running() override;
  bool any_project_start_unfinished() override;
  bool any_live_runner_session() override;

 private:
  friend void stop_all_processes(const std::shared_ptr<ProcessManager>& manager);

  asio::any_io_executor executor_;
  asio::thread_pool* blocking_;
  const std::shared_ptr<AdmissionGate> admission_ = AdmissionGate::create();
  TerminalSessions terminals_;
  LogStore logs_;
  CpuHistory cpu_history_;
  DetachedThreads detached_threads_;
  PortProbes port_probes_;
  const std::shared_ptr<ProcWalks> proc_walks_ = std::make_shared<ProcWalks>();

  mutable std::mutex slots_mutex_;
  std::optional<Diagnostics> diagnostics_;
  std::shared_ptr<RuntimeHooks> hooks_;

  std::mutex lifecycle_lock_;
  std::mutex operation_gate_;
  std::atomic<uint64_t> revision_counter_{0};
  std::atomic<uint64_t> generation_counter_{0};
  std::atomic<bool> quitting_{false};

  std::mutex services_mutex_;
  ServiceTable services_;
  std::mutex start_batches_mutex_;
  std::unordered_map<std::string, StartBatch> start_batches_;
  std::mutex action_runs_mutex_;
  ActionRunTable action_runs_;
  std::mutex runners_mutex_;
  RunnerTable runners_;

  std::mutex crashes_mutex_;
  std::vector<PendingCrash> pending_crashes_;
  std::atomic<bool> crash_notice_scheduled_{false};
};

using ManagerPtr = std::shared_ptr<ProcessManager>;
using AppPtr = std::shared_ptr<AppHandle>;

// Runs `work` (a call that may block: the user database, an exec, a scan of
// /proc) on the blocking pool and hands its result to `then` on the
// executor, so no worker thread waits on it. Without a pool both run here,
// in order, before this returns. Either may be move-only.
template <class Work, class Then>
void run_blocking(const ProcessManager& manager, Work work, Then then) {
  asio::thread_pool* pool = manager.blocking_pool();
  if (pool == nullptr) {
    then(work());
    return;
  }
  asio::post(*pool, [executor = manager.executor(), work = std::move(work),
                     then = std::move(then)]() mutable {
    auto result = work();
    asio::post(executor, [then = std::move(then), result = std::move(result)]() mutable {
      then(std::move(result));
    });
  });
}

}  // namespace harbrine
