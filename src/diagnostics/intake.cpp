// Event intake on the writer thread: epoch check, numbering, the front-end
// and per-scope rate buckets, and the folding of identical events into one
// record with a repeat count.
#include <algorithm>
#include <limits>

#include "diagnostics/records.h"
#include "diagnostics/writer.h"

namespace harbrine {
namespace {

// Measured from `first_seen`, which a repeat does not move, so a steady stream of identical events
// starts a new record about every ten seconds instead of folding forever.
constexpr auto kFoldWindow = std::chrono::seconds(10);
constexpr auto kBucketIdle = std::chrono::seconds(60);
// A full scope bucket lets 40 events through at once and then 20 a second; an empty one is full
// again after two seconds.
constexpr double kScopeCapacity = 40.0;
constexpr double kScopeRate = 20.0;
constexpr double kFrontendCapacity = 20.0;
constexpr double kFrontendRate = 10.0;

// A clock reading earlier than `since` counts as younger than any age.
bool at_least(std::chrono::steady_clock::time_point now,
              std::chrono::steady_clock::time_point since,
              std::chrono::steady_clock::duration age) {
  return now >= since && now - since >= age;
}

// Writes length, colon, text and bar: "ab" becomes "2:ab|".
void append_part(std::string& out, std::string_view part) {
  out += std::to_string(part.size());
  out += ':';
  out.append(part);
  out += '|';
}

}  // namespace

// Refills by elapsed time up to `capacity`, then spends one token if a whole one is there. With
// 0.5 tokens, 100 ms elapsed and a rate of 20, the balance rises to 2.5 and 1.5 remain. A clock
// that has not advanced adds nothing.
bool take_token(double& tokens, std::chrono::steady_clock::time_point& last_refill,
                std::chrono::steady_clock::time_point now, double capacity, double rate) {
  if (now > last_refill) {
    double seconds = std::chrono::duration<double>(now - last_refill).count();
    tokens = std::min(capacity, tokens + seconds * rate);
  }
  // Moved on a refusal too: the time up to `now` is already credited in `tokens`, fractions
  // included, and must not be counted twice.
  last_refill = now;
  if (tokens < 1.0) return false;
  tokens -= 1.0;
  return true;
}

std::string event_fingerprint(const Event& e) {
  // Length-prefixed parts, so no id can make two different events collide.
  std::string out;
  out.reserve(128);
  append_part(out, event_kind_name(e.event));
  append_part(out, scope_list_text(e.scope));
  // The letter keeps a run whose id is "-" ("r-") apart from no run at all ("-").
  append_part(out, e.run ? "r" + *e.run : std::string("-"));
  append_part(out, e.operation ? "o" + *e.operation : std::string("-"));
  append_part(out, severity_name(e.severity));
  append_part(out, outcome_name(e.outcome));
  // Facts enter as a hash, which keeps the key short. The times and `seq` are left out, so events
  // that differ only there still fold.
  out += std::to_string(diagnostics::fnv1a64(facts_json(e.facts)));
  return out;
}

Status take_event(JournalWriter& w, EventMessage message) {
  DiagnosticsShared& shared = *w.shared;
  // Released before any return below, so a discarded event also gives back its share of the queue.
  shared.queued_bytes.fetch_sub(message.size);
  shared.queued_count.fetch_sub(1);
  // Recorded before the last enable, pause or clear, or not to be kept.
  if (!w.metadata.enabled || w.halted() || message.epoch != w.metadata.epoch) return {};

  Event& event = message.event;
  // Numbered before the rate limits and the folding, so dropped and folded events leave gaps in
  // the stored sequence.
  event.seq = saturating_add(shared.sequence);
  event.last_seq = event.seq;

  const auto now = w.clock.monotonic();
  // Charged before folding, so identical front-end events use up tokens as well.
  if (event.event == EventKind::AppUiReady || event.event == EventKind::FrontendError) {
    if (!take_token(w.frontend.tokens, w.frontend.last_refill, now, kFrontendCapacity,
                    kFrontendRate)) {
      saturating_add(shared.dropped);
      return {};
    }
  }

  std::string fingerprint = event_fingerprint(event);
  for (auto& p : w.pending) {
    if (p.fingerprint == fingerprint && !at_least(now, p.first_seen, kFoldWindow)) {
      // Only the entry in memory changes here; the new count is stored when the entry leaves
      // `pending`. At the 32-bit maximum it stays put rather than wrapping to zero.
      if (p.event.repeat != std::numeric_limits<uint32_t>::max()) ++p.event.repeat;
      p.event.last_at = event.at;
      p.event.last_seq = event.seq;
      return {};
    }
  }

  // Entries are appended in order of arrival, so the front is the oldest. It is stored again only
  // if it gathered repeats, since its first occurrence was already stored when it came in.
  if (w.pending.size() >= kMaxPendingRepeats) {
    PendingRepeat oldest = std::move(w.pending.front());
    w.pending.erase(w.pending.begin());
    if (oldest.event.repeat >= 2) {
      Status stored = store_event(w, oldest.event);
      if (!stored) return stored;
    }
  }

  // Errors bypass the scope buckets, so a noisy scope cannot crowd them out.
  if (event.severity != Severity::Error) {
    std::erase_if(w.buckets,
                  [&](const ScopeBucket& b) { return at_least(now, b.last_refill, kBucketIdle); });
    std::string key = scope_list_text(event.scope);
    auto it = std::find_if(w.buckets.begin(), w.buckets.end(),
                           [&](const ScopeBucket& b) { return b.key == key; });
    // The last place is kept for a shared "overflow" bucket: once all the others are taken, every
    // new scope draws on that one, and the list never exceeds kMaxScopeBuckets.
    if (it == w.buckets.end() && w.buckets.size() >= kMaxScopeBuckets - 1) {
      key = "overflow";
      it = std::find_if(w.buckets.begin(), w.buckets.end(),
                        [&](const ScopeBucket& b) { return b.key == key; });
    }
    if (it == w.buckets.end()) {
      w.buckets.push_back(ScopeBucket{key, now, kScopeCapacity});
      it = w.buckets.end() - 1;
    }
    if (!take_token(it->tokens, it->last_refill, now, kScopeCapacity, kScopeRate)) {
      saturating_add(shared.dropped);
      return {};
    }
  }

  // Stored before it joins `pending`, so each entry there stands for an event already stored once,
  // and a failed store leaves nothing for later events to fold into.
  Status stored = store_event(w, event);
  if (!stored) return stored;
  w.pending.push_back(PendingRepeat{std::move(event), std::move(fingerprint), now});
  return {};
}

Status flush_repeats(JournalWriter& w, bool forced) {
  if (forced) {
    while (!w.pending.empty()) {
      PendingRepeat p = std::move(w.pending.front());
      w.pending.erase(w.pending.begin());
      if (p.event.repeat > 1) {
        Status stored = store_event(w, p.event);
        if (!stored) return stored;
      }
    }
    return {};
  }
  const auto now = w.clock.monotonic();
  // The index stays where it is after an erase, because the next entry has moved into that
  // position.
  for (size_t i = 0; i < w.pending.size();) {
    if (!at_least(now, w.pending[i].first_seen, kFoldWindow)) {
      ++i;
      continue;
    }
    PendingRepeat p = std::move(w.pending[i]);
    w.pending.erase(w.pending.begin() + static_cast<std::ptrdiff_t>(i));
    if (p.event.repeat > 1) {
      Status stored = store_event(w, p.event);
      if (!stored) return stored;
    }
  }
  return {};
}

}  // namespace harbrine
