/*
 * Starts or stops a service for a client that names the generation it last saw. A start checks the
 * record under the services lock, then takes a ticket with the same generation and hands it to the
 * start task; a stop passes the generation to the stop flow. A start's error text is turned into a
 * short code by control_error_code.
 */
#include "runtime/control.h"

#include <unistd.h>

#include "runtime/launch.h"
#include "runtime/start.h"
#include "runtime/stop.h"

namespace harbrine {

std::string_view control_error_code(std::string_view start_error) {
  if (start_error == kRuntimeRefusalTexts.word(RuntimeRefusal::AlreadyRunning) ||
      start_error == kRuntimeRefusalTexts.word(RuntimeRefusal::StateChanged)) {
    return "state-changed";
  }
  return "unavailable";
}

Status control_service(const ManagerPtr& manager, const AppPtr& app, const Service& service,
                       uint64_t expected_generation, bool start) {
  if (manager->quitting() || !manager->admission().config_writes_settled()) {
    return fail("unavailable");
  }
  if (!start) {
    return without_code(stop_service_process(manager, app, service.id, expected_generation));
  }
  enum class Seen { Startable, Running };
  // Generation 0 stands for a service without a record. With 7 expected and 8 in the table, the
  // answer is state-changed.
  Result<Seen> seen = manager->with_services([&](const ServiceTable& t) -> Result<Seen> {
    auto it = t.find(service.id);
    if (it == t.end()) {
      if (expected_generation != 0) return fail("state-changed");
      return Seen::Startable;
    }
    const ServiceRuntime& r = it->second;
    if (r.generation != expected_generation) return fail("state-changed");
    if (!is_active(r.process_status)) return Seen::Startable;
    // Ownership is judged for active runs only; a run that has ended counts as startable whoever
    // owned it.
    if (r.ownership != Ownership::Owned || !r.adopted_pids.empty()) return fail("not-owned");
    if (r.stop_requested->load()) return fail("state-changed");
    return Seen::Running;
  });
  if (!seen) return fail(seen.error());
  // Already running as asked: success, with no second start.
  if (*seen == Seen::Running) return {};
  // The generation goes along again, since the record may have changed once the lock was let go.
  auto ticket = begin_owned_start(manager, app, service, expected_generation);
  if (!ticket) return fail(std::string(control_error_code(ticket.error().message)));
  spawn_start_task(manager, app, service, std::move(*ticket));
  return {};
}

uint64_t mark_adopted_for_tests(ProcessManager& manager, const std::string& service_id,
                                const std::string& project_id, int32_t pid) {
  return manager.with_services([&](ServiceTable& t) {
    ServiceRuntime r = new_idle_runtime(project_id);
    r.generation = manager.next_generation();
    r.process_status = ProcessStatus::Adopted;
    r.ownership = Ownership::Adopted;
    r.pgid = ::getpgid(pid);
    r.adopted_pids = {pid};
    if (auto identity = process_identity(pid)) r.holder_identities = {{pid, *identity}};
    WatchSender exit_signal;
    // Subscribed before the sender is moved into the record.
    r.exit_watch = exit_signal.subscribe();
    r.exit_signal = std::move(exit_signal);
    r.revision = manager.next_revision();
    const uint64_t generation = r.generation;
    t.insert_or_assign(service_id, std::move(r));
    return generation;
  });
}

}  // namespace harbrine
