// Service output throughput and start latency.
//
// Throughput: a service that writes as fast as it can, supervised by the
// ProcessManager (pseudo-terminal, reader thread, 256 KiB ring), against the
// same shell command on a pseudo-terminal that a bare loop drains, for two
// writers: 64 MiB of zeros (few, large reads) and 8 MiB of "y" lines from
// `yes` (a flood of short lines, which the terminal hands over a few dozen
// bytes at a time). The goal is at most 1.3 times the bare time; the CPU
// this process spent reading is reported beside it (the reader's cost under
// a flood, goal: `yes` read for at most a tenth of the bare loop's CPU).
//
// Resident memory: 200 quiet services after a minute, as the growth of the
// process (goal under 15 MB).
//
// Start latency: from start_service to the "running" status, 50 starts; the
// median is reported as a counter (a login shell start alone costs about
// 20 ms, but it is not part of this: running is published once the child is
// spawned).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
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

constexpr std::string_view kJobControlOff = "unsetopt monitor 2>/dev/null || set +m 2>/dev/null; ";

struct Writer {
  std::string command;
  uint64_t bytes;  // what reaches the terminal's master side
};
// Zeros pass the terminal as they are; each "y\n" of `yes` becomes "y\r\n".
const Writer kZeros{"head -c " + std::to_string(64ull << 20) + " /dev/zero", 64ull << 20};
const Writer kLines{"yes | head -c " + std::to_string(8ull << 20), (8ull << 20) / 2 * 3};

using Millis = std::chrono::duration<double, std::milli>;

// This process's CPU time (every thread).
Millis process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return Millis(ms(u.ru_utime) + ms(u.ru_stime));
}

struct Run {
  Millis wall;
  Millis cpu;
};

// One supervised run of the writer: from start_service until every byte is
// in the session's ring. None on a failure.
std::optional<Run> supervised_run(Runtime& rt, const std::string& id, const Writer& writer) {
  const size_t from = rt.app->event_count();
  const Millis cpu = process_cpu();
  const auto begun = std::chrono::steady_clock::now();
  if (!start_service(rt.manager, rt.app, rt.service(id, writer.command)).ok()) return std::nullopt;
  if (!rt.wait_status(id, "stopped", from, 120s)) return std::nullopt;
  // The writer has ended; what it wrote last may still sit in the terminal.
  uint64_t end = 0;
  for (int i = 0; i < 2000 && end < writer.bytes; ++i) {
    auto chunk = rt.manager->terminals().read(id, writer.bytes);
    end = chunk ? chunk->end : 0;
    if (end < writer.bytes) std::this_thread::sleep_for(1ms);
  }
  if (end != writer.bytes) return std::nullopt;
  return Run{Millis(std::chrono::steady_clock::now() - begun), process_cpu() - cpu};
}

// The same command on a pseudo-terminal that a plain loop drains.
std::optional<Run> bare_run(const Writer& writer) {
  const Millis cpu = process_cpu();
  const auto begun = std::chrono::steady_clock::now();
  auto pty = open_pty_pair();
  if (!pty) return std::nullopt;
  ProcessSpec spec;
  spec.program = user_shell();
  spec.args = {"-lic", std::string(kJobControlOff) + writer.command};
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
  if (total != writer.bytes) return std::nullopt;
  return Run{Millis(std::chrono::steady_clock::now() - begun), process_cpu() - cpu};
}

// The two alternate, five rounds each, so a change in the shared machine's
// load hits both alike; the fastest round of each is compared, and the
// least CPU of each.
void BM_OutputThroughput(benchmark::State& state, const Writer& writer) {
  Runtime rt;
  Run supervised{Millis(1e18), Millis(1e18)};
  Run bare = supervised;
  int run = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto s = supervised_run(rt, "writer-" + std::to_string(run++), writer);
      auto b = bare_run(writer);
      if (!s || !b) {
        state.SkipWithError("a writer run failed");
        return;
      }
      supervised = {std::min(supervised.wall, s->wall), std::min(supervised.cpu, s->cpu)};
      bare = {std::min(bare.wall, b->wall), std::min(bare.cpu, b->cpu)};
    }
  }
  const double mib = static_cast<double>(writer.bytes) / (1 << 20);
  state.counters["supervised_ms"] = supervised.wall.count();
  state.counters["bare_ms"] = bare.wall.count();
  state.counters["ratio"] = supervised.wall / bare.wall;
  state.counters["supervised_MiB_per_s"] = mib / (supervised.wall.count() / 1000.0);
  state.counters["supervised_cpu_ms"] = supervised.cpu.count();
  state.counters["bare_cpu_ms"] = bare.cpu.count();
  state.counters["cpu_ratio"] = supervised.cpu / bare.cpu;
}
BENCHMARK_CAPTURE(BM_OutputThroughput, zeros, kZeros)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_OutputThroughput, lines, kLines)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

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
