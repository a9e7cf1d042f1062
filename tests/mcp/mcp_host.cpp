/*
 * Builds a whole application around the MCP service in a temporary folder and gives tests a
 * client's end of its socket. The constructor writes the configuration, registers the managed
 * state and starts two worker threads; open() then loads the registry and registers the service,
 * which pair() relies on. A request from request_for goes out through call() or a RawClient, and
 * the reply is read until the server ends the stream. Teardown stops the service first, then lets
 * go of the application, and joins the threads last.
 */
#include "mcp_host.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/uuid.h"
#include "mcp/protocol/private_files.h"

namespace harbrine::testing {

namespace fs = std::filesystem;

McpHost::McpHost(HostOptions host) {
  data_dir = (root.path() / "data").string();
  mcp_dir = data_dir + "/mcp-v1";
  run_dir = (root.path() / "run").string();
  bin_dir = (root.path() / "bin").string();
  fs::create_directories(data_dir);
  fs::create_directories(run_dir);
  fs::create_directories(bin_dir);
  fs::create_directories(root.path() / "config");
  if (host.real_bridge) {
    executable.clear();  // the test binary, beside the built harbrine-mcp
  } else {
    executable = bin_dir + "/harbrine";
    write_file(executable, "#!/bin/sh\n");
    write_file(bin_dir + "/harbrine-mcp", "#!/bin/sh\n");
    ::chmod(executable.c_str(), 0755);
    ::chmod((bin_dir + "/harbrine-mcp").c_str(), 0755);
  }
  const std::string doc = (root.path() / "config" / "config.json").string();
  if (host.corrupt_config) {
    write_file(doc, "{not json");
  } else {
    // Project A comes first and project B second, so a test can reach them by index; the service
    // list starts empty.
    write_file(doc, std::string("{\"projects\":[{\"id\":\"") + kProjectA +
                        "\",\"name\":\"Web\"},{\"id\":\"" + kProjectB +
                        "\",\"name\":\"Api\"}],\"services\":[]}");
  }
  auto opened = open_config_owner_at(doc, "test.harbrine");
  if (!opened) ADD_FAILURE() << opened.error().message;
  owner = std::shared_ptr<ConfigOwner>(std::move(opened).value());

  app = std::make_shared<HeadlessApp>((root.path() / "config").string(), data_dir);
  manager = ProcessManager::create(io.get_executor());
  manager->set_diagnostics(diagnostics.handle);
  app->manage<ConfigOwner>(owner);
  app->manage<ProcessManager>(manager);
  app->manage<Diagnostics>(std::make_shared<Diagnostics>(diagnostics.handle));

  // The guard has to exist before the threads start: run() returns as soon as a context has no
  // work, and the workers would end before the first handler was posted.
  work_.emplace(io.get_executor());
  for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io.run(); });
}

McpHost::~McpHost() {
  // The service is stopped while the application and both workers still exist; a host that was
  // never opened has none and skips this.
  if (auto s = service()) mcp::stop_mcp_service(*s);
  app.reset();
  manager.reset();
  work_.reset();
  // Every socket is closed by now; what is left ends at once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // With the guard gone, the context counts as stopped once its last work is done. Polling that
  // flag bounds the wait, which join() cannot do.
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // After the deadline this makes run() return with work still pending, so the joins wait only for
  // handlers already running.
  io.stop();
  for (auto& t : workers_) t.join();
}

mcp::McpOptions McpHost::options(mcp::ToolDispatcher dispatcher) const {
  mcp::McpOptions o;
  // Taking the executor is not a const operation on the context, which is why io is declared
  // mutable.
  o.executor = io.get_executor();
  o.dispatcher = std::move(dispatcher);
  o.socket_base = run_dir;
  o.executable = executable;
  o.app_owner = app;
  return o;
}

std::shared_ptr<mcp::McpService> McpHost::open(mcp::McpOptions options) {
  // The registry is loaded against the epoch the store has now, so the configuration owner must
  // already be open. If either step fails, nothing is registered.
  auto registry = mcp::load_registry(mcp_dir, mcp::canonical_epoch(store_epoch()));
  if (!registry) return nullptr;
  auto opened = mcp::open_mcp_service(app.get(), mcp_dir, std::string(kAppIdentifier),
                                      std::move(registry).value(), std::move(options));
  if (!opened) return nullptr;
  app->manage<mcp::McpService>(opened.value());
  return opened.value();
}

std::shared_ptr<mcp::McpService> McpHost::service() const {
  return app ? app->try_state<mcp::McpService>() : nullptr;
}

mcp::Profile McpHost::pair(const std::string& label, const mcp::Grants& grants) {
  // Needs an opened service, since registry_in_memory() dereferences it. Later calls find MCP
  // enabled already and only pair.
  if (!registry_in_memory().enabled) {
    auto enabled = mcp::mcp_enable(*app, true);
    EXPECT_TRUE(enabled.ok()) << (enabled.ok() ? "" : enabled.error());
  }
  auto paired = mcp::mcp_pair(*app, label, grants);
  EXPECT_TRUE(paired.ok()) << (paired.ok() ? "" : paired.error());
  // A failed pairing is recorded as a test failure but does not end the test; the caller gets an
  // empty profile.
  if (!paired) return {};
  // Only the id is taken from the pairing result. The token and epoch that request_for() copies
  // come from the private file named after that id.
  const std::string id = paired->find("id")->as_string();
  auto profile = mcp::read_private<mcp::Profile>(mcp_dir + "/" + id + ".json");
  EXPECT_TRUE(profile.ok());
  return profile.ok() ? profile.value() : mcp::Profile{};
}

std::string McpHost::store_epoch() const { return config_snapshot(*owner).store_epoch; }
std::string McpHost::config_revision() const { return config_snapshot(*owner).revision; }

mcp::Registry McpHost::registry_in_memory() const {
  auto s = service();
  // The registry is copied while the lock is held, so the caller's copy does not change under it.
  auto lock = s->lock();
  return s->state().registry;
}

std::optional<mcp::Descriptor> McpHost::endpoint() const {
  std::error_code ec;
  if (!fs::exists(mcp_dir + "/endpoint.json", ec)) return std::nullopt;
  // A file that does not parse gives nullopt just as a missing one does, so callers cannot tell
  // the two apart.
  auto d = mcp::parse_descriptor(read_file(mcp_dir + "/endpoint.json"));
  if (!d) return std::nullopt;
  return d.value();
}

std::vector<std::pair<std::string, bool>> McpHost::mcp_events() const {
  std::vector<std::pair<std::string, bool>> out;
  for (const Event& e : diagnostics.recorded->events()) {
    if (e.event != EventKind::McpOperation) continue;
    auto it = e.facts.find("category");
    // An event without a category is kept under an empty name, so the list has one pair for each
    // matching event.
    out.emplace_back(it == e.facts.end() ? "" : it->second.as_string(),
                     e.outcome == Outcome::Succeeded);
  }
  return out;
}

std::vector<json::Value> McpHost::config_changes() const {
  std::vector<json::Value> out;
  for (const auto& e : app->events_named("config-changed")) out.push_back(e.value());
  return out;
}

mcp::Request request_for(const mcp::Profile& profile, std::string method, json::Value arguments) {
  mcp::Request r;
  r.id = new_uuid_v4();
  r.connection_id = profile.connection_id;
  r.token = profile.token;
  r.store_epoch = profile.store_epoch;
  r.method = std::move(method);
  r.arguments = std::move(arguments);
  return r;
}

RawClient::RawClient(const std::string& socket_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, so leaving the last byte alone keeps the path terminated; a path that
  // does not fit is cut short.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process; this way it is a plain false.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The kernel may take only part: if 4 of 10 bytes go, the next round sends the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::send_request(const mcp::Request& request) {
  return send(mcp::serialize(request) + "\n");
}

std::optional<std::string> RawClient::read_to_end(std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The limit covers the whole read. The time left is worked out anew each round, so a server
    // that trickles bytes cannot stretch it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) return out;
    // Zero is an orderly end and returns what was gathered; any other error drops it.
    if (n <= 0) return n == 0 ? std::optional<std::string>(out) : std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<mcp::Reply> call(const std::string& socket_path, const mcp::Request& request,
                               std::chrono::milliseconds limit) {
  RawClient client(socket_path);
  if (!client.connected() || !client.send_request(request)) return std::nullopt;
  auto bytes = client.read_to_end(limit);
  // The final newline marks a whole reply, so a stream cut off before it counts as no reply.
  if (!bytes || bytes->empty() || bytes->back() != '\n') return std::nullopt;
  bytes->pop_back();
  auto reply = mcp::parse_reply(*bytes);
  if (!reply) return std::nullopt;
  return std::move(reply).value();
}

std::string envelope_code(const json::Value& envelope) {
  const json::Value* ok = envelope.find("ok");
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) return "";
  const json::Value* err = envelope.find("error");
  const json::Value* code = err != nullptr ? err->find("code") : nullptr;
  // "?" stands for an envelope that is neither a success nor carries a string code, so it cannot
  // pass for a success.
  return code != nullptr && code->is_string() ? code->as_string() : "?";
}

}  // namespace harbrine::testing
