// The supervisor's CPU while nothing happens: the manager with N services
// (each printing a line a second), the port scan and the metrics sampler,
// for HARBRINE_BENCH_CPU_SECONDS (60 by default). Reported as percent of one
// core over that window: the process's own CPU (RUSAGE_SELF) and that of
// the helper programs it runs and reaps, lsof and docker (RUSAGE_CHILDREN;
// the services are not reaped inside the window, so they are not in it).
//
// Goals: own CPU under 0.25% with 20 services and under 1% with 200; own and
// children together under 0.6% with a stub docker. The real docker client
// costs about 13 ms a call by itself (one call every scan), so that case is
// reported apart, with the cost of one call measured beside it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/commands.h"
#include "runtime/metrics.h"
#include "runtime/port_probe.h"
#include "runtime/port_scan.h"
#include "runtime_host.h"

namespace {

using namespace harbrine;
using harbrine::bench::Runtime;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = "/tmp/harbrine-cpu-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A login-shell home whose PATH finds a docker that lists one compose
// container of `project` at once.
fs::path stub_docker_home(const fs::path& root, const fs::path& project) {
  const fs::path home = root / "home";
  fs::create_directories(home / "bin");
  write_file(home / ".bash_profile", "export PATH='" + (home / "bin").string() + "':\"$PATH\"\n");
  const fs::path docker = home / "bin" / "docker";
  write_file(docker, "#!/bin/sh\nprintf 'bench-db-1\\t" + project.string() +
                         "\\t0.0.0.0:5432->5432/tcp\\n'\n");
  ::chmod(docker.c_str(), 0755);
  return home;
}

// range(0): services; range(1): 1 for the docker client the login shell
// finds, 0 for the stub.
void BM_SupervisorIdleCpu(benchmark::State& state) {
  const int services = static_cast<int>(state.range(0));
  const bool real_docker = state.range(1) != 0;
  const char* env = std::getenv("HARBRINE_BENCH_CPU_SECONDS");
  const auto window = std::chrono::seconds(env != nullptr ? std::atoi(env) : 60);

  TempFolder dir;
  if (dir.path.empty()) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const fs::path project = dir.path / "project";
  fs::create_directory(project);

  Runtime rt;
  PortProbes& probes = rt.manager->port_probes();
  if (!real_docker) {
    probes.docker = std::make_shared<DockerLocator>(DockerLocator::Settings{
        "/bin/bash", {{"HOME", stub_docker_home(dir.path, project).string()}}, kProbeLimit});
  }
  // Looked up (and kept) before the window, as the first scan would.
  const std::optional<std::string> docker = probes.docker->docker_available();
  if (!docker) {
    state.SkipWithError("no docker on the login shell's PATH");
    return;
  }
  state.SetLabel(real_docker ? "docker " + *docker : "stub docker");
  constexpr int kDockerCalls = 5;
  const double docker_before = cpu_seconds(RUSAGE_CHILDREN);
  for (int i = 0; i < kDockerCalls; ++i) (void)scan_docker_ports(probes);
  const double docker_ms = (cpu_seconds(RUSAGE_CHILDREN) - docker_before) / kDockerCalls * 1e3;

  for (int i = 0; i < services; ++i) {
    const std::string id = "ticker-" + std::to_string(i);
    const size_t from = rt.app->event_count();
    if (!start_service(rt.manager, rt.app,
                       rt.service(id, "while :; do echo tick; sleep 1; done", project.string()))
             .ok() ||
        !rt.wait_status(id, "running", from, 30s)) {
      state.SkipWithError("a service did not start");
      return;
    }
  }

  for (auto _ : state) {
    PortScanLoop scan(rt.manager, rt.app);
    MetricsSampler sampler(rt.manager, rt.app, online_cpus());
    // The first scan and the sampler's first pass (with its baseline) come
    // before the window.
    std::this_thread::sleep_for(3s);
    const auto begun = std::chrono::steady_clock::now();
    const double self_before = cpu_seconds(RUSAGE_SELF);
    const double children_before = cpu_seconds(RUSAGE_CHILDREN);
    std::this_thread::sleep_for(window);
    const double self = cpu_seconds(RUSAGE_SELF) - self_before;
    const double children = cpu_seconds(RUSAGE_CHILDREN) - children_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    state.counters["own_pct"] = self / wall * 100;
    state.counters["children_pct"] = children / wall * 100;
    state.counters["total_pct"] = (self + children) / wall * 100;
    state.counters["children_ms_per_scan"] =
        children * 1e3 / (wall / std::chrono::duration<double>(kPortScanPeriod).count());
  }
  state.counters["services"] = services;
  state.counters["docker_ms_per_call"] = docker_ms;
}
BENCHMARK(BM_SupervisorIdleCpu)
    ->Args({20, 0})
    ->Args({20, 1})
    ->Args({200, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return harbrine::bench::run_in_private_home(argc, argv); }
