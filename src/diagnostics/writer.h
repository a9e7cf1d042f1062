// The journal's one writer thread: its state (JournalWriter), the loop that
// serves the writer channel, event intake with repeat folding and rate
// limits, ring choice with failure context, pruning, and the requests.
//
// The files themselves are behind JournalBackend, which the storage half
// implements (journal files, ring placement, metadata, incident, snapshot,
// the owner lock). Everything here runs on the writer thread only.
//
// Errors: every backend call that writes returns a Status; a failure is a
// write failure, which the writer turns into health "disk" and halting.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "diagnostics/channel.h"
#include "diagnostics/event.h"
#include "diagnostics/metadata.h"
#include "diagnostics/recorder.h"
#include "diagnostics/requests.h"

namespace harbrine {

enum class Ring : uint8_t { Normal = 0, Failure = 1 };
inline constexpr size_t kRingCapacity = 96;

// What the writer needs of the journal folder. One object per open journal,
// owned by JournalWriter; called on the writer thread only.
class JournalBackend {
 public:
  virtual ~JournalBackend() = default;

  // Ring placement (write_pool_event): `events` is the writer's list of that
  // ring, ascending seq. Remove an event with the same seq from the list
  // (keeping its slot), apply the failure ring's limit of 24 per key and the
  // limit of 96 (evicting: zero its slot header, dropped + 1), choose the
  // slot (its own, else the lowest free), write zero header, payload,
  // header, then record the slot and insert the event keeping seq order.
  virtual Status place_event(Ring ring, std::vector<Event>& events, const Event& event) = 0;

  // The rewrite of a ring that pruning shortened: remove the ring's file,
  // forget the ring's slot entries, write `kept` (ascending seq) into slots
  // 0, 1, 2... in three writes each, no sync.
  virtual Status rewrite_ring(Ring ring, const std::vector<Event>& kept) = 0;

  // Forget every slot entry of both rings (Clear, after the files went).
  virtual void forget_slots() = 0;

  // remove_journal_file by name ("normal", "failure", "incident",
  // "snapshot", "staging"); a missing file is removed already.
  virtual Status remove_file(std::string_view name) = 0;

  // sync_file when the file exists; nothing when it does not.
  virtual Status sync_if_present(std::string_view name) = 0;

  // write_metadata: stamp `at` (now), copy the shared dropped and invalid
  // counters into it, raise the metadata sequence, write its slot, sync.
  virtual Status write_metadata(diagnostics::Metadata& metadata) = 0;

  // The folder's total bytes (dir_total_bytes), and one journal file's size
  // (0 when missing or unreadable).
  virtual Result<uint64_t> folder_total_bytes() = 0;
  virtual uint64_t file_size(std::string_view name) = 0;

  // The held incident: its freezing time, its kind word ("unclean_exit" or
  // "known_panic"), its events; none of them when no incident is held.
  virtual std::optional<uint64_t> incident_at() const = 0;
  virtual std::string incident_kind() const = 0;  // empty: none held
  virtual const std::vector<Event>* incident_events() const = 0;
  virtual bool incident_incomplete() const = 0;
  // Forget the held incident and clear incident_incomplete.
  virtual void forget_incident() = 0;

  // The held snapshot, none when there is none; forgetting does not touch
  // the file.
  virtual const PreparedSnapshot* snapshot() const = 0;
  virtual void forget_snapshot() = 0;
  // prepare_snapshot over the writer's rings and the held incident; on
  // success the snapshot is written and held.
  virtual Result<PreparedSnapshot, DiagnosticsError> prepare_snapshot(
      JournalWriter& writer, const Selection& selection) = 0;

  // Close the locked "owner" file, releasing the folder (Shutdown, before
  // its reply).
  virtual void release_owner() = 0;
};

struct PendingRepeat {
  Event event;
  std::string fingerprint;
  std::chrono::steady_clock::time_point first_seen;
};

struct ScopeBucket {
  std::string key;
  std::chrono::steady_clock::time_point last_refill;
  double tokens = 40.0;
};

struct TokenBucket {
  double tokens = 20.0;
  std::chrono::steady_clock::time_point last_refill;
};

inline constexpr size_t kMaxPendingRepeats = 128;
inline constexpr size_t kMaxScopeBuckets = 64;

struct JournalWriter {
  explicit JournalWriter(std::shared_ptr<DiagnosticsShared> shared_state);

  std::shared_ptr<DiagnosticsShared> shared;
  const Clock& clock;

  diagnostics::Metadata metadata;
  std::vector<Event> normal;   // ascending seq, at most 96
  std::vector<Event> failure;  // ascending seq, at most 96
  std::vector<PendingRepeat> pending;
  std::vector<ScopeBucket> buckets;
  std::string health = "healthy";
  TokenBucket frontend;
  std::chrono::steady_clock::time_point last_maintenance;
  // Absent when the open failed before the folder was taken.
  std::unique_ptr<JournalBackend> storage;

  std::vector<Event>& ring(Ring r) { return r == Ring::Normal ? normal : failure; }
  bool halted() const;
};

// The open of the journal (storage half): takes, audits and reloads the
// folder, freezes an incident, starts the session. Always returns a state;
// failures show as health, halted and an absent backend.
JournalWriter open_diagnostics_journal(const std::filesystem::path& folder,
                                       std::string_view version,
                                       const std::shared_ptr<DiagnosticsShared>& shared);

// ---- the loop and requests ----

// Serves the channel until Shutdown has been answered or every sender is
// gone. Consumes the state's work; the caller drops the state afterwards.
void diagnostics_writer_loop(JournalWriter& writer, WriterChannel& channel);

// Health "disk" and halted; nothing clears it in this process.
void fail_write(JournalWriter& writer);

// The flush of due repeats and, once a minute, prune then metadata.
void periodic_step(JournalWriter& writer);

// Serves one request. `end` is set after Shutdown (the owner is released
// already; the loop ends once the reply is sent).
DiagnosticsReply handle_request(JournalWriter& writer, DiagnosticsCommand& command, bool& end);

DiagnosticsStatus compute_status(JournalWriter& writer);
std::vector<ScopeEntry> compute_scopes(const JournalWriter& writer);
// The scope rows of events walked source by source, oldest first: at most
// 64 scopes in first-seen order and 64 runs each, then sorted by (kind code,
// id bytes), runs in byte order, without labels. Null sources are skipped.
std::vector<ScopeEntry> scope_rows(std::initializer_list<const std::vector<Event>*> sources);

// ---- intake and folding ----

// One event message from the channel; a failure is a write failure.
Status take_event(JournalWriter& writer, EventMessage message);
Status flush_repeats(JournalWriter& writer, bool forced);
// Kind, scopes, run, operation, severity, outcome and the facts' digest.
std::string event_fingerprint(const Event& event);
// Refill by elapsed seconds x rate up to capacity; true (and one token
// taken) when a token was left.
bool take_token(double& tokens, std::chrono::steady_clock::time_point& last_refill,
                std::chrono::steady_clock::time_point now, double capacity, double rate);

// ---- rings, context, pruning ----

// Non-errors into the normal ring; an error into the failure ring after up
// to 16 related events from the normal ring (oldest first).
Status store_event(JournalWriter& writer, const Event& event);
// Drops events older than 24 hours (wall clock and session age) and
// rewrites shortened rings; expires an incident older than 7 days.
Status prune_journal(JournalWriter& writer);
// Removes the snapshot file; on failure halts and answers degraded.
Result<void, DiagnosticsError> discard_snapshot(JournalWriter& writer);

}  // namespace harbrine
