#include "runtime/proc_walks.h"

#include <algorithm>

namespace harbrine {

std::shared_ptr<const ProcWalk> ProcWalks::since(Clock::time_point since) {
  // Held across the walk: a second caller at the same tick waits for it
  // rather than walking too.
  std::lock_guard<std::mutex> lock(mutex_);
  if (latest_ && latest_->taken >= since) return latest_;
  auto walk = std::make_shared<ProcWalk>();
  walk->taken = Clock::now();
  walk->processes = walk_processes();
  latest_ = std::move(walk);
  return latest_;
}

ProcWalks::Clock::time_point ProcWalks::tick_at_or_after(Clock::time_point t,
                                                         std::chrono::milliseconds period) const {
  if (t <= epoch_ || period.count() <= 0) return std::max(t, epoch_);
  const auto ticks = (t - epoch_ + period - Clock::duration(1)) / period;
  return epoch_ + ticks * period;
}

}  // namespace harbrine
