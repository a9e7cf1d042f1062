/*
 * Keeps the runtime's shared tables and answers questions about them. Table methods hold their
 * table's lock only for a short body and return copies or moved-out values, so callers act on the
 * result with the lock released. Start batches and pending crashes are handed over by moving them
 * out, so one taker gets each. The yes-or-no scans describe the moment of the lock and may be out
 * of date once they return.
 */
#include "runtime/process_manager.h"

#include <utility>

namespace harbrine {

std::shared_ptr<ProcessManager> ProcessManager::create(asio::any_io_executor executor,
                                                       asio::thread_pool* blocking) {
  // make_shared needs a public constructor; the private Key type keeps outside code from naming
  // its first argument.
  return std::make_shared<ProcessManager>(Key{}, std::move(executor), blocking);
}

ProcessManager::ProcessManager(Key, asio::any_io_executor executor, asio::thread_pool* blocking)
    : executor_(std::move(executor)), blocking_(blocking) {}

ProcessManager::~ProcessManager() = default;

void ProcessManager::set_diagnostics(Diagnostics diagnostics) {
  with_lock(slots_mutex_, [&] {
    // Copied rather than moved, because the same handle goes on to the terminal registry once this
    // lock is released.
    if (!diagnostics_) diagnostics_ = diagnostics;
  });
  terminals_.set_diagnostics(std::move(diagnostics));
}

std::optional<Diagnostics> ProcessManager::diagnostics() const {
  return with_lock(slots_mutex_, [&] { return diagnostics_; });
}

void ProcessManager::set_hooks(std::shared_ptr<RuntimeHooks> hooks) {
  with_lock(slots_mutex_, [&] { hooks_ = std::move(hooks); });
}

std::shared_ptr<RuntimeHooks> ProcessManager::hooks() const {
  return with_lock(slots_mutex_, [&] { return hooks_; });
}

std::optional<StartBatch> ProcessManager::put_start_batch(const std::string& project_id,
                                                          StartBatch batch) {
  return with_lock(start_batches_mutex_, [&] {
    std::optional<StartBatch> out;
    auto it = start_batches_.find(project_id);
    // Moved out before insert_or_assign overwrites the entry, so the caller still gets the old
    // batch's cancel sender and task.
    if (it != start_batches_.end()) out = std::move(it->second);
    start_batches_.insert_or_assign(project_id, std::move(batch));
    return out;
  });
}

std::optional<StartBatch> ProcessManager::take_start_batch(const std::string& project_id) {
  return with_lock(start_batches_mutex_, [&] {
    std::optional<StartBatch> out;
    if (auto it = start_batches_.find(project_id); it != start_batches_.end()) {
      out = std::move(it->second);
      start_batches_.erase(it);
    }
    return out;
  });
}

std::unordered_map<std::string, StartBatch> ProcessManager::take_all_start_batches() {
  return with_lock(start_batches_mutex_, [&] { return std::exchange(start_batches_, {}); });
}

std::vector<PendingCrash> ProcessManager::take_pending_crashes() {
  return with_lock(crashes_mutex_, [&] {
    // Cleared under the same lock that empties the list, so a crash queued after this take finds
    // the flag down and asks for a new task.
    crash_notice_scheduled_.store(false);
    return std::exchange(pending_crashes_, {});
  });
}

bool ProcessManager::queue_crash(PendingCrash crash) {
  with_lock(crashes_mutex_, [&] { pending_crashes_.push_back(std::move(crash)); });
  // The push comes first: a flag raised before it could let a task take an empty list and leave
  // the crash waiting. Two crashes queued before a take return true, then false. A take that falls
  // between push and exchange gets the crash early, so the next task may find nothing.
  return !crash_notice_scheduled_.exchange(true);
}

bool ProcessManager::any_service_active() {
  return with_services([](const ServiceTable& services) {
    for (const auto& [id, r] : services) {
      if (is_active(r.process_status)) return true;
    }
    return false;
  });
}

bool ProcessManager::any_recovery_pending() {
  return with_services([](const ServiceTable& services) {
    for (const auto& [id, r] : services) {
      if (r.recovery_pending()) return true;
    }
    return false;
  });
}

bool ProcessManager::any_action_running() {
  return with_action_runs([](const ActionRunTable& runs) {
    for (const auto& [id, run] : runs) {
      if (run.running) return true;
    }
    return false;
  });
}

bool ProcessManager::any_project_start_unfinished() {
  return with_lock(start_batches_mutex_, [&] {
    for (const auto& [id, b] : start_batches_) {
      if (b.task && !b.task->finished.load()) return true;
    }
    return false;
  });
}

std::vector<std::pair<int32_t, std::shared_ptr<LeaderMark>>> ProcessManager::live_runner_groups() {
  const std::vector<int32_t> pids = terminals_.live_runner_sessions();
  return with_lock(runners_mutex_, [&] {
    std::vector<std::pair<int32_t, std::shared_ptr<LeaderMark>>> out;
    for (int32_t pid : pids) {
      // Stays null when no record has this pid, for instance when the record went away after the
      // session list was read.
      std::shared_ptr<LeaderMark> leader;
      for (const auto& [id, record] : runners_) {
        if (record.pid == pid) leader = record.leader;
      }
      out.emplace_back(pid, std::move(leader));
    }
    return out;
  });
}

bool ProcessManager::any_live_runner_session() {
  return !terminals_.live_runner_sessions().empty();
}

}  // namespace harbrine
