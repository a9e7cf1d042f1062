/*
 * Carries out the commands that switch the MCP service on or off, pair, edit and revoke
 * connections, and produce client settings text. Registry changes are made on a copy, written to
 * disk, and only then moved into the shared state, so a failed write leaves the registry in memory
 * as it was. The service lock covers each change, and the configuration-write permit is taken
 * while it is held. Pairing also takes the runtime's operation gate and commits the configuration
 * first, because the new connection records the store epoch from that commit's snapshot.
 */
#include "mcp/commands.h"

#include <unistd.h>

#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "config/config_owner.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "mcp/protocol/private_files.h"
#include "mcp/protocol/records.h"
#include "mcp/service.h"
#include "runtime/process_manager.h"
#include "shell/app_handle.h"

namespace harbrine::mcp {

namespace {

constexpr std::string_view kLocalLabel = "Local MCP";
constexpr std::string_view kRevokedCleanupFailed = "Connection revoked; profile cleanup failed.";

// A configuration-write permit from the runtime's gate.
Result<AdmissionPermit> admit_config_write(AppHandle& app) {
  auto manager = app.try_state<ProcessManager>();
  if (!manager) return fail("unavailable");
  return manager->admission().admit(AdmissionKind::ConfigWrite);
}

// The commit with no change of its own that pairing and the local
// connection make, and its "config-changed"; the new snapshot or the code.
Result<ConfigSnapshot> commit_unchanged(McpService& service, ConfigOwner& owner) {
  // With an unknown outcome the commit may have taken effect, so the owner's current snapshot is
  // still published, although the caller gets the failure. Other failures publish nothing.
  auto committed = bump_config_revision(owner);
  AppHandle* app = service.app();
  if (committed) {
    // Publishing comes first because the return below moves the snapshot out of the result.
    if (app != nullptr) service.options().publish(*app, committed.value(), "native");
    return std::move(committed).value();
  }
  if (committed.error().code == CommitFailure::OutcomeUnknown && app != nullptr) {
    service.options().publish(*app, config_snapshot(owner), "native");
  }
  return fail(std::move(committed).error().message);
}

// What pairing needs beside the service: the owner and the runtime.
struct PairingContext {
  std::shared_ptr<ConfigOwner> owner;
  std::shared_ptr<ProcessManager> manager;
};

Result<PairingContext> pairing_context(AppHandle& app) {
  // The shared pointers keep the owner and the runtime alive for as long as the caller holds the
  // context, including the time it holds the operation gate.
  PairingContext ctx{app.try_state<ConfigOwner>(), app.try_state<ProcessManager>()};
  if (!ctx.owner || !ctx.manager) return fail("unavailable");
  return ctx;
}

// The shape of the commands that change the registry: under the service
// lock a configuration-write permit, then the change; with the lock
// released, the MCP state, the permit held until it is built.
template <class Change>
Result<json::Value> change_registry(AppHandle& app, Change&& change) {
  auto service = app.try_state<McpService>();
  if (!service) return fail("unavailable");
  // Declared outside the block so that it outlives the lock; inside, it would be released before
  // the state is built.
  std::optional<AdmissionPermit> permit;
  {
    auto lock = service->lock();
    auto admitted = admit_config_write(app);
    if (!admitted) return fail(std::move(admitted).error());
    permit.emplace(std::move(admitted).value());
    // An error from the change is returned as it is and nothing is rolled back here, so each
    // change must undo its own partial work or mean to leave it.
    if (auto changed = change(*service, service->state()); !changed) {
      return fail(std::move(changed).error());
    }
  }
  return mcp_state_json(*service);
}

}  // namespace

json::Value mcp_state(AppHandle& app) {
  auto service = app.try_state<McpService>();
  return service ? mcp_state_json(*service) : unsupported_mcp_state();
}

Result<json::Value> mcp_enable(AppHandle& app, bool enabled) {
  return change_registry(app, [&](McpService& service, McpState& state) -> Status {
    // The listener is bound before the registry is written, so a failed bind leaves the saved
    // setting untouched. Disabling goes the other way: the listener stops only after the write
    // succeeds, so a failed write leaves it serving.
    Registry next = state.registry;
    next.enabled = enabled;
    bool started_here = false;
    if (enabled && !service.listening()) {
      // Each newly started listener gets a fresh instance id. Enabling while already listening
      // keeps the current one.
      state.app_instance_id = new_uuid_v4();
      if (auto bound = bind_mcp_listener(service, state.app_instance_id); !bound) return bound;
      started_here = true;
    }
    if (auto written = write_mcp_registry(service.registry_path(), next); !written) {
      // Only a listener this call started goes; one that served before stays.
      if (started_here) stop_mcp_listener(service);
      return written;
    }
    state.registry = std::move(next);
    state.accepting = enabled;
    // Pending previews are dropped on every successful call, including one that repeats the
    // current setting.
    state.pending_previews.clear();
    if (!enabled) stop_mcp_listener(service);
    return {};
  });
}

// Creates the profile file and the registry entry for one connection. Callers hold the service
// lock, the write permit and the operation gate, and pass the epoch of the snapshot they have just
// committed.
Result<json::Value> pair_connection(McpService& service, McpState& state, std::string label,
                                    Grants grants, std::string store_epoch, bool trusted_local) {
  // Looked up before anything is written, so a missing helper leaves no profile behind.
  auto bridge = locate_bridge_executable(service.options().executable);
  if (!bridge) return fail(std::move(bridge).error());

  Connection connection;
  connection.trusted_local = trusted_local;
  connection.id = new_uuid_v4();
  const std::string token = generate_token();
  const std::string profile_path = service.profile_path(connection.id);
  connection.label = std::move(label);
  connection.created_at = rfc3339_now(service.clock());
  // The registry entry gets only the hash; the token itself goes into the profile file.
  connection.token_hash = to_hex(sha256(token));
  // Copied here because the profile takes the string by move further down.
  connection.store_epoch = store_epoch;
  connection.grants = std::move(grants);

  Profile profile;
  profile.connection_id = connection.id;
  profile.token = token;
  profile.identity = service.identity();
  profile.store_epoch = std::move(store_epoch);
  profile.descriptor = service.endpoint_path();
  if (!is_valid_utf8(profile.descriptor)) return fail("save-failed");
  // The profile is written before the registry, so a saved entry has its file from the start. If
  // the registry write then fails, the profile is deleted again.
  if (auto written = write_private_file(profile_path, serialize(profile)); !written) {
    return fail(std::move(written).error());
  }

  Registry next = state.registry;
  // Kept for the reply, since the connection is moved into the list on the next line.
  const std::string id = connection.id;
  next.connections.push_back(std::move(connection));
  if (auto written = write_mcp_registry(service.registry_path(), next); !written) {
    ::unlink(profile_path.c_str());
    return fail(std::move(written).error());
  }
  state.registry = std::move(next);
  record_mcp_operation(service, "pair", true);

  // The reply carries the Codex form whatever client is meant. mcp_local_configuration uses only
  // the id from it and builds the text for its own client.
  auto text = client_config_snippet(bridge.value(), profile_path, ClientKind::Codex);
  if (!text) return fail(std::move(text).error());
  return json::Value(json::Object{{"configuration", std::move(text).value()}, {"id", id}});
}

// Checks that can refuse the request come before the commit, so a bad label, a full registry or
// invalid grants do not advance the configuration revision.
Result<json::Value> mcp_pair(AppHandle& app, std::string_view label, const Grants& grants) {
  auto service = app.try_state<McpService>();
  if (!service) return fail("unavailable");
  // Needs no shared state, so it is done before the lock is taken.
  auto trimmed = normalize_label(label);
  if (!trimmed) return fail("invalid-argument");

  auto lock = service->lock();
  McpState& state = service->state();
  if (!state.registry.enabled) return fail("unavailable");
  size_t ordinary = 0;
  // Trusted local connections do not count towards the limit.
  for (const Connection& c : state.registry.connections) ordinary += c.trusted_local ? 0 : 1;
  if (ordinary >= kMaxOrdinaryConnections) return fail("capacity-exceeded");
  auto ctx = pairing_context(app);
  if (!ctx) return fail(std::move(ctx).error());
  if (!validate_grants(*ctx->owner, grants)) return fail("invalid-argument");
  auto permit = admit_config_write(app);
  if (!permit) return fail(std::move(permit).error());
  // Held until the function returns, so it covers both the commit and the pairing that relies on
  // its epoch.
  auto gate = ctx->manager->lock_operation_gate();

  auto snapshot = commit_unchanged(*service, *ctx->owner);
  if (!snapshot) return fail(std::move(snapshot).error());
  return pair_connection(*service, state, std::move(trimmed).value(), grants,
                         canonical_epoch(snapshot->store_epoch), /*trusted_local=*/false);
}

Result<json::Value> mcp_edit(AppHandle& app, std::string_view id, const Grants& grants) {
  return change_registry(app, [&](McpService& service, McpState& state) -> Status {
    auto owner = app.try_state<ConfigOwner>();
    if (!owner) return fail("unavailable");
    if (!validate_grants(*owner, grants)) return fail("invalid-argument");
    Registry next = state.registry;
    // Points into the copy, so it must not be used after the copy is moved into the state.
    Connection* connection = next.find(id);
    if (connection == nullptr) return fail("not-found");
    // One more increment would wrap the revision to 0, so the edit is refused and the grants stay
    // as they are.
    if (connection->permission_revision == std::numeric_limits<uint64_t>::max()) {
      return fail("capacity-exceeded");
    }
    connection->grants = grants;
    connection->permission_revision += 1;
    if (auto written = write_mcp_registry(service.registry_path(), next); !written) return written;
    state.registry = std::move(next);
    // Previews still pending for this connection predate the new grants, so they are discarded
    // once the edit is saved.
    drop_connection_previews(state.pending_previews, id);
    record_mcp_operation(service, "edit", true);
    return {};
  });
}

Result<json::Value> mcp_revoke(AppHandle& app, std::string_view id) {
  return change_registry(app, [&](McpService& service, McpState& state) -> Status {
    Registry next = state.registry;
    const size_t before = next.connections.size();
    std::erase_if(next.connections, [&](const Connection& c) { return c.id == id; });
    // An unchanged size means that no entry had this id, and nothing is written.
    if (next.connections.size() == before) return fail("not-found");
    // The registry goes first, the reverse of pairing: if this write fails, the connection is
    // still listed and its profile is still on disk.
    if (auto written = write_mcp_registry(service.registry_path(), next); !written) return written;
    state.registry = std::move(next);
    drop_connection_previews(state.pending_previews, id);
    // Any unlink failure counts, including a profile that was already gone.
    const bool removed = ::unlink(service.profile_path(id).c_str()) == 0;
    record_mcp_operation(service, "revoke", true);
    // The revocation stands either way.
    if (!removed) return fail(std::string(kRevokedCleanupFailed));
    return {};
  });
}

namespace {

// The text for a paired connection's profile (service lock held).
Result<std::string> configuration_text(McpService& service, std::string_view id,
                                       ClientKind client) {
  const std::string profile = service.profile_path(id);
  // Read only to confirm that the profile loads. Its contents are discarded, and the settings text
  // carries just its path.
  if (auto read = read_private<Profile>(profile); !read) return fail(std::move(read).error());
  auto bridge = locate_bridge_executable(service.options().executable);
  if (!bridge) return fail(std::move(bridge).error());
  return client_config_snippet(bridge.value(), profile, client);
}

}  // namespace

Result<std::string> mcp_configuration(AppHandle& app, std::string_view id, ClientKind client) {
  auto service = app.try_state<McpService>();
  if (!service) return fail("unavailable");
  auto lock = service->lock();
  // The id must match a registry entry before a profile path is built from it.
  if (service->state().registry.find(id) == nullptr) return fail("not-found");
  return configuration_text(*service, id, client);
}

// Reuses the first trusted local connection and creates one only if there is none. The service
// lock is held from the search to the end, so two simultaneous calls cannot both create one.
Result<std::string> mcp_local_configuration(AppHandle& app, ClientKind client) {
  auto service = app.try_state<McpService>();
  if (!service) return fail("unavailable");
  auto lock = service->lock();
  McpState& state = service->state();
  // Stricter than mcp_pair, which needs only the enabled flag: the service must also be accepting.
  if (!state.registry.enabled || !state.accepting) return fail("unavailable");

  std::string id;
  for (const Connection& c : state.registry.connections) {
    if (c.trusted_local) {
      id = c.id;
      break;
    }
  }
  if (id.empty()) {
    // Takes the context, the permit, the gate and the commit in the same order as mcp_pair. There
    // is no capacity check, and the grants are default-constructed.
    auto ctx = pairing_context(app);
    if (!ctx) return fail(std::move(ctx).error());
    auto permit = admit_config_write(app);
    if (!permit) return fail(std::move(permit).error());
    auto gate = ctx->manager->lock_operation_gate();
    auto snapshot = commit_unchanged(*service, *ctx->owner);
    if (!snapshot) return fail(std::move(snapshot).error());
    auto paired = pair_connection(*service, state, std::string(kLocalLabel), Grants{},
                                  canonical_epoch(snapshot->store_epoch), /*trusted_local=*/true);
    if (!paired) return fail(std::move(paired).error());
    const json::Value* new_id = paired->find("id");
    if (new_id == nullptr || !new_id->is_string()) return fail("unavailable");
    id = new_id->as_string();
  }
  // A reused and a newly made connection both end here, so a new profile is read back from disk
  // before its settings are returned.
  return configuration_text(*service, id, client);
}

}  // namespace harbrine::mcp
