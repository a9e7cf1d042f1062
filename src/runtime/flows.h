// The flows built on the start transaction and the stop: the start batch of
// a project and the restart of a service.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/service.h"
#include "core/result.h"
#include "runtime/process_manager.h"

namespace harbrine {

using StatusCallback = std::function<void(Status)>;

// Starts the project's services one after the other in a new start batch;
// an older batch of the project is cancelled and the new one starts nothing
// before it has ended.
Status start_project_services(const ManagerPtr& manager, const AppPtr& app,
                              const std::string& project_id, std::vector<Service> services);
// Stops the service when it is active, waits for the end of its run (8 s at
// most), then starts it; `done` gets the start's outcome.
void restart_service_flow(const ManagerPtr& manager, const AppPtr& app, Service service,
                          StatusCallback done);

}  // namespace harbrine
