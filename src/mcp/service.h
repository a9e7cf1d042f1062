// McpService: the managed state of the MCP connection service. It holds the
// in-memory registry and the per-run state under one lock, and the running
// listener (the private socket folder, its socket and the accept task) under
// a second one. Lock order: the service lock, then the admission permit, the
// runtime's operation gate and the configuration owner; the listener lock
// and a listener's in-flight counts only inside the service lock.
//
// The listener and the connections' socket I/O run on the runtime's
// executor; the steps that take the service lock run on a pool of the
// service's own, so a tool call that holds the lock for long never occupies
// a worker thread of the runtime. A job there holds the executor's work
// until it is done: the executor's owner waits for its work to end before
// tearing it down, so no connection outlives it.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "mcp/pending_preview.h"
#include "mcp/protocol/records.h"
#include "mcp/registry.h"

namespace harbrine {

class AppHandle;
class ConfigOwner;
class ProcessManager;
struct ConfigSnapshot;

namespace mcp {

inline constexpr size_t kMaxSocketConnections = 32;
inline constexpr size_t kMaxInflightPerConnection = 8;
inline constexpr size_t kMaxSocketPath = 100;
inline constexpr std::string_view kEndpointFile = "endpoint.json";

// What the service lock guards.
struct McpState {
  Registry registry;
  std::vector<PendingPreview> pending_previews;
  std::string app_instance_id;
  std::map<std::string, std::string> last_outcome;  // by connection id
  bool accepting = false;
};

class McpService;

// One authenticated tool call as the dispatcher receives it. The service
// lock is held for the whole call.
struct DispatchCall {
  McpService& service;
  McpState& state;
  const Connection& connection;
  const Request& request;
  ConfigOwner* owner;       // null when none is registered
  ProcessManager* manager;  // null when none is registered
  AppHandle* app;
  int socket_fd;  // for peer_connected only
};

// Runs one call and answers its envelope. An exception ends the connection
// without a reply and changes nothing else.
using ToolDispatcher = std::function<json::Value(DispatchCall&)>;

// The "unavailable" envelope, for a service opened without the tools.
json::Value unavailable_dispatcher(DispatchCall& call);

// Announces a configuration commit to the page ("config-changed").
using PublishConfigChange =
    std::function<void(AppHandle& app, const ConfigSnapshot& snapshot, std::string_view origin)>;
// The default: the runtime's publication (config_matches recomputed, then
// "config-changed" {store_epoch, revision, origin, ui_write_id: null}).
void emit_config_changed(AppHandle& app, const ConfigSnapshot& snapshot, std::string_view origin);

// Test seams on the request path; each runs on the service's pool thread.
struct RequestHooks {
  // After admission, before the job takes the service lock.
  std::function<void(const Request&)> after_admission;
  // After the job released the lock, before the re-check takes it.
  std::function<void(const Request&)> before_recheck;
  // Before each accept, on the executor: an errno to fail it with, or 0.
  std::function<int()> accept_error;
};

struct McpOptions {
  asio::any_io_executor executor;                     // runs the listener and the socket I/O
  ToolDispatcher dispatcher;                          // empty: every call is "unavailable"
  const Clock* clock = nullptr;                       // null: the real clock
  std::optional<std::array<uint8_t, 32>> cursor_key;  // tests only
  std::string socket_base = "/tmp";                   // the socket folder's parent (its realpath)
  std::string executable;                             // empty: the running executable
  PublishConfigChange publish = emit_config_changed;
  std::shared_ptr<RequestHooks> hooks;
  // The application as an owner, for runtime tasks that outlive a call (a
  // started run's watch). Weak: the application holds the service.
  std::weak_ptr<AppHandle> app_owner;
};

class McpService : public std::enable_shared_from_this<McpService> {
  struct Key {};

 public:
  McpService(Key, AppHandle* app, std::string mcp_dir, std::string identity, McpOptions options);
  McpService(const McpService&) = delete;
  McpService& operator=(const McpService&) = delete;
  ~McpService();

  AppHandle* app() const { return app_; }
  const std::string& mcp_dir() const { return mcp_dir_; }
  const std::string& identity() const { return identity_; }
  const std::array<uint8_t, 32>& cursor_key() const { return cursor_key_; }
  const McpOptions& options() const { return options_; }
  const Clock& clock() const;

  std::string registry_path() const;
  std::string endpoint_path() const;
  std::string profile_path(std::string_view connection_id) const;

  // The service lock and what it guards.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }
  McpState& state() { return state_; }  // with lock() held

  // Whether a listener task is alive (under the listener lock).
  bool listening() const;

 private:
  friend Result<std::shared_ptr<McpService>> open_mcp_service(AppHandle*, std::string, std::string,
                                                              Registry, McpOptions);
  friend Status bind_mcp_listener(McpService&, const std::string&);
  friend void stop_mcp_listener(McpService&);
  struct Listener;

  AppHandle* app_;
  std::string mcp_dir_;
  std::string identity_;
  std::array<uint8_t, 32> cursor_key_{};
  McpOptions options_;

  mutable std::mutex mutex_;
  McpState state_;

  mutable std::mutex listener_mutex_;
  std::unique_ptr<Listener> listener_;
};

// Builds the service for a loaded registry and binds the socket when it
// says enabled; a failed bind is storage unavailable ("unavailable").
Result<std::shared_ptr<McpService>> open_mcp_service(AppHandle* app, std::string mcp_dir,
                                                     std::string identity, Registry registry,
                                                     McpOptions options);

// With the service lock held: the socket folder, the socket, "endpoint.json"
// and the accept task. Succeeds at once when a listener is alive. Errors:
// "unavailable", "save-failed", "outcome-unknown".
Status bind_mcp_listener(McpService& service, const std::string& instance_id);

// Aborts the accept task, removes the socket folder and "endpoint.json".
// Connections already accepted finish their request. Never fails.
void stop_mcp_listener(McpService& service);

// The exit step: no more requests, no previews, no listener.
void stop_mcp_service(McpService& service);

// "endpoint.json": the descriptor, compact, mode 0600.
Status write_endpoint_descriptor(const std::string& path, const Descriptor& descriptor);

// The MCP state object; takes the service lock itself.
json::Value mcp_state_json(McpService& service);
// The state object without an McpService.
json::Value unsupported_mcp_state();

// One "mcp.operation" event with the fact "category"; nothing when the
// application has no Diagnostics.
void record_mcp_operation(const McpService& service, std::string_view category, bool ok);
// Whether the client on `fd` may still be waiting for its reply.
bool peer_connected(int fd);
// The current UTC time, "YYYY-MM-DDTHH:MM:SSZ".
std::string rfc3339_now(const Clock& clock);
// 64 lower-case hexadecimal characters from 32 secure random bytes.
std::string generate_token();
// The category of a call's event, by method and mode.
std::string_view call_category(const Request& request);

}  // namespace mcp
}  // namespace harbrine
