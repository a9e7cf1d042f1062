/*
 * Works out whether a crashed run failed to bind a port and, if processes hold that port, attaches
 * them to the run's record. One shared Diagnosis goes through the steps: settle waits on the
 * manager's executor for the terminal to drain, read_and_probe finds the port in the output, a
 * blocking call lists its holders, and store_under_gate writes the report. The callbacks keep the
 * object alive between steps. Finding no port, no holder or a run that has moved on ends the task
 * without a report.
 */
#include "runtime/conflict_diagnosis.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "diagnostics/recorder.h"
#include "runtime/blocking_step.h"
#include "runtime/config_change.h"
#include "runtime/holder_probe.h"
#include "runtime/port_conflict.h"
#include "runtime/shell.h"

namespace harbrine {
namespace {

constexpr int kSettleTries = 20;
constexpr std::chrono::milliseconds kSettleStep{25};

// `generation` names the run in the services table, `session_generation` its terminal session;
// each is checked against its own source.
struct Diagnosis : std::enable_shared_from_this<Diagnosis> {
  ManagerPtr manager;
  AppPtr app;
  uint64_t generation = 0;
  std::string service_id;
  std::string path;
  uint64_t session_generation = 0;
  std::optional<Event> event_template;
  std::optional<asio::steady_timer> timer;

  bool pending() const { return is_conflict_still_pending(*manager, service_id, generation); }

  // The exit watcher marks the session ended before it starts this task,
  // but the reader may not have taken the last lines (the bind error) off
  // the terminal yet: wait on the session's own state, bounded, and read
  // the output only after.
  void settle(int pass) {
    if (!pending()) return;
    const auto state = manager->terminals().session_state(service_id);
    // A missing session, or one of another generation, does not count as running; read_and_probe
    // turns it away.
    const bool running =
        state && state->generation == session_generation && (state->alive || !state->drained);
    // Passes go from 0 to 19, with a 25 ms wait after each but the last: 19 waits, 475 ms. On pass
    // 19 the output is read even if it is not drained.
    if (running && pass + 1 < kSettleTries) {
      // Kept in a member, since a timer destroyed at the end of this scope would cancel its wait.
      timer.emplace(manager->executor(), kSettleStep);
      timer->async_wait(
          [self = shared_from_this(), pass](const std::error_code&) { self->settle(pass + 1); });
      return;
    }
    read_and_probe();
  }

  void read_and_probe() {
    const std::optional<TerminalChunk> chunk = manager->terminals().read(service_id, 0);
    // The session may have been replaced since the last look, and another run's output must not be
    // blamed on this one.
    if (!chunk || chunk->generation != session_generation) return;
    const std::optional<uint16_t> port = conflict_port_from_output(
        std::string_view(reinterpret_cast<const char*>(chunk->bytes.data()), chunk->bytes.size()));
    if (!port) return;
    run_blocking(
        *manager,
        [probes = manager->port_probes(), p = *port] {
          enter_blocking_step(BlockingStep::ConflictProbe);
          return probe_pid_identity(probes, p);
        },
        [self = shared_from_this(), p = *port](Result<std::vector<PortHolder>> holders) {
          // A probe that failed shows nothing: the crash stays as it was.
          if (holders) self->store(p, std::move(*holders));
        });
  }

  void store(uint16_t port, std::vector<PortHolder> holders) {
    // The probe took time, so the run is looked at again before anything is recorded.
    if (holders.empty() || !pending()) return;
    if (event_template) {
      if (const auto diag = manager->diagnostics()) {
        event_template->port(port);
        record_event(*diag, std::move(*event_template));
      }
      event_template.reset();
    }
    const PortClassification classified = classify_conflict(path, holders);
    run_blocking(
        *manager,
        [self = shared_from_this(), port, holders = std::move(holders), classified]() mutable {
          return self->store_under_gate(port, std::move(holders), classified);
        },
        [self = shared_from_this()](bool stored) {
          if (stored) emit_service_status(*self->manager, *self->app, self->service_id);
        });
  }

  // On the blocking pool: the gate may be held across a commit's fsync.
  // The run is checked again under the services lock, so a stop, a start or
  // a recovery made while the holders were probed wins.
  bool store_under_gate(uint16_t port, std::vector<PortHolder> holders,
                        const PortClassification& classified) {
    // Held until return, so a commit that takes the same gate cannot change the definition between
    // the comparison and the stored verdict.
    auto gate = take_operation_gate(*manager);
    std::optional<Service> saved;
    if (Result<AppConfig> config = owner_config_snapshot(*app)) {
      auto it = std::find_if(config->services.begin(), config->services.end(),
                             [&](const Service& s) { return s.id == service_id; });
      if (it != config->services.end()) saved = std::move(*it);
    }
    const bool matches = manager->with_current_run(service_id, generation, [&](ServiceRuntime& r) {
      return launch_spec_matches(r.launch_spec, saved);
    });
    return manager->with_current_run(service_id, generation, [&](ServiceRuntime& r) {
      // The same conditions as is_conflict_still_pending, repeated because the test and the write
      // must happen under one hold of the lock.
      if (r.process_status != ProcessStatus::Crashed || r.stop_requested->load() ||
          r.recovery_pending()) {
        return false;
      }
      set_port_conflict(*manager, r, port, std::move(holders), classified, matches);
      return true;
    });
  }
};

}  // namespace

bool is_conflict_still_pending(ProcessManager& manager, const std::string& service_id,
                               uint64_t generation) {
  return manager.with_current_run(service_id, generation, [](const ServiceRuntime& r) {
    return r.process_status == ProcessStatus::Crashed && !r.stop_requested->load() &&
           !r.recovery_pending();
  });
}

void diagnose_port_conflict(const ManagerPtr& manager, const AppPtr& app, uint64_t generation,
                            std::string service_id, std::string path, uint64_t session_generation,
                            std::optional<Event> event_template) {
  auto d = std::make_shared<Diagnosis>();
  d->manager = manager;
  d->app = app;
  d->generation = generation;
  d->service_id = std::move(service_id);
  d->path = std::move(path);
  d->session_generation = session_generation;
  d->event_template = std::move(event_template);
  // asio::post never runs the handler inside this call, so no pass runs on the caller's stack.
  asio::post(manager->executor(), [d] { d->settle(0); });
}

}  // namespace harbrine
