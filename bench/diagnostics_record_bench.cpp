// Recording happens on every subsystem's threads, often under their locks, so
// record_event must stay cheap whether it admits an event or drops it: the
// target is at most 2 microseconds for an admitted call. Admitted and dropped
// calls are measured apart (each reported as the median of its repetitions)
// against a channel that no writer drains, so only the recording side is
// timed. The writer's sustained rate is measured on a real journal folder,
// fed with error events whose facts all differ (ordinary events are limited
// per scope by design, and identical ones would fold).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "diagnostics/channel.h"
#include "diagnostics/recorder.h"
#include "diagnostics/requests.h"

namespace {

using namespace harbrine;
namespace fs = std::filesystem;

// A start of a service, as the runtime records it.
Event service_start() {
  Event e(EventKind::ServiceOperation, service_scopes("8c2f3a4e-project", "8c2f3a4e-service"));
  e.with_run("r1718000000000-17").with_operation("r1718000000000-16");
  e.fact("kind", "start").fact("ownership", "owned");
  return e;
}

struct Undrained {
  std::shared_ptr<DiagnosticsShared> shared = make_diagnostics_shared();
  std::shared_ptr<WriterChannel> channel = std::make_shared<WriterChannel>(128);
  Diagnostics handle{shared, channel};

  // Takes everything off the channel, as the writer would.
  void drain() {
    std::optional<WriterMessage> m;
    while (channel->recv_until(m, std::chrono::steady_clock::now()) ==
           WriterChannel::Recv::Message) {
      const auto& em = std::get<EventMessage>(*m);
      shared->queued_bytes.fetch_sub(em.size);
      shared->queued_count.fetch_sub(1);
      m.reset();
    }
  }
};

// The events are built while the clock is stopped and moved in, as a caller
// hands over the event it has just built.
void BM_RecordAdmitted(benchmark::State& state) {
  Undrained d;
  constexpr size_t kBatch = 90;  // below the 96 that may wait
  std::vector<Event> batch(kBatch, service_start());
  size_t next = 0;
  for (auto _ : state) {
    record_event(d.handle, std::move(batch[next]));
    if (++next == kBatch) {
      state.PauseTiming();
      d.drain();
      batch.assign(kBatch, service_start());
      next = 0;
      state.ResumeTiming();
    }
  }
  if (d.shared->dropped.load() != 0) state.SkipWithError("an admitted call was dropped");
}
BENCHMARK(BM_RecordAdmitted)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_RecordDropped(benchmark::State& state) {
  Undrained d;
  while (d.shared->queued_count.load() < 96) record_event(d.handle, service_start());  // full
  const uint64_t before = d.shared->dropped.load();
  constexpr size_t kBatch = 1000;
  std::vector<Event> batch(kBatch, service_start());
  size_t next = 0;
  for (auto _ : state) {
    record_event(d.handle, std::move(batch[next]));
    if (++next == kBatch) {
      state.PauseTiming();
      batch.assign(kBatch, service_start());
      next = 0;
      state.ResumeTiming();
    }
  }
  if (d.shared->dropped.load() - before != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a dropped call was queued");
  }
}
BENCHMARK(BM_RecordDropped)->Repetitions(9)->ReportAggregatesOnly(true);

// Stored events per second: error events with distinct facts go through the
// writer's intake, ring choice and three positioned writes each.
void BM_WriterSustained(benchmark::State& state) {
  char tmpl[] = "/tmp/harbrine-diag-bench.XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (root == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const fs::path folder = fs::path(root) / "diagnostics-v1";
  uint64_t stored = 0;
  double seconds = 0;
  for (auto _ : state) {
    Diagnostics d = start_diagnostics(folder, "0.1.8");
    (void)request_diagnostics(d, StatusCommand{}, std::chrono::seconds(10));  // opened
    const uint64_t dropped_before = d.shared().dropped.load();
    const uint64_t seq_before = d.shared().sequence.load();
    const auto start = std::chrono::steady_clock::now();
    constexpr int kEvents = 20'000;
    for (int i = 0; i < kEvents; ++i) {
      Event e = service_start();
      e.with_severity(Severity::Error).with_outcome(Outcome::Failed);
      e.fact("exit_code", static_cast<uint64_t>(i)).fact("category", "spawn");
      // Keep the queue short of its limit, so that every event is taken.
      while (d.shared().queued_count.load() >= 120) std::this_thread::yield();
      record_event(d, std::move(e));
    }
    // Served behind every event queued before it.
    (void)request_diagnostics(d, StatusCommand{}, std::chrono::seconds(60));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Every event the writer numbered was stored: errors pass no scope
    // bucket and distinct facts never fold. (Ring evictions raise dropped,
    // but those events had been stored.)
    stored += d.shared().sequence.load() - seq_before;
    if (stored == 0 || d.shared().dropped.load() < dropped_before)
      state.SkipWithError("nothing stored");
    (void)request_diagnostics(d, ShutdownCommand{}, std::chrono::seconds(10));
    (void)wait_for_writer_end(d, std::chrono::seconds(10));
  }
  state.counters["stored_per_second"] = seconds > 0 ? static_cast<double>(stored) / seconds : 0;
  fs::remove_all(root);
}
BENCHMARK(BM_WriterSustained)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
