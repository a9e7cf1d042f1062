#include "bridge_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/uuid.h"
#include "mcp/protocol/frame.h"

namespace harbrine::json {
void PrintTo(const Value& v, std::ostream* os) { *os << write_canonical(v); }
}  // namespace harbrine::json

namespace harbrine::testing {

namespace {

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Ignored once for the whole test binary: writing to a child that has gone
// away must fail, not end the test.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

json::Value obj(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.push_back({k, v});
  return json::Value(std::move(o));
}

// ---- BridgeLayout ----

BridgeLayout::BridgeLayout() {
  for (const std::string& d : {mcp_dir(), run_dir()}) {
    if (::mkdir(d.c_str(), 0700) != 0 || ::chmod(d.c_str(), 0700) != 0) die("mkdir " + d);
  }
  profile.connection_id = new_uuid_v4();
  profile.token = std::string(64, 'a');
  profile.identity = "com.norvate.harbrine:test";
  profile.store_epoch = new_uuid_v4();
  profile.descriptor = descriptor_path();
  descriptor.identity = profile.identity;
  descriptor.app_instance_id = new_uuid_v4();
  descriptor.socket = socket_path();
  write_profile();
  write_descriptor();
}

void BridgeLayout::write_private(const std::string& path, const std::string& bytes) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) die("create " + path);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) die("write " + path);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::fchmod(fd, 0600);
  ::close(fd);
}

void BridgeLayout::write_profile() const { write_private(profile_path(), mcp::serialize(profile)); }
void BridgeLayout::write_descriptor() const {
  write_private(descriptor_path(), mcp::serialize(descriptor));
}

// ---- StubServer ----

json::Value StubServer::success(std::string_view method) {
  return obj({{"app_instance_id", "5f0c1c9e-8a43-4a8e-9a57-1d1c3b0f2a11"},
              {"config_revision", "7"},
              {"data", obj({{"method", json::Value(method)}})},
              {"observed_at", "2026-12-19T00:00:00Z"},
              {"ok", true},
              {"schema_version", 1},
              {"store_epoch", "0b6f4d52-2b7e-4f3c-8d67-6b1f7b2c9a00"}});
}

StubServer::StubServer(const std::string& path, Handler handler) : handler_(std::move(handler)) {
  if (!handler_) {
    handler_ = [](const mcp::Request& r) {
      StubAction a;
      a.result = success(r.method);
      return a;
    };
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::chmod(path.c_str(), 0600) != 0) die("chmod");
  if (::listen(listen_fd_, 64) != 0) die("listen");
  acceptor_ = std::thread([this] { accept_loop(); });
}

StubServer::~StubServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

void StubServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void StubServer::serve(int fd) {
  StubSeen s;
  auto frame = mcp::read_frame(
      [&](char* buf, size_t max) -> ssize_t {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return -1;
        const ssize_t n = ::recv(fd, buf, max, 0);
        if (n > 0) s.bytes_received += static_cast<size_t>(n);
        return n;
      },
      mcp::kMaxRequestFrame);
  StubAction action;
  action.kind = StubAction::Close;
  if (!frame) {
    s.read_failed = true;
  } else {
    s.frame = frame.value();
    if (auto r = mcp::parse_request(s.frame)) s.request = std::move(r).value();
    char c;
    s.request_half_closed = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    if (s.request) action = handler_(*s.request);
  }
  size_t index;
  {
    std::lock_guard lock(mu_);
    index = seen_.size();
    seen_.push_back(s);
  }
  cv_.notify_all();

  if (action.kind == StubAction::Hold) {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    bool gone = false;
    while (!released_ && !stopping_) {
      lock.unlock();
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 10) > 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) gone = true;
      lock.lock();
      if (gone) {
        seen_[index].peer_closed_while_held = true;
        ++peer_closed_;
        cv_.notify_all();
        break;
      }
    }
    --held_;
    if (gone || stopping_) {
      ::close(fd);
      return;
    }
    action.kind = StubAction::Reply;
  }

  switch (action.kind) {
    case StubAction::Reply: {
      mcp::Reply reply;
      reply.api_major = action.api_major;
      reply.id = action.id ? *action.id : s.request->id;
      reply.result = action.result;
      send_all(fd, mcp::serialize(reply) + "\n");
      ::shutdown(fd, SHUT_WR);
      break;
    }
    case StubAction::Raw:
      send_all(fd, action.raw);
      ::shutdown(fd, SHUT_WR);
      break;
    case StubAction::Close:
    case StubAction::Hold:
      break;
  }
  ::close(fd);
}

bool StubServer::wait_seen(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
}

bool StubServer::wait_held(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
}

bool StubServer::wait_peer_closed(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return peer_closed_ >= n; });
}

void StubServer::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<StubSeen> StubServer::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t StubServer::held() {
  std::lock_guard lock(mu_);
  return held_;
}

// ---- McpProcess ----

std::string mcp_program() { return child_program("harbrine-mcp").string(); }

McpProcess::McpProcess(std::vector<std::string> args, std::string program) {
  (void)kSigpipeIgnored;
  if (program.empty()) program = mcp_program();
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    die("pipe2");
  }
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  for (auto& a : args) argv_s.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The program must not rely on the test's own ignored SIGPIPE.
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

McpProcess::~McpProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool McpProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    pollfd p{in_, POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool McpProcess::send_json(const json::Value& message) {
  return send(json::write_compact(message) + "\n");
}

void McpProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void McpProcess::close_stdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::optional<std::string> McpProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto lf = out_buf_.find('\n'); lf != std::string::npos) {
      std::string line = out_buf_.substr(0, lf);
      out_buf_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out_buf_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<json::Value> McpProcess::read_message(std::chrono::milliseconds limit) {
  auto line = read_line(limit);
  if (!line) return std::nullopt;
  auto v = json::parse(*line, 200);
  if (!v) return std::nullopt;
  return std::move(v).value();
}

void McpProcess::drain_err(int timeout_ms) {
  for (;;) {
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) return;
    err_buf_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<int> McpProcess::wait(std::chrono::milliseconds limit) {
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      drain_err(100);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::string McpProcess::err() {
  drain_err(0);
  return err_buf_;
}

json::Value rpc_request(json::Value id, std::string_view method, json::Value params) {
  json::Object o;
  o.push_back({"jsonrpc", "2.0"});
  o.push_back({"id", std::move(id)});
  o.push_back({"method", json::Value(method)});
  if (!params.is_null()) o.push_back({"params", std::move(params)});
  return json::Value(std::move(o));
}

json::Value rpc_notification(std::string_view method, json::Value params) {
  json::Object o;
  o.push_back({"jsonrpc", "2.0"});
  o.push_back({"method", json::Value(method)});
  if (!params.is_null()) o.push_back({"params", std::move(params)});
  return json::Value(std::move(o));
}

json::Value initialize_params(std::string_view version) {
  return obj({{"protocolVersion", json::Value(version)},
              {"capabilities", json::Value::object()},
              {"clientInfo", obj({{"name", "test"}, {"version", "1"}})}});
}

}  // namespace harbrine::testing
