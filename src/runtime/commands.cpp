/*
 * Turns commands on services, projects and terminals into calls on the process manager and the
 * start, stop and restart flows, and the manager's records into JSON. Port lists are copied out
 * before they become JSON, several restarts are chained through their callbacks, and stopping a
 * project cancels its start batch before it stops services. Failures come back as a Status, or
 * through `done` for restarts.
 */
#include "runtime/commands.h"

#include <memory>
#include <optional>
#include <utility>

#include "runtime/launch.h"
#include "runtime/records.h"
#include "runtime/start.h"
#include "runtime/stop.h"
#include "shell/app_handle.h"

namespace harbrine {
namespace {

// State of one chain of restarts, kept alive by the callback of the restart under way.
struct RestartAll {
  ManagerPtr manager;
  AppPtr app;
  std::vector<Service> services;
  size_t next = 0;
  std::optional<std::string> first_error;
  StatusCallback done;
};

// Each completion calls this again, so one restart reports before the next begins and a failure
// does not end the chain: if the second of three fails, the third is still restarted and `done`
// gets the second's error.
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
  // `next` moves on before the flow is called, so a callback that runs before the flow returns
  // finds the following service.
  Service service = all->services[all->next++];
  restart_service_flow(all->manager, all->app, std::move(service), [all](Status result) {
    if (!result && !all->first_error) all->first_error = result.error();
    restart_next(all);
  });
}

}  // namespace

json::Value get_statuses(ProcessManager& manager) {
  json::Object out;
  for (const auto& [id, status] : service_statuses(manager)) out.push_back({id, to_json(status)});
  return json::Value(std::move(out));
}

// The records are copied inside with_services and turned into JSON after it, which keeps the
// building out of the locked section.
json::Value get_ports(ProcessManager& manager) {
  std::vector<std::pair<std::string, std::vector<PortRecord>>> copied =
      manager.with_services([](const ServiceTable& services) {
        std::vector<std::pair<std::string, std::vector<PortRecord>>> out;
        for (const auto& [id, r] : services) {
          if (!r.ports.empty()) out.emplace_back(id, r.ports);
        }
        return out;
      });
  json::Object out;
  for (const auto& [id, ports] : copied) {
    json::Array list;
    for (const auto& p : ports) list.push_back(to_json(p));
    out.push_back({id, json::Value(std::move(list))});
  }
  return json::Value(std::move(out));
}

Status start_service(const ManagerPtr& manager, const AppPtr& app, const Service& service) {
  if (manager->quitting()) return fail("application is quitting");
  // Success means only that the ticket was obtained and the task spawned; what the start does
  // later is not in this result.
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
  // No expected generation is given, so the stop is not tied to a run the caller saw.
  return without_code(stop_service_process(manager, app, service_id, std::nullopt));
}

Status stop_project(const ManagerPtr& manager, const AppPtr& app, const std::string& project_id,
                    const std::vector<std::string>& service_ids) {
  std::optional<StartBatch> batch = manager->take_start_batch(project_id);
  // Signalled before the first stop, or the batch could go on to start services already stopped
  // here.
  if (batch) batch->cancel.signal();
  batch.reset();
  for (const auto& id : service_ids) {
    if (Status s = stop_service(manager, app, id); !s) return s;
  }
  return {};
}

json::Value terminal_read(ProcessManager& manager, const std::string& id, uint64_t after,
                          std::optional<uint64_t> lines) {
  auto chunk = manager.terminals().read(id, after, lines);
  return chunk ? to_json(*chunk) : json::Value();
}

Status terminal_write(ProcessManager& manager, const std::string& id, uint64_t generation,
                      const std::vector<uint8_t>& bytes) {
  return manager.terminals().write(id, generation, bytes);
}

Status terminal_resize(ProcessManager& manager, const std::string& id, uint64_t generation,
                       uint16_t cols, uint16_t rows) {
  return manager.terminals().resize(id, generation, cols, rows);
}

}  // namespace harbrine
