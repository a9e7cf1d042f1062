// Starting and stopping a service for an MCP client. The client names the
// run it saw, and may act only on runs the application owns alone. Runs on
// the caller's thread (the MCP service's pool) and never waits on the main
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/service.h"
#include "core/result.h"
#include "runtime/process_manager.h"

namespace harbrine {

// Nothing, or "unavailable", "state-changed" or "not-owned".
Status control_service(const ManagerPtr& manager, const AppPtr& app, const Service& service,
                       uint64_t expected_generation, bool start);
// A start error's text as the client's code.
std::string_view control_error_code(std::string_view start_error);

// Tests: marks the record of `service_id` an adopted run of `pid` (a
// process the test started), so the refusals of runs not owned alone can be
// reached without a port conflict. Returns its new generation.
uint64_t mark_adopted_for_tests(ProcessManager& manager, const std::string& service_id,
                                const std::string& project_id, int32_t pid);

}  // namespace harbrine
