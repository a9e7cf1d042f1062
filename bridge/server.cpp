#include "bridge/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/fatal.h"
#include "core/os_error.h"
#include "mcp/protocol/canonical_json.h"
#include "mcp/protocol/error_envelope.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/protocol/protocol_versions.h"
#include "mcp/protocol/tool_contract.h"
#include "platform/unique_fd.h"

namespace harbrine::bridge {

std::string negotiate_protocol_version(const std::string& requested) {
  if (mcp::is_supported_protocol_version(requested)) return requested;
  return std::string(mcp::latest_protocol_version());
}

const json::Value& tool_descriptions() {
  // The contract is part of the program and never changes, so it is read once
  // rather than on every tools/list and tools/call.
  static const json::Value descriptions = [] {
    static constexpr std::array<std::string_view, 8> kKept{
        "name",         "title",       "description", "inputSchema",
        "outputSchema", "annotations", "icons",       "_meta"};
    const json::Value* tools = tool_contract().find("tools");
    if (tools == nullptr || !tools->is_array()) fatal("tool contract: tools is not an array");
    json::Array out;
    for (const json::Value& entry : tools->as_array()) {
      if (!entry.is_object()) fatal("tool contract: a tool entry is not an object");
      json::Object d;
      for (std::string_view key : kKept) {
        if (const json::Value* v = entry.find(key)) d.push_back({std::string(key), *v});
      }
      out.emplace_back(std::move(d));
    }
    return json::Value(std::move(out));
  }();
  return descriptions;
}

json::Value tool_result(json::Value v) {
  const json::Value* ok = v.is_object() ? v.find("ok") : nullptr;
  const bool success = ok != nullptr && ok->is_bool() && ok->as_bool();
  json::Object text;
  text.push_back({"type", json::Value("text")});
  text.push_back({"text", json::Value(to_json_bytes(v))});
  json::Array content;
  content.emplace_back(std::move(text));
  json::Object result;
  result.push_back({"content", json::Value(std::move(content))});
  result.push_back({"isError", json::Value(!success)});
  result.push_back({"structuredContent", std::move(v)});
  return json::Value(std::move(result));
}

namespace {

using mcp::Message;
using mcp::MessageKind;

struct Call {
  json::Value id;
  std::string tool;
  json::Value arguments;
  CancelToken cancel;
  bool cancelled = false;  // under Session::calls_mu_
  std::atomic<bool> holds_permit{true};
};

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

json::Value object_of(std::string key, json::Value value) {
  json::Object o;
  o.push_back({std::move(key), std::move(value)});
  return json::Value(std::move(o));
}

class Session {
 public:
  Session(int in_fd, int out_fd, std::string connection_file, BridgeOptions options)
      : in_(in_fd),
        out_(out_fd),
        connection_file_(std::move(connection_file)),
        options_(options),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_fd_) fatal("Failed building the Runtime: " + last_os_error());
  }

  ~Session() { stop(); }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool run() {
    read_loop();
    finish_calls();
    stop();
    return established_;
  }

 private:
  // The workers that forward calls, started with the first call: a session
  // that only lists tools never pays for them, and start-up stays short.
  void start_workers() {
    if (!workers_.empty()) return;
    try {
      for (int i = 0; i < kMaxCalls; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      fatal(std::string("Failed building the Runtime: ") + e.what());
    }
  }

  // Reads standard input until it ends, a read fails, a line passes the limit
  // or the output fails; lines are handled in order, one at a time.
  void read_loop() {
    std::string line;
    mcp::LineGuard guard;
    std::vector<char> buf(65536);
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{in_, POLLIN, 0}, pollfd{wake_fd_.get(), POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (out_failed_.load()) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(in_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      if (n == 0) {
        // A last line without its newline still counts as a message.
        if (!line.empty()) handle_line(line);
        return;
      }
      const char* p = buf.data();
      const char* end = p + n;
      while (p < end) {
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
        const char* stop = lf != nullptr ? static_cast<const char*>(lf) + 1 : end;
        // An over-long line ends the session, with no JSON-RPC error.
        if (!guard.scan(std::string_view(p, static_cast<size_t>(stop - p)))) return;
        if (lf == nullptr) {
          line.append(p, end);
          break;
        }
        line.append(p, static_cast<const char*>(lf));
        handle_line(line);
        line.clear();
        if (out_failed_.load()) return;
        p = stop;
      }
    }
  }

  void handle_line(std::string_view line) {
    if (blank(line)) return;
    auto parsed = mcp::parse_message(line);
    if (!parsed) {
      const mcp::RpcFailure& f = parsed.error();
      write_line(mcp::error_line(f.id, f.code, f.message));
      return;
    }
    Message& m = parsed.value();
    switch (m.kind) {
      case MessageKind::Response:
        return;  // the bridge sends no requests, so no response is awaited
      case MessageKind::Notification:
        if (m.method == "notifications/cancelled") cancel(m);
        return;  // notifications, unknown ones included, are never answered
      case MessageKind::Request:
        handle_request(m);
        return;
    }
  }

  void handle_request(Message& m) {
    if (m.method == "ping") {
      write_line(mcp::result_line(m.id, json::Value::object()));
      return;
    }
    if (!established_) {
      if (m.method == "initialize") {
        initialize(m);
      } else if (m.method.rfind("tools/", 0) == 0) {
        write_line(mcp::error_line(m.id, mcp::kInvalidRequest,
                                   "Invalid Request: the session is not initialized"));
      } else {
        write_line(mcp::error_line(m.id, mcp::kMethodNotFound, "Method not found"));
      }
      return;
    }
    if (m.method == "tools/list") {
      write_line(mcp::result_line(m.id, object_of("tools", tool_descriptions())));
    } else if (m.method == "tools/call") {
      call_tool(m);
    } else if (m.method == "initialize") {
      write_line(mcp::error_line(m.id, mcp::kInvalidRequest,
                                 "Invalid Request: the session is already initialized"));
    } else {
      write_line(mcp::error_line(m.id, mcp::kMethodNotFound, "Method not found"));
    }
  }

  void initialize(const Message& m) {
    const json::Value* version = m.params.is_object() ? m.params.find("protocolVersion") : nullptr;
    if (version == nullptr || !version->is_string()) {
      write_line(mcp::error_line(m.id, mcp::kInvalidParams,
                                 "Invalid params: protocolVersion must be a string"));
      return;
    }
    json::Object info;
    info.push_back({"name", json::Value(kServerName)});
    info.push_back({"version", json::Value(kServerVersion)});
    json::Object result;
    result.push_back({"capabilities", object_of("tools", json::Value::object())});
    result.push_back(
        {"protocolVersion", json::Value(negotiate_protocol_version(version->as_string()))});
    result.push_back({"serverInfo", json::Value(std::move(info))});
    // The session is established once this reply is out.
    if (write_line(mcp::result_line(m.id, json::Value(std::move(result))))) established_ = true;
  }

  void call_tool(Message& m) {
    if (!m.has_params || !m.params.is_object()) {
      write_line(
          mcp::error_line(m.id, mcp::kInvalidParams, "Invalid params: params must be an object"));
      return;
    }
    json::Value* name = m.params.find("name");
    if (name == nullptr || !name->is_string()) {
      write_line(
          mcp::error_line(m.id, mcp::kInvalidParams, "Invalid params: name must be a string"));
      return;
    }
    json::Value* arguments = m.params.find("arguments");
    if (arguments != nullptr && !arguments->is_object()) {
      write_line(mcp::error_line(m.id, mcp::kInvalidParams,
                                 "Invalid params: arguments must be an object"));
      return;
    }
    if (find_contract_tool(name->as_string()) == nullptr) {
      write_line(mcp::error_line(m.id, mcp::kInvalidParams, "Unknown tool"));
      return;
    }
    if (!take_permit()) {
      write_line(mcp::result_line(m.id, tool_result(mcp::error("capacity-exceeded"))));
      return;
    }
    start_workers();
    auto call = std::make_shared<Call>();
    call->id = m.id;
    call->tool = std::move(name->as_string());
    call->arguments = arguments != nullptr ? std::move(*arguments) : json::Value::object();
    with_lock(calls_mu_, [&] {
      in_flight_.push_back(call);
      ++unfinished_;
    });
    with_lock(queue_mu_, [&] { queue_.push_back(call); });
    queue_cv_.notify_one();
  }

  // The client gave up on a request: it gets no response, its permit is free
  // again at once and its forwarding is abandoned (its socket closed).
  void cancel(const Message& m) {
    const json::Value* id = m.params.is_object() ? m.params.find("requestId") : nullptr;
    if (id == nullptr) return;
    std::vector<std::shared_ptr<Call>> hit;
    with_lock(calls_mu_, [&] {
      for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        if ((*it)->id == *id) {
          (*it)->cancelled = true;
          hit.push_back(std::move(*it));
          it = in_flight_.erase(it);
        } else {
          ++it;
        }
      }
    });
    for (auto& call : hit) {
      call->cancel.cancel();
      give_back(*call);
    }
  }

  bool take_permit() {
    int p = permits_.load();
    while (p > 0 && !permits_.compare_exchange_weak(p, p - 1)) {
    }
    return p > 0;
  }

  void give_back(Call& call) {
    if (call.holds_permit.exchange(false)) permits_.fetch_add(1);
  }

  void work() {
    for (;;) {
      std::shared_ptr<Call> call;
      {
        std::unique_lock lock(queue_mu_);
        queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        call = std::move(queue_.front());
        queue_.pop_front();
      }
      Result<json::Value> r =
          call->cancel.cancelled()
              ? Result<json::Value>(fail("outcome-unknown"))
              : bridge(connection_file_, call->tool, call->arguments, options_, &call->cancel);
      const bool respond = with_lock(calls_mu_, [&] {
        auto it = std::find(in_flight_.begin(), in_flight_.end(), call);
        if (it != in_flight_.end()) in_flight_.erase(it);
        return !call->cancelled;
      });
      give_back(*call);
      if (respond && !ended_.load()) {
        json::Value v = r ? std::move(r.value()) : mcp::error(r.error());
        write_line(mcp::result_line(call->id, tool_result(std::move(v))));
      }
      with_lock(calls_mu_, [&] { --unfinished_; });
      finished_cv_.notify_all();
    }
  }

  // The input has ended: the calls already taken are carried out and
  // answered, each within its own deadline, unless the output fails first.
  // (A client that closes its end of our input after its last request still
  // reads the replies.)
  void finish_calls() {
    std::unique_lock lock(calls_mu_);
    while (!finished_cv_.wait_for(lock, std::chrono::milliseconds(100),
                                  [&] { return unfinished_ == 0 || out_failed_.load(); })) {
      // A client that has gone away is noticed without waiting for a reply to
      // write: the write end of a pipe or socket whose reader closed polls as
      // an error or a hang-up.
      pollfd p{out_, 0, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        out_failed_.store(true);
      }
    }
  }

  // Writes one whole message line; false once the output has failed (the
  // client closed it), which ends the session.
  bool write_line(std::string_view line) {
    std::lock_guard lock(out_mu_);
    if (out_failed_.load()) return false;
    while (!line.empty()) {
      const ssize_t n = ::write(out_, line.data(), line.size());
      if (n > 0) {
        line.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The session has ended and the client no longer reads: give up.
        if (ended_.load()) break;
        pollfd p{out_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      break;
    }
    if (line.empty()) return true;
    with_lock(calls_mu_, [&] { out_failed_.store(true); });
    finished_cv_.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wake_fd_.get(), &one, sizeof one);
    return false;
  }

  // Ends the session: calls still in flight (only when the output failed)
  // are abandoned without a response, without waiting out their deadlines.
  void stop() {
    if (workers_.empty()) return;
    ended_.store(true);
    std::vector<std::shared_ptr<Call>> left;
    with_lock(calls_mu_, [&] {
      for (auto& c : in_flight_) c->cancelled = true;
      left.swap(in_flight_);
    });
    for (auto& c : left) c->cancel.cancel();
    with_lock(queue_mu_, [&] {
      stopping_ = true;
      queue_.clear();
    });
    queue_cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  const int in_;
  const int out_;
  const std::string connection_file_;
  const BridgeOptions options_;
  bool established_ = false;  // the reader thread's own

  std::mutex out_mu_;
  std::atomic<bool> out_failed_{false};
  platform::UniqueFd wake_fd_;

  std::atomic<int> permits_{kMaxCalls};
  std::mutex calls_mu_;
  std::vector<std::shared_ptr<Call>> in_flight_;
  size_t unfinished_ = 0;  // calls taken and not yet answered or dropped
  std::condition_variable finished_cv_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::shared_ptr<Call>> queue_;
  bool stopping_ = false;  // under queue_mu_
  std::atomic<bool> ended_{false};
  std::vector<std::thread> workers_;
};

}  // namespace

bool run_session(int in_fd, int out_fd, const std::string& connection_file,
                 const BridgeOptions& options) {
  Session session(in_fd, out_fd, connection_file, options);
  return session.run();
}

}  // namespace harbrine::bridge
