// The admission gate keeps the user's own work apart from the finishing of an
// update. Every operation that launches a process (kind Launch) or writes the
// configuration or the MCP registry (kind ConfigWrite) holds a permit while it
// runs; finishing an update first collects what is still going on and, when
// nothing stands in the way, switches the gate to finalizing, after which
// every new permit is refused with kFinalizationInProgress.
//
// One gate per process, created with the ProcessManager and held by it; it is
// shared (permits keep it alive), so it only exists behind a shared_ptr.
//
// Lock order: the ProcessManager's operation gate (when held at all) comes
// before the gate's mutex; the gate's mutex comes before the services,
// action-run, project-start and terminal-registry locks. Never call into the
// gate (admit, dropping a permit, ...) while holding one of those four.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/enum_words.h"
#include "core/result.h"

namespace harbrine {

class AppHandle;

inline constexpr std::string_view kFinalizationInProgress = "Update finalization is in progress.";

enum class AdmissionKind : uint8_t { Launch = 0, ConfigWrite = 1 };

// What stands in the way of finishing an update; the values are the codes,
// the list is kept in code order.
enum class UpdateBlocker : uint8_t {
  Services = 0,
  Actions = 1,
  Terminals = 2,
  ProjectOperations = 3,
  Editing = 4,
  ConfigSave = 5,
  WindowHidden = 6,
  StateUnavailable = 7,
};

inline constexpr EnumWords<UpdateBlocker, 8> kUpdateBlockerWords{
    {"services", "actions", "terminals", "project-operations", "editing", "config-save",
     "window-hidden", "state-unavailable"}};
inline std::string_view update_blocker_word(UpdateBlocker blocker) {
  return kUpdateBlockerWords.word(blocker);
}
inline std::optional<UpdateBlocker> update_blocker_from_word(std::string_view word) {
  return kUpdateBlockerWords.find(word);
}
// Every blocker, in code order.
const std::vector<UpdateBlocker>& all_update_blockers();

enum class FinalizationMode : uint8_t { Automatic, Manual };

// What begin_update_finalization asks the runtime. The ProcessManager
// implements it. Each call takes exactly one of the runtime's locks, reads,
// and releases it before returning. The calls are made while the gate's mutex
// is held, so an implementation must not call back into the gate, emit
// events or wait on anything else.
class FinalizationProbe {
 public:
  virtual ~FinalizationProbe() = default;
  // Services lock: any runtime whose process status is starting, running or
  // adopted.
  virtual bool any_service_active() = 0;
  // Services lock: any runtime carrying a recovery whose phase is "pending".
  virtual bool any_recovery_pending() = 0;
  // Action-runs lock: any entry whose running flag is set.
  virtual bool any_action_running() = 0;
  // Project-starts lock: any start batch whose task has not finished.
  virtual bool any_project_start_unfinished() = 0;
  // Terminal registry: live_runner_sessions is not empty (an alive session
  // whose id starts with "runner:").
  virtual bool any_live_runner_session() = 0;
};

class AdmissionGate;

// A counted permit of one kind. Move-only; dropping it gives the count back
// exactly once (a moved-from permit gives back nothing). May be carried into
// a background task and dropped there. Never drop one while holding one of
// the runtime locks that come after the gate's mutex.
class AdmissionPermit {
 public:
  AdmissionPermit(AdmissionPermit&& other) noexcept;
  AdmissionPermit& operator=(AdmissionPermit&& other) noexcept;
  AdmissionPermit(const AdmissionPermit&) = delete;
  AdmissionPermit& operator=(const AdmissionPermit&) = delete;
  ~AdmissionPermit();

  AdmissionKind kind() const { return kind_; }

 private:
  friend class AdmissionGate;
  AdmissionPermit(std::shared_ptr<AdmissionGate> gate, AdmissionKind kind);
  void release();

  std::shared_ptr<AdmissionGate> gate_;
  AdmissionKind kind_;
};

class AdmissionGate : public std::enable_shared_from_this<AdmissionGate> {
  struct Key {};

 public:
  static std::shared_ptr<AdmissionGate> create();
  explicit AdmissionGate(Key) {}
  AdmissionGate(const AdmissionGate&) = delete;
  AdmissionGate& operator=(const AdmissionGate&) = delete;

  // A permit of `kind`, or kFinalizationInProgress while finalizing (then
  // nothing is counted). Both kinds are refused alike.
  Result<AdmissionPermit> admit(AdmissionKind kind);

  // True exactly when no ConfigWrite permit is live and the last reported
  // configuration commit left the store healthy.
  bool config_writes_settled() const;

  // Called by the configuration writers after each commit attempt with the
  // outcome they judged.
  void set_config_health(bool healthy);

  // Collects the blockers of finishing an update, in code order, each once.
  // An empty list means finalizing has started. A list holding ConfigSave is
  // returned whole and never starts finalizing; otherwise Manual mode (whose
  // other blockers are dropped) or an empty list starts finalizing and
  // returns empty, and Automatic mode with blockers returns them. Refused
  // with kFinalizationInProgress while already finalizing. The gate's mutex
  // is held throughout, also while `probe` takes the runtime's locks one at a
  // time and while `app`'s main window is read (Automatic mode only).
  Result<std::vector<UpdateBlocker>> begin_update_finalization(FinalizationMode mode,
                                                               FinalizationProbe& probe,
                                                               const AppHandle& app);

  // Leaves finalizing (the install task, when installing or relaunching
  // failed).
  void end_update_finalization();

  bool finalizing() const;

  // For a section that must not overlap the start of finalization without
  // taking a permit (dismissing a crash): the gate's mutex, held until the
  // returned lock is dropped, or kFinalizationInProgress. The holder may take
  // the services lock under it, never the operation gate, and must not call
  // any other gate member before dropping the lock.
  Result<std::unique_lock<std::mutex>> lock_unless_finalizing();

  // Live permits per kind (for tests and diagnostics).
  uint64_t launches_in_flight() const;
  uint64_t config_writes_in_flight() const;

 private:
  friend class AdmissionPermit;
  void release_permit(AdmissionKind kind);

  mutable std::mutex mutex_;
  uint64_t launches_in_flight_ = 0;
  uint64_t config_writes_in_flight_ = 0;
  bool finalizing_ = false;
  bool config_unhealthy_ = false;
};

}  // namespace harbrine
