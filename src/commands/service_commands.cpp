/*
 * Clears a crashed run's record back to idle, and drops what is held for a service that has been
 * deleted. The dismissal takes the operation gate first, then a configuration snapshot, then the
 * admission gate, and both checks and edits the record inside a single with_services call, so the
 * state it approved is the state it changes. Its events leave after both gates are released. The
 * removal takes no gate and visits terminals, logs and the service table in turn.
 */
#include "commands/service_commands.h"

#include <algorithm>
#include <map>
#include <vector>

#include "runtime/config_change.h"
#include "runtime/events.h"

namespace harbrine {

namespace {

constexpr std::string_view kStateChanged = "state-changed";

// The caller's generation and revision must both match, so a record that moved on since it was
// displayed is not reset. The stored status and the one build_service_status derives must both say
// crashed. A process group, an adopted pid or a pending recovery also refuses, because the reset
// would leave the record idle while something is still tied to it.
bool still_the_crash(const ProcessManager& manager, const std::string& id, const ServiceRuntime& rt,
                     uint64_t generation, uint64_t revision) {
  return !manager.quitting() && rt.generation == generation && rt.revision == revision &&
         rt.process_status == ProcessStatus::Crashed &&
         build_service_status(id, rt).status == ProcessStatus::Crashed && !rt.pgid &&
         rt.adopted_pids.empty() && !rt.recovery_pending();
}

}  // namespace

Result<ServiceStatus> dismiss_service_crash(ProcessManager& manager, AppHandle& app,
                                            const std::string& service_id, uint64_t generation,
                                            uint64_t revision) {
  // Filled only when the record was reset, so empty after the block means the crash was no longer
  // there.
  std::optional<ServiceStatus> reset;
  {
    auto operation_gate = manager.lock_operation_gate();
    Result<AppConfig> config = owner_config_snapshot(app);
    if (!config) return fail("internal");
    const auto& services = config->services;
    if (std::none_of(services.begin(), services.end(),
                     [&](const Service& s) { return s.id == service_id; })) {
      return fail(std::string(kStateChanged));
    }
    // No permit: the gate's own lock keeps finalizing from starting until
    // the reset is done.
    auto gate = manager.admission().lock_unless_finalizing();
    if (!gate) return fail(gate.error());
    reset = manager.with_services([&](ServiceTable& table) -> std::optional<ServiceStatus> {
      auto it = table.find(service_id);
      if (it == table.end() ||
          !still_the_crash(manager, service_id, it->second, generation, revision)) {
        return std::nullopt;
      }
      ServiceRuntime& rt = it->second;
      rt.stop_requested->store(true);
      // A fresh generation makes a repeated dismissal with the old pair fail in still_the_crash.
      rt.generation = manager.next_generation();
      rt.process_status = ProcessStatus::Idle;
      rt.exit_code.reset();
      // A default-constructed record supplies the starting values, which keeps them declared in
      // one place. A field not assigned here keeps what the crashed run left in it.
      const ServiceRuntime fresh;
      rt.readiness = fresh.readiness;
      rt.conflict = fresh.conflict;
      rt.recovery = fresh.recovery;
      rt.failure = fresh.failure;
      rt.holder_identities = fresh.holder_identities;
      rt.started_at = fresh.started_at;
      rt.listeners_known = fresh.listeners_known;
      rt.listener_ports = fresh.listener_ports;
      rt.listener_addresses = fresh.listener_addresses;
      rt.ports.clear();
      rt.metrics.reset();
      // Taken after the edits and before the status is built, so the new revision covers the whole
      // reset.
      rt.revision = manager.next_revision();
      return build_service_status(service_id, rt);
    });
  }
  if (!reset) return fail(std::string(kStateChanged));
  (void)emit_service_status_event(app, *reset);
  (void)emit_service_ports(app, kServicePortsEvent,
                           std::map<std::string, std::vector<PortRecord>>{{service_id, {}}});
  (void)emit_service_metrics(
      app, std::map<std::string, std::optional<MetricsSample>>{{service_id, std::nullopt}});
  return *reset;
}

void remove_service_state(ProcessManager& manager, const std::string& service_id) {
  // One lock after the other, never two at once.
  (void)manager.terminals().close(service_id);
  manager.logs().remove(service_id);
  manager.with_services([&](ServiceTable& table) {
    auto it = table.find(service_id);
    if (it == table.end()) return;
    it->second.stop_requested->store(true);
    // The erase ends the use of `it`, so the stop flag has to be set before it.
    if (!is_active(it->second.process_status)) table.erase(it);
  });
}

}  // namespace harbrine
