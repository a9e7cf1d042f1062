/*
 * Carries a start ticket from launch to reaped process. The terminal and the process are made on
 * the blocking pool, complete_launch records the outcome, and an ExitWatch then follows the
 * process through its pidfd until its group is empty or killed. Record updates name the ticket's
 * generation, so a run that has been replaced cannot change its successor's record. Each path
 * signals the ticket's exit signal, directly when no process came to be and otherwise from
 * finish_exit, because stops and restarts wait on it.
 */
#include "runtime/launch.h"

#include <signal.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <mutex>

#include "core/utf8.h"
#include "runtime/blocking_step.h"
#include "runtime/group_signal.h"
#include "runtime/proc_stat.h"
#include "runtime/pty.h"
#include "runtime/shell.h"
#include "runtime/spawn.h"
#include "runtime/stop.h"
#include "shell/app_handle.h"

namespace harbrine {
namespace {

// zsh knows unsetopt; other shells fall through to `set +m`. With job control off, background jobs
// of the interactive shell stay in its process group, so a signal to that group reaches them as
// well.
constexpr std::string_view kJobControlOff = "unsetopt monitor 2>/dev/null || set +m 2>/dev/null; ";

// A start that failed before a process ran: the failure text and the final
// status go into the record together and are published once, so the page
// never sees the crashed status with a stale failure. Returns whether the
// run was still current.
bool record_failed_start(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                         uint64_t generation, ProcessStatus status, FailureKind kind,
                         std::string_view message) {
  // Moved out of the record inside the locked call and finished after it.
  std::optional<Operation> pending;
  const bool current = manager.with_current_run(service_id, generation, [&](ServiceRuntime& r) {
    r.process_status = status;
    r.exit_code.reset();
    r.readiness.reset();
    // The caller's message is kept only when no stop was requested; a crash during a requested
    // stop gets the generic signal text. Any other status clears failure, conflict and recovery
    // together.
    if (status == ProcessStatus::Crashed && !r.stop_requested->load()) {
      r.failure = ServiceFailure{kind, cut_code_points(message, kFailureMessageLimit)};
    } else if (status == ProcessStatus::Crashed) {
      r.failure = ServiceFailure{FailureKind::Signal, "Process terminated without an exit code"};
    } else {
      r.failure.reset();
      r.conflict.reset();
      r.recovery.reset();
    }
    r.revision = manager.next_revision();
    r.pgid.reset();
    pending = std::exchange(r.pending_operation, std::nullopt);
  });
  if (!current) return false;
  // This is the record's pending operation, not the ticket's own, which complete_launch lets drop
  // as failed.
  if (pending && !pending->finished()) pending->finish(Outcome::Succeeded);
  pending.reset();
  publish_process_state(manager, app, service_id, status, std::nullopt, generation);
  return true;
}

// One process from spawn to reaping, kept alive by whichever callback is pending. It holds its own
// copies of the service and the generation, so it finishes its work even when the record has
// passed to a newer run. `pid` is also the group id.
struct ExitWatch {
  ManagerPtr manager;
  AppPtr app;
  Service service;
  std::optional<uint64_t> session_generation;
  int32_t pid;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  uint64_t generation;
  WatchSender exit_signal;
  std::shared_ptr<LeaderMark> leader;
  // pidfd and grace must stay declared after `manager`: members are initialised in declaration
  // order, and both take their executor from that member, the constructor's parameter having been
  // moved from by then.
  asio::posix::stream_descriptor pidfd;
  asio::steady_timer grace;

  ExitWatch(ManagerPtr m, AppPtr a, Service s, std::optional<uint64_t> sg, int32_t p,
            std::shared_ptr<std::atomic<bool>> stop, uint64_t g, WatchSender sig,
            std::shared_ptr<LeaderMark> mark, int fd)
      : manager(std::move(m)),
        app(std::move(a)),
        service(std::move(s)),
        session_generation(sg),
        pid(p),
        stop_requested(std::move(stop)),
        generation(g),
        exit_signal(std::move(sig)),
        leader(std::move(mark)),
        pidfd(manager->executor(), fd),
        grace(manager->executor()) {}
};

void finish_exit(const std::shared_ptr<ExitWatch>& w, const ExitStatus& exit);
void wait_for_group(const std::shared_ptr<ExitWatch>& w,
                    std::chrono::steady_clock::time_point deadline);

void watch_service_exit(std::shared_ptr<ExitWatch> w) {
  async_wait_exit(w->pidfd, [w](const ExitStatus& exit) { finish_exit(w, exit); });
}

// Reaping and marking happen under one lock, so code that holds the mutex and finds `reaped` false
// knows that the pid still belongs to this process.
void reap_and_close(const std::shared_ptr<ExitWatch>& w) {
  with_lock(w->leader->mutex, [&] {
    reap(w->pidfd.native_handle());
    w->leader->reaped = true;
  });
  std::error_code ignored;
  w->pidfd.close(ignored);
}

// The leader is left unreaped until its group is cleared, so its pid (the
// group id) cannot be reused while the group may still be signalled.
void finish_exit(const std::shared_ptr<ExitWatch>& w, const ExitStatus& exit) {
  // The SIGTERM that follows is sent after every kind of exit, code 0 included, because the shell
  // can end while other members of its group still run.
  ProcessManager& manager = *w->manager;
  (void)signal_group(w->pid, SIGTERM);
  if (w->session_generation) {
    manager.terminals().mark_ended(w->service.id, *w->session_generation);
  }

  // Read once: the status and the log line must tell the same story.
  const bool stop_requested = w->stop_requested->load();
  // A requested stop outweighs the exit code: code 143 is Stopped after a stop request and Crashed
  // without one. A death by signal carries no code and is likewise Crashed unless a stop was
  // requested.
  ProcessStatus status;
  if (stop_requested) {
    status = ProcessStatus::Stopped;
  } else if (exit.exit_code && *exit.exit_code == 0) {
    status = ProcessStatus::Stopped;
  } else {
    status = ProcessStatus::Crashed;
  }
  // When the exit is not accepted into the record, nothing is logged, queued or diagnosed for it.
  if (record_run_exit(manager, *w->app, w->service.id, w->generation, status, exit.exit_code)) {
    std::string line;
    if (stop_requested) {
      line = "stopped";
    } else if (exit.exit_code) {
      line = "process exited with code " + std::to_string(*exit.exit_code);
    } else {
      line = "process terminated by signal";
    }
    append_system_log_line(manager.logs(), *w->app, w->service.id, line);
    if (status == ProcessStatus::Crashed) {
      const auto hooks = manager.hooks();
      // queue_crash stands first so that the crash is queued even with no hooks installed; with
      // the operands swapped it would be lost in that case.
      if (manager.queue_crash(PendingCrash{w->service.name, exit.exit_code}) && hooks) {
        hooks->start_crash_notification(w->app);
      }
      if (w->session_generation && hooks) {
        // Built inside with_current_run, so the run and operation ids are those of this generation
        // and not of a newer run.
        std::optional<Event> event_template = manager.with_current_run(
            w->service.id, w->generation, [&](ServiceRuntime& r) -> std::optional<Event> {
              Event e(EventKind::ServicePortConflict, service_scopes(r.project_id, w->service.id));
              e.fact("result", "detected").with_run(r.run_id);
              e.with_operation(r.operation_id);
              return e;
            });
        hooks->diagnose_port_conflict(w->manager, w->app, w->generation, w->service.id,
                                      w->service.path, *w->session_generation,
                                      std::move(event_template));
      }
    }
  }
  // Signalled after the exit has been recorded, so a waiter such as a restart finds the record up
  // to date. Clearing the group goes on afterwards without holding the waiter up.
  w->exit_signal.signal();
  { WatchSender dropped(std::move(w->exit_signal)); }

  // A member of the group that ignored the SIGTERM would outlive the run and
  // keep its port: it gets SIGKILL once the usual grace has passed. The
  // group is looked at every 100 ms, so the leader is reaped as soon as the
  // group has emptied by itself.
  wait_for_group(w, std::chrono::steady_clock::now() + kStopGrace);
}

// Scans on the blocking pool and decides in the completion callback. The first scan comes at once,
// so a group that is already empty is reaped without a timer wait. The deadline is tested after
// the scan, so a group found empty gets no SIGKILL even when the time has run out.
void wait_for_group(const std::shared_ptr<ExitWatch>& w,
                    std::chrono::steady_clock::time_point deadline) {
  run_blocking(
      *w->manager,
      [pid = w->pid] {
        enter_blocking_step(BlockingStep::GroupScan);
        return group_has_live_members(pid);
      },
      [w, deadline](bool live) {
        if (!live) {
          reap_and_close(w);
          return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          (void)signal_group(w->pid, SIGKILL);
          // No further scan is needed, as SIGKILL cannot be ignored. The kill has to come before
          // the reaping, while the pid still names this group.
          reap_and_close(w);
          return;
        }
        w->grace.expires_after(std::chrono::milliseconds(100));
        w->grace.async_wait([w, deadline](const std::error_code&) { wait_for_group(w, deadline); });
      });
}

// What the blocking step of a start hands back: the terminal and the
// started process, or the failure of the step that failed.
struct LaunchAttempt {
  // Three outcomes, tested in this order by complete_launch: no pty, with pty_error set; a pty but
  // no child, with spawn_error set; or both present, a started process.
  std::optional<PtyPair> pty;
  std::string pty_error;
  std::optional<SpawnedChild> child;
  std::string spawn_error;
};

// Runs on a blocking thread and touches neither the manager nor the service's record; all it
// learns goes back in the result.
LaunchAttempt launch_process(const Service& service) {
  enter_blocking_step(BlockingStep::Launch);
  LaunchAttempt out;
  const std::string shell = user_shell();
  auto pty = open_pty_pair();
  if (!pty) {
    out.pty_error = pty.error();
    return out;
  }
  ProcessSpec spec;
  spec.program = shell;
  // A login and interactive shell reads the user's profile and rc files, so the command sees the
  // PATH they set. The prefix ends in "; ", so `npm run dev` follows it as a command of its own.
  spec.args = {"-lic", std::string(kJobControlOff) + service.command};
  spec.cwd = service.path;
  spec.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
  auto child = spawn_on_pty(spec, *pty);
  if (!child) {
    out.spawn_error = child.error();
  } else {
    out.child = std::move(child).value();
  }
  // Moved only now because the spawn still needed it. It is handed back after a failed spawn too,
  // which is how the two failures are told apart.
  out.pty = std::move(pty).value();
  return out;
}

// Takes the ticket to its end or passes it on to an ExitWatch. The two failure branches signal the
// exit themselves, since no watch will exist to do it.
void complete_launch(const ManagerPtr& manager, const AppPtr& app, Service service,
                     StartTicket ticket, LaunchAttempt attempt) {
  ProcessManager& m = *manager;
  if (!attempt.pty) {
    if (record_failed_start(m, *app, service.id, ticket.generation, ProcessStatus::Crashed,
                            FailureKind::Terminal,
                            "Failed to open terminal: " + attempt.pty_error)) {
      append_system_log_line(m.logs(), *app, service.id,
                             "failed to open terminal: " + attempt.pty_error);
    }
    ticket.exit_signal.signal();
    return;  // the operation drops unfinished: failed
  }
  if (!attempt.child) {
    // A stop requested while the process was being spawned turns the failure into a plain Stopped
    // run, for which record_failed_start keeps no failure text.
    const ProcessStatus status =
        ticket.stop_requested->load() ? ProcessStatus::Stopped : ProcessStatus::Crashed;
    if (record_failed_start(m, *app, service.id, ticket.generation, status, FailureKind::Spawn,
                            "Failed to start process: " + attempt.spawn_error)) {
      append_system_log_line(m.logs(), *app, service.id,
                             "failed to start `" + service.command + "`: " + attempt.spawn_error);
    }
    ticket.exit_signal.signal();
    return;
  }
  std::optional<PtyPair>& pty = attempt.pty;
  std::optional<SpawnedChild>& child = attempt.child;
  // The parent's copies of the slave end go now: the reader's end of output
  // comes when the last process holding the terminal has gone.
  pty->child_stdin.reset();
  pty->child_stdout.reset();
  pty->child_stderr.reset();

  const int32_t pid = child->pid;
  auto leader = std::make_shared<LeaderMark>();
  bool needs_stop = false;
  // The group id, the Running status and the look at the stop flag share one locked step. A stop
  // requested earlier shows in needs_stop; one that comes later finds the group id in the record.
  const bool registered = m.with_current_run(service.id, ticket.generation, [&](ServiceRuntime& r) {
    r.pgid = pid;
    r.leader = leader;
    r.process_status = ProcessStatus::Running;
    r.revision = m.next_revision();
    r.working_dir = service.path;
    needs_stop = ticket.stop_requested->load() || m.quitting();
  });

  std::optional<uint64_t> session_generation;
  if (!registered) {
    // A newer run owns the record: this process is not wanted.
    (void)signal_group(pid, SIGTERM);
    escalate_stop(manager, pid, ticket.exit_signal.subscribe(), std::nullopt, leader);
  } else {
    std::vector<Scope> scopes{Scope(ScopeKind::Terminal, service.id),
                              Scope(ScopeKind::Service, service.id),
                              Scope(ScopeKind::Project, service.project_id)};
    const std::string run_id = run_id_for_generation(m, service.id, ticket.generation);
    auto session = m.terminals().register_session(service.id, pid, std::move(pty->master),
                                                  std::move(scopes), run_id);
    bool publish_running = true;
    if (session) {
      session_generation = *session;
      if (!needs_stop) spawn_readiness_probe(manager, app, service.id, ticket.generation);
    } else {
      (void)signal_group(pid, SIGTERM);
      escalate_stop(manager, pid, ticket.exit_signal.subscribe(), std::nullopt, leader);
      append_system_log_line(m.logs(), *app, service.id,
                             "terminal reader failed: " + session.error());
      // Published once, as the failure; a run already asked to stop keeps
      // no failure and is published running like any other.
      publish_running =
          !record_start_failure(m, *app, service.id, ticket.generation, FailureKind::Terminal,
                                "Terminal ownership registration failed");
    }
    // The operation covers the start alone, so it succeeds once a registered process exists, even
    // if its terminal session could not be made. For a run that was replaced it is left to drop as
    // failed.
    if (!ticket.operation.finished()) ticket.operation.finish(Outcome::Succeeded);
    if (publish_running) {
      publish_process_state(m, *app, service.id, ProcessStatus::Running, std::nullopt,
                            ticket.generation);
    }
    append_system_log_line(m.logs(), *app, service.id,
                           "started `" + service.command + "` (pid " + std::to_string(pid) + ")");
    if (needs_stop) {
      // needs_stop may come from quitting with the flag still clear. Setting it before the signal
      // makes finish_exit record the resulting exit as Stopped instead of Crashed.
      ticket.stop_requested->store(true);
      (void)signal_group(pid, SIGTERM);
      escalate_stop(manager, pid, ticket.exit_signal.subscribe(), std::nullopt, leader);
    }
  }

  // Every started process is watched, unwanted and stopping ones included, because the watch is
  // what reaps it. The escalations above subscribe to the exit signal before it is moved away
  // here, and release() hands the descriptor over to the watch. Without a session generation,
  // finish_exit skips the terminal mark and the port diagnosis.
  auto watch = std::make_shared<ExitWatch>(
      manager, app, std::move(service), session_generation, pid, ticket.stop_requested,
      ticket.generation, std::move(ticket.exit_signal), std::move(leader), child->pidfd.release());
  watch_service_exit(std::move(watch));
}

}  // namespace

// `launched`, when given, is called once on either path: at once if the run is already stopping,
// otherwise after complete_launch, whether or not a process came up. A start batch depends on this
// to reach its next service.
void spawn_service_in_terminal(const ManagerPtr& manager, const AppPtr& app, Service service,
                               StartTicket ticket, std::function<void()> launched) {
  ProcessManager& m = *manager;
  if (ticket.stop_requested->load() || m.quitting()) {
    record_run_exit(m, *app, service.id, ticket.generation, ProcessStatus::Stopped, std::nullopt);
    ticket.operation.finish(Outcome::Cancelled);
    ticket.exit_signal.signal();
    if (launched) launched();
    return;
  }
  // Two lambdas, one call: the copy is made before either is built.
  Service spec = service;
  run_blocking(
      m, [spec = std::move(spec)] { return launch_process(spec); },
      [manager, app, service = std::move(service), ticket = std::move(ticket),
       launched = std::move(launched)](LaunchAttempt attempt) mutable {
        complete_launch(manager, app, std::move(service), std::move(ticket), std::move(attempt));
        if (launched) launched();
      });
}

// Returns before anything is launched and passes no `launched` callback, so the outcome shows only
// in the service's record and its events.
void spawn_start_task(const ManagerPtr& manager, const AppPtr& app, Service service,
                      StartTicket ticket) {
  asio::post(manager->executor(),
             [manager, app, service = std::move(service), ticket = std::move(ticket)]() mutable {
               spawn_service_in_terminal(manager, app, std::move(service), std::move(ticket));
             });
}

}  // namespace harbrine
