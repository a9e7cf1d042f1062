// Terminal runners: free interactive login shells that the page opens in a
// folder, each on its own pseudo-terminal under an id beginning "runner:",
// read, typed into and resized like any terminal session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "runtime/process_manager.h"

namespace harbrine {

struct RunnerSession {
  std::string id;
  std::optional<std::string> project_id;
  uint32_t n = 0;
  std::string cwd;
};

// {"id", "project_id" (text or null), "n", "cwd"}.
json::Value write_runner_session_json(const RunnerSession& session);

// The current folder of the session's child, as the system's link to it
// names it. Any session, a service's too.
Result<std::string> read_runner_cwd(ProcessManager& manager, const std::string& session_id);
// None when the folder cannot be read (the shell has ended, for one).
std::optional<RunnerSession> runner_session_record(ProcessManager& manager,
                                                   const std::string& runner_id,
                                                   const RunnerRecord& record);

Status start_runner(const ManagerPtr& manager, const std::string& id, const std::string& path,
                    std::optional<std::string> project_id, uint32_t n);
// Never fails; an id that is not a runner's is ignored.
void stop_runner(ProcessManager& manager, const std::string& id);
// The runners whose folder can be read, as a JSON array.
json::Value runner_sessions(ProcessManager& manager);
Result<std::string> runner_cwd(ProcessManager& manager, const std::string& id);
Status runner_cd(ProcessManager& manager, const std::string& id, uint64_t generation,
                 const std::string& path);

// The text runner_cd types: cd -- '<folder>' with every "'" written '\''.
std::string runner_cd_text(std::string_view folder);

}  // namespace harbrine
