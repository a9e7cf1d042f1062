// Service output throughput and start latency.
//
// Throughput: a service that writes 64 MiB as fast as it can, supervised by
// the ProcessManager (pseudo-terminal, reader thread, 256 KiB ring), against
// the same shell command on a pseudo-terminal that a bare loop drains. The
// goal is at most 1.3 times the bare time.
//
// Resident memory: 200 quiet services after a minute, as the growth of the
// process (goal under 15 MB).
//
// Start latency: from start_service to the "running" status, 50 starts; the
// median is reported as a counter (a login shell start alone costs about
// 20 ms, but it is not part of this: running is published once the child is
// spawned).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/commands.h"
#include "runtime/process_manager.h"
#include "runtime/pty.h"
#include "runtime/shell.h"
#include "runtime/spawn.h"
#include "runtime/stop.h"
#include "runtime_host.h"
#include "shell/headless_app.h"

namespace {

using namespace harbrine;
using harbrine::bench::Runtime;
using namespace std::chrono_literals;

constexpr uint64_t kOutputBytes = 64ull << 20;
const std::string kWriter = "head -c " + std::to_string(kOutputBytes) + " /dev/zero";
constexpr std::string_view kJobControlOff = "unsetopt monitor 2>/dev/null || set +m 2>/dev/null; ";

using Millis = std::chrono::duration<double, std::milli>;

// One supervised run of the writer: from start_service until every byte is
// in the session's ring. None on a failure.
std::optional<Millis> supervised_run(Runtime& rt, const std::string& id) {
  const size_t from = rt.app->event_count();
  const auto begun = std::chrono::steady_clock::now();
  if (!start_service(rt.manager, rt.app, rt.service(id, kWriter)).ok()) return std::nullopt;
  if (!rt.wait_status(id, "stopped", from, 120s)) return std::nullopt;
  // The writer has ended; what it wrote last may still sit in the terminal.
  uint64_t end = 0;
  for (int i = 0; i < 2000 && end < kOutputBytes; ++i) {
    auto chunk = rt.manager->terminals().read(id, kOutputBytes);
    end = chunk ? chunk->end : 0;
    if (end < kOutputBytes) std::this_thread::sleep_for(1ms);
  }
  if (end != kOutputBytes) return std::nullopt;
  return Millis(std::chrono::steady_clock::now() - begun);
}

// The same command on a pseudo-terminal that a plain loop drains.
std::optional<Millis> bare_run() {
  const auto begun = std::chrono::steady_clock::now();
  auto pty = open_pty_pair();
  if (!pty) return std::nullopt;
  ProcessSpec spec;
  spec.program = user_shell();
  spec.args = {"-lic", std::string(kJobControlOff) + kWriter};
  spec.cwd = "/tmp";
  spec.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
  auto child = spawn_on_pty(spec, *pty);
  if (!child) return std::nullopt;
  pty->child_stdin.reset();
  pty->child_stdout.reset();
  pty->child_stderr.reset();
  std::vector<char> buf(8192);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(pty->master.get(), buf.data(), buf.size());
    if (n > 0) {
      total += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the last slave descriptor closed
    }
  }
  reap(child->pidfd.get());
  if (total != kOutputBytes) return std::nullopt;
  return Millis(std::chrono::steady_clock::now() - begun);
}

// The two alternate, five rounds each, so a change in the shared machine's
// load hits both alike; the fastest round of each is compared.
void BM_OutputThroughput(benchmark::State& state) {
  Runtime rt;
  double supervised = 1e18;
  double bare = 1e18;
  int run = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto s = supervised_run(rt, "writer-" + std::to_string(run++));
      auto b = bare_run();
      if (!s || !b) {
        state.SkipWithError("a writer run failed");
        return;
      }
      supervised = std::min(supervised, s->count());
      bare = std::min(bare, b->count());
    }
  }
  state.counters["supervised_ms"] = supervised;
  state.counters["bare_ms"] = bare;
  state.counters["ratio"] = supervised / bare;
  state.counters["supervised_MiB_per_s"] = 64.0 / (supervised / 1000.0);
}
BENCHMARK(BM_OutputThroughput)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_StartLatency(benchmark::State& state) {
  Runtime rt;
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < 50; ++i) {
      const std::string id = "quick-" + std::to_string(i);
      const size_t from = rt.app->event_count();
      const auto begun = std::chrono::steady_clock::now();
      if (!start_service(rt.manager, rt.app, rt.service(id, "true")).ok() ||
          !rt.wait_status(id, "running", from, 10s)) {
        state.SkipWithError("no running status");
        return;
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
              .count());
      if (!rt.wait_status(id, "stopped", from, 10s)) {
        state.SkipWithError("the service did not end");
        return;
      }
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_StartLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

long resident_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// 200 quiet services (a line a second each) for HARBRINE_BENCH_QUIET_SECONDS
// (60 by default): what the manager holds resident for them, sessions,
// rings, threads and records, as the growth of this process. Goal: under
// 15 MB.
void BM_QuietServicesResident(benchmark::State& state) {
  const char* env = std::getenv("HARBRINE_BENCH_QUIET_SECONDS");
  const auto seconds = std::chrono::seconds(env != nullptr ? std::atoi(env) : 60);
  for (auto _ : state) {
    const long before = resident_kib();
    Runtime rt;
    for (int i = 0; i < 200; ++i) {
      const std::string id = "quiet-" + std::to_string(i);
      const size_t from = rt.app->event_count();
      if (!start_service(rt.manager, rt.app, rt.service(id, "while :; do echo tick; sleep 1; done"))
               .ok() ||
          !rt.wait_status(id, "running", from, 10s)) {
        state.SkipWithError("a service did not start");
        return;
      }
    }
    std::this_thread::sleep_for(seconds);
    state.counters["resident_mb"] = static_cast<double>(resident_kib() - before) / 1024.0;
  }
}
BENCHMARK(BM_QuietServicesResident)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return harbrine::bench::run_in_private_home(argc, argv); }
