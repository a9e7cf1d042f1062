// The walk of /proc that the metrics sampler and the port scan share: both
// tick on one grid, and whichever comes first at a tick walks for both. A
// walk reads the stat of every process new since the last one and of every
// process in a session of the groups asked about; any other process keeps
// what was read of it, as a process can join a group only within its own
// session. Stops walk afresh at the moment they signal (walk_processes): a
// tick-old list would miss a job started since.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/proc_stat.h"

namespace harbrine {

struct ProcWalk {
  std::chrono::steady_clock::time_point taken;
  // The groups whose members were read afresh, sorted.
  std::vector<int32_t> groups;
  // Every process; those of `groups` as read at `taken`.
  std::vector<ProcEntry> processes;
};

class ProcWalks {
 public:
  using Clock = std::chrono::steady_clock;
  // How /proc is walked: walk_processes, or a test's stand-in.
  using Walker = std::function<std::vector<ProcEntry>(const KnownStat& known)>;

  explicit ProcWalks(Walker walker = [](const KnownStat& known) { return walk_processes(known); })
      : walker_(std::move(walker)) {}

  // The latest walk when it was taken at or after `since` for (at least)
  // `groups`, else a new one, which becomes the latest. Callers at one
  // moment share one walk.
  std::shared_ptr<const ProcWalk> since(Clock::time_point since, std::vector<int32_t> groups);
  // The first tick of `period` at or after `t`, on the grid that every user
  // of these walks keeps, so that users of one period tick together.
  Clock::time_point tick_at_or_after(Clock::time_point t, std::chrono::milliseconds period) const;

 private:
  const Walker walker_;
  const Clock::time_point epoch_ = Clock::now();
  std::mutex mutex_;
  std::shared_ptr<const ProcWalk> latest_;
  // What the last walk read of each process, by pid.
  std::unordered_map<int32_t, ProcEntry> known_;
};

}  // namespace harbrine
