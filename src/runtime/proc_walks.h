// The walk of /proc that the metrics sampler and the port scan share: both
// tick on one grid, and whichever comes first at a tick walks for both, so
// every process's stat is read once a tick. Stops walk afresh at the moment
// they signal (a tick-old list would miss a job started since).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/proc_stat.h"

namespace harbrine {

struct ProcWalk {
  std::chrono::steady_clock::time_point taken;
  std::vector<ProcEntry> processes;
};

class ProcWalks {
 public:
  using Clock = std::chrono::steady_clock;

  // The latest walk when it was taken at or after `since`, else a new one
  // (which becomes the latest). Callers at one moment share one walk.
  std::shared_ptr<const ProcWalk> since(Clock::time_point since);
  // The first tick of `period` at or after `t`, on the grid that every user
  // of these walks keeps, so that users of one period tick together.
  Clock::time_point tick_at_or_after(Clock::time_point t, std::chrono::milliseconds period) const;

 private:
  const Clock::time_point epoch_ = Clock::now();
  std::mutex mutex_;
  std::shared_ptr<const ProcWalk> latest_;
};

}  // namespace harbrine
