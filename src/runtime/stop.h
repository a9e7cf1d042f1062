// Stopping one service, recording the end of a run, the escalation of a stop
// that the process ignores, and the shutdown sweep.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "diagnostics/event.h"
#include "runtime/process_manager.h"
#include "runtime/records.h"
#include "runtime/refusal.h"
#include "runtime/session_members.h"
#include "runtime/watch.h"

namespace harbrine {

// How long a group has between SIGTERM and SIGKILL.
inline constexpr auto kStopGrace = std::chrono::seconds(5);

// With an expected generation (MCP control), refused with StateChanged when
// the record is on another one and with NotOwned when its active run is not
// ours alone. Without one it never fails.
Result<void, RuntimeError> stop_service_process(const ManagerPtr& manager, const AppPtr& app,
                                                const std::string& service_id,
                                                std::optional<uint64_t> expected_generation);
// Records the run's new status (a final one settles failure, conflict and
// recovery) and publishes it; false when the run is no longer current.
bool record_run_exit(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                     uint64_t generation, ProcessStatus status, std::optional<int32_t> exit_code);
// SIGKILL to the group kStopGrace after a stop unless the run ended first;
// records the escalation fact when a template is given.
// The SIGKILL is sent only while the leader is not yet reaped.
void escalate_stop(const ManagerPtr& manager, int32_t pgid, WatchReceiver exit_watch,
                   std::optional<Event> event_template,
                   std::shared_ptr<LeaderMark> leader = nullptr);
// kStopGrace later, SIGKILL to each pid whose identity is still the
// remembered one.
void kill_stragglers_later(const ManagerPtr& manager,
                           std::vector<std::pair<int32_t, std::string>> holders);
// "{pid}:{sec}:{usec}" of the process's start time after boot; none when
// unreadable. The one identity text of the runtime.
std::optional<std::string> process_identity(int32_t pid);
// The shutdown sweep; blocks the caller about a second at most.
void stop_all_processes(const ManagerPtr& manager);
inline constexpr std::chrono::milliseconds kRunnerStopGrace{400};
// Sleeps kRunnerStopGrace, then SIGKILL to the group (pgid > 0) unless its
// leader was reaped meanwhile, and to every process of `session` whether or
// not it was.
void kill_group_after_grace(int32_t pgid, const std::shared_ptr<LeaderMark>& leader,
                            const SessionMembers& session = {});

}  // namespace harbrine
