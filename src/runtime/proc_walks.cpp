#include "runtime/proc_walks.h"

#include <algorithm>
#include <unordered_set>

namespace harbrine {

std::shared_ptr<const ProcWalk> ProcWalks::since(Clock::time_point since,
                                                 std::vector<int32_t> groups) {
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  // Held across the walk: a second caller at the same tick waits for it
  // rather than walking too.
  std::lock_guard<std::mutex> lock(mutex_);
  if (latest_ && latest_->taken >= since &&
      std::includes(latest_->groups.begin(), latest_->groups.end(), groups.begin(), groups.end())) {
    return latest_;
  }
  auto in_groups = [&](int32_t g) { return std::binary_search(groups.begin(), groups.end(), g); };
  // A group's leader leads its session, or the group lives in the session
  // its members were seen in.
  std::unordered_set<int32_t> sessions(groups.begin(), groups.end());
  for (const auto& [pid, p] : known_) {
    if (in_groups(p.stat.pgrp)) sessions.insert(p.stat.session);
  }
  auto walk = std::make_shared<ProcWalk>();
  walk->taken = Clock::now();
  walk->groups = std::move(groups);
  walk->processes = walker_([&](int32_t pid, uint64_t inode) -> std::optional<ProcStat> {
    const auto it = known_.find(pid);
    if (it == known_.end() || it->second.inode != inode ||
        sessions.contains(it->second.stat.session)) {
      return std::nullopt;
    }
    return it->second.stat;
  });
  std::unordered_map<int32_t, ProcEntry> known;
  known.reserve(walk->processes.size());
  for (const ProcEntry& p : walk->processes) known.emplace(p.pid, p);
  known_ = std::move(known);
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
