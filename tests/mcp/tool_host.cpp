/*
 * Brings up an MCP service on a clock the test controls and gives tests two ways to call a tool.
 * One sends the request through the service's socket; the other calls the dispatcher directly with
 * the service's lock held, which also allows a caller that has already hung up. Both build their
 * request from a paired profile in the same way. The constructor has to open the service and
 * enable MCP before it can pick up the local profile and the socket path that calls depend on.
 */
#include "tool_host.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "core/uuid.h"
#include "mcp/commands.h"
#include "mcp/protocol/private_files.h"
#include "mcp/service.h"

namespace harbrine::testing {

ToolHost::ToolHost(mcp::ToolRoutes r, HostOptions options) : host(options), routes(std::move(r)) {
  auto o = host.options(mcp::make_tool_dispatcher(clock, routes));
  o.clock = &clock;
  cursor_key.fill(0x5a);
  o.cursor_key = cursor_key;
  if (!host.open(std::move(o))) {
    ADD_FAILURE() << "the service did not open";
    // A constructor cannot report failure by its result, so the failure is recorded and `local`
    // and `socket` stay empty.
    return;
  }
  auto enabled = mcp::mcp_enable(*host.app, true);
  EXPECT_TRUE(enabled.ok());
  auto text = mcp::mcp_local_configuration(*host.app, mcp::ClientKind::Codex);
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error());
  for (const mcp::Connection& c : host.registry_in_memory().connections) {
    if (!c.trusted_local) continue;
    // The registry gives the connection's id, and the profile itself is read from the file named
    // after that id. If it cannot be read, the test fails and `local` keeps its previous value.
    auto profile = mcp::read_private<mcp::Profile>(host.mcp_dir + "/" + c.id + ".json");
    EXPECT_TRUE(profile.ok());
    if (profile.ok()) local = profile.value();
  }
  socket = host.endpoint()->socket;
}

mcp::Profile ToolHost::pair(const mcp::Grants& grants, const std::string& label) {
  return host.pair(label, grants);
}

json::Value ToolHost::call(const mcp::Profile& profile, const std::string& method,
                           json::Value arguments) {
  auto reply = testing::call(socket, request_for(profile, method, std::move(arguments)));
  EXPECT_TRUE(reply) << method << ": no reply";
  return reply ? reply->result : json::Value();
}

json::Value ToolHost::dispatch(const mcp::Profile& profile, const std::string& method,
                               json::Value arguments, bool peer_gone) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair";
    return json::Value();
  }
  // Closing this end beforehand makes the descriptor given to the dispatcher report a hang-up from
  // the start.
  if (peer_gone) ::close(fds[1]);
  const mcp::Request request = request_for(profile, method, std::move(arguments));
  auto service = host.service();
  json::Value envelope;
  {
    auto lock = service->lock();
    mcp::McpState& state = service->state();
    const mcp::Connection* found = state.registry.find(profile.connection_id);
    EXPECT_NE(found, nullptr);
    if (found != nullptr) {
      // A copy, so the call does not depend on an entry of the registry that it also receives as
      // part of the mutable state.
      const mcp::Connection connection = *found;
      mcp::DispatchCall c{*service,           state,          connection, request, host.owner.get(),
                          host.manager.get(), host.app.get(), fds[0]};
      envelope = mcp::dispatch_tool_call(c, clock, routes);
    }
  }
  ::close(fds[0]);
  // Skipped when the end was closed above: the number may by then belong to a descriptor opened by
  // another thread, and closing it again would hit that one.
  if (!peer_gone) ::close(fds[1]);
  return envelope;
}

void ToolHost::edit(const std::function<void(AppConfig&, Native&)>& change) {
  auto committed =
      commit_config(*host.owner, std::nullopt, false,
                    [&](AppConfig& config, Native& native) -> std::optional<std::string> {
                      change(config, native);
                      return std::nullopt;
                    });
  EXPECT_TRUE(committed.ok()) << (committed.ok() ? "" : committed.error().message);
}

Project make_project(const std::string& name, std::string id) {
  Project p;
  p.id = id.empty() ? new_uuid_v4() : std::move(id);
  p.name = name;
  return p;
}

Service make_service(const std::string& project_id, const std::string& name, std::string id) {
  Service s;
  s.id = id.empty() ? new_uuid_v4() : std::move(id);
  s.project_id = project_id;
  s.name = name;
  s.path = "/tmp";
  s.command = "sleep 60";
  return s;
}

// The result refers into `envelope`, so the envelope must outlive it; do not pass a temporary and
// keep the reference. "ok" has to be the boolean true: an envelope with "ok": 1 gives null even if
// it has data.
const json::Value& data_of(const json::Value& envelope) {
  static const json::Value null;
  const json::Value* ok = envelope.find("ok");
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) return null;
  const json::Value* data = envelope.find("data");
  return data != nullptr ? *data : null;
}

}  // namespace harbrine::testing
