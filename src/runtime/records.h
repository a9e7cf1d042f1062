// One service's runtime record, the states it holds, the status view that the
// page and the tools read, their JSON, and the two steps that publish a
// record. A state is an enumeration with one table of its wire words
// (core/enum_words.h); the words are what the page and the journal read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/service.h"
#include "core/enum_words.h"
#include "core/json.h"
#include "diagnostics/operation.h"
#include "runtime/watch.h"

namespace harbrine {

class AppHandle;
class ProcessManager;

enum class ProcessStatus : uint8_t { Idle = 0, Starting, Running, Adopted, Stopped, Crashed };
inline constexpr EnumWords<ProcessStatus, 6> kProcessStatusWords{
    {"idle", "starting", "running", "adopted", "stopped", "crashed"}};
inline std::string_view process_status_word(ProcessStatus s) { return kProcessStatusWords.word(s); }
inline bool is_active(ProcessStatus s) {
  return s == ProcessStatus::Starting || s == ProcessStatus::Running || s == ProcessStatus::Adopted;
}

enum class Ownership : uint8_t { Owned = 0, Adopted };
inline constexpr EnumWords<Ownership, 2> kOwnershipWords{{"owned", "adopted"}};
inline std::string_view ownership_word(Ownership o) { return kOwnershipWords.word(o); }

// A readiness block goes from waiting to ready at most once per run.
enum class ReadinessKind : uint8_t { Waiting = 0, Ready };
inline constexpr EnumWords<ReadinessKind, 2> kReadinessKindWords{{"waiting", "ready"}};
inline std::string_view readiness_kind_word(ReadinessKind k) { return kReadinessKindWords.word(k); }

// The outcome of the most recent readiness attempt; Pending before the first.
enum class ReadinessResult : uint8_t {
  Pending = 0,
  Ready,
  Timeout,
  HttpStatus,
  ConnectionFailed,
  NoListener,
  UnattributedListener,
  PortProbeUnavailable,
};
inline constexpr EnumWords<ReadinessResult, 8> kReadinessResultWords{
    {"pending", "ready", "timeout", "http-status", "connection-failed", "no-listener",
     "unattributed-listener", "port-probe-unavailable"}};
inline std::string_view readiness_result_word(ReadinessResult r) {
  return kReadinessResultWords.word(r);
}

// Terminal and Spawn are failures of the start itself; Exit and Signal are
// how a run that did start ended.
enum class FailureKind : uint8_t { Terminal = 0, Spawn, Exit, Signal };
inline constexpr EnumWords<FailureKind, 4> kFailureKindWords{
    {"terminal", "spawn", "exit", "signal"}};
inline std::string_view failure_kind_word(FailureKind k) { return kFailureKindWords.word(k); }

enum class HolderKind : uint8_t { Native = 0, Docker, DockerInfra };
inline constexpr EnumWords<HolderKind, 3> kHolderKindWords{{"native", "docker", "docker-infra"}};
inline std::string_view holder_kind_word(HolderKind k) { return kHolderKindWords.word(k); }

// How the holders of a conflicting port relate to the service.
enum class MatchKind : uint8_t { Exact = 0, Partial, None };
inline constexpr EnumWords<MatchKind, 3> kMatchKindWords{{"exact", "partial", "none"}};
inline std::string_view match_kind_word(MatchKind k) { return kMatchKindWords.word(k); }

// The action the page offers first on a conflict.
enum class ConflictAction : uint8_t { Kill = 0, Adopt, Cancel };
inline constexpr EnumWords<ConflictAction, 3> kConflictActionWords{{"kill", "adopt", "cancel"}};
inline std::string_view conflict_action_word(ConflictAction a) {
  return kConflictActionWords.word(a);
}

// The recovery actions a user (or a tool) may ask for.
enum class RecoveryAction : uint8_t { Retry = 0, Adopt, Replace };
inline constexpr EnumWords<RecoveryAction, 3> kRecoveryActionWords{{"retry", "adopt", "replace"}};
inline std::string_view recovery_action_word(RecoveryAction a) {
  return kRecoveryActionWords.word(a);
}

enum class RecoveryPhase : uint8_t { Pending = 0, Error };
inline constexpr EnumWords<RecoveryPhase, 2> kRecoveryPhaseWords{{"pending", "error"}};
inline std::string_view recovery_phase_word(RecoveryPhase p) { return kRecoveryPhaseWords.word(p); }

struct ReadinessState {
  ReadinessKind kind = ReadinessKind::Waiting;
  std::string url;
  bool slow = false;
  uint64_t elapsed_ms = 0;
  ReadinessResult last_result = ReadinessResult::Pending;
  std::optional<uint16_t> http_status;
  friend bool operator==(const ReadinessState&, const ReadinessState&) = default;
};

struct ServiceFailure {
  FailureKind kind = FailureKind::Exit;
  std::optional<std::string> message;
  friend bool operator==(const ServiceFailure&, const ServiceFailure&) = default;
};

struct PortHolder {
  std::optional<std::string> identity;
  int32_t pid = 0;
  int32_t pgid = 0;
  std::string name;
  std::optional<std::string> cwd;
  std::optional<std::string> container;
  std::optional<std::string> workdir;
  HolderKind kind = HolderKind::Native;
  friend bool operator==(const PortHolder&, const PortHolder&) = default;
};

// What the classification of a port's holders gives the conflict report.
struct PortClassification {
  MatchKind match_kind = MatchKind::None;
  ConflictAction default_action = ConflictAction::Cancel;
  friend bool operator==(const PortClassification&, const PortClassification&) = default;
};

struct PortConflict {
  uint16_t port = 0;
  std::vector<PortHolder> holders;
  MatchKind match_kind = MatchKind::None;
  ConflictAction default_action = ConflictAction::Cancel;
  uint64_t issue_revision = 0;
  bool config_matches = false;
  friend bool operator==(const PortConflict&, const PortConflict&) = default;
};

struct RecoveryInfo {
  std::string operation_id;
  RecoveryAction action = RecoveryAction::Retry;
  RecoveryPhase phase = RecoveryPhase::Pending;
  std::optional<std::string> error;  // the outcome code of a failed recovery
  friend bool operator==(const RecoveryInfo&, const RecoveryInfo&) = default;
};

struct PortRecord {
  std::string host;
  std::vector<std::string> probe_addresses;  // kept internally, never written
  std::optional<std::string> container;
  uint16_t port = 0;
};

struct MetricsSample {
  float cpu = 0;
  uint64_t mem_bytes = 0;
};

// {"port", "host", "container"}.
json::Value to_json(const PortRecord& record);
// {"cpu" (one decimal), "mem_bytes"}.
json::Value to_json(const MetricsSample& sample);
json::Value to_json(const PortHolder& holder);
json::Value to_json(const RecoveryInfo& recovery);

// One service's runtime record; read and written only under the services
// lock.
struct ServiceRuntime {
  uint64_t generation = 0;
  uint64_t revision = 0;
  ProcessStatus process_status = ProcessStatus::Idle;
  Ownership ownership = Ownership::Owned;
  std::string run_id;
  std::string operation_id;
  std::string project_id;
  std::optional<Service> launch_spec;
  bool config_matches = false;
  std::optional<int32_t> pgid;
  // The leader of our own run (absent for adopted processes): a delayed
  // signal to the group checks it has not been reaped.
  std::shared_ptr<LeaderMark> leader;
  std::optional<int32_t> exit_code;
  std::string working_dir;
  std::optional<ReadinessState> readiness;
  std::optional<ServiceFailure> failure;
  std::optional<PortConflict> conflict;
  std::optional<RecoveryInfo> recovery;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::optional<MetricsSample> metrics;
  std::vector<PortRecord> ports;
  std::vector<uint16_t> listener_ports;
  std::map<uint16_t, std::vector<std::string>> listener_addresses;
  uint64_t listener_scan_count = 0;
  bool listeners_known = false;
  std::vector<std::pair<int32_t, std::string>> holder_identities;
  std::vector<int32_t> adopted_pids;
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  WatchReceiver exit_watch;
  std::optional<WatchSender> exit_signal;
  std::optional<Operation> pending_operation;

  bool recovery_pending() const { return recovery && recovery->phase == RecoveryPhase::Pending; }
};

struct ServiceStatus {
  std::string service_id;
  uint64_t generation = 0;
  uint64_t revision = 0;
  ProcessStatus process_status = ProcessStatus::Idle;
  bool config_matches = true;
  ProcessStatus status = ProcessStatus::Idle;
  std::optional<int32_t> exit_code;
  std::optional<ReadinessState> readiness;
  std::optional<ServiceFailure> failure;
  std::optional<PortConflict> conflict;
  std::optional<RecoveryInfo> recovery;
};

// The compact object with the eleven keys in their fixed order.
json::Value to_json(const ServiceStatus& status);
std::string write_service_status_json(const ServiceStatus& status);

ServiceStatus build_service_status(const std::string& service_id, const ServiceRuntime& record);
// A record without a run, of a configured service (a refusal of a project
// start leaves one).
ServiceRuntime new_idle_runtime(std::string project_id);

// ---- reading and publishing the records of a manager ----

std::map<std::string, ServiceStatus> service_statuses(ProcessManager& manager);
// The idle status of a service without a record.
ServiceStatus service_status_of(ProcessManager& manager, const std::string& service_id);
// Records service.process_state and emits "service-status" while the record
// still has that status and generation.
void publish_process_state(ProcessManager& manager, AppHandle& app, const std::string& service_id,
                           ProcessStatus status, std::optional<int32_t> exit_code,
                           uint64_t generation);
// Emits "service-status" of the record as it is now (nothing without one).
void emit_service_status(ProcessManager& manager, AppHandle& app, const std::string& service_id);
// The run id of that generation, or a fresh one once the run has moved on.
std::string run_id_for_generation(ProcessManager& manager, const std::string& service_id,
                                  uint64_t generation);
// Puts a new conflict report on the run, with its holders as classified,
// under a new revision; the caller holds the services lock.
void set_port_conflict(ProcessManager& manager, ServiceRuntime& run, uint16_t port,
                       std::vector<PortHolder> holders, const PortClassification& classified,
                       bool config_matches);
// Refreshes the conflict of a pending recovery (classification through the
// hooks; without hooks nothing changes).
void replace_pending_conflict(ProcessManager& manager, AppHandle& app,
                              const std::string& service_id, uint64_t generation,
                              const std::string& recovery_operation_id, uint16_t port,
                              const Service& definition, std::vector<PortHolder> holders);

}  // namespace harbrine
