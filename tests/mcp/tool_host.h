// What the tool tests share: the MCP host with the tools' dispatcher on a
// manual clock, the trusted local connection, limited pairings, calls
// through the socket or straight into the dispatcher, and configuration
// edits through the store's own commit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "config/config_owner.h"
#include "core/json.h"
#include "core/time.h"
#include "mcp/dispatcher.h"
#include "mcp/registry.h"
#include "mcp_host.h"

namespace harbrine::testing {

// 2026-12-19T10:00:00Z
inline constexpr int64_t kToolClockStart = 1797674400000;

class ToolHost {
 public:
  explicit ToolHost(mcp::ToolRoutes routes = mcp::default_tool_routes(), HostOptions options = {});

  // Pairs a limited connection.
  mcp::Profile pair(const mcp::Grants& grants, const std::string& label = "Client");

  // Through the socket: the envelope (a call that gets no reply fails the
  // test and gives null).
  json::Value call(const mcp::Profile& profile, const std::string& method,
                   json::Value arguments = json::Value::object());
  // Straight into the dispatcher, as the request path calls it; with
  // `peer_gone` the bridge's end of the socket is closed first.
  json::Value dispatch(const mcp::Profile& profile, const std::string& method,
                       json::Value arguments = json::Value::object(), bool peer_gone = false);

  // Edits the configuration through commit_config (no expected state).
  void edit(const std::function<void(AppConfig&, Native&)>& change);

  ManualClock clock{kToolClockStart};
  std::array<uint8_t, 32> cursor_key{};  // the service's, known to the test
  McpHost host;
  mcp::ToolRoutes routes;
  mcp::Profile local;  // the trusted local connection
  std::string socket;
};

// A project, a service and an action with fresh ids (or the given one).
Project make_project(const std::string& name, std::string id = "");
Service make_service(const std::string& project_id, const std::string& name, std::string id = "");

// The data of a success envelope, or null.
const json::Value& data_of(const json::Value& envelope);

}  // namespace harbrine::testing
