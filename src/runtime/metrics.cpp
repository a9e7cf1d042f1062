/*
 * Samples CPU and memory per process group and spreads the result to services, projects and
 * listeners. A tick copies what it needs from the service table, reads the processes outside
 * with_services, then goes back in to store the samples and mark adopted runs that have ended.
 * Events, exit signals and operation results follow after that, outside the table. Because the
 * table can change between the two visits, a result is applied only if the service still has the
 * generation that was copied. The sampler thread repeats the tick until stopped, while the getters
 * read the stored figures.
 */
#include "runtime/metrics.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "runtime/events.h"
#include "runtime/proc_stat.h"
#include "runtime/stop.h"

namespace harbrine {
namespace {

// A walk this much older than a refresh is still the refresh's: the scan
// took it at the same tick.
constexpr std::chrono::milliseconds kSharedWalkAge{500};

// CPU needs two refreshes, so the object carries the last walk's time and tick counts from one to
// the next. It has no lock of its own: calls must not overlap.
class ProcProcessTable final : public ProcessTable {
 public:
  explicit ProcProcessTable(std::shared_ptr<ProcWalks> walks)
      : walks_(walks ? std::move(walks) : std::make_shared<ProcWalks>()),
        hz_(std::max(1L, sysconf(_SC_CLK_TCK))),
        page_(std::max(1L, sysconf(_SC_PAGESIZE))) {}

  // Keeps its table of the groups' processes between ticks. CPU is measured
  // between the moments the walks were taken; the same walk is never used
  // twice.
  std::vector<ProcessUsage> refresh(const std::set<int32_t>& groups) override {
    auto since = ProcWalks::Clock::now() - kSharedWalkAge;
    // Without this, two refreshes close together would get one walk twice. With the last walk at
    // 10.0 s and a refresh at 10.3 s, the age allowance reaches back to 9.8 s; the max raises the
    // bound to just after 10.0 s.
    if (last_) since = std::max(since, *last_ + ProcWalks::Clock::duration(1));
    const std::shared_ptr<const ProcWalk> walk =
        walks_->since(since, std::vector<int32_t>(groups.begin(), groups.end()));
    // Zero on the first refresh, which makes the check below leave CPU at 0 instead of dividing by
    // zero.
    const double interval =
        last_ ? std::chrono::duration<double>(walk->taken - *last_).count() : 0.0;
    last_ = walk->taken;
    seen_next_.clear();
    std::vector<ProcessUsage> out;
    out.reserve(last_count_);
    for (const ProcEntry& p : walk->processes) {
      // The walk may hold processes outside the wanted groups, so they are filtered here as well.
      if (p.stat.ended() || !groups.contains(p.stat.pgrp)) continue;
      const uint64_t ticks = p.stat.utime + p.stat.stime;
      ProcessUsage usage{p.pid, p.stat.pgrp, 0, p.stat.rss_pages * static_cast<uint64_t>(page_)};
      // The tick comparison in the check below guards the unsigned subtraction, which would wrap
      // to a huge figure if the count had gone down.
      auto before = seen_.find(p.pid);
      // A pid seen before with another start time is a new process.
      if (before != seen_.end() && before->second.start == p.stat.start && interval > 0 &&
          ticks >= before->second.ticks) {
        // With 100 ticks a second, 150 more ticks are 1.5 s of CPU; over a 2 s interval that is 75
        // percent. A process busy on several CPUs can pass 100.
        const double used =
            static_cast<double>(ticks - before->second.ticks) / static_cast<double>(hz_);
        usage.cpu = static_cast<float>(used / interval * 100.0);
      }
      // The new table is built from this walk alone, so processes that have gone drop out with the
      // swap.
      seen_next_.emplace(p.pid, Seen{p.stat.start, ticks});
      out.push_back(usage);
    }
    // The old table's buckets are kept for the next tick.
    seen_.swap(seen_next_);
    last_count_ = out.size();
    return out;
  }

  // The same text as every other identity check of the runtime (the stop of
  // an adopted run, the recovery's holders), so an adopted holder is judged
  // alike by all of them.
  std::optional<std::string> identity(int32_t pid) override { return process_identity(pid); }

 private:
  // What must match for a pid to be the same process (its start time), and its user plus system
  // ticks at that walk.
  struct Seen {
    uint64_t start = 0;
    uint64_t ticks = 0;
  };
  std::shared_ptr<ProcWalks> walks_;
  // Ticks per second, held to at least 1 because sysconf returns -1 on failure and this is a
  // divisor.
  long hz_;
  long page_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::unordered_map<int32_t, Seen> seen_;
  std::unordered_map<int32_t, Seen> seen_next_;
  size_t last_count_ = 0;
};

// A service as it stood when the tick began. The generation later tells whether the sample still
// belongs to the current run.
struct Snapshot {
  std::string service_id;
  std::string project_id;
  uint64_t generation = 0;
  bool adopted = false;
  std::optional<int32_t> pgid;
};

// Two missing samples are equal; a missing one differs from a present one, so a sample that
// disappears counts as a change.
bool samples_equal(const std::optional<MetricsSample>& a, const std::optional<MetricsSample>& b) {
  if (!a || !b) return !a && !b;
  return a->cpu == b->cpu && a->mem_bytes == b->mem_bytes;
}

// One surviving holder is enough to keep the run alive. Without recorded holders, the answer is
// whether the group had a process in this tick's sample.
bool adopted_alive(const ServiceRuntime& r, ProcessTable& table, bool group_sampled) {
  if (r.holder_identities.empty()) return group_sampled;
  for (const auto& [pid, identity] : r.holder_identities) {
    if (std::optional<std::string> now = table.identity(pid)) {
      // A different identity means the pid now belongs to another process, so the search moves on
      // to the next holder.
      if (*now == identity) return true;
    } else if (::kill(pid, 0) == 0) {
      return true;
    }
  }
  return false;
}

// One decimal, as the figures are rounded; a value that is not finite is
// null.
json::Value cpu_number(float cpu) {
  if (!std::isfinite(cpu)) return json::Value();
  // The rounding is repeated in double: 12.3 held as a float widens to about 12.3000002, and this
  // brings it back to 12.3.
  return json::Value(std::round(static_cast<double>(cpu) * 10.0) / 10.0);
}

json::Object history_object(const std::map<std::string, std::deque<float>>& rings) {
  json::Object out;
  for (const auto& [project, ring] : rings) {
    json::Array samples;
    for (float cpu : ring) samples.push_back(cpu_number(cpu));
    out.push_back({project, json::Value(std::move(samples))});
  }
  return out;
}

// Carries an ended run out of the table visit, so that its waiters are told afterwards.
struct StoppedRun {
  std::string service_id;
  uint64_t generation = 0;
  std::optional<WatchSender> exit_signal;
};

}  // namespace

std::unique_ptr<ProcessTable> make_proc_process_table(std::shared_ptr<ProcWalks> walks) {
  return std::make_unique<ProcProcessTable>(std::move(walks));
}

unsigned online_cpus() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

void metrics_tick(ProcessManager& manager, AppHandle& app, ProcessTable& table, unsigned cpus) {
  std::vector<Snapshot> snapshot = manager.with_services([](const ServiceTable& services) {
    std::vector<Snapshot> out;
    for (const auto& [id, r] : services) {
      // Services in other states are copied too, without a group: their old sample gets cleared
      // and their project stays in the history.
      const bool alive =
          r.process_status == ProcessStatus::Running || r.process_status == ProcessStatus::Adopted;
      out.push_back({id, r.project_id, r.generation, r.process_status == ProcessStatus::Adopted,
                     alive ? r.pgid : std::nullopt});
    }
    return out;
  });

  std::set<int32_t> groups;
  for (const Snapshot& s : snapshot) {
    if (s.pgid) groups.insert(*s.pgid);
  }
  struct Totals {
    float cpu = 0;
    uint64_t mem = 0;
  };
  std::map<int32_t, Totals> totals;
  if (!groups.empty()) {
    for (const ProcessUsage& p : table.refresh(groups)) {
      if (!groups.contains(p.pgid)) continue;
      // A group gets an entry only when a process of it was found, so an empty group ends with no
      // sample, not a sample of zero.
      Totals& t = totals[p.pgid];
      t.cpu += p.cpu;
      t.mem += p.mem_bytes;
    }
  }
  const float divisor = static_cast<float>(std::max(cpus, 1u));
  std::map<int32_t, MetricsSample> samples;
  for (const auto& [group, t] : totals) {
    // The sum is turned into a share of the whole machine: 100 percent of one CPU out of 3 is
    // 33.33, stored as 33.3.
    samples[group] = MetricsSample{std::round(t.cpu / divisor * 10.0f) / 10.0f, t.mem};
  }

  std::map<std::string, float> project_totals;
  std::map<std::string, std::optional<MetricsSample>> changed;
  std::vector<StoppedRun> stopped;
  manager.with_services([&](ServiceTable& services) {
    for (const Snapshot& s : snapshot) {
      auto it = services.find(s.service_id);
      // The service was removed or started anew while the processes were read, so this sample
      // describes an older run.
      if (it == services.end() || it->second.generation != s.generation) continue;
      ServiceRuntime& r = it->second;
      std::optional<MetricsSample> sample;
      if (s.pgid) {
        if (auto found = samples.find(*s.pgid); found != samples.end()) sample = found->second;
      }
      // Adding 0 for a service without a sample still creates the project's entry, which keeps its
      // ring from being erased below.
      project_totals[s.project_id] += sample ? sample->cpu : 0.0f;
      // The status is tested again because it may have changed since the snapshot.
      if (s.adopted && r.process_status == ProcessStatus::Adopted &&
          !adopted_alive(r, table, sample.has_value())) {
        r.process_status = ProcessStatus::Stopped;
        r.readiness.reset();
        r.failure.reset();
        r.conflict.reset();
        r.recovery.reset();
        r.revision = manager.next_revision();
        r.adopted_pids.clear();
        r.pgid.reset();
        r.exit_code.reset();
        r.metrics.reset();
        changed[s.service_id] = std::nullopt;
        // The exchange empties the signal in the table, so this tick alone holds it and fires it
        // once.
        stopped.push_back({s.service_id, s.generation, std::exchange(r.exit_signal, std::nullopt)});
        continue;
      }
      // Unchanged samples stay out of the event, and a tick with no change sends none.
      if (samples_equal(r.metrics, sample)) continue;
      r.metrics = sample;
      changed[s.service_id] = sample;
    }
  });
  if (!changed.empty()) (void)emit_service_metrics(app, changed);

  std::optional<json::Object> history;
  {
    // The history has its own mutex. The JSON is built under it, but the event is sent after it is
    // released.
    CpuHistory& h = manager.cpu_history();
    std::lock_guard<std::mutex> lock(h.mutex);
    bool any = false;
    for (auto it = h.rings.begin(); it != h.rings.end();) {
      if (project_totals.contains(it->first)) {
        ++it;
      } else {
        it = h.rings.erase(it);
        any = true;
      }
    }
    for (const auto& [project, total] : project_totals) {
      std::deque<float>& ring = h.rings[project];
      // Tested before the push: a full ring of zeros that gains a zero and loses a zero looks the
      // same, so it is no reason to emit. A ring still filling grows even when idle, so it is.
      const bool idle_and_full =
          ring.size() >= kCpuHistoryLength && total == 0.0f &&
          std::all_of(ring.begin(), ring.end(), [](float v) { return v == 0.0f; });
      if (!idle_and_full) any = true;
      ring.push_back(total);
      while (ring.size() > kCpuHistoryLength) ring.pop_front();
    }
    if (any) history = history_object(h.rings);
  }
  if (history) {
    json::Object payload;
    payload.push_back({"history", json::Value(std::move(*history))});
    (void)app.emit(kProjectCpuHistoryEvent, json::Value(std::move(payload)));
  }

  for (StoppedRun& run : stopped) {
    if (run.exit_signal) {
      run.exit_signal->signal();
      run.exit_signal.reset();
    }
    // The pending operation is taken out of the run inside the call and finished outside it. The
    // exchange leaves none behind, so it cannot be finished twice from there.
    std::optional<Operation> pending = manager.with_current_run(
        run.service_id, run.generation, [](ServiceRuntime& r) -> std::optional<Operation> {
          return std::exchange(r.pending_operation, std::nullopt);
        });
    if (pending) pending->finish(Outcome::Succeeded);
    pending.reset();
    publish_process_state(manager, app, run.service_id, ProcessStatus::Stopped, std::nullopt,
                          run.generation);
  }
}

MetricsSampler::MetricsSampler(ManagerPtr manager, AppPtr app, unsigned cpus,
                               std::unique_ptr<ProcessTable> table,
                               std::chrono::milliseconds period) {
  // Must come before the thread is made, as `manager` is moved into its captures.
  if (!table) table = make_proc_process_table(manager->proc_walks());
  thread_ = std::thread([this, manager = std::move(manager), app = std::move(app), cpus,
                         table = std::move(table), period] {
    using SteadyClock = std::chrono::steady_clock;
    const ProcWalks& walks = *manager->proc_walks();
    // A refresh at once gives the first pass a baseline.
    table->refresh(manager->with_services([](const ServiceTable& services) {
      std::set<int32_t> groups;
      for (const auto& [id, r] : services) {
        // The same choice of services as in a tick, so the first tick finds their processes
        // already counted once.
        if (r.pgid && (r.process_status == ProcessStatus::Running ||
                       r.process_status == ProcessStatus::Adopted)) {
          groups.insert(*r.pgid);
        }
      }
      return groups;
    }));
    // Half a period is added so that the first interval is not too short. With ticks on even
    // seconds and a 2 s period, a start at 11.2 s waits for 14 s; 12 s would leave just 0.8 s to
    // measure.
    auto due = walks.tick_at_or_after(SteadyClock::now() + period / 2, period);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // The flag is tested before waiting as well, so a stop that arrives during a tick is seen
      // without waiting for the next one.
      if (wake_.wait_until(lock, due, [&] { return stopping_; })) return;
      // The tick runs unlocked, so stop can set its flag meanwhile.
      lock.unlock();
      metrics_tick(*manager, *app, *table, cpus);
      // The extra clock unit asks for a strictly later tick. Ticks missed during a slow pass are
      // skipped: one that ends at 14.5 s is followed by the tick at 16 s.
      due = walks.tick_at_or_after(SteadyClock::now() + SteadyClock::duration(1), period);
      lock.lock();
    }
  });
}

MetricsSampler::~MetricsSampler() { stop(); }

void MetricsSampler::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a running tick to end. A second call finds nothing to join, and a call from the
  // sampler's own thread just sets the flag, since a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

json::Value get_metrics(ProcessManager& manager) {
  // Samples are copied out first, so the JSON is built without holding up users of the service
  // table.
  std::vector<std::pair<std::string, MetricsSample>> copied =
      manager.with_services([](const ServiceTable& services) {
        std::vector<std::pair<std::string, MetricsSample>> out;
        for (const auto& [id, r] : services) {
          if (r.metrics) out.emplace_back(id, *r.metrics);
        }
        return out;
      });
  json::Object out;
  for (const auto& [id, sample] : copied) out.push_back({id, to_json(sample)});
  return json::Value(std::move(out));
}

json::Value get_cpu_history(ProcessManager& manager) {
  std::map<std::string, std::deque<float>> rings;
  {
    CpuHistory& h = manager.cpu_history();
    std::lock_guard<std::mutex> lock(h.mutex);
    // A copy, for the same reason: the mutex is released before the JSON is built.
    rings = h.rings;
  }
  return json::Value(history_object(rings));
}

}  // namespace harbrine
