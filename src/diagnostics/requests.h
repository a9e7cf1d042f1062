// What commands ask the diagnostics writer and what it answers: the eight
// requests, their replies, the status record, scope rows, prepared snapshots
// and the seven error words the diagnostics commands reject with.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "diagnostics/event.h"

namespace harbrine {

// The error words, in code order (0 "disabled" ... 6 "too_large").
enum class DiagnosticsError : uint8_t {
  Disabled,
  Degraded,
  UnavailableScope,
  UnavailableRange,
  InvalidSelection,
  SnapshotExists,
  TooLarge,
};
std::string_view diagnostics_error_word(DiagnosticsError code);
// The word as the JSON string a command rejects with.
json::Value diagnostics_error_code(DiagnosticsError code);

// What a snapshot is to cover. The command surface reads it from its
// argument (object or array form, scope through scope_from_value).
struct Selection {
  Scope scope;
  std::optional<std::string> run;
  std::optional<uint64_t> from;
  std::optional<uint64_t> to;
  bool incident = false;
  friend bool operator==(const Selection&, const Selection&) = default;
};

// An object {scope, run, from, to, incident} (each key at most once, others
// ignored; only scope required) or an array of one to five of them in that
// order. run is a string, from and to unsigned integers, each or null;
// incident a bool, false when absent.
Result<Selection> selection_from_value(const json::Value& value);

struct SnapshotSummary {
  uint64_t count = 0;
  bool truncated = false;
  uint64_t from = 0;
  uint64_t to = 0;
  uint64_t omissions = 0;
  friend bool operator==(const SnapshotSummary&, const SnapshotSummary&) = default;
};

// The reply of prepare and read; `payload` holds the payload text's bytes
// (sent as an array of numbers).
struct PreparedSnapshot {
  std::string id;
  std::string payload;
  SnapshotSummary summary;
  friend bool operator==(const PreparedSnapshot&, const PreparedSnapshot&) = default;
};

inline constexpr std::string_view kReplacementPolicy =
    "latest_unclean_session; interrupted_replacement_is_incomplete";

struct DiagnosticsStatus {
  bool enabled = false;
  bool healthy = false;
  std::string health;
  uint64_t persisted_bytes = 0;
  // File name to size, in ascending byte order of the name; empty in the
  // fallback status.
  std::vector<std::pair<std::string, uint64_t>> pools;
  uint64_t dropped = 0;
  uint64_t invalid = 0;
  std::optional<uint64_t> retained_from;
  std::optional<uint64_t> retained_to;
  std::string incident;
  std::optional<std::string> snapshot_id;
  std::string interval;
  std::string replacement_policy;
  std::optional<uint64_t> last_paused_at;
  std::optional<uint64_t> last_resumed_at;
  std::optional<uint64_t> last_cleared_at;
  friend bool operator==(const DiagnosticsStatus&, const DiagnosticsStatus&) = default;
};

struct ScopeEntry {
  Scope scope;
  std::vector<std::string> runs;  // ascending byte order
  std::optional<std::string> label;
  friend bool operator==(const ScopeEntry&, const ScopeEntry&) = default;
};

// The requests, in their declared order.
struct StatusCommand {};
struct SetEnabledCommand {
  bool enabled = true;
};
struct ClearCommand {};
struct ScopesCommand {};
struct PrepareCommand {
  Selection selection;
};
struct ReadCommand {
  std::string id;
};
struct DiscardCommand {
  std::string id;
};
struct ShutdownCommand {};
using DiagnosticsCommand =
    std::variant<StatusCommand, SetEnabledCommand, ClearCommand, ScopesCommand, PrepareCommand,
                 ReadCommand, DiscardCommand, ShutdownCommand>;

struct ReplyDone {
  friend bool operator==(const ReplyDone&, const ReplyDone&) = default;
};
using DiagnosticsReply = std::variant<DiagnosticsStatus, ReplyDone, std::vector<ScopeEntry>,
                                      PreparedSnapshot, DiagnosticsError>;

// The deadlines callers use, the send included.
inline constexpr std::chrono::milliseconds kStatusDeadline{500};
inline constexpr std::chrono::milliseconds kCommandDeadline{1000};
inline constexpr std::chrono::milliseconds kShutdownDeadline{250};

// JSON forms of the replies, keys in their reply order. The serialize_
// functions give compact text.
json::Value status_to_value(const DiagnosticsStatus& status);
json::Value scope_entry_to_value(const ScopeEntry& entry);
json::Value scope_entries_to_value(const std::vector<ScopeEntry>& entries);
json::Value summary_to_value(const SnapshotSummary& summary);
json::Value prepared_snapshot_to_value(const PreparedSnapshot& snapshot);
std::string serialize_status(const DiagnosticsStatus& status);
std::string serialize_scope_entry(const ScopeEntry& entry);
std::string serialize_scope_entries(const std::vector<ScopeEntry>& entries);
std::string serialize_prepared_snapshot(const PreparedSnapshot& snapshot);

}  // namespace harbrine
