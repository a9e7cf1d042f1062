// The MCP storage at start-up: the private folder "mcp-v1" in the data
// folder, its registry, and the McpService (listening when MCP is enabled),
// registered as managed state.
#pragma once

#include "mcp/service.h"

namespace harbrine {

class AppHandle;

// After the ConfigOwner is registered. On any failure it writes
// "harbrine: MCP storage unavailable" to standard error, registers nothing
// and returns false; start-up goes on. An executor left empty in `options`
// is the registered ProcessManager's; an empty dispatcher is the tools'.
bool open_mcp_storage(AppHandle& app, mcp::McpOptions options = {});

}  // namespace harbrine
