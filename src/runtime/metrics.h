// The metrics sampler: every two seconds the CPU and resident memory of each
// running or adopted service's process group, the recent CPU of each
// project, and the end of an adopted run whose processes went away (no exit
// watcher sees those, as they are not our children).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "runtime/process_manager.h"

namespace harbrine {

inline constexpr std::string_view kProjectCpuHistoryEvent = "project-cpu-history";

// One process as of the latest refresh. `cpu` is percent of one CPU over the
// interval since the refresh before.
struct ProcessUsage {
  int32_t pid = 0;
  int32_t pgid = 0;
  float cpu = 0;
  uint64_t mem_bytes = 0;
};

// Where the sampler reads processes from.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The live processes of `groups` (a table may give others too), their CPU
  // measured since the previous refresh.
  virtual std::vector<ProcessUsage> refresh(const std::set<int32_t>& groups) = 0;
  // "pid:seconds:microseconds" of the process's start time, or none when
  // it cannot be read.
  virtual std::optional<std::string> identity(int32_t pid) = 0;
};

// /proc: each process's CPU is followed by pid and start time, so a reused
// pid starts from nothing rather than from the old process's times. With
// `walks`, a refresh takes a walk another user took a moment ago (the port
// scan at the same tick) instead of walking again.
std::unique_ptr<ProcessTable> make_proc_process_table(std::shared_ptr<ProcWalks> walks = nullptr);

// One sampling pass.
void metrics_tick(ProcessManager& manager, AppHandle& app, ProcessTable& table, unsigned cpus);

// The sampler's thread: a first pass about a `period` after start, then one
// on every tick of `period`, on the grid the port scan shares. Without a
// table, the /proc table whose walks the manager shares with the scan.
// `stop` ends it (the destructor stops it too).
class MetricsSampler {
 public:
  MetricsSampler(ManagerPtr manager, AppPtr app, unsigned cpus,
                 std::unique_ptr<ProcessTable> table = nullptr,
                 std::chrono::milliseconds period = std::chrono::seconds(2));
  ~MetricsSampler();
  MetricsSampler(const MetricsSampler&) = delete;
  MetricsSampler& operator=(const MetricsSampler&) = delete;
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The online CPUs, 1 when unknown.
unsigned online_cpus();

// The commands: service id -> {"cpu", "mem_bytes"} for the services with a
// sample; project id -> [cpu, ...] oldest first.
json::Value get_metrics(ProcessManager& manager);
json::Value get_cpu_history(ProcessManager& manager);

}  // namespace harbrine
