// The one holder of config.json.
//
// Within the process it is the only reader and writer of the file; across
// processes it holds an exclusive flock on config-owner.lock beside it for as
// long as the program runs, so a second copy of the application with the same
// identity cannot start. Every change goes through commit_config, which
// checks the caller's view, detects edits made behind the owner's back, and
// replaces the file atomically before it replaces the owner's state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "config/native_record.h"
#include "core/enum_words.h"
#include "core/result.h"
#include "core/sha256.h"
#include "diagnostics/event.h"
#include "diagnostics/recorder.h"
#include "platform/unique_fd.h"

namespace harbrine {

inline constexpr std::string_view kAppIdentifier = "com.norvate.harbrine";

// SHA-256 over the file's bytes, then its device and inode numbers as 8 bytes
// little-endian each: a rewrite that keeps the bytes but replaces the file
// still counts as a change.
struct ConfigFingerprint {
  Sha256Digest digest{};
  friend bool operator==(const ConfigFingerprint&, const ConfigFingerprint&) = default;
};

struct OwnerState {
  AppConfig config;
  Native native;
  std::optional<ConfigFingerprint> fingerprint;  // absent: there was no file
  bool recovery_required = false;                // a corrupt document was moved aside
};

// The configuration with its store epoch and revision. Its JSON form leaves
// out menu_bar_notice_sent. The configuration is shared, never changed, by
// the owner and every snapshot of the same revision, so handing one out
// copies nothing.
struct ConfigSnapshot {
  std::shared_ptr<const AppConfig> config;
  std::string store_epoch;
  std::string revision;
};

// What a caller of the opening branches on: a second launch asks the running
// instance to show its window only when the lock is taken.
enum class OwnerFailure : uint8_t {
  Taken = 0,    // another process holds the lock
  Unavailable,  // every other failure
};
using OwnerError = CodedError<OwnerFailure>;

class ConfigOwner {
 public:
  ConfigOwner(const ConfigOwner&) = delete;
  ConfigOwner& operator=(const ConfigOwner&) = delete;
  ~ConfigOwner();

  const std::filesystem::path& path() const { return path_; }
  // Where opening moved an unreadable config.json (config.json.<uuid>.corrupt
  // beside it); absent when the document was read, or there was none.
  const std::optional<std::filesystem::path>& set_aside() const { return set_aside_; }

  // Gives up the single-instance lock before the process ends: the update
  // relaunch does this once its work is done so that the new instance can
  // take the lock. The owner stays usable for reads.
  void release_lock();

 private:
  // config.json as the owner last read or wrote it. Its fingerprint is a
  // function of these alone, so the commit's external-change check compares
  // the file with them directly, and the digest is hashed only when asked for.
  struct KnownFile {
    std::string bytes;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  ConfigOwner(std::filesystem::path path, AppConfig config, Native native, bool recovery_required,
              std::optional<KnownFile> file, platform::UniqueFd lock_fd);

  friend Result<std::unique_ptr<ConfigOwner>, OwnerError> open_config_owner_at(
      const std::filesystem::path&, std::string_view, std::optional<Diagnostics>);
  friend OwnerState snapshot_owner_state(const ConfigOwner&);
  friend ConfigSnapshot config_snapshot(const ConfigOwner&);
  friend class ConfigCommit;

  std::filesystem::path path_;
  std::optional<std::filesystem::path> set_aside_;
  mutable std::mutex mutex_;
  std::shared_ptr<const AppConfig> config_;
  Native native_;
  bool recovery_required_ = false;
  std::optional<KnownFile> file_;                         // absent: there was no file
  mutable std::optional<ConfigFingerprint> fingerprint_;  // of file_, once asked for
  platform::UniqueFd lock_fd_;
};

// The application's configuration folder (created with its missing
// ancestors) joined with "config.json".
// Errors: "cannot resolve app config dir: {}", "cannot create config dir: {}".
Result<std::filesystem::path> config_json_path(std::string_view app_identifier);

// The journal's record of a configuration operation ("config.operation",
// scope app, facts kind and schema 0), the template its guard starts from.
Event config_operation_event(std::string_view kind);

// Opening: resolve the path, take the lock, migrate the legacy document (only
// for the identifier com.norvate.harbrine), read and validate, move a corrupt
// document aside as config.json.<uuid>.corrupt (recorded in `journal` as a
// "recover" operation), fingerprint. Any failure's message is the text that
// ends start-up; where the system gave a reason, it follows on a second line.
Result<std::unique_ptr<ConfigOwner>, OwnerError> open_config_owner(
    std::string_view app_identifier, std::optional<Diagnostics> journal = std::nullopt);
// The message of OwnerFailure::Taken.
inline constexpr std::string_view kConfigOwnerTaken =
    "Configuration owner unavailable: another Harbrine instance owns this identity.";
// The same with the document path given (tests, and callers that resolved it).
Result<std::unique_ptr<ConfigOwner>, OwnerError> open_config_owner_at(
    const std::filesystem::path& document, std::string_view app_identifier,
    std::optional<Diagnostics> journal = std::nullopt);

// Absent when the file does not exist; "save-failed" for any other failure.
Result<std::optional<ConfigFingerprint>> config_file_fingerprint(const std::filesystem::path& path);

// A copy of the whole state (the configuration included).
OwnerState snapshot_owner_state(const ConfigOwner& owner);
ConfigSnapshot config_snapshot_view(const OwnerState& state);
// The same as config_snapshot_view(snapshot_owner_state(owner)), without
// copying the configuration.
ConfigSnapshot config_snapshot(const ConfigOwner& owner);

// What a commit's callers branch on, beside the text they pass on. The first
// six are the store's own words; a refusal by the change or by the peer check
// carries that step's own text, so those two have no word of their own.
enum class CommitFailure : uint8_t {
  StateChanged = 0,
  RecoveryRequired,
  ExternalChange,
  CapacityExceeded,
  SaveFailed,
  OutcomeUnknown,
  ChangeRefused,
  PeerRefused,
};
inline constexpr EnumWords<CommitFailure, 6> kCommitFailureWords{
    {"state-changed", "config-recovery-required", "config-external-change", "capacity-exceeded",
     "save-failed", "outcome-unknown"}};
using CommitError = CodedError<CommitFailure>;

// {"config":{...byte order, no menu_bar_notice_sent},"store_epoch":"…","revision":"…"}
std::string serialize_config_snapshot(const ConfigSnapshot& snapshot);
// The "config" member of that form, into an object the caller has opened.
void write_snapshot_config(json::Writer& w, const ConfigSnapshot& snapshot);
// A command's outcome: the reply body, or the error text passed on unchanged.
Result<std::string> serialize_config_snapshot(const Result<ConfigSnapshot>& outcome);
Result<std::string> serialize_config_snapshot(const Result<ConfigSnapshot, CommitError>& outcome);

// The bytes of config.json for this state (pretty, byte-ordered, no final
// line break). Fails only when the configuration cannot be written.
// `size_hint` (bytes) is what to reserve; 0 estimates from the content.
Result<std::string> render_config_document(const AppConfig& config, const Native& native,
                                           size_t size_hint = 0);

struct ExpectedState {
  std::string store_epoch;
  std::string revision;
};

// Edits copies of the configuration and the native record; returns a text to
// refuse the commit. Runs under the owner's mutex: it must not call back into
// the owner.
using ConfigChange = std::function<std::optional<std::string>(AppConfig&, Native&)>;
// Runs after the new document is durable in its temporary file and before it
// replaces config.json; returns a text to refuse (the MCP tools answer
// "unavailable" when their client has gone). Also under the owner's mutex.
using PeerCheck = std::function<std::optional<std::string>()>;

// The one write path of config.json. Errors: "state-changed",
// "config-recovery-required", "config-external-change", "capacity-exceeded",
// "save-failed" (nothing changed), the change's or the check's own text
// (nothing changed), and "outcome-unknown": the new document is in place and
// the owner's state has advanced, but the folder sync failed, so callers
// publish a fresh snapshot then too.
Result<ConfigSnapshot, CommitError> commit_config(ConfigOwner& owner,
                                                  const std::optional<ExpectedState>& expected,
                                                  bool recovery_check, const ConfigChange& change,
                                                  const PeerCheck& peer_check = {});

// A commit with no change of its own: prunes created_projects of vanished
// projects and raises the revision. Applies the recovery check.
Result<ConfigSnapshot, CommitError> bump_config_revision(
    ConfigOwner& owner, const std::optional<ExpectedState>& expected = {});

}  // namespace harbrine
