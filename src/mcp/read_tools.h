// The nine tools that only read: capabilities, projects, services, actions
// and their runs, a service's status and its retained output, and the
// creation receipts. None changes the configuration, the registry or a
// process.
#pragma once

#include <vector>

#include "core/json.h"
#include "mcp/dispatcher.h"

namespace harbrine::mcp {

// Routes by the request's method; a method that is none of the nine is
// "invalid-argument".
ToolResult handle_read_tool(const ToolContext& context);

// {id, name, service_count}.
json::Value project_summary(const std::vector<Service>& services, const Project& project);

// The data of get_capabilities.
json::Value capabilities_data(const Connection& connection, const OwnerState& config);

}  // namespace harbrine::mcp
