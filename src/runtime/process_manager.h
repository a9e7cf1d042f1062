// The ProcessManager: the one shared state object of the service runtime.
// It owns one runtime record per service, the counters that stamp every
// change, the operation gate, the start batches, the terminal sessions, the
// log rings and the admission gate, and it is handed the asynchronous
// runtime (an executor whose worker threads run the tasks, and a blocking
// pool) by the application.
//
// Locks, outermost first: lifecycle lock; operation gate; the ConfigOwner's
// mutex (never together with the services lock here); the admission gate's
// mutex; the services lock; then one of the start batches, the action runs
// or the terminal registry; then one session's output or writer lock. The log rings and the
// pending-crash list are leaves. Events are emitted, permits taken and
// dropped, and tasks spawned with none of these held.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/service.h"
#include "core/json.h"
#include "core/result.h"
#include "core/utf8.h"
#include "diagnostics/event.h"
#include "diagnostics/operation.h"
#include "diagnostics/recorder.h"
#include "runtime/admission_gate.h"
#include "runtime/logs.h"
#include "runtime/records.h"
#include "runtime/refusal.h"
#include "runtime/terminal.h"
#include "runtime/watch.h"

namespace harbrine {

class AppHandle;
class ProcessManager;

// What an accepted start hands to its start task.
struct StartTicket {
  Operation operation;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  WatchSender exit_signal;
  uint64_t generation = 0;
};

// A crash waiting for the notification task, which empties the list.
struct PendingCrash {
  std::string service_name;
  std::optional<int32_t> exit_code;
};

// The calls into the parts of the runtime built elsewhere: readiness probing,
// the port-conflict diagnosis, the crash notification and the conflict
// classification. Until a set of hooks is installed, none of them runs (a
// crash is still queued in the pending list).
class RuntimeHooks {
 public:
  virtual ~RuntimeHooks() = default;
  // Starts the readiness probe loop of one run (a task).
  virtual void start_readiness_probe(const std::shared_ptr<ProcessManager>& manager,
                                     const std::shared_ptr<AppHandle>& app,
                                     const std::string& service_id, uint64_t generation,
                                     const Config& readiness) = 0;
  // Starts the port-conflict diagnosis of a crashed run (a task). The
  // template was built under the services lock while the run was current.
  virtual void diagnose_port_conflict(const std::shared_ptr<ProcessManager>& manager,
                                      const std::shared_ptr<AppHandle>& app, uint64_t generation,
                                      const std::string& service_id, const std::string& path,
                                      uint64_t session_generation,
                                      std::optional<Event> event_template) = 0;
  // Starts the crash notification task; called once per burst of crashes.
  virtual void start_crash_notification(const std::shared_ptr<AppHandle>& app) = 0;
  // How holders relate to a service path. Called under the services lock:
  // it must not block or take another runtime lock.
  virtual PortClassification classify_port_holders(const std::string& path,
                                                   const std::vector<PortHolder>& holders) = 0;
};

// What the runtime knows of one action run: whether it is still running and
// its process group once spawned. The action runner adds the rest.
struct ActionRunEntry {
  bool running = false;
  std::optional<int32_t> pgid;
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

  bool quitting() const { return quitting_.load(); }
  // Only the update install task calls this, when installing or
  // relaunching failed after stop_all_processes set the flag.
  void clear_quitting_after_failed_install() { quitting_.store(false); }

  std::unique_lock<std::mutex> lock_operation_gate() {
    return std::unique_lock<std::mutex>(operation_gate_);
  }

  uint64_t next_revision() { return revision_counter_.fetch_add(1) + 1; }
  uint64_t next_generation() { return generation_counter_.fetch_add(1) + 1; }

  // Crashes queued for the notification task; `take` empties the list and
  // clears the scheduled flag.
  std::vector<PendingCrash> take_pending_crashes();
  // Queues one crash; true when the caller must start the notification task.
  bool queue_crash(PendingCrash crash);

  // FinalizationProbe: each takes one runtime lock and reads.
  bool any_service_active() override;
  bool any_recovery_pending() override;
  bool any_action_running() override;
  bool any_project_start_unfinished() override;
  bool any_live_runner_session() override;

  // The tables. Each is touched only under its own mutex (see the lock
  // order above).
  const std::shared_ptr<AdmissionGate> admission = AdmissionGate::create();
  TerminalSessions terminals;
  LogStore logs;
  std::mutex lifecycle_lock;
  std::mutex services_mutex;
  std::unordered_map<std::string, ServiceRuntime> services;
  std::mutex start_batches_mutex;
  std::unordered_map<std::string, StartBatch> start_batches;
  std::mutex action_runs_mutex;
  std::unordered_map<std::string, ActionRunEntry> action_runs;  // by run id

 private:
  friend void stop_all_processes(const std::shared_ptr<ProcessManager>& manager);

  asio::any_io_executor executor_;
  asio::thread_pool* blocking_;
  mutable std::mutex slots_mutex_;
  std::optional<Diagnostics> diagnostics_;
  std::shared_ptr<RuntimeHooks> hooks_;
  std::mutex operation_gate_;
  std::atomic<uint64_t> revision_counter_{0};
  std::atomic<uint64_t> generation_counter_{0};
  std::atomic<bool> quitting_{false};
  std::mutex crashes_mutex_;
  std::vector<PendingCrash> pending_crashes_;
  std::atomic<bool> crash_notice_scheduled_{false};
};

using ManagerPtr = std::shared_ptr<ProcessManager>;
using AppPtr = std::shared_ptr<AppHandle>;

// ---- records and status (runtime records) ----

std::map<std::string, ServiceStatus> service_statuses(ProcessManager& manager);
ServiceStatus service_status_of(ProcessManager& manager, const std::string& service_id);
// Records service.process_state and emits "service-status" while the record
// still has that status and generation.
void publish_process_state(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                           ProcessStatus status, std::optional<int32_t> exit_code,
                           uint64_t generation);
void emit_service_status(ProcessManager& manager, AppHandle& app, const std::string& service_id);
std::string run_id_for_generation(ProcessManager& manager, const std::string& service_id,
                                  uint64_t generation);
// Refreshes the conflict of a pending recovery (classification through the
// hooks; without hooks nothing changes).
void replace_pending_conflict(ProcessManager& manager, AppHandle& app,
                              const std::string& service_id, uint64_t generation,
                              const std::string& recovery_operation_id, uint16_t port,
                              const Service& definition, std::vector<PortHolder> holders);

// ---- start ----

// A failure message is kept to its first 512 code points.
// (cut_code_points, core/utf8.h).
inline constexpr size_t kFailureMessageLimit = 512;

struct ExpectedRecovery {
  std::string operation_id;
  uint64_t generation = 0;
};

Result<StartTicket, RuntimeError> start_service_run(
    const ManagerPtr& manager, const AppPtr& app, const Service& service, Operation operation,
    std::optional<ExpectedRecovery> expected_recovery, std::optional<uint64_t> expected_generation);
Result<StartTicket, RuntimeError> begin_owned_start(const ManagerPtr& manager, const AppPtr& app,
                                                    const Service& service);
// The service.operation of a recovery action: kind "restart" for "replace",
// "adopt" for "adopt", "start" otherwise; ownership "adopted" for "adopt",
// "owned" otherwise; its run is `run_id`.
Operation begin_recovery_operation(std::optional<Diagnostics> diagnostics, const Service& service,
                                   std::string run_id, RecoveryAction action);
// True when the failure was recorded (the run was current and no stop was
// requested) and published.
bool record_start_failure(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                          uint64_t generation, FailureKind kind, std::string_view message);
Status start_project_services(const ManagerPtr& manager, const AppPtr& app,
                              const std::string& project_id, std::vector<Service> services);
// Starts the readiness probe of the run when its launch spec has a
// readiness setting and hooks are installed.
void spawn_readiness_probe(const ManagerPtr& manager, const AppPtr& app,
                           const std::string& service_id, uint64_t generation);

// ---- launch, exit, stop ----

// The start task: runs once, never waits for the process.
void spawn_service_in_terminal(const ManagerPtr& manager, const AppPtr& app, Service service,
                               StartTicket ticket);
// SIGKILL to the group 5 s after a stop unless the run ended first; records
// the escalation fact when a template is given.
void escalate_stop(const ManagerPtr& manager, int32_t pgid, WatchReceiver exit_watch,
                   std::optional<Event> event_template);
// 5 s later, SIGKILL to each pid whose identity is still the remembered one.
void kill_stragglers_later(const ManagerPtr& manager,
                           std::vector<std::pair<int32_t, std::string>> holders);
// "{pid}:{sec}:{usec}" of the process's start time; none when unreadable.
std::optional<std::string> process_identity(int32_t pid);

Result<void, RuntimeError> stop_service_process(const ManagerPtr& manager, const AppPtr& app,
                                                const std::string& service_id,
                                                std::optional<uint64_t> expected_generation);
bool record_run_exit(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                     uint64_t generation, ProcessStatus status, std::optional<int32_t> exit_code);
// The shutdown sweep; blocks the caller about a second at most.
void stop_all_processes(const ManagerPtr& manager);
// Sleeps 400 ms, then SIGKILL to the group (pgid > 0).
void kill_group_after_grace(int32_t pgid);

// ---- restart ----

using StatusCallback = std::function<void(Status)>;
void restart_service_flow(const ManagerPtr& manager, const AppPtr& app, Service service,
                          StatusCallback done);

// ---- command bodies ----

json::Value get_statuses(ProcessManager& manager);
json::Value get_ports(ProcessManager& manager);
Status start_service(const ManagerPtr& manager, const AppPtr& app, const Service& service);
void restart_service(const ManagerPtr& manager, const AppPtr& app, Service service,
                     StatusCallback done);
void restart_services(const ManagerPtr& manager, const AppPtr& app, std::vector<Service> services,
                      StatusCallback done);
Status start_project(const ManagerPtr& manager, const AppPtr& app, const std::string& project_id,
                     std::vector<Service> services);
// stop_service's body (never fails without an expected generation).
Status stop_service(const ManagerPtr& manager, const AppPtr& app, const std::string& service_id);
Status stop_project(const ManagerPtr& manager, const AppPtr& app, const std::string& project_id,
                    const std::vector<std::string>& service_ids);
// null when no session has that id, else the TerminalChunk object.
json::Value terminal_read(ProcessManager& manager, const std::string& id, uint64_t after);
Status terminal_write(ProcessManager& manager, const std::string& id, uint64_t generation,
                      const std::vector<uint8_t>& bytes);
Status terminal_resize(ProcessManager& manager, const std::string& id, uint64_t generation,
                       uint16_t cols, uint16_t rows);

}  // namespace harbrine
