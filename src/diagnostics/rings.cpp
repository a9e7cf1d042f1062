// Which ring an event enters and what it brings along, the 24-hour pruning
// of both rings, the 7-day expiry of the incident, and the snapshot's
// removal. The files are the backend's; the decisions are made here.
#include <algorithm>

#include "diagnostics/writer.h"

namespace harbrine {
namespace {

constexpr size_t kFailureContext = 16;
constexpr uint64_t kRetentionMs = 86'399'999;
constexpr uint64_t kIncidentLifetimeMs = 604'799'999;

}  // namespace

Status store_event(JournalWriter& w, const Event& event) {
  if (!w.storage) return fail("the journal has no storage");
  if (event.severity != Severity::Error) {
    return w.storage->place_event(Ring::Normal, w.normal, event);
  }
  // The error's context: related events from the normal ring, newest first,
  // placed oldest first before the error itself.
  std::vector<Event> context;
  for (auto it = w.normal.rbegin(); it != w.normal.rend() && context.size() < kFailureContext;
       ++it) {
    if (is_related(*it, event)) context.push_back(*it);
  }
  for (auto it = context.rbegin(); it != context.rend(); ++it) {
    Status placed = w.storage->place_event(Ring::Failure, w.failure, *it);
    if (!placed) return placed;
  }
  return w.storage->place_event(Ring::Failure, w.failure, event);
}

Status prune_journal(JournalWriter& w) {
  if (!w.storage) return fail("the journal has no storage");
  const uint64_t now = wall_ms_u64(w.clock);
  for (Ring ring : {Ring::Normal, Ring::Failure}) {
    auto mono = w.clock.monotonic();
    uint64_t session_age =
        mono < w.shared->session_start
            ? 0
            : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        mono - w.shared->session_start)
                                        .count());
    std::vector<Event>& events = w.ring(ring);
    std::vector<Event> kept;
    kept.reserve(events.size());
    for (const auto& e : events) {
      // A future stamp means the wall clock was set back: dropped.
      bool fresh = now >= e.last_at && now - e.last_at <= kRetentionMs;
      if (fresh && e.session == w.metadata.session) {
        uint64_t behind = session_age > e.elapsed_ms ? session_age - e.elapsed_ms : 0;
        fresh = behind <= kRetentionMs;
      }
      if (fresh) kept.push_back(e);
    }
    if (kept.size() == events.size()) continue;
    events = std::move(kept);
    Status rewritten = w.storage->rewrite_ring(ring, events);
    if (!rewritten) return rewritten;
  }
  if (auto at = w.storage->incident_at()) {
    if (now < *at || now - *at > kIncidentLifetimeMs) {
      Status removed = w.storage->remove_file("incident");
      if (!removed) return removed;
      w.storage->forget_incident();
    }
  }
  return {};
}

Result<void, DiagnosticsError> discard_snapshot(JournalWriter& w) {
  if (!w.storage || !w.storage->remove_file("snapshot")) {
    fail_write(w);
    return make_err(DiagnosticsError::Degraded);
  }
  return {};
}

}  // namespace harbrine
