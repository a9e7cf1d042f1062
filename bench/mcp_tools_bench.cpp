// The MCP read tools in a headless application with a real configuration
// owner and runtime, 20 projects of 5 services and the trusted local
// connection:
// - each read tool through the real harbrine-mcp, the socket and the
//   dispatcher (1,000 calls each; goal: median under 1 ms, 99th percentile
//   under 5 ms);
// - the dispatcher alone, in process (goal: under 150 us);
// - get_service_logs, limit 200, over a full 256 KiB terminal ring with a
//   credential on one line in twenty, in process (goal: under 3 ms);
// - a list page that shrinks from 100 items of 5 KB (goal: under 5 ms).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "core/uuid.h"
#include "main_owned.h"
#include "mcp/commands.h"
#include "mcp/dispatcher.h"
#include "mcp/protocol/canonical_json.h"
#include "mcp_bench_host.h"
#include "runtime/commands.h"
#include "runtime/stop.h"
#include "runtime/terminal.h"

namespace {

using namespace harbrine;
using SteadyClock = std::chrono::steady_clock;
using bench::Bridge;
using bench::Host;
using bench::percentiles;

// The host with its projects, the trusted local connection and its profile.
struct Fixture {
  explicit Fixture(size_t projects, size_t services_each, size_t command_bytes = 16)
      : host("/tmp") {
    auto committed = commit_config(host.owner(), std::nullopt, false,
                                   [&](AppConfig& doc, Native&) -> std::optional<std::string> {
                                     for (size_t p = 0; p < projects; ++p) {
                                       Project project;
                                       project.id = new_uuid_v4();
                                       project.name = "project " + std::to_string(p);
                                       project.description = "a project";
                                       for (int a = 0; a < 2; ++a) {
                                         ProjectAction action;
                                         action.id = new_uuid_v4();
                                         action.name = "action " + std::to_string(a);
                                         action.command = "npm test";
                                         project.actions.push_back(action);
                                       }
                                       for (size_t s = 0; s < services_each; ++s) {
                                         Service service;
                                         service.id = new_uuid_v4();
                                         service.project_id = project.id;
                                         service.name = "service " + std::to_string(s);
                                         service.path = "/tmp";
                                         service.command = std::string(command_bytes, 'c');
                                         doc.services.push_back(service);
                                       }
                                       doc.projects.push_back(project);
                                     }
                                     return std::nullopt;
                                   });
    if (!committed || !host.open() || !mcp::mcp_enable(host.app(), true).ok() ||
        !mcp::mcp_local_configuration(host.app(), mcp::ClientKind::Codex).ok()) {
      return;
    }
    auto service = host.app().try_state<mcp::McpService>();
    auto lock = service->lock();
    for (const mcp::Connection& c : service->state().registry.connections) {
      if (c.trusted_local) connection_id = c.id;
    }
    profile_path = host.mcp_dir() + "/" + connection_id + ".json";
    profile = mcp::parse_profile(Host::read(profile_path)).value();
    const OwnerState state = snapshot_owner_state(host.owner());
    config = state.config;
  }
  bool ok() const { return !connection_id.empty(); }

  // One call straight into the dispatcher, as the request path makes it.
  json::Value dispatch(const std::string& method, json::Value arguments) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return json::Value();
    mcp::Request request{
        1,      new_uuid_v4(),       connection_id, profile.token, profile.store_epoch,
        method, std::move(arguments)};
    auto service = host.app().try_state<mcp::McpService>();
    json::Value envelope;
    {
      auto lock = service->lock();
      mcp::McpState& state = service->state();
      const mcp::Connection connection = *state.registry.find(connection_id);
      mcp::DispatchCall call{*service,    state,         connection,
                             request,     &host.owner(), host.manager().get(),
                             &host.app(), fds[0]};
      envelope = mcp::dispatch_tool_call(call, system_clock(), routes);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return envelope;
  }

  Host host;
  mcp::ToolRoutes routes = mcp::default_tool_routes();
  std::string connection_id;
  std::string profile_path;
  mcp::Profile profile;
  AppConfig config;
};

bool succeeded(const json::Value& envelope) {
  const json::Value* ok = envelope.find("ok");
  return ok != nullptr && ok->is_bool() && ok->as_bool();
}

bench::MainOwned<Fixture> g_twenty_projects;

Fixture& twenty_projects() { return g_twenty_projects.get(20, 5); }

// The arguments of each read tool against the fixture's first project.
json::Value arguments_of(const Fixture& f, const std::string& tool) {
  const Project& project = f.config.projects.front();
  const Service& service = f.config.services.front();
  if (tool == "get_capabilities" || tool == "list_projects") return json::Value::object();
  if (tool == "get_action_run") {
    return json::Object{{"project_id", project.id}, {"action_id", project.actions.front().id}};
  }
  if (tool == "get_service_status" || tool == "get_service_logs") {
    return json::Object{{"project_id", project.id}, {"service_id", service.id}};
  }
  return json::Object{{"project_id", project.id}};
}

void BM_ReadToolThroughTheBridge(benchmark::State& state, const std::string& tool) {
  Fixture& f = twenty_projects();
  if (!f.ok()) return state.SkipWithError("no local connection");
  Bridge bridge(f.profile_path);
  if (!bridge.start_session()) {
    return state.SkipWithError("harbrine-mcp did not start a session");
  }
  const std::string params =
      json::write_canonical(json::Object{{"name", tool}, {"arguments", arguments_of(f, tool)}});
  std::vector<double> us;
  us.reserve(1000);
  int id = 1;
  for (auto _ : state) {
    const std::string call = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id++) +
                             ",\"method\":\"tools/call\",\"params\":" + params + "}\n";
    const auto start = SteadyClock::now();
    auto line = bridge.send(call) ? bridge.read_line() : std::nullopt;
    if (!line || line->find("\"isError\":false") == std::string::npos) {
      state.SkipWithError(("no answer from " + tool).c_str());
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  percentiles(state, us);
}
BENCHMARK_CAPTURE(BM_ReadToolThroughTheBridge, get_capabilities, std::string("get_capabilities"))
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadToolThroughTheBridge, list_projects, std::string("list_projects"))
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadToolThroughTheBridge, get_project, std::string("get_project"))
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadToolThroughTheBridge, list_services, std::string("list_services"))
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadToolThroughTheBridge, get_service_status,
                  std::string("get_service_status"))
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadToolThroughTheBridge, list_actions, std::string("list_actions"))
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadToolThroughTheBridge, get_action_run, std::string("get_action_run"))
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadToolThroughTheBridge, get_service_logs, std::string("get_service_logs"))
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

void BM_DispatcherAlone(benchmark::State& state, const std::string& tool) {
  Fixture& f = twenty_projects();
  if (!f.ok()) return state.SkipWithError("no local connection");
  const json::Value args = arguments_of(f, tool);
  for (auto _ : state) {
    if (!succeeded(f.dispatch(tool, args))) {
      state.SkipWithError("the dispatcher refused");
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_DispatcherAlone, list_projects, std::string("list_projects"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DispatcherAlone, list_services, std::string("list_services"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DispatcherAlone, get_service_status, std::string("get_service_status"))
    ->Unit(benchmark::kMicrosecond);

void BM_ServiceLogsOverAFullRing(benchmark::State& state) {
  Fixture f(1, 1);
  if (!f.ok()) return state.SkipWithError("no local connection");
  Service service = f.config.services.front();
  // About 360 KiB of output, so the ring holds its last 256 KiB.
  service.command =
      "awk 'BEGIN{for(i=0;i<8000;i++){if(i%20==0)print \"export GITHUB_TOKEN=ghp_\" i "
      "\"abcdefabcdefabcdefabcdef\";else printf \"line %d of the build: "
      "compiled module %d ok\\n\", i, i}}'; sleep 600";
  if (!start_service(f.host.manager(), f.host.app_ptr(), service).ok()) {
    return state.SkipWithError("the service did not start");
  }
  const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
  for (;;) {
    auto read = f.host.manager()->terminals().read(service.id, 0);
    if (read && read->end >= 300000) break;
    if (SteadyClock::now() > deadline) {
      stop_all_processes(f.host.manager());
      return state.SkipWithError("the output did not arrive");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const json::Value args =
      json::Object{{"project_id", service.project_id}, {"service_id", service.id}, {"limit", 200}};
  for (auto _ : state) {
    const json::Value envelope = f.dispatch("get_service_logs", args);
    if (!succeeded(envelope) || !envelope.find("data")->find("redacted")->as_bool()) {
      state.SkipWithError("no redacted lines");
      break;
    }
  }
  stop_all_processes(f.host.manager());
}
BENCHMARK(BM_ServiceLogsOverAFullRing)->Unit(benchmark::kMicrosecond);

void BM_ShrinkingPage(benchmark::State& state) {
  Fixture f(1, 100, 5000);
  if (!f.ok()) return state.SkipWithError("no local connection");
  const json::Value args =
      json::Object{{"project_id", f.config.projects.front().id}, {"page_size", 100}};
  for (auto _ : state) {
    const json::Value envelope = f.dispatch("list_services", args);
    if (!succeeded(envelope) || envelope.find("data")->find("items")->as_array().size() >= 100) {
      state.SkipWithError("the page did not shrink");
      break;
    }
  }
}
BENCHMARK(BM_ShrinkingPage)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return harbrine::bench::run_benchmarks(argc, argv, [] { g_twenty_projects.reset(); });
}
