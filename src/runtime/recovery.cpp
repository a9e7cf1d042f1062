/*
 * Takes a recovery request for a service from acceptance to a single reported result.
 * recover_service posts to the executor and recover_service_flow takes a launch permit, after
 * which accept writes a pending recovery block on the service record and Flow runs the retry,
 * adopt or replace steps. Gated steps run on the blocking pool and hand their Status back to the
 * executor, where the next step is chosen. The service record is the shared state: its generation
 * and the recovery's operation id tie a step to the request that began it, so later steps compare
 * both before they act. Flow::finish closes the operation, marks a failure on the record and calls
 * the callback.
 */
#include "runtime/recovery.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <mutex>

#include "runtime/blocking_step.h"
#include "runtime/config_change.h"
#include "runtime/holder_probe.h"
#include "runtime/launch.h"
#include "runtime/logs.h"
#include "runtime/shell.h"
#include "runtime/start.h"
#include "runtime/stop.h"
#include "shell/app_handle.h"

namespace harbrine {
namespace {

std::mutex g_timing_mutex;
// Empty means the defaults of ReplaceTiming: poll after 200 ms, force after 5000 ms, give up after
// 8000 ms.
std::optional<ReplaceTiming> g_timing;

ReplaceTiming replace_timing() {
  return with_lock(g_timing_mutex, [] { return g_timing.value_or(ReplaceTiming{}); });
}

// The pointer goes into config.services, so it is valid only while that AppConfig lives and its
// vector is unchanged. If two services share an id, the first one wins.
const Service* find_service(const AppConfig& config, const std::string& id) {
  auto it = std::find_if(config.services.begin(), config.services.end(),
                         [&](const Service& s) { return s.id == id; });
  return it == config.services.end() ? nullptr : &*it;
}

// The record still carries this recovery, pending, on its generation, with
// no run and no stop.
bool holds_recovery(const ServiceRuntime& r, const RecoveryContext& ctx) {
  // The generation alone is not enough. A failed recovery leaves the generation as it was, so a
  // second attempt on the same generation differs from the first only by its operation id.
  return r.generation == ctx.generation && !is_active(r.process_status) &&
         !r.stop_requested->load() && r.recovery_pending() &&
         r.recovery->operation_id == ctx.operation_id;
}

// Stricter than process_identity_matches: the process must also still be in the group that was
// reported. getpgid returns -1 on failure, and the `group > 0` test keeps that from matching a
// holder whose pgid is itself -1.
bool holder_still_in_group(const PortHolder& h) {
  if (h.kind != HolderKind::Native || !process_identity_matches(h)) return false;
  const pid_t group = ::getpgid(h.pid);
  return group > 0 && group == h.pgid;
}

Err<std::string> code(std::string_view c) { return fail(std::string(c)); }

}  // namespace

void set_replace_timing_for_tests(std::optional<ReplaceTiming> timing) {
  with_lock(g_timing_mutex, [&] { g_timing = timing; });
}

// Judges one moment only, so a caller that acts on the answer has to keep holding the operation
// gate until it has acted. An unreadable or unsettled configuration gives "config-save"; a removed
// service, a quitting manager or a record that moved on gives "state-changed".
Result<Service> check_recovery_preconditions(const RecoveryContext& ctx) {
  ProcessManager& m = *ctx.manager;
  if (m.quitting()) return code(kStateChanged);
  if (!m.admission().config_writes_settled()) return code(kConfigSave);
  Result<AppConfig> config = owner_config_snapshot(*ctx.app);
  if (!config) return code(kConfigSave);
  const Service* found = find_service(*config, ctx.service_id);
  if (found == nullptr) return code(kStateChanged);
  // Copied because `found` points into the local snapshot, which is gone when this function
  // returns.
  Service service = *found;
  const bool holds = m.with_services([&](const ServiceTable& t) {
    auto it = t.find(ctx.service_id);
    if (it == t.end() || !holds_recovery(it->second, ctx)) return false;
    // A retry may start an edited definition, so it skips the comparison. Adopt and replace act on
    // a conflict reported for the old launch spec, so an edit made meanwhile ends them with
    // "state-changed".
    return ctx.action == RecoveryAction::Retry ||
           launch_spec_matches(it->second.launch_spec, service);
  });
  if (!holds) return code(kStateChanged);
  return service;
}

// The system can give a pid to a new process after the old one exits, so the identity is read
// again and compared with the reported one. A holder without an identity, or a pid for which none
// can be read, counts as no match.
bool process_identity_matches(const PortHolder& holder) {
  if (!holder.identity) return false;
  const std::optional<std::string> live = process_identity(holder.pid);
  return live && *live == *holder.identity;
}

std::optional<std::vector<std::pair<HolderKind, std::string>>> collect_holder_identities(
    const std::vector<PortHolder>& holders) {
  std::vector<std::pair<HolderKind, std::string>> out;
  for (const auto& h : holders) {
    if (!h.identity) return std::nullopt;
    out.emplace_back(h.kind, *h.identity);
  }
  return out;
}

// Compares the sorted (kind, identity) pairs, so the order of the two lists does not matter but
// duplicates do. Two empty lists are equal. One holder without an identity makes the answer false,
// even for a list compared with itself.
bool same_holder_set(const std::vector<PortHolder>& a, const std::vector<PortHolder>& b) {
  if (a.size() != b.size()) return false;
  auto ka = collect_holder_identities(a);
  auto kb = collect_holder_identities(b);
  if (!ka || !kb) return false;
  std::sort(ka->begin(), ka->end());
  std::sort(kb->begin(), kb->end());
  return *ka == *kb;
}

// Replaces the whole record with a new adopted run instead of editing the old one. The checks come
// twice: first to refuse early, then under the services lock, right before the record is swapped.
Status adopt_port_holder(const RecoveryContext& ctx, uint16_t port,
                         const std::vector<PortHolder>& holders) {
  ProcessManager& m = *ctx.manager;
  auto gate = take_operation_gate(m);
  Result<Service> service = check_recovery_preconditions(ctx);
  if (!service) return fail(service.error());
  // The empty test has to come first, since holders.front() supplies the group that the others are
  // compared with. A group of {pid 10, pgid 10} and {pid 11, pgid 10} passes; a second holder with
  // pgid 11 does not.
  const bool eligible =
      !holders.empty() && std::all_of(holders.begin(), holders.end(), [&](const PortHolder& h) {
        return h.kind == HolderKind::Native && h.pgid == holders.front().pgid &&
               process_identity_matches(h);
      });
  if (!eligible) return code(kNotEligible);

  Operation op = begin_recovery_operation(m.diagnostics(), *service, new_operation_id(),
                                          RecoveryAction::Adopt);
  // The one permit taken under the operation gate: the adoption must not
  // overlap an update's finalizing.
  auto permit = m.admission().admit(AdmissionKind::Launch);
  if (!permit) return fail(permit.error());
  if (service->readiness && !validate_readiness_url(*service->readiness)) {
    return fail(std::string(kRuntimeRefusalTexts.word(RuntimeRefusal::InvalidReadiness)));
  }
  std::vector<int32_t> pids;
  for (const auto& h : holders) pids.push_back(h.pid);

  // Receives the old record so that it is destroyed by the reset below, after the services lock is
  // released, and not inside the locked section.
  std::optional<ServiceRuntime> replaced;
  Result<uint64_t> adopted = m.with_services([&](ServiceTable& t) -> Result<uint64_t> {
    auto it = t.find(ctx.service_id);
    if (it == t.end() || !holds_recovery(it->second, ctx)) return code(kStateChanged);
    // Time has passed since the eligibility test, so identity and group are read again here. A
    // holder that exited or changed its group in between gives "conflict-changed" and leaves the
    // record untouched.
    if (!std::all_of(holders.begin(), holders.end(), holder_still_in_group)) {
      return code(kConflictChanged);
    }
    ServiceRuntime r = new_idle_runtime(service->project_id);
    // The new generation makes ctx stale: from here on holds_recovery is false for it, so a late
    // step of this recovery can no longer act on the record.
    r.generation = m.next_generation();
    r.process_status = ProcessStatus::Adopted;
    r.ownership = Ownership::Adopted;
    r.pgid = holders.front().pgid;
    r.adopted_pids = pids;
    for (const auto& h : holders) r.holder_identities.emplace_back(h.pid, *h.identity);
    r.launch_spec = *service;
    r.working_dir = service->path;
    if (service->readiness) {
      ReadinessState rs;
      rs.url = service->readiness->url;
      r.readiness = rs;
    }
    r.config_matches = true;
    r.run_id = op.event().run.value_or(new_operation_id());
    r.operation_id = op.id();
    r.started_at = std::chrono::steady_clock::now();
    // An adopted run has no exit of ours to wait for: the watch stays open
    // until the sampler or a stop ends it.
    WatchSender exit_signal;
    r.exit_watch = exit_signal.subscribe();
    r.exit_signal = std::move(exit_signal);
    r.revision = m.next_revision();
    // Read before `r` is moved into the table; the readiness probe and the published state need it
    // after the lock is gone.
    const uint64_t generation = r.generation;
    replaced = std::move(it->second);
    it->second = std::move(r);
    return generation;
  });
  replaced.reset();
  if (!adopted) return fail(adopted.error());
  spawn_readiness_probe(ctx.manager, ctx.app, ctx.service_id, *adopted);
  op.record(Outcome::Accepted);
  op.finish(Outcome::Succeeded);
  publish_process_state(m, *ctx.app, ctx.service_id, ProcessStatus::Adopted, std::nullopt,
                        *adopted);
  append_system_log_line(m.logs(), *ctx.app, ctx.service_id,
                         "adopted running process (pid " + std::to_string(pids.front()) +
                             ") on :" + std::to_string(port) +
                             " \u2014 tracking it, but its output is not captured");
  return {};
}

// Success means that the start task was launched, not that the service is up. Both a retry and a
// replace whose port has become free end here, and so does an adopt that finds the port already
// free.
Status start_after_recovery(const RecoveryContext& ctx) {
  ProcessManager& m = *ctx.manager;
  auto gate = take_operation_gate(m);
  Result<Service> service = check_recovery_preconditions(ctx);
  if (!service) return fail(service.error());
  // Recorded as a retry whatever ctx.action is, because by this point the work is a plain start.
  // This operation is separate from the one that the flow opened in accept.
  Operation op = begin_recovery_operation(m.diagnostics(), *service, new_operation_id(),
                                          RecoveryAction::Retry);
  if (service->readiness && !validate_readiness_url(*service->readiness)) {
    record_start_failure(m, *ctx.app, ctx.service_id, ctx.generation, FailureKind::Spawn,
                         "Invalid readiness configuration; edit the local HTTP URL before "
                         "starting.");
    return code(kStartFailed);
  }
  // `op` is moved away here, so this function does not finish it. The operation id and generation
  // name the pending recovery that this start belongs to.
  auto ticket = start_service_run(ctx.manager, ctx.app, *service, std::move(op),
                                  ExpectedRecovery{ctx.operation_id, ctx.generation}, std::nullopt);
  if (!ticket) return fail(ticket.error().message);
  spawn_start_task(ctx.manager, ctx.app, *service, std::move(*ticket));
  return {};
}

// Signals the single pid, not its group, and does not wait for it to exit. Whether the port came
// free is found out later by wait_for_port.
Status stop_port_holder(const RecoveryContext& ctx, const PortHolder& holder, bool force) {
  ProcessManager& m = *ctx.manager;
  auto gate = take_operation_gate(m);
  Result<Service> service = check_recovery_preconditions(ctx);
  if (!service) return fail(service.error());
  return m.with_services([&](const ServiceTable& t) -> Status {
    auto it = t.find(ctx.service_id);
    if (it == t.end() || !holds_recovery(it->second, ctx)) return code(kStateChanged);
    // Under the services lock, so the check and the signal see one process.
    if (!process_identity_matches(holder)) return code(kConflictChanged);
    ::kill(holder.pid, force ? SIGKILL : SIGTERM);
    return {};
  });
}

void record_recovery_error(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                           uint64_t generation, std::string_view action, std::string_view error) {
  const std::optional<RecoveryAction> word = kRecoveryActionWords.find(action);
  if (manager.quitting() || !word) return;
  {
    auto gate = take_operation_gate(manager);
    Result<AppConfig> config = owner_config_snapshot(app);
    if (!config) return;
    const Service* service = find_service(*config, service_id);
    if (service == nullptr) return;
    manager.with_services([&](ServiceTable& t) {
      auto it = t.find(service_id);
      if (it == t.end()) {
        // Generation 0 stands for a service that has no record yet, so an idle one is created to
        // carry the error. With a nonzero generation a missing record means the run is gone, and
        // nothing is written.
        if (generation != 0) return;
        it = t.emplace(service_id, new_idle_runtime(service->project_id)).first;
      }
      ServiceRuntime& r = it->second;
      if (r.generation != generation || is_active(r.process_status) || r.stop_requested->load() ||
          r.recovery_pending()) {
        return;
      }
      // A new operation id is used, so this block replaces an error block that Flow::finish may
      // have left for the same failure.
      r.recovery =
          RecoveryInfo{new_operation_id(), *word, RecoveryPhase::Error, std::string(error)};
      r.revision = manager.next_revision();
    });
  }
  // Reached after the gate is released, and also when the record was left unchanged. The early
  // returns above skip it.
  emit_service_status(manager, app, service_id);
}

// ---- the flow ----

namespace {

std::mutex g_probe_mutex;
HolderProbe g_probe;

// Must be created through make_shared, because the callbacks keep the flow alive by capturing
// shared_from_this(). When the last callback is gone, the flow goes with it.
struct Flow : std::enable_shared_from_this<Flow> {
  RecoveryContext ctx;
  Service definition;
  std::optional<PortConflict> conflict;  // as accepted
  // Held from before acceptance until finish or a rejection, so the whole recovery counts as one
  // admitted launch.
  std::optional<AdmissionPermit> permit;
  std::optional<Operation> operation;
  StatusCallback done;
  // The holders that this replace set out to stop. While waiting, a holder of the port outside
  // this list is taken for a newcomer.
  std::vector<PortHolder> stopped;
  std::chrono::steady_clock::time_point stops_done;
  bool forced = false;
  size_t next_stop = 0;
  std::optional<asio::steady_timer> timer;

  Flow(RecoveryContext c, StatusCallback d) : ctx(std::move(c)), done(std::move(d)) {}

  // Every step that takes the operation gate runs on the blocking pool, as
  // a commit holds the gate across its fsync; `next` gets its result on the
  // executor. The flow makes one step at a time, so a step and the flow's
  // own fields are never touched at once.
  void gated(std::function<Status()> step, std::function<void(Status)> next) {
    run_blocking(*ctx.manager, std::move(step), std::move(next));
  }

  // The gate is released on return, so this is an early exit and not a guarantee.
  // adopt_port_holder, start_after_recovery and stop_port_holder check again under their own gate.
  Status preconditions() {
    auto gate = take_operation_gate(*ctx.manager);
    Result<Service> s = check_recovery_preconditions(ctx);
    if (!s) return fail(s.error());
    return {};
  }

  // The probe is copied under the mutex and called after it is released, so a slow probe does not
  // block set_holder_probe. It reads conflict->port, so `conflict` must be set; accept ensures
  // this for adopt and replace.
  void probe(std::function<void(Result<std::vector<PortHolder>>)> then) {
    HolderProbe p = with_lock(g_probe_mutex, [] { return g_probe; });
    if (!p) return then(code(kInternal));
    p(conflict->port, std::move(then));
  }

  void start_again() {
    gated([ctx = ctx] { return start_after_recovery(ctx); },
          [self = shared_from_this()](Status s) { self->finish(std::move(s)); });
  }

  void execute() {
    auto self = shared_from_this();
    gated(
        [self] {
          Status s = self->preconditions();
          // A retry is done within this one blocking step and never probes the port. For the other
          // actions the successful Status only lets the continuation go on to the probe.
          if (!s || self->ctx.action != RecoveryAction::Retry) return s;
          return start_after_recovery(self->ctx);
        },
        [self](Status s) {
          if (!s || self->ctx.action == RecoveryAction::Retry) return self->finish(std::move(s));
          self->probe([self](Result<std::vector<PortHolder>> fresh) {
            self->after_first_probe(std::move(fresh));
          });
        });
  }

  void after_first_probe(Result<std::vector<PortHolder>> fresh) {
    if (!fresh) return finish(code(kInternal));
    // With nobody on the port there is nothing to adopt or stop, so even an adopt turns into a
    // normal start.
    if (fresh->empty()) return start_again();
    // The set must be exactly what was accepted. If the report listed A and B and only A is left,
    // the result is "conflict-changed" and no process is touched.
    if (!same_holder_set(*fresh, conflict->holders)) return finish(code(kConflictChanged));
    auto self = shared_from_this();
    if (ctx.action == RecoveryAction::Adopt) {
      return gated(
          [self, port = conflict->port, holders = std::move(*fresh)] {
            Status s = self->preconditions();
            if (!s) return s;
            return adopt_port_holder(self->ctx, port, holders);
          },
          [self](Status s) { self->finish(std::move(s)); });
    }
    gated([self] { return self->preconditions(); },
          [self, fresh = std::move(*fresh)](Status s) mutable {
            if (!s) return self->finish(std::move(s));
            // All holders are judged before the first one is stopped. Otherwise a replace could
            // stop one process and then be refused because of the next.
            for (const auto& h : fresh) {
              if (h.kind == HolderKind::DockerInfra || !h.identity) {
                return self->finish(code(kNotEligible));
              }
            }
            self->stopped = std::move(fresh);
            self->next_stop = 0;
            self->stop_next();
          });
  }

  // Stops one holder per call and is called again from the continuation of each stop. With two
  // holders next_stop goes 0, 1, 2, and the third call starts the clock. The time spent in the
  // stops themselves thus does not count against the waiting limits.
  void stop_next() {
    if (next_stop == stopped.size()) {
      stops_done = std::chrono::steady_clock::now();
      return wait_for_port();
    }
    const PortHolder h = stopped[next_stop++];
    auto self = shared_from_this();
    if (h.kind == HolderKind::Native) {
      return gated(
          [self, h] {
            Status s = self->preconditions();
            if (!s) return s;
            return stop_port_holder(self->ctx, h, false);
          },
          [self](Status s) {
            if (!s) return self->finish(std::move(s));
            self->stop_next();
          });
    }
    // A container: `docker stop` may take its full limit. The holder set
    // was checked to have identities.
    gated(
        [self, probes = ctx.manager->port_probes(), id = *h.identity]() -> Status {
          // The gate is taken and released inside preconditions(), so the possibly long container
          // stop below runs without holding it.
          Status s = self->preconditions();
          if (!s) return s;
          if (!docker_stop_container(probes, id)) return code(kStopFailed);
          return {};
        },
        [self](Status s) {
          if (!s) return self->finish(std::move(s));
          self->stop_next();
        });
  }

  // One round of the wait: check, probe, then after_wait_probe decides whether to start, fail or
  // poll again. Because of the check in each round, a stop request or a new run ends the wait with
  // "state-changed".
  void wait_for_port() {
    auto self = shared_from_this();
    gated([self] { return self->preconditions(); },
          [self](Status s) {
            if (!s) return self->finish(std::move(s));
            self->probe([self](Result<std::vector<PortHolder>> fresh) {
              self->after_wait_probe(std::move(fresh));
            });
          });
  }

  void after_wait_probe(Result<std::vector<PortHolder>> fresh) {
    if (!fresh) return finish(code(kInternal));
    if (fresh->empty()) return start_again();
    // Has a value, since holders without an identity were refused before `stopped` was filled.
    auto stopped_keys = collect_holder_identities(stopped);
    // A subset is fine here, unlike in the first probe, because holders leave one by one. After
    // stopping A and B, finding only B keeps waiting, while finding B and C ends with
    // "conflict-changed".
    for (const auto& h : *fresh) {
      const bool known =
          h.identity && std::any_of(stopped_keys->begin(), stopped_keys->end(), [&](const auto& k) {
            return k.first == h.kind && k.second == *h.identity;
          });
      if (!known) return finish(code(kConflictChanged));
    }
    const ReplaceTiming timing = replace_timing();
    const auto waited = std::chrono::steady_clock::now() - stops_done;
    // Tested before the force step, so a probe that comes back very late gives up without SIGKILL.
    // With the defaults, 4900 ms polls again, 5100 ms forces once, 5300 ms polls, and 8000 ms ends
    // with "port-not-free".
    if (waited >= timing.give_up_after) return finish(code(kPortNotFree));
    auto self = shared_from_this();
    if (waited >= timing.force_after && !forced) {
      // Set before the step is queued, so there is at most one round of SIGKILL. Containers are
      // skipped in it and only waited for.
      forced = true;
      return gated(
          [self, fresh = std::move(*fresh)]() -> Status {
            for (const auto& h : fresh) {
              if (h.kind != HolderKind::Native) continue;
              if (Status s = stop_port_holder(self->ctx, h, true); !s) return s;
            }
            return {};
          },
          [self, poll = timing.poll](Status s) {
            if (!s) return self->finish(std::move(s));
            self->poll_port(poll);
          });
    }
    poll_port(timing.poll);
  }

  // The timer is a member so that it outlives this call. The error code is ignored: however the
  // wait ends, wait_for_port checks the preconditions before anything else happens.
  void poll_port(std::chrono::milliseconds poll) {
    timer.emplace(ctx.manager->executor(), poll);
    timer->async_wait(
        [self = shared_from_this()](const std::error_code&) { self->wait_for_port(); });
  }

  // May run twice. On "conflict-changed" it first probes again and puts the current holders on the
  // record, so that the user can decide on fresh facts; then it calls itself with the original
  // result. Clearing `conflict` is what keeps the second pass from taking this branch again.
  void finish(Status result) {
    if (!result && result.error() == kConflictChanged && conflict) {
      probe([self = shared_from_this(), result](Result<std::vector<PortHolder>> fresh) {
        if (!fresh) {
          self->conflict.reset();
          return self->finish(result);
        }
        self->gated(
            [self, fresh = std::move(*fresh)]() mutable -> Status {
              auto gate = take_operation_gate(*self->ctx.manager);
              // The report is replaced only while this recovery is still the pending one. If it is
              // not, the step does nothing and the original failure is still delivered.
              if (Result<Service> s = check_recovery_preconditions(self->ctx)) {
                replace_pending_conflict(*self->ctx.manager, *self->ctx.app, self->ctx.service_id,
                                         self->ctx.generation, self->ctx.operation_id,
                                         self->conflict->port, *s, std::move(fresh));
              }
              return {};
            },
            [self, result](Status) {
              self->conflict.reset();
              self->finish(result);
            });
      });
      return;
    }
    if (operation) operation->finish(result ? Outcome::Succeeded : Outcome::Failed);
    operation.reset();
    if (!result) {
      ProcessManager& m = *ctx.manager;
      m.with_current_run(ctx.service_id, ctx.generation, [&](ServiceRuntime& r) {
        // Another recovery may have taken over the same generation, and its block must not be
        // overwritten with this error.
        if (!r.recovery || r.recovery->operation_id != ctx.operation_id) return;
        r.recovery->phase = RecoveryPhase::Error;
        r.recovery->error = result.error();
        r.revision = m.next_revision();
      });
      emit_service_status(m, *ctx.app, ctx.service_id);
    }
    // Released before the callback runs, so whatever the callback starts does not find this permit
    // still taken.
    permit.reset();
    auto d = std::move(done);
    if (d) d(std::move(result));
  }
};

struct Accepted {
  std::shared_ptr<Flow> flow;
};

// The acceptance, under the operation gate: judged against the state the
// user saw.
Status accept(Flow& flow, std::optional<uint64_t> issue_revision) {
  RecoveryContext& ctx = flow.ctx;
  ProcessManager& m = *ctx.manager;
  auto gate = take_operation_gate(m);
  Result<AppConfig> config = owner_config_snapshot(*ctx.app);
  if (!config) return code(kConfigSave);
  const Service* found = find_service(*config, ctx.service_id);
  if (found == nullptr) return code(kStateChanged);
  flow.definition = *found;
  const Status judged = m.with_services([&](ServiceTable& t) -> Status {
    auto it = t.find(ctx.service_id);
    // A service that has not run yet has no record. An idle one is created so that the generation
    // test and the pending block below have something to work on.
    if (it == t.end()) it = t.emplace(ctx.service_id, new_idle_runtime(found->project_id)).first;
    ServiceRuntime& r = it->second;
    if (r.generation != ctx.generation || is_active(r.process_status) || r.recovery_pending()) {
      return code(kStateChanged);
    }
    if (ctx.action != RecoveryAction::Retry) {
      // Ties the request to the report the user saw. If the user decided on issue revision 7 and
      // the record now holds 8, the request is refused, and so is one that carries no revision.
      if (!r.conflict || !issue_revision || r.conflict->issue_revision != *issue_revision) {
        return code(kConflictChanged);
      }
      if (!launch_spec_matches(r.launch_spec, flow.definition) || !r.conflict->config_matches) {
        return code(kStateChanged);
      }
    }
    // A stop of the earlier run can leave this flag set. holds_recovery demands that it is clear,
    // so without the reset the first check after acceptance would fail.
    r.stop_requested->store(false);
    r.recovery = RecoveryInfo{ctx.operation_id, ctx.action, RecoveryPhase::Pending, std::nullopt};
    r.revision = m.next_revision();
    flow.operation =
        begin_recovery_operation(m.diagnostics(), flow.definition, r.run_id, ctx.action);
    // A copy, so that later changes to the record do not shift the set that the first probe is
    // compared with.
    flow.conflict = r.conflict;
    return {};
  });
  return judged;
}

}  // namespace

void set_holder_probe(HolderProbe probe) {
  with_lock(g_probe_mutex, [&] { g_probe = std::move(probe); });
}

// An unknown action or a refused permit answers at once, before a record is touched. Otherwise the
// outcome arrives through `done` after accept or at the end of the flow.
void recover_service_flow(const ManagerPtr& manager, const AppPtr& app,
                          const std::string& service_id, uint64_t generation,
                          std::optional<uint64_t> issue_revision, const std::string& action,
                          StatusCallback done) {
  const std::optional<RecoveryAction> word = kRecoveryActionWords.find(action);
  if (!word) return done(code(kNotEligible));
  auto permit = manager->admission().admit(AdmissionKind::Launch);
  if (!permit) return done(code(kStateChanged));
  auto flow = std::make_shared<Flow>(
      RecoveryContext{manager, app, service_id, new_operation_id(), *word, generation},
      std::move(done));
  flow->permit.emplace(std::move(*permit));
  run_blocking(
      *manager, [flow, issue_revision] { return accept(*flow, issue_revision); },
      [flow, manager, app, service_id](Status s) {
        if (!s) {
          // Nothing was accepted, so finish(), which closes an accepted recovery, is bypassed and
          // the callback gets the code directly.
          flow->operation.reset();
          flow->permit.reset();
          return flow->done(s);
        }
        flow->operation->record(Outcome::Accepted);
        emit_service_status(*manager, *app, service_id);
        flow->execute();
      });
}

void recover_service(const ManagerPtr& manager, const AppPtr& app, const std::string& service_id,
                     uint64_t generation, std::optional<uint64_t> issue_revision,
                     const std::string& action, StatusCallback done) {
  asio::post(manager->executor(), [=, done = std::move(done)]() mutable {
    // Wraps the callback so that a failure which came before acceptance, and so left no pending
    // block, also reaches the record. The caller receives the original result, whether or not the
    // error could be recorded.
    recover_service_flow(manager, app, service_id, generation, issue_revision, action,
                         [=, done = std::move(done)](Status result) mutable {
                           if (result) return done(std::move(result));
                           // The failure is on the record (a gated step, off the workers)
                           // before the answer goes.
                           run_blocking(
                               *manager,
                               [=] {
                                 record_recovery_error(*manager, *app, service_id, generation,
                                                       action, result.error());
                                 return result;
                               },
                               std::move(done));
                         });
  });
}

// Works directly on the calling thread and takes the operation gate there, unlike recover_service,
// which moves the same recording to the blocking pool.
void recovery_save_failed(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                          uint64_t generation, const std::string& action) {
  record_recovery_error(manager, app, service_id, generation, action, kConfigSave);
}

}  // namespace harbrine
