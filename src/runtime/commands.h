// The runtime's command bodies: what the command surface calls for the
// services, the projects and the terminals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/service.h"
#include "core/json.h"
#include "core/result.h"
#include "runtime/flows.h"
#include "runtime/process_manager.h"

namespace harbrine {

// {service id: ServiceStatus object}.
json::Value get_statuses(ProcessManager& manager);
// {service id: [PortRecord object, ...]}, services with ports only.
json::Value get_ports(ProcessManager& manager);
Status start_service(const ManagerPtr& manager, const AppPtr& app, const Service& service);
void restart_service(const ManagerPtr& manager, const AppPtr& app, Service service,
                     StatusCallback done);
// One after the other; `done` gets the first failure, or success.
void restart_services(const ManagerPtr& manager, const AppPtr& app, std::vector<Service> services,
                      StatusCallback done);
Status start_project(const ManagerPtr& manager, const AppPtr& app, const std::string& project_id,
                     std::vector<Service> services);
// stop_service's body (never fails without an expected generation).
Status stop_service(const ManagerPtr& manager, const AppPtr& app, const std::string& service_id);
// Cancels the project's start batch, then stops each service.
Status stop_project(const ManagerPtr& manager, const AppPtr& app, const std::string& project_id,
                    const std::vector<std::string>& service_ids);
// null when no session has that id, else the TerminalChunk object; with
// `lines`, at most the last that many lines of what is new.
json::Value terminal_read(ProcessManager& manager, const std::string& id, uint64_t after,
                          std::optional<uint64_t> lines = std::nullopt);
Status terminal_write(ProcessManager& manager, const std::string& id, uint64_t generation,
                      const std::vector<uint8_t>& bytes);
Status terminal_resize(ProcessManager& manager, const std::string& id, uint64_t generation,
                       uint16_t cols, uint16_t rows);

}  // namespace harbrine
