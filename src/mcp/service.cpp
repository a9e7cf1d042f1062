/*
 * Opens, runs and shuts down the MCP service of one application run. Opening loads the given
 * registry into the shared state under the service lock and, when it is enabled, binds a Unix
 * socket in a fresh private folder, publishes its path in the endpoint descriptor and starts the
 * accept task. The service owns that listener, and destroying the listener ends the task and
 * deletes the folder. Binding and stopping take the listener lock themselves and belong inside the
 * service lock. The remaining helpers build the state object, record events, probe a client's
 * socket and make timestamps, tokens and call categories.
 */
#include "mcp/service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "config/config_owner.h"
#include "core/hex.h"
#include "core/random.h"
#include "core/uuid.h"
#include "diagnostics/event.h"
#include "diagnostics/recorder.h"
#include "mcp/listener.h"
#include "mcp/protocol/error_envelope.h"
#include "mcp/socket_folder.h"
#include "platform/unique_fd.h"
#include "runtime/config_change.h"
#include "shell/app_handle.h"

namespace harbrine::mcp {

namespace {

// Filesystem errors land in `ec` and are dropped, so destructors can call this without throwing on
// a missing or undeletable folder.
void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

struct McpService::Listener {
  std::shared_ptr<ListenerTask> task;
  SocketFolder socket_dir;  // its lock is let go only after the folder is gone

  Listener(std::shared_ptr<ListenerTask> t, SocketFolder dir)
      : task(std::move(t)), socket_dir(std::move(dir)) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // The accept task is aborted and this reference to it dropped before the folder goes.
  ~Listener() {
    abort_listener(task);
    task.reset();
    remove_tree(socket_dir.path);
  }
};

json::Value unavailable_dispatcher(DispatchCall&) { return error("unavailable"); }

void emit_config_changed(AppHandle& app, const ConfigSnapshot& snapshot, std::string_view origin) {
  publish_config_change(app, snapshot, origin, std::nullopt);
}

McpService::McpService(Key, AppHandle* app, std::string mcp_dir, std::string identity,
                       McpOptions options)
    : app_(app),
      mcp_dir_(std::move(mcp_dir)),
      identity_(std::move(identity)),
      options_(std::move(options)) {
  // Without a supplied key, each service object draws its own random one.
  if (options_.cursor_key) {
    cursor_key_ = *options_.cursor_key;
  } else {
    random_bytes(cursor_key_);
  }
}

// The listener is moved out under the lock but destroyed at the end of the function, after the
// lock is released.
McpService::~McpService() {
  std::unique_ptr<Listener> listener;
  {
    std::lock_guard<std::mutex> guard(listener_mutex_);
    listener = std::move(listener_);
  }
}

const Clock& McpService::clock() const {
  return options_.clock != nullptr ? *options_.clock : system_clock();
}

std::string McpService::registry_path() const {
  return mcp_dir_ + "/" + std::string(kRegistryFile);
}
std::string McpService::endpoint_path() const {
  return mcp_dir_ + "/" + std::string(kEndpointFile);
}
std::string McpService::profile_path(std::string_view connection_id) const {
  return mcp_dir_ + "/" + std::string(connection_id) + ".json";
}

// A listener whose accept loop has ended is still stored, so the pointer alone is not enough: the
// task must also be alive.
bool McpService::listening() const {
  std::lock_guard<std::mutex> guard(listener_mutex_);
  return listener_ && listener_alive(*listener_->task);
}

Result<std::shared_ptr<McpService>> open_mcp_service(AppHandle* app, std::string mcp_dir,
                                                     std::string identity, Registry registry,
                                                     McpOptions options) {
  // Shared ownership must exist before the bind below, because weak_from_this() yields an empty
  // pointer on an object no shared_ptr owns.
  auto service = std::make_shared<McpService>(McpService::Key{}, app, std::move(mcp_dir),
                                              std::move(identity), std::move(options));
  // Declared after `service`, so on the failure return it unlocks before the mutex can be
  // destroyed with the service.
  auto lock = service->lock();
  McpState& state = service->state();
  state.app_instance_id = new_uuid_v4();
  state.accepting = registry.enabled;
  state.registry = std::move(registry);
  if (state.registry.enabled) {
    // Every bind error, a failed descriptor write included, becomes "unavailable" here.
    if (auto bound = bind_mcp_listener(*service, state.app_instance_id); !bound) {
      return fail("unavailable");
    }
  }
  return service;
}

Status write_endpoint_descriptor(const std::string& path, const Descriptor& descriptor) {
  return write_private_file(path, serialize(descriptor));
}

Status bind_mcp_listener(McpService& service, const std::string& instance_id) {
  std::lock_guard<std::mutex> guard(service.listener_mutex_);
  if (service.listener_) {
    if (listener_alive(*service.listener_->task)) return {};
    // Its accept loop ended on an error: bind anew.
    service.listener_.reset();
  }

  char base[PATH_MAX];
  if (::realpath(service.options_.socket_base.c_str(), base) == nullptr) {
    return fail("unavailable");
  }
  // Folders that killed instances left behind go first; one in use, or
  // being set up, is never touched.
  remove_stale_socket_folders(base);
  auto made = make_socket_folder(base);
  if (!made) return fail("unavailable");

  // Undoes the partial work on every failure below.
  struct Cleanup {
    // Holds the folder until the listener takes it over; while it is engaged, any return deletes
    // the folder.
    std::optional<SocketFolder> folder;
    ~Cleanup() {
      if (folder) remove_tree(folder->path);
    }
  } cleanup{std::move(made.value())};
  const std::string dir = cleanup.folder->path;

  // Sets the exact mode whatever the umask, before the socket exists inside.
  if (::chmod(dir.c_str(), 0700) != 0) return fail("unavailable");
  const std::string socket_path = dir + "/s";
  sockaddr_un addr{};
  // The second test keeps one byte for the terminating NUL, which the zeroed `addr` supplies. A
  // folder path of 98 characters plus "/s" gives 100 and passes the first test; 99 gives 101 and
  // fails.
  if (socket_path.size() > kMaxSocketPath || socket_path.size() >= sizeof(addr.sun_path)) {
    return fail("unavailable");
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail("unavailable");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail("unavailable");
  }
  // fchmod on a socket descriptor leaves the bound file's mode as it is.
  if (::chmod(socket_path.c_str(), 0600) != 0) return fail("unavailable");

  Descriptor descriptor;
  descriptor.identity = service.identity_;
  descriptor.app_instance_id = instance_id;
  descriptor.socket = socket_path;
  // Written only once the socket is listening, so a client that reads the new descriptor can
  // already connect and wait in the backlog.
  if (auto written = write_endpoint_descriptor(service.endpoint_path(), descriptor); !written) {
    return written;
  }

  // release() hands the descriptor over, so `fd` no longer closes it. The service reference is
  // weak because the service owns the listener that holds this task; a strong one kept there would
  // form a cycle.
  auto task = start_listener(service.options_.executor, fd.release(), service.weak_from_this());
  service.listener_ =
      std::make_unique<McpService::Listener>(std::move(task), std::move(*cleanup.folder));
  // Moving the folder out leaves the optional engaged, so it must be emptied or the cleanup would
  // still run on the moved-from value.
  cleanup.folder.reset();
  record_mcp_operation(service, "connect", true);
  return {};
}

void stop_mcp_listener(McpService& service) {
  {
    std::lock_guard<std::mutex> guard(service.listener_mutex_);
    service.listener_.reset();
  }
  ::unlink(service.endpoint_path().c_str());
}

// Takes the service lock, which is not recursive, so the caller must not hold it already.
void stop_mcp_service(McpService& service) {
  auto lock = service.lock();
  service.state().accepting = false;
  service.state().pending_previews.clear();
  stop_mcp_listener(service);
}

json::Value mcp_state_json(McpService& service) {
  auto lock = service.lock();
  const McpState& state = service.state();
  json::Array connections;
  connections.reserve(state.registry.connections.size());
  for (const Connection& c : state.registry.connections) {
    auto outcome = state.last_outcome.find(c.id);
    // The token hash and permission revision are left out of this view. "last_outcome" is null
    // until an outcome is stored for the connection id.
    connections.push_back(json::Object{
        {"created_at", c.created_at},
        {"grants", grants_to_value(c.grants)},
        {"id", c.id},
        {"label", c.label},
        {"last_outcome",
         outcome == state.last_outcome.end() ? json::Value() : json::Value(outcome->second)},
        {"status", "Paired"}});
  }
  return json::Object{{"connections", std::move(connections)},
                      {"enabled", state.registry.enabled},
                      {"supported", true}};
}

json::Value unsupported_mcp_state() {
  return json::Object{{"connections", json::Value::array()},
                      {"enabled", false},
                      {"error", "MCP storage unavailable"},
                      {"supported", false}};
}

void record_mcp_operation(const McpService& service, std::string_view category, bool ok) {
  if (service.app() == nullptr) return;
  auto diagnostics = service.app()->try_state<Diagnostics>();
  if (!diagnostics) return;
  Event event(EventKind::McpOperation, {Scope::app()});
  event.with_operation(new_operation_id())
      .with_severity(ok ? Severity::Info : Severity::Error)
      .with_outcome(ok ? Outcome::Succeeded : Outcome::Failed)
      .fact("category", std::string(category));
  record_event(*diagnostics, std::move(event));
}

// Peeks without blocking, so a waiting byte stays for the real reader. Zero means the peer shut
// down its sending side; "would block" means open but idle; other errors, such as a reset, count
// as gone.
bool peer_connected(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Drops the milliseconds: 1700000000123 becomes 1700000000000. A clock before 1970 is clamped to
// the epoch.
std::string rfc3339_now(const Clock& clock) {
  const int64_t ms = clock.wall_ms();
  return format_rfc3339(ms < 0 ? 0 : ms - ms % 1000, 0);
}

std::string generate_token() {
  std::array<uint8_t, 32> bytes{};
  random_bytes(bytes, "could not retrieve random bytes for a token: ");
  return to_hex(bytes);
}

// Only the exact string "apply" counts as applying: "create_project" with a missing, non-string or
// different mode is "preview". A method not named here falls through to "read".
std::string_view call_category(const Request& request) {
  const std::string& m = request.method;
  if (m == "start_service" || m == "stop_service") return "control";
  if (m == "update_service") return "edit";
  if (m == "create_project" || m == "add_services") {
    const json::Value* mode = request.arguments.find("mode");
    return mode != nullptr && mode->is_string() && mode->as_string() == "apply" ? "apply"
                                                                                : "preview";
  }
  return "read";
}

}  // namespace harbrine::mcp
