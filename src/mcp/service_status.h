// A service's runtime status in the contract's shape: the body of
// get_service_status and of every start_service and stop_service reply.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"
#include "mcp/dispatcher.h"
#include "runtime/records.h"

namespace harbrine::mcp {

// {kind, slow, elapsed_ms, http_status (null when none)}.
json::Value readiness_view(const ReadinessState& readiness);

// The runtime's failure kind as the contract names it: "process-exit",
// "port-conflict" and "startup-readiness" pass, everything else is "other"
// (so every kind this runtime reports today).
std::string_view failure_code_name(std::string_view kind);

// The view of one status; no port or metric samples leave.
json::Value status_view(std::string_view project_id, std::string_view service_id,
                        const ServiceStatus& status);

// The checks of get_service_status, then the view: "invalid-argument" for a
// project id that is not a string, "not-found-or-not-authorized" for a
// project the connection may not read or whose runtime it may not read, or
// a service that is not the project's.
ToolResult service_status_view(const ToolContext& context);

}  // namespace harbrine::mcp
