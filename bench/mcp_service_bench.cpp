// The MCP connection service in a headless application with a real
// configuration owner and runtime, the tools' dispatcher answering
// get_capabilities:
// - tools/call through the real harbrine-mcp and the listener (1,000 calls;
//   goal: median under 1 ms, 99th percentile under 5 ms);
// - one raw connection from connect to end of stream (goal: median under
//   200 us, at most 500 us);
// - pairing from end to end, on disk and on tmpfs (goal: under 30 ms);
// - opening the storage with 8 connections of 1,000 grants each, the store
//   epochs equal and MCP disabled (goal: under 20 ms).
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
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/mcp_storage.h"
#include "bridge_process.h"
#include "config/config_owner.h"
#include "core/uuid.h"
#include "mcp/commands.h"
#include "mcp/protocol/private_files.h"
#include "mcp/protocol/records.h"
#include "mcp/service.h"
#include "mcp_bench_host.h"
#include "runtime/process_manager.h"
#include "shell/headless_app.h"

namespace {

using namespace harbrine;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using bench::Bridge;
using bench::Host;
using bench::percentiles;

std::optional<std::string> pair_profile(Host& host) {
  if (!host.open() || !mcp::mcp_enable(host.app(), true).ok()) return std::nullopt;
  auto paired = mcp::mcp_pair(host.app(), "bench", {});
  if (!paired) return std::nullopt;
  return host.mcp_dir() + "/" + paired->find("id")->as_string() + ".json";
}

void BM_ToolsCallThroughTheBridge(benchmark::State& state) {
  Host host("/tmp");
  auto profile = pair_profile(host);
  if (!profile) return state.SkipWithError("pairing failed");
  Bridge bridge(*profile);
  if (!bridge.start_session()) {
    return state.SkipWithError("harbrine-mcp did not start a session");
  }
  std::vector<double> us;
  us.reserve(1000);
  int id = 1;
  for (auto _ : state) {
    const std::string call = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id++) +
                             ",\"method\":\"tools/call\",\"params\":{\"name\":\"get_capabilities\","
                             "\"arguments\":{}}}\n";
    const auto start = SteadyClock::now();
    auto line = bridge.send(call) ? bridge.read_line() : std::nullopt;
    if (!line || line->find("\"isError\":false") == std::string::npos) {
      state.SkipWithError("no answer to tools/call");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  percentiles(state, us);
}
BENCHMARK(BM_ToolsCallThroughTheBridge)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_RawConnectionToEndOfStream(benchmark::State& state) {
  Host host("/tmp");
  auto path = pair_profile(host);
  if (!path) return state.SkipWithError("pairing failed");
  auto profile = mcp::parse_profile(Host::read(*path)).value();
  const std::string socket = host.socket();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  mcp::Request request{1,
                       new_uuid_v4(),
                       profile.connection_id,
                       profile.token,
                       profile.store_epoch,
                       "get_capabilities",
                       json::Value::object()};
  const std::string line = mcp::serialize(request) + "\n";
  std::vector<double> us;
  us.reserve(1000);
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
    size_t got = 0;
    char buf[8192];
    for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += size_t(n);
    ::close(fd);
    if (!ok || got == 0) {
      state.SkipWithError("no reply");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  percentiles(state, us);
}
BENCHMARK(BM_RawConnectionToEndOfStream)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Pairs and revokes in turn; only the pairing is timed.
void pair_on(benchmark::State& state, const std::string& base) {
  Host host(base);
  if (!host.open() || !mcp::mcp_enable(host.app(), true).ok()) {
    return state.SkipWithError("MCP did not start");
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    auto paired = mcp::mcp_pair(host.app(), "bench", {});
    const double elapsed =
        std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
    if (!paired) {
      state.SkipWithError(paired.error().c_str());
      break;
    }
    us.push_back(elapsed);
    state.SetIterationTime(elapsed / 1e6);
    (void)mcp::mcp_revoke(host.app(), paired->find("id")->as_string());
  }
  percentiles(state, us);
}
void BM_PairOnDisk(benchmark::State& state) { pair_on(state, "/var/tmp"); }
void BM_PairOnTmpfs(benchmark::State& state) { pair_on(state, "/dev/shm"); }
BENCHMARK(BM_PairOnDisk)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairOnTmpfs)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OpenStorageWithLargeGrants(benchmark::State& state) {
  Host host("/tmp");
  const std::string epoch = config_snapshot(host.owner()).store_epoch;
  mcp::Registry registry = mcp::empty_registry(mcp::canonical_epoch(epoch));
  for (int c = 0; c < 8; ++c) {
    mcp::Connection connection;
    connection.id = new_uuid_v4();
    connection.label = "connection " + std::to_string(c);
    connection.created_at = "2026-12-19T00:00:00Z";
    connection.token_hash = std::string(64, 'a');
    connection.store_epoch = registry.store_epoch;
    for (int g = 0; g < 1000; ++g) {
      mcp::Grant grant;
      grant.project_id = new_uuid_v4();
      grant.metadata = true;
      connection.grants.projects.push_back(grant);
    }
    registry.connections.push_back(std::move(connection));
  }
  ::mkdir(host.mcp_dir().c_str(), 0700);
  if (!mcp::write_mcp_registry(host.mcp_dir() + "/registry.json", registry)) {
    return state.SkipWithError("registry not written");
  }
  for (auto _ : state) {
    host.restart_app();
    const auto start = SteadyClock::now();
    const bool opened = host.open();
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
    if (!opened) {
      state.SkipWithError("storage unavailable");
      break;
    }
  }
}
BENCHMARK(BM_OpenStorageWithLargeGrants)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
