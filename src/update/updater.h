// The updater's managed state: the UpdateStatus the page mirrors through
// "update-state", its revision, the attempt counter and the flags of the
// finish rules, all under one mutex; every status change steps the revision
// and emits the event while that mutex is held, so the events keep the
// revisions' order.
//
// The self-updater's own work (asking the release endpoint, downloading and
// verifying, installing) sits behind the three task members, which a real
// updater overrides. This base has none of it: a check fails as a failed
// check does (a manual one shows the check error, a start-up one goes back
// to idle) without reaching the network, so no candidate is ever found.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_words.h"
#include "core/json.h"
#include "core/result.h"
#include "diagnostics/operation.h"
#include "runtime/admission_gate.h"

namespace harbrine {

class AppHandle;

enum class UpdateCheckOrigin : uint8_t { Manual = 0, Startup = 1 };
inline constexpr EnumWords<UpdateCheckOrigin, 2> kCheckOriginWords{{"manual", "startup"}};

enum class UpdateKind : uint8_t {
  Idle,
  Checking,
  UpToDate,
  Available,
  Downloading,
  Verifying,
  Ready,
  Installing,
  Restarting,
  Error,
};
inline constexpr EnumWords<UpdateKind, 10> kUpdateKindWords{
    {"idle", "checking", "up-to-date", "available", "downloading", "verifying", "ready",
     "installing", "restarting", "error"}};

enum class FinishMode : uint8_t { Automatic = 0, Manual = 1, Defer = 2 };
inline constexpr EnumWords<FinishMode, 3> kFinishModeWords{{"automatic", "manual", "defer"}};

enum class UpdateStage : uint8_t { Check, Download, Verify, Install, Restart, ConfigSave };
inline constexpr EnumWords<UpdateStage, 6> kUpdateStageWords{
    {"check", "download", "verify", "install", "restart", "config-save"}};

enum class RetryAction : uint8_t { Check, Download, Finish };
inline constexpr EnumWords<RetryAction, 3> kRetryActionWords{{"check", "download", "finish"}};

// One status; each kind uses only its own members (the payload table).
struct UpdateStatus {
  UpdateKind kind = UpdateKind::Idle;
  UpdateCheckOrigin origin = UpdateCheckOrigin::Manual;  // checking
  std::optional<std::string> version;                    // available .. restarting; error
  std::optional<std::string> attempt_id;                 // downloading .. restarting; error
  std::optional<uint8_t> percent;                        // downloading: none while unknown
  std::vector<UpdateBlocker> blocked_by;                 // ready
  bool manual_only = false;                              // ready
  UpdateStage stage = UpdateStage::Check;                // error
  RetryAction retry = RetryAction::Check;                // error

  static UpdateStatus of(UpdateKind kind);
  static UpdateStatus in_attempt(UpdateKind kind, std::string attempt_id, std::string version);
  static UpdateStatus error(UpdateStage stage, std::optional<std::string> version,
                            std::optional<std::string> attempt_id, RetryAction retry);
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// {"revision", "kind", then the kind's own keys, optional ones as null}.
json::Value serialize_update_status(const UpdateStatus& status, uint64_t revision);

// The finish_update arguments: the word as a string, or an object whose one
// key is the word; anything else names the expected words.
Result<FinishMode> read_finish_mode(const json::Value& value);
Result<UpdateBlocker> read_update_blocker(const json::Value& value);

// What a successful check found; the real updater keeps its own record
// beside the version.
struct UpdateCandidate {
  std::string version;
  std::shared_ptr<const void> release;
};

// An "updater.operation" of the app scope with its "stage" fact, requested.
Operation begin_updater_operation(const AppHandle& app, std::string_view stage);
// The version for the journal: the text when it is short and plain, else
// "unknown".
std::string diagnostic_version(std::string_view version);

inline constexpr uint64_t kMaxUpdateRevision = 9007199254740991;  // 2^53 - 1

class Updater {
 public:
  Updater() = default;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;
  virtual ~Updater() = default;

  // The update-state payload of the current status and revision.
  json::Value update_state() const;

  // Refused with "An update is already pending." while a check, download or
  // install runs, or once a candidate was found.
  Status start_update_check(const std::shared_ptr<AppHandle>& app, UpdateCheckOrigin origin);
  // Starts a download attempt (downloading with percent null until the
  // first progress); "Update download is not available." or "No update
  // candidate is available.".
  Status install_update(const std::shared_ptr<AppHandle>& app);
  // The current attempt, finished manually.
  Status restart_for_update(const std::shared_ptr<AppHandle>& app);
  Status finish_pending_update(const std::shared_ptr<AppHandle>& app, std::string_view attempt_id,
                               FinishMode mode, std::optional<UpdateBlocker> reason);
  // The main window went out of sight: only an explicit finish from now on.
  void note_window_hidden(AppHandle& app);

 protected:
  // The self-updater's tasks; each answers through the matching member
  // below, from any thread. The defaults have no updater to ask: the check
  // and the download fail, and an install fails with nothing changed.
  virtual void check_update_task(std::shared_ptr<AppHandle> app, Operation op,
                                 UpdateCheckOrigin origin);
  virtual void download_update_task(std::shared_ptr<AppHandle> app, UpdateCandidate candidate,
                                    Operation op, std::string attempt_id, std::string version);
  virtual void install_update_task(std::shared_ptr<AppHandle> app, bool installed,
                                   std::string attempt_id, std::string bytes,
                                   UpdateCandidate candidate, std::string version);

  // A check's end: a candidate, none (up to date), or an error.
  void finish_check(AppHandle& app, Operation op, UpdateCheckOrigin origin,
                    Result<std::optional<UpdateCandidate>> result);
  // A download's end: the verified bytes, or an error (after the body was
  // complete: a verification error).
  void finish_download(AppHandle& app, Operation op, std::string version, Result<std::string> bytes,
                       bool body_complete);
  // The install failed: finalizing ends and the bytes wait for a retry.
  void finish_install_failed(AppHandle& app, std::string attempt_id, std::string version,
                             std::string bytes);
  // The package is in place (or was already): the next finish only
  // relaunches, and the status shows restarting.
  void finish_install(AppHandle& app, std::string attempt_id, std::string version);
  // The relaunch failed: finalizing ends, the processes stay stopped.
  void finish_relaunch_failed(AppHandle& app, std::string attempt_id, std::string version);

  // Steps the revision, sets the status and emits "update-state"; the
  // caller holds mutex_.
  void publish_locked(AppHandle& app, UpdateStatus status);
  std::string attempt_id_locked() const;
  // Starts the revision elsewhere than at 0 (the saturation is tested from
  // its last step).
  void seed_revision(uint64_t revision) {
    std::lock_guard lock(mutex_);
    revision_ = revision < kMaxUpdateRevision ? revision : kMaxUpdateRevision;
  }

  mutable std::mutex mutex_;

 private:
  std::optional<UpdateCandidate> pending_update_;
  std::optional<std::string> downloaded_bytes_;
  UpdateStatus status_;
  uint64_t revision_ = 0;
  uint64_t attempt_ = 0;
  bool manual_only_ = false;
  bool auto_finish_used_ = false;
  bool installed_ = false;
};

// The application's updater until the self-updater exists.
using IdleUpdater = Updater;

}  // namespace harbrine
