// The bodies of the seven MCP commands of the page. Each reaches the
// McpService (and the ConfigOwner and ProcessManager) through the
// application's managed state; without an McpService every command but
// mcp_state answers "unavailable". An error is the text the page shows.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "mcp/client_config.h"
#include "mcp/registry.h"

namespace harbrine {

class AppHandle;

namespace mcp {

class McpService;
struct McpState;

json::Value mcp_state(AppHandle& app);
Result<json::Value> mcp_enable(AppHandle& app, bool enabled);
// {"configuration": the codex text, "id": the new connection's id}.
Result<json::Value> mcp_pair(AppHandle& app, std::string_view label, const Grants& grants);
Result<json::Value> mcp_edit(AppHandle& app, std::string_view id, const Grants& grants);
Result<json::Value> mcp_revoke(AppHandle& app, std::string_view id);
Result<std::string> mcp_configuration(AppHandle& app, std::string_view id, ClientKind client);
Result<std::string> mcp_local_configuration(AppHandle& app, ClientKind client);

// The core of pairing, with the service lock held: the profile, then the
// registry with the connection appended. `label` is already trimmed.
Result<json::Value> pair_connection(McpService& service, McpState& state, std::string label,
                                    Grants grants, std::string store_epoch, bool trusted_local);

}  // namespace mcp
}  // namespace harbrine
