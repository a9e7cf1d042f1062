// The supervisor's CPU while nothing happens: the manager with N services
// (each printing a line a second), the port scan and the metrics sampler,
// for HARBRINE_BENCH_CPU_SECONDS (60 by default). Reported as percent of one
// core over that window: the process's own CPU (RUSAGE_SELF) and that of
// the helper programs it runs and reaps, lsof and docker (RUSAGE_CHILDREN;
// the services are not reaped inside the window, so they are not in it).
// These are CPU times, which a loaded machine changes least; the load
// average is reported beside them.
//
// Goals, the process and its helpers together: at most 0.4% of a core with
// 20 services and 1.5% with 200, with a stub docker and with a docker client
// that finds no daemon (as on machines with the client installed alone).
//
// BM_ScanTick is one scan by itself, docker absent: its wall time, its own
// CPU (the calling thread) and its helpers' CPU per tick.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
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

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// `services` services in `project` that print a line a second; false when
// one did not start.
bool start_tickers(Runtime& rt, int services, const fs::path& project) {
  for (int i = 0; i < services; ++i) {
    const std::string id = "ticker-" + std::to_string(i);
    const size_t from = rt.app->event_count();
    if (!start_service(rt.manager, rt.app,
                       rt.service(id, "while :; do echo tick; sleep 1; done", project.string()))
             .ok() ||
        !rt.wait_status(id, "running", from, 30s)) {
      return false;
    }
  }
  return true;
}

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
  // One call's cost, asked through a locator of its own so that the scan's
  // docker state starts afresh in the window.
  PortProbes once = probes;
  once.docker = real_docker ? std::make_shared<DockerLocator>() : probes.docker;
  constexpr int kDockerCalls = 5;
  const double docker_before = cpu_seconds(RUSAGE_CHILDREN);
  for (int i = 0; i < kDockerCalls; ++i) (void)scan_docker_ports(once);
  const double docker_ms = (cpu_seconds(RUSAGE_CHILDREN) - docker_before) / kDockerCalls * 1e3;

  if (!start_tickers(rt, services, project)) {
    state.SkipWithError("a service did not start");
    return;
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
    state.counters["load1"] = load_average();
  }
  state.counters["services"] = services;
  state.counters["docker_ms_per_call"] = docker_ms;
}
BENCHMARK(BM_SupervisorIdleCpu)
    ->Args({20, 0})
    ->Args({20, 1})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// range(0): services. The login shell finds no docker, so the figure is the
// listener query and the store alone.
void BM_ScanTick(benchmark::State& state) {
  const int services = static_cast<int>(state.range(0));
  TempFolder dir;
  if (dir.path.empty()) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const fs::path project = dir.path / "project";
  fs::create_directory(project);
  Runtime rt;
  rt.manager->port_probes().docker =
      std::make_shared<DockerLocator>(DockerLocator::Settings{"/bin/false", {}, kProbeLimit});
  if (!start_tickers(rt, services, project)) {
    state.SkipWithError("a service did not start");
    return;
  }
  PortScanner scanner(rt.manager, rt.app);
  scanner.scan_once();
  double own = 0, children = 0;
  int64_t scans = 0;
  for (auto _ : state) {
    const double own_before = thread_cpu_seconds();
    const double children_before = cpu_seconds(RUSAGE_CHILDREN);
    scanner.scan_once();
    own += thread_cpu_seconds() - own_before;
    children += cpu_seconds(RUSAGE_CHILDREN) - children_before;
    ++scans;
  }
  state.counters["own_ms_per_scan"] = own * 1e3 / static_cast<double>(scans);
  state.counters["children_ms_per_scan"] = children * 1e3 / static_cast<double>(scans);
  state.counters["load1"] = load_average();
}
BENCHMARK(BM_ScanTick)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) { return harbrine::bench::run_in_private_home(argc, argv); }
