/*
 * Turns runtime records into the status view and its JSON, and publishes changes to the journal
 * and the page. Publishing follows one pattern: a status or event is built from the record inside
 * with_services or with_current_run, then sent once that access has ended. The functions given a
 * generation act only while the record still belongs to that run, so late work for an earlier run
 * changes and announces nothing. Conflict reports are stamped with a revision from the manager's
 * counter, the same one that marks changes of the record.
 */
#include "runtime/records.h"

#include <cmath>
#include <cstdio>

#include "core/fatal.h"
#include "runtime/events.h"
#include "runtime/hooks.h"
#include "runtime/process_manager.h"
#include "runtime/shell.h"
#include "shell/app_handle.h"

namespace harbrine {

namespace {

// An absent text becomes an empty Value, so the key is still written and readers find the same set
// of keys.
json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

// The journal's word for a published state.
std::string_view process_state_fact(ProcessStatus status) {
  // Idle and Stopped share a word, as do Running and Adopted; the journal tells the last two apart
  // by its ownership fact. There is no default branch, so a compiler can warn when a new status is
  // not handled.
  switch (status) {
    case ProcessStatus::Idle:
    case ProcessStatus::Stopped:
      return "stopped";
    case ProcessStatus::Starting:
      return "spawning";
    case ProcessStatus::Running:
    case ProcessStatus::Adopted:
      return "running";
    case ProcessStatus::Crashed:
      return "exited";
  }
  fatal("unknown process status");
}

}  // namespace

json::Value to_json(const PortRecord& record) {
  json::Object o;
  o.push_back({"port", static_cast<unsigned>(record.port)});
  o.push_back({"host", record.host});
  o.push_back({"container", optional_text(record.container)});
  return json::Value(std::move(o));
}

json::Value to_json(const MetricsSample& sample) {
  json::Object o;
  // One decimal, as the sampler rounds it.
  const double cpu = std::round(static_cast<double>(sample.cpu) * 10.0) / 10.0;
  // 12.34 becomes 123.4, rounds to 123 and is written as 12.3. The float is widened before the
  // rounding, because 12.3 held as a float and widened afterwards would show stray digits.
  o.push_back({"cpu", cpu});
  o.push_back({"mem_bytes", sample.mem_bytes});
  return json::Value(std::move(o));
}

json::Value to_json(const PortHolder& h) {
  json::Object o;
  o.push_back({"identity", optional_text(h.identity)});
  o.push_back({"pid", static_cast<int64_t>(h.pid)});
  o.push_back({"pgid", static_cast<int64_t>(h.pgid)});
  o.push_back({"name", h.name});
  o.push_back({"cwd", optional_text(h.cwd)});
  o.push_back({"container", optional_text(h.container)});
  o.push_back({"workdir", optional_text(h.workdir)});
  o.push_back({"kind", holder_kind_word(h.kind)});
  return json::Value(std::move(o));
}

json::Value to_json(const RecoveryInfo& r) {
  json::Object o;
  o.push_back({"operation_id", r.operation_id});
  o.push_back({"action", recovery_action_word(r.action)});
  o.push_back({"phase", recovery_phase_word(r.phase)});
  o.push_back({"error", optional_text(r.error)});
  return json::Value(std::move(o));
}

// process_status is the state of the process itself, while status is the derived one from
// build_service_status, and the two differ during a readiness wait. Blocks that are absent are
// written as empty values, not dropped.
json::Value to_json(const ServiceStatus& s) {
  json::Object o;
  o.push_back({"service_id", s.service_id});
  o.push_back({"generation", s.generation});
  o.push_back({"revision", s.revision});
  o.push_back({"process_status", process_status_word(s.process_status)});
  o.push_back({"config_matches", s.config_matches});
  o.push_back({"status", process_status_word(s.status)});
  o.push_back(
      {"exit_code", s.exit_code ? json::Value(static_cast<int64_t>(*s.exit_code)) : json::Value()});
  if (s.readiness) {
    json::Object r;
    r.push_back({"kind", readiness_kind_word(s.readiness->kind)});
    r.push_back({"url", s.readiness->url});
    r.push_back({"slow", s.readiness->slow});
    r.push_back({"elapsed_ms", s.readiness->elapsed_ms});
    r.push_back({"last_result", readiness_result_word(s.readiness->last_result)});
    r.push_back({"http_status", s.readiness->http_status
                                    ? json::Value(static_cast<unsigned>(*s.readiness->http_status))
                                    : json::Value()});
    o.push_back({"readiness", json::Value(std::move(r))});
  } else {
    o.push_back({"readiness", json::Value()});
  }
  if (s.failure) {
    json::Object f;
    f.push_back({"kind", failure_kind_word(s.failure->kind)});
    f.push_back({"message", optional_text(s.failure->message)});
    o.push_back({"failure", json::Value(std::move(f))});
  } else {
    o.push_back({"failure", json::Value()});
  }
  if (s.conflict) {
    json::Object c;
    c.push_back({"port", static_cast<unsigned>(s.conflict->port)});
    json::Array holders;
    for (const auto& h : s.conflict->holders) holders.push_back(to_json(h));
    c.push_back({"holders", json::Value(std::move(holders))});
    c.push_back({"match_kind", match_kind_word(s.conflict->match_kind)});
    c.push_back({"default_action", conflict_action_word(s.conflict->default_action)});
    c.push_back({"issue_revision", s.conflict->issue_revision});
    c.push_back({"config_matches", s.conflict->config_matches});
    o.push_back({"conflict", json::Value(std::move(c))});
  } else {
    o.push_back({"conflict", json::Value()});
  }
  o.push_back({"recovery", s.recovery ? to_json(*s.recovery) : json::Value()});
  return json::Value(std::move(o));
}

std::string write_service_status_json(const ServiceStatus& status) {
  return json::write_compact(to_json(status));
}

// Copies the record's fields, so the result can be used after the services lock is released. The
// caller must hold that lock during the call.
ServiceStatus build_service_status(const std::string& service_id, const ServiceRuntime& r) {
  ServiceStatus s;
  s.service_id = service_id;
  s.generation = r.generation;
  s.revision = r.revision;
  s.process_status = r.process_status;
  s.config_matches = r.config_matches;
  // A live run whose readiness still waits is shown as starting: Running with a Waiting block
  // gives Starting, Running with a Ready block or none gives Running. Crashed stays Crashed even
  // if the block never left Waiting.
  const bool waiting = r.readiness && r.readiness->kind == ReadinessKind::Waiting;
  s.status =
      (r.process_status == ProcessStatus::Running || r.process_status == ProcessStatus::Adopted) &&
              waiting
          ? ProcessStatus::Starting
          : r.process_status;
  s.exit_code = r.exit_code;
  s.readiness = r.readiness;
  s.failure = r.failure;
  s.conflict = r.conflict;
  s.recovery = r.recovery;
  return s;
}

// All statuses are built in one access to the table, so they belong to the same moment.
std::map<std::string, ServiceStatus> service_statuses(ProcessManager& manager) {
  return manager.with_services([](const ServiceTable& services) {
    std::map<std::string, ServiceStatus> out;
    for (const auto& [id, r] : services) out.emplace(id, build_service_status(id, r));
    return out;
  });
}

ServiceStatus service_status_of(ProcessManager& manager, const std::string& service_id) {
  return manager.with_services([&](const ServiceTable& services) {
    auto it = services.find(service_id);
    if (it != services.end()) return build_service_status(service_id, it->second);
    // The defaults apply here: generation 0, Idle, and config_matches true, whereas a record from
    // new_idle_runtime says false.
    ServiceStatus s;
    s.service_id = service_id;
    return s;
  });
}

// The record is visited twice, once for the journal event and once for the status, and each visit
// checks generation and status again. If the run moves on in between, the event is recorded but
// the outdated status is not emitted.
void publish_process_state(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                           ProcessStatus status, std::optional<int32_t> exit_code,
                           uint64_t generation) {
  const auto diag = manager.diagnostics();
  std::optional<Event> event = manager.with_current_run(
      service_id, generation, [&](const ServiceRuntime& r) -> std::optional<Event> {
        // Without diagnostics only the journal event is skipped; the status below is still
        // emitted.
        if (r.process_status != status || !diag) return std::nullopt;
        Event e(EventKind::ServiceProcessState, service_scopes(r.project_id, service_id));
        const bool crashed = status == ProcessStatus::Crashed;
        e.with_severity(crashed ? Severity::Error : Severity::Info)
            .with_outcome(crashed ? Outcome::Failed : Outcome::Observed)
            .fact("state", std::string(process_state_fact(status)))
            .fact("ownership", std::string(ownership_word(r.ownership)))
            .generation(generation)
            .with_run(r.run_id)
            .with_operation(r.operation_id);
        // The exit code comes from the argument and is added only when there is one, while the
        // emitted status takes its code from the record.
        if (exit_code) e.fact("exit_code", static_cast<int64_t>(*exit_code));
        return e;
      });
  // diag can be dereferenced here, as an event is built only when it is set.
  if (event) record_event(*diag, std::move(*event));
  std::optional<ServiceStatus> built = manager.with_current_run(
      service_id, generation, [&](const ServiceRuntime& r) -> std::optional<ServiceStatus> {
        if (r.process_status != status) return std::nullopt;
        return build_service_status(service_id, r);
      });
  if (built) (void)emit_service_status_event(app, to_json(*built));
}

// Sends the record as it is at this call, not as it was at the change that prompted it, so two
// quick changes may both send the later state.
void emit_service_status(ProcessManager& manager, AppHandle& app, const std::string& service_id) {
  std::optional<ServiceStatus> built =
      manager.with_services([&](const ServiceTable& services) -> std::optional<ServiceStatus> {
        auto it = services.find(service_id);
        if (it == services.end()) return std::nullopt;
        return build_service_status(service_id, it->second);
      });
  if (built) (void)emit_service_status_event(app, to_json(*built));
}

ServiceRuntime new_idle_runtime(std::string project_id) {
  ServiceRuntime r;
  r.run_id = new_operation_id();
  r.operation_id = new_operation_id();
  r.project_id = std::move(project_id);
  // There is no launch spec yet that a configuration could match.
  r.config_matches = false;
  // A record without a run has an exit watch that already reads true.
  WatchSender sender;
  // The receiver is taken from the sender before the sender is moved into the record, so both ends
  // belong to the same watch. Signalling at once means that whoever waits for this record's exit
  // is not left waiting for a process that never ran.
  r.exit_watch = sender.subscribe();
  sender.signal();
  r.exit_signal = std::move(sender);
  return r;
}

std::string run_id_for_generation(ProcessManager& manager, const std::string& service_id,
                                  uint64_t generation) {
  std::optional<std::string> found = manager.with_current_run(
      service_id, generation,
      [](const ServiceRuntime& r) -> std::optional<std::string> { return r.run_id; });
  // The substitute id is only returned, not stored in a record, so a caller that needs it again
  // must keep it.
  return found ? *found : new_operation_id();
}

void set_port_conflict(ProcessManager& manager, ServiceRuntime& run, uint16_t port,
                       std::vector<PortHolder> holders, const PortClassification& classified,
                       bool config_matches) {
  // One new revision marks both the record and the report. If it is 42, a later change may take
  // the record to 43 while issue_revision stays 42, which tells this report from a newer one.
  run.revision = manager.next_revision();
  PortConflict c;
  c.port = port;
  c.holders = std::move(holders);
  c.match_kind = classified.match_kind;
  c.default_action = classified.default_action;
  c.issue_revision = run.revision;
  c.config_matches = config_matches;
  run.conflict = std::move(c);
}

void replace_pending_conflict(ProcessManager& manager, AppHandle& app,
                              const std::string& service_id, uint64_t generation,
                              const std::string& recovery_operation_id, uint16_t port,
                              const Service& definition, std::vector<PortHolder> holders) {
  // Looked up before the record is entered; without hooks there is nothing to classify the holders
  // with.
  const auto hooks = manager.hooks();
  if (!hooks) return;
  const bool changed = manager.with_current_run(service_id, generation, [&](ServiceRuntime& r) {
    // The report is refreshed only for the recovery that asked: not once the run is active or
    // stopping, nor after the recovery has failed or another has taken its place. recovery_pending
    // must be tested before operation_id is read, because it also proves that the recovery exists.
    if (is_active(r.process_status) || r.stop_requested->load() || !r.recovery_pending() ||
        r.recovery->operation_id != recovery_operation_id) {
      return false;
    }
    // Classification needs the holders, so it has to come before they are moved into the report.
    const PortClassification classified = hooks->classify_port_holders(definition.path, holders);
    set_port_conflict(manager, r, port, std::move(holders), classified,
                      launch_spec_matches(r.launch_spec, definition));
    return true;
  });
  // Sent after the record has been left, since emit_service_status enters the table again.
  if (changed) emit_service_status(manager, app, service_id);
}

}  // namespace harbrine
