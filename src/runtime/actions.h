// Action runs: a project's one-off shell commands. The bookkeeping (one entry
// per action id, a second run refused while one is running, the stop, the
// snapshot) and the run itself: the command in the login shell with its two
// outputs piped, read line by line into the action's log ring with their
// styles and sent to the page in 80 ms batches.
//
// The action id is both the key of the run's entry and the log id of its
// lines. The action-runs lock is a leaf; events are emitted, the log ring is
// touched and operations are dropped outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "config/project.h"
#include "core/json.h"
#include "core/result.h"
#include "runtime/process_manager.h"

namespace harbrine {

// What the page and the tools see of a run.
struct ActionRun {
  std::string action_id;
  bool running = false;
  std::optional<int32_t> exit_code;
  friend bool operator==(const ActionRun&, const ActionRun&) = default;
};

// {"action_id", "running", "exit_code" (null when absent)}.
json::Value to_json(const ActionRun& run);

// Every entry, by action id.
std::map<std::string, ActionRun> action_runs_snapshot(ProcessManager& manager);

// Registers a new run and starts its process task; the refusals are the
// admission gate's text and "`{name}` is already running".
Status start_action_run(const ManagerPtr& manager, const AppPtr& app, const ProjectAction& action);
// Ends the run `run_id` of the action (the one call of its process task):
// records the outcome and emits "action-run" with running false.
void finish_action_run(ProcessManager& manager, AppHandle& app, const std::string& action_id,
                       const std::string& run_id, std::optional<int32_t> exit_code);

// The process task of one run, as start_action_run posts it.
void run_action_process(const ManagerPtr& manager, const AppPtr& app, ProjectAction action,
                        std::string run_id);

// ---- the command bodies ----

Status run_action(const ManagerPtr& manager, const AppPtr& app, const ProjectAction& action);
// Marks a running run cancelled and signals its group once it has one;
// never fails.
void stop_action(const ManagerPtr& manager, const std::string& action_id);
// {action id: ActionRun object}.
json::Value get_action_runs(ProcessManager& manager);

// Test seam: called by a run's task right after its shell was spawned and
// before its process group is recorded. Empty clears it.
void set_action_spawn_seam(std::function<void(const std::string& action_id)> seam);

}  // namespace harbrine
