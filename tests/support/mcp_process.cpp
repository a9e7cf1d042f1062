/*
 * Starts a program with its three standard streams on pipes and lets a test talk to it line by
 * line. send() writes to the child's input, read_line() splits its output through a buffer kept
 * between calls, and wait() reaps it and gathers the rest of its standard error. Once reaped_ is
 * set the pid is no longer signalled, as the kernel may give it to another process. The free
 * functions build the JSON-RPC messages to send.
 */
#include "support/mcp_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/support.h"

namespace harbrine::json {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in Value's namespace.
void PrintTo(const Value& v, std::ostream* os) { *os << write_canonical(v); }
}  // namespace harbrine::json

namespace harbrine::testing {

void die_with_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

json::Value obj(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.push_back({k, v});
  return json::Value(std::move(o));
}

// ---- McpProcess ----

std::string mcp_program() { return child_program("harbrine-mcp").string(); }

McpProcess::McpProcess(std::vector<std::string> args, std::string program) {
  // Ignored once for the whole test binary: writing to a child that has gone
  // away must fail, not end the test.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  if (program.empty()) program = mcp_program();
  int in[2], out[2], err[2];
  // Close-on-exec keeps the spare pipe ends out of the new program; dup2 leaves the flag off its
  // copies 0, 1 and 2. If the child inherited in[1], it would never see the end of its own input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    die_with_errno("pipe2");
  }
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  for (auto& a : args) argv_s.push_back(std::move(a));
  std::vector<char*> argv;
  // Pointers are taken only once argv_s is complete, since a later push_back could move the
  // strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) die_with_errno("fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The program must not rely on the test's own ignored SIGPIPE.
    ::signal(SIGPIPE, SIG_DFL);
    // A failure here or in execv does not throw in the test; it shows as exit code 127 from
    // wait(). _exit skips the exit handlers copied from the parent.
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
    // The 5 seconds apply to each round, not to the whole message.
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
    // Buffered lines go first, even with no time left: after one read of "a\nb\nc" this call gives
    // "a", the next gives "b", and "c" waits for its newline.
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
  // Text that does not parse gives the same nullopt as a timeout, and its line is used up.
  auto v = json::parse(*line, 200);
  if (!v) return std::nullopt;
  return std::move(v).value();
}

void McpProcess::drain_err(int timeout_ms) {
  for (;;) {
    pollfd p{err_, POLLIN, 0};
    // The timeout restarts with each round, so it bounds the silence and not the total; 0 takes
    // only what is already there.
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
    // status_ gets the raw value: exit code 3 reads as 768 on Linux, so callers need WIFEXITED and
    // WEXITSTATUS.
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

// Without an id the message is a JSON-RPC notification, to which the receiver sends no response.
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
