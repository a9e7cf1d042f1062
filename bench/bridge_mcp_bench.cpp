// harbrine-mcp as a whole process, against a socket server in this process
// that answers every request at once: the tools/call round trip over one
// session (median and 99th percentile of 1,000 calls; goal under 1 ms
// median), and the time from starting the program to its initialize reply
// (goal under 5 ms).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "mcp/protocol/frame.h"
#include "mcp/protocol/records.h"

namespace {

using namespace harbrine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Bridge;

// Creates or truncates a file that only its owner can read. The mode given to open applies only to
// a file it creates, so fchmod sets 0600 on one that already existed too. If the open fails, no
// file is written and the caller isn't told.
void write_private(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::fchmod(fd, 0600);
  ::close(fd);
}

// A private layout with a profile, a descriptor and a listening socket whose
// server replies to each request with a small success envelope.
class App {
 public:
  // The files and the listening socket are in place before the server thread starts. A client that
  // connects before the first accept waits in the listen backlog.
  App() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/harbrine-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const fs::path mcp = root_ / "mcp";
    const fs::path run = root_ / "run";
    ::mkdir(mcp.c_str(), 0700);
    ::mkdir(run.c_str(), 0700);
    // The one-letter name keeps the path short, as sun_path holds 108 bytes on Linux: this one
    // takes 32 characters and the terminating null.
    socket_ = (run / "s").string();
    // The files form a chain: the bridge is given the profile's path, the profile names
    // endpoint.json, and the descriptor written there holds the socket path.
    mcp::Profile profile{"c3a1e0d2-7b4f-4e6a-9c8d-1f2e3d4c5b6a", std::string(64, 't'), "bench",
                         "0b6f4d52-2b7e-4f3c-8d67-6b1f7b2c9a00", (mcp / "endpoint.json").string()};
    mcp::Descriptor descriptor{1, "bench", "5f0c1c9e-8a43-4a8e-9a57-1d1c3b0f2a11", socket_};
    profile_ = (mcp / "profile.json").string();
    write_private(profile_, mcp::serialize(profile));
    write_private(profile.descriptor, mcp::serialize(descriptor));

    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::chmod(socket_.c_str(), 0600);
    ::listen(listen_fd_, 64);
    server_ = std::thread([this] { serve(); });
  }

  // The thread is joined before the socket is closed, so serve never polls a closed descriptor. An
  // idle server sees the flag within about 50 ms.
  ~App() {
    stopping_ = true;
    server_.join();
    ::close(listen_fd_);
    fs::remove_all(root_);
  }

  const std::string& profile() const { return profile_; }

 private:
  // Takes one connection at a time and answers one request on it, echoing the method and id, then
  // closes it.
  void serve() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto frame = mcp::read_frame(
          [&](char* buf, size_t max) -> ssize_t {
            pollfd q{fd, POLLIN, 0};
            // A client that connects and stays silent holds the loop for at most 5 s per read.
            if (::poll(&q, 1, 5000) <= 0) return -1;
            return ::recv(fd, buf, max, 0);
          },
          mcp::kMaxRequestFrame);
      if (frame) {
        if (auto request = mcp::parse_request(frame.value())) {
          json::Object data;
          data.push_back({"method", json::Value(request->method)});
          json::Object env;
          env.push_back({"data", json::Value(std::move(data))});
          env.push_back({"ok", json::Value(true)});
          const std::string reply =
              mcp::serialize(mcp::Reply{1, request->id, json::Value(std::move(env))}) + "\n";
          // With MSG_NOSIGNAL, a client that has hung up causes a send error instead of a SIGPIPE
          // that would end the benchmark.
          mcp::write_frame([&](const char* b, size_t n) { return ::send(fd, b, n, MSG_NOSIGNAL); },
                           reply);
          ::shutdown(fd, SHUT_WR);
        }
      }
      ::close(fd);
    }
  }

  fs::path root_;
  std::string socket_;
  std::string profile_;
  int listen_fd_ = -1;
  // Set by the destroying thread and read by the server thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

const char* kInitialize =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
    "\"2025-11-25\",\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}\n";

// Sorts the samples in place and picks by index: of 1,000, the median is us[500] and the 99th
// percentile us[990]; of 100, the latter is us[99], the slowest.
void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The bridge is declared after the app, so it is destroyed first, while the server is still
// running.
void BM_ToolsCallRoundTrip(benchmark::State& state) {
  App app;
  Bridge bridge(app.profile());
  if (!bridge.ok() || !bridge.send(kInitialize) || !bridge.read_line() ||
      !bridge.send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n")) {
    state.SkipWithError("harbrine-mcp did not start a session");
    return;
  }
  std::vector<double> us;
  us.reserve(1000);
  int id = 1;
  for (auto _ : state) {
    // Built before the clock starts. Ids count from 1, as initialize used 0.
    const std::string call = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id++) +
                             ",\"method\":\"tools/call\",\"params\":{\"name\":\"get_project\","
                             "\"arguments\":{\"project_id\":\"p\"}}}\n";
    const auto start = Clock::now();
    // Only one call is in flight, so the next line is taken as its answer.
    if (!bridge.send(call) || !bridge.read_line()) {
      state.SkipWithError("no answer to tools/call");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  percentiles(state, us);
}
BENCHMARK(BM_ToolsCallRoundTrip)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Each iteration starts a new process against the same app.
void BM_StartToInitializeReply(benchmark::State& state) {
  App app;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    Bridge bridge(app.profile());
    if (!bridge.ok() || !bridge.send(kInitialize) || !bridge.read_line()) {
      state.SkipWithError("no initialize reply");
      break;
    }
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    us.push_back(elapsed);
    // The library expects seconds: 4,000 microseconds become 0.004.
    state.SetIterationTime(elapsed / 1e6);
  }
  percentiles(state, us);
}
// Manual time leaves out the Bridge destructor, which waits for the child to exit in 2 ms steps.
BENCHMARK(BM_StartToInitializeReply)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
