/*
 * Runs the journal's writer: the loop takes one message at a time from the channel, passes events
 * to intake and answers requests, then does the periodic flush and upkeep. Requests other than
 * status first flush the folded repeats, so they act on complete rings. A failed write halts the
 * journal through a flag in the shared state, and from then on those requests are answered with
 * Degraded while status still works. The rings, pending repeats and metadata belong to the writer;
 * the epoch, the enabled and halted flags and the counters live in the shared state.
 */
#include "diagnostics/writer.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace harbrine {
namespace {

// Longest wait for a message, so the periodic step still runs about four times a second on a
// silent channel.
constexpr auto kReceiveDeadline = std::chrono::milliseconds(250);
constexpr auto kMaintenanceEvery = std::chrono::seconds(60);
constexpr size_t kMaxScopeRows = 64;
constexpr size_t kMaxRunsPerScope = 64;

// fetch_add returns the old value, hence the + 1: a shared epoch of 4 becomes 5, and the metadata
// gets the same 5. It reaches the disk with the caller's next write_metadata.
uint64_t raise_epoch(JournalWriter& w) {
  uint64_t epoch = w.shared->epoch.fetch_add(1) + 1;
  w.metadata.epoch = epoch;
  return epoch;
}

// The shared flag changes before the metadata is written. If that write fails, the new setting
// stands in memory, but the journal is halted and the reply is Degraded.
DiagnosticsReply set_enabled(JournalWriter& w, bool enabled) {
  raise_epoch(w);
  uint64_t now = wall_ms_u64(w.clock);
  if (enabled) {
    w.metadata.last_resumed_at = now;
  } else {
    w.metadata.last_paused_at = now;
  }
  w.metadata.enabled = enabled;
  w.metadata.active = enabled;
  w.metadata.interval = enabled ? "active" : "paused";
  w.shared->enabled.store(enabled);
  if (!w.storage->write_metadata(w.metadata)) {
    fail_write(w);
    return DiagnosticsError::Degraded;
  }
  return ReplyDone{};
}

// The files go before the lists in memory, and the first failed removal returns with those lists
// untouched. The "metadata" file is not removed: it is rewritten at the end and carries the raised
// epoch and the time of clearing.
DiagnosticsReply clear(JournalWriter& w) {
  raise_epoch(w);
  for (std::string_view name : {"normal", "failure", "incident", "snapshot", "staging"}) {
    if (!w.storage->remove_file(name)) {
      fail_write(w);
      return DiagnosticsError::Degraded;
    }
  }
  w.normal.clear();
  w.failure.clear();
  // The slots went with the ring files; entries kept here would make slots of the new files look
  // taken.
  w.storage->forget_slots();
  w.storage->forget_incident();
  w.storage->forget_snapshot();
  w.pending.clear();
  w.buckets.clear();
  // Clearing keeps the on/off setting, so a paused journal stays paused although its interval now
  // reads "cleared".
  w.metadata.active = w.metadata.enabled;
  w.metadata.interval = "cleared";
  w.metadata.last_cleared_at = wall_ms_u64(w.clock);
  if (!w.storage->write_metadata(w.metadata)) {
    fail_write(w);
    return DiagnosticsError::Degraded;
  }
  return ReplyDone{};
}

// The order matters: last event, sync of both rings, then metadata with active false. Slot writes
// do not sync by themselves, so inactive metadata is written only once the rings are durable. A
// paused journal stores no event but still takes the other two steps.
DiagnosticsReply shutdown(JournalWriter& w) {
  if (w.metadata.enabled) {
    Event e(EventKind::AppShutdownCompleted, {Scope::app()});
    e.outcome = Outcome::Succeeded;
    e.session = w.metadata.session;
    e.seq = saturating_add(w.shared->sequence);
    // One occurrence, not a folded series, so first and last number are equal, as are the two
    // times below. It goes straight to store_event, past folding and rate limits, because no later
    // flush would write it.
    e.last_seq = e.seq;
    e.at = wall_ms_u64(w.clock);
    e.last_at = e.at;
    if (!store_event(w, e)) {
      fail_write(w);
      return DiagnosticsError::Degraded;
    }
  }
  if (!w.storage->sync_if_present("normal") || !w.storage->sync_if_present("failure")) {
    fail_write(w);
    return DiagnosticsError::Degraded;
  }
  w.metadata.active = false;
  if (!w.storage->write_metadata(w.metadata)) {
    fail_write(w);
    return DiagnosticsError::Degraded;
  }
  return ReplyDone{};
}

}  // namespace

// The parameter has been moved from by the time clock is set, so clock is read through the member,
// which is declared first and therefore initialised first. Upkeep counts from construction, so the
// first one is due 60 seconds later.
JournalWriter::JournalWriter(std::shared_ptr<DiagnosticsShared> shared_state)
    : shared(std::move(shared_state)), clock(shared->clock) {
  metadata.session = shared->session;
  frontend.last_refill = clock.monotonic();
  last_maintenance = frontend.last_refill;
}

bool JournalWriter::halted() const { return shared->halted.load(); }

void fail_write(JournalWriter& writer) {
  writer.health = "disk";
  writer.shared->halted.store(true);
}

// The flush here takes only repeats that are due; handle_request forces out the rest.
void periodic_step(JournalWriter& w) {
  if (w.halted()) return;
  if (!flush_repeats(w, false)) fail_write(w);
  auto now = w.clock.monotonic();
  if (now >= w.last_maintenance && now - w.last_maintenance >= kMaintenanceEvery) {
    // A flush that just failed halted the journal: nothing more is written.
    if (!w.halted()) {
      // The metadata is not written when pruning fails, since || stops at the first failure.
      if (!prune_journal(w) || !w.storage->write_metadata(w.metadata)) fail_write(w);
    }
    // Counted from this pass, not from the moment it was due: upkeep done at 60.2 s is next due at
    // 120.2 s.
    w.last_maintenance = now;
  }
}

// Status comes first and needs neither a flush nor a working journal, so it can still report a
// halted one.
DiagnosticsReply handle_request(JournalWriter& w, DiagnosticsCommand& command, bool& end) {
  if (std::holds_alternative<StatusCommand>(command)) return compute_status(w);
  const bool is_shutdown = std::holds_alternative<ShutdownCommand>(command);
  // Set before the early returns below, so a shutdown ends the loop even when its answer is
  // Degraded.
  if (is_shutdown) end = true;
  // The owner lock goes before the reply, so that a process started right
  // after it (an update's relaunch) can take the folder.
  auto release = [&] {
    if (is_shutdown && w.storage) w.storage->release_owner();
  };
  if (w.halted() || !w.storage) {
    release();
    return DiagnosticsError::Degraded;
  }
  if (!flush_repeats(w, true)) {
    fail_write(w);
    release();
    return DiagnosticsError::Degraded;
  }
  DiagnosticsReply reply = std::visit(
      [&](auto& c) -> DiagnosticsReply {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, SetEnabledCommand>) {
          return set_enabled(w, c.enabled);
        } else if constexpr (std::is_same_v<T, ClearCommand>) {
          return clear(w);
        } else if constexpr (std::is_same_v<T, ScopesCommand>) {
          return compute_scopes(w);
        } else if constexpr (std::is_same_v<T, PrepareCommand>) {
          auto prepared = w.storage->prepare_snapshot(w, c.selection);
          if (!prepared) return prepared.error();
          return std::move(prepared).value();
        } else if constexpr (std::is_same_v<T, ReadCommand>) {
          const PreparedSnapshot* held = w.storage->snapshot();
          // A caller holding an old id gets UnavailableRange, not the newer snapshot that replaced
          // it.
          if (held == nullptr || held->id != c.id) return DiagnosticsError::UnavailableRange;
          return *held;
        } else if constexpr (std::is_same_v<T, DiscardCommand>) {
          const PreparedSnapshot* held = w.storage->snapshot();
          if (held == nullptr || held->id != c.id) return DiagnosticsError::UnavailableRange;
          auto removed = discard_snapshot(w);
          if (!removed) return removed.error();
          // Forgotten only after the file is gone; if the removal fails, the snapshot stays held.
          w.storage->forget_snapshot();
          return ReplyDone{};
        } else if constexpr (std::is_same_v<T, ShutdownCommand>) {
          return shutdown(w);
        } else {
          // Status was answered at the top, but the visitor must still compile for that
          // alternative.
          return compute_status(w);
        }
      },
      command);
  release();
  return reply;
}

DiagnosticsStatus compute_status(JournalWriter& w) {
  DiagnosticsStatus s;
  s.enabled = w.metadata.enabled;
  s.healthy = !w.halted();
  s.health = w.health;
  if (w.storage) {
    auto total = w.storage->folder_total_bytes();
    // An unreadable folder shows as 0 bytes instead of failing the whole status.
    s.persisted_bytes = total ? total.value() : 0;
  }
  // Byte order of the names.
  for (std::string_view name :
       {"failure", "incident", "metadata", "normal", "snapshot", "staging"}) {
    s.pools.emplace_back(std::string(name), w.storage ? w.storage->file_size(name) : 0);
  }
  s.dropped = w.shared->dropped.load();
  s.invalid = w.shared->invalid.load();
  // The whole rings are searched because they are ordered by sequence, not by time. Events
  // spanning 100 to 140 and 90 to 95 give a retained range of 90 to 140.
  for (const auto* ring : {&w.normal, &w.failure}) {
    for (const auto& e : *ring) {
      s.retained_from = s.retained_from ? std::min(*s.retained_from, e.at) : e.at;
      s.retained_to = s.retained_to ? std::max(*s.retained_to, e.last_at) : e.last_at;
    }
  }
  std::string kind = w.storage ? w.storage->incident_kind() : std::string();
  if (!kind.empty()) {
    s.incident = std::move(kind);
  } else if (w.storage && w.storage->incident_incomplete()) {
    s.incident = "incomplete";
  } else {
    s.incident = "none";
  }
  if (w.storage && w.storage->snapshot() != nullptr) s.snapshot_id = w.storage->snapshot()->id;
  s.interval = w.metadata.interval;
  s.replacement_policy = std::string(kReplacementPolicy);
  s.last_paused_at = w.metadata.last_paused_at;
  s.last_resumed_at = w.metadata.last_resumed_at;
  s.last_cleared_at = w.metadata.last_cleared_at;
  return s;
}

std::vector<ScopeEntry> scope_rows(std::initializer_list<const std::vector<Event>*> sources) {
  std::vector<ScopeEntry> rows;
  for (const auto* source : sources) {
    if (source == nullptr) continue;
    for (const auto& e : *source) {
      for (const auto& scope : e.scope) {
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const ScopeEntry& r) { return r.scope == scope; });
        if (it == rows.end()) {
          // Skips only this scope. The walk goes on, because scopes that already have a row can
          // still gain runs.
          if (rows.size() >= kMaxScopeRows) continue;
          rows.push_back(ScopeEntry{scope, {}, std::nullopt});
          // push_back may have moved the rows, so the iterator is taken again.
          it = rows.end() - 1;
        }
        if (e.run && it->runs.size() < kMaxRunsPerScope &&
            std::find(it->runs.begin(), it->runs.end(), *e.run) == it->runs.end()) {
          it->runs.push_back(*e.run);
        }
      }
    }
  }
  std::sort(rows.begin(), rows.end(),
            [](const ScopeEntry& a, const ScopeEntry& b) { return a.scope < b.scope; });
  for (auto& r : rows) std::sort(r.runs.begin(), r.runs.end());
  return rows;
}

// The order of the sources decides who gets the limited rows: scopes of the normal ring first,
// those of the incident last.
std::vector<ScopeEntry> compute_scopes(const JournalWriter& w) {
  return scope_rows({&w.normal, &w.failure, w.storage ? w.storage->incident_events() : nullptr});
}

void diagnostics_writer_loop(JournalWriter& w, WriterChannel& channel) {
  for (;;) {
    std::optional<WriterMessage> message;
    auto got = channel.recv_until(message, std::chrono::steady_clock::now() + kReceiveDeadline);
    // Every sender gone: end without the shutdown event or a flush.
    if (got == WriterChannel::Recv::Disconnected) return;
    if (got == WriterChannel::Recv::Message) {
      if (auto* em = std::get_if<EventMessage>(&*message)) {
        if (!take_event(w, std::move(*em))) fail_write(w);
      } else {
        auto& request = std::get<RequestMessage>(*message);
        bool end = false;
        DiagnosticsReply reply = handle_request(w, request.command, end);
        request.reply.send(std::move(reply));
        // Returning here skips the periodic step, so nothing is written after the owner lock was
        // released.
        if (end) return;
      }
    }
    periodic_step(w);
  }
}

}  // namespace harbrine
