// The tool dispatcher: the checks every tool call goes through, in a fixed
// order (client still there, tool known, arguments valid, admitted, same
// store incarnation), then the tool's handler, then the response envelope
// built from a fresh snapshot, bounded in size and checked against the
// tool's output schema.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "config/config_owner.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "mcp/service.h"

namespace harbrine {

class ProcessManager;

namespace mcp {

// A reply of this size still fits the reply frame with its wrapper.
inline constexpr size_t kMaxEnvelopeBytes = 261632;

// What a handler sees of one call. The service lock and the runtime's
// operation gate are held for as long as it runs.
struct ToolContext {
  McpService& service;
  McpState& state;
  const Connection& connection;
  const Request& request;
  ConfigOwner& owner;
  ProcessManager& manager;
  AppHandle* app;
  int socket_fd;             // for peer_connected only
  const OwnerState& config;  // read under the operation gate, before the handler
  const Clock& clock;        // every time rule of the tools
};

// A handler's data, or an error code of the contract.
using ToolResult = Result<json::Value>;
using ToolHandler = std::function<ToolResult(const ToolContext&)>;

// The admission permit the dispatcher takes before the handler runs.
enum class ToolAdmission : uint8_t {
  None,
  Launch,
  ConfigWrite,
  ConfigWriteOnApply,  // a configuration write only in mode "apply"
};

struct ToolRoute {
  ToolAdmission admission = ToolAdmission::None;
  ToolHandler handler;
};

using ToolRoutes = std::map<std::string, ToolRoute, std::less<>>;

// The fourteen tools and their handlers.
ToolRoutes default_tool_routes();

// The dispatcher the service calls for every authenticated request.
// `routes` replaces the table in tests; a tool of the catalogue without a
// route answers "unavailable".
ToolDispatcher make_tool_dispatcher(const Clock& clock, ToolRoutes routes = default_tool_routes());

// One call. Never fails: every refusal is an envelope with ok false.
json::Value dispatch_tool_call(DispatchCall& call, const Clock& clock, const ToolRoutes& routes);

// "Invalid {tool} arguments. Allowed fields: [...]. Required: [...].{suffix}",
// from the tool's input schema in the contract, at most 500 characters.
std::string invalid_arguments_message(std::string_view tool);

// The "mode" argument is the string "apply".
bool is_apply_mode(const json::Value& arguments);

}  // namespace mcp
}  // namespace harbrine
