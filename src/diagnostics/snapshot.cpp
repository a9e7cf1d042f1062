/*
 * Cuts the retained events down to one bounded, pseudonymised record, and reads such a record
 * back. build_snapshot picks the events that match the selection directly, widens the choice
 * through shared runs and operations, sorts by priority, renames the ids and renders as many
 * events as fit. The order matters: matching needs the real ids, so renaming comes after it, and
 * trimming relies on the priority order. frozen_json wraps the payload and its summary into the
 * text whose size is measured, and parse_frozen checks that text on the way back. Nothing is kept
 * between calls.
 */
#include "diagnostics/snapshot.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/json.h"
#include "diagnostics/storage.h"

namespace harbrine::diagnostics {

namespace {

using json::Value;

// The length counts bytes, not characters: 128 passes, 129 does not. Both requests and stored
// snapshot ids go through this.
bool id_shape_ok(const std::string& s) { return !s.empty() && s.size() <= 128; }

// An event covers the span from at to last_at, so overlap is enough and both ends are inclusive:
// an event over 100..200 meets the window 200..300.
bool meets_window(const Event& e, uint64_t from, uint64_t to) {
  return e.last_at >= from && e.at <= to;
}

bool carries(const Event& e, const Scope& s) {
  return std::find(e.scope.begin(), e.scope.end(), s) != e.scope.end();
}

// App scopes are ignored, so an event that has only those, or no scope at all, passes. Callers
// therefore also require a shared run or operation.
bool non_app_scopes_in(const Event& e, const std::set<Scope>& scopes) {
  return std::all_of(e.scope.begin(), e.scope.end(), [&](const Scope& s) {
    return s.kind == ScopeKind::App || scopes.count(s) > 0;
  });
}

Value summary_value(const SnapshotSummary& s) {
  // Written field by field: the summary keeps its own key order.
  json::Object o;
  o.push_back({"count", Value(s.count)});
  o.push_back({"truncated", Value(s.truncated)});
  o.push_back({"from", Value(s.from)});
  o.push_back({"to", Value(s.to)});
  o.push_back({"omissions", Value(s.omissions)});
  return Value(std::move(o));
}

Value range_value(uint64_t from, uint64_t to) {
  json::Object o;
  o.push_back({"from", Value(from)});
  o.push_back({"to", Value(to)});
  return Value(std::move(o));
}

// One counter serves all prefixes, since the number comes from the table's size: a first session
// becomes session-1 and a run met next becomes run-2. A key met again gets its earlier name.
class Pseudonyms {
 public:
  // The reference stays valid while further names are added, because a std::map does not move its
  // entries.
  const std::string& of(const std::string& key, std::string_view prefix) {
    auto it = table_.find(key);
    if (it == table_.end()) {
      std::string name = std::string(prefix) + "-" + std::to_string(table_.size() + 1);
      it = table_.emplace(key, std::move(name)).first;
    }
    return it->second;
  }
  const std::map<std::string, std::string>& table() const { return table_; }

 private:
  std::map<std::string, std::string> table_;
};

// The kind is part of the key so that equal ids under differently named kinds do not share a
// pseudonym.
std::string scope_key(const Scope& s) {
  return std::string(scope_kind_display_name(s.kind)) + ":" + s.id;
}

}  // namespace

Result<BuiltSnapshot, DiagnosticsError> build_snapshot(const Selection& sel,
                                                       const SnapshotInputs& in,
                                                       const Clock& clock) {
  using E = DiagnosticsError;
  // 2. Nothing retained and nothing being recorded.
  if (in.normal->empty() && in.failure->empty() && !in.enabled && in.incident == nullptr) {
    return make_err(E::Disabled);
  }
  // 3. Shape.
  if (!id_shape_ok(sel.scope.id) || (sel.run && !id_shape_ok(*sel.run)) ||
      (sel.scope.kind == ScopeKind::App && sel.scope.id != "app")) {
    return make_err(E::InvalidSelection);
  }
  // 4. Source and reference time.
  std::vector<Event> source;
  uint64_t reference = in.now_ms;
  if (sel.incident) {
    if (in.incident == nullptr) return make_err(E::UnavailableRange);
    source = in.incident->events;
    // An incident is looked at from its own moment, so the default window covers the time leading
    // up to it rather than the time before now.
    reference = in.incident->at;
  } else {
    source = *in.normal;
    source.insert(source.end(), in.failure->begin(), in.failure->end());
  }
  // 5. Window.
  const uint64_t from =
      sel.from ? *sel.from : (reference > kDefaultWindowMs ? reference - kDefaultWindowMs : 0);
  const uint64_t to = sel.to ? *sel.to : reference;
  // A missing start is counted back from the reference, not from sel.to. With a reference of
  // 1,000,000 it is 100,000, so an end of 50,000 given alone is refused here; a reference of
  // 900,000 or less starts at 0 instead of wrapping.
  if (from > to || to > in.now_ms) return make_err(E::InvalidSelection);
  const bool app = sel.scope.kind == ScopeKind::App;
  // 6. The scope is present at all.
  if (app ? source.empty() : std::none_of(source.begin(), source.end(), [&](const Event& e) {
        return carries(e, sel.scope);
      })) {
    // The window plays no part in this test: a scope seen only outside the window gets past it and
    // ends as UnavailableRange below.
    return make_err(E::UnavailableScope);
  }
  // 7. Direct matches.
  std::vector<const Event*> direct;
  for (const Event& e : source) {
    if (!meets_window(e, from, to)) continue;
    if (!app && !carries(e, sel.scope)) continue;
    if (sel.run && e.run != sel.run) continue;
    // These pointers lead into source, which must not be changed while direct is in use.
    direct.push_back(&e);
  }
  if (direct.empty()) return make_err(E::UnavailableRange);
  // 8. Related sets; 9. widened through runs.
  std::set<std::string> ops;
  std::set<Scope> scopes;
  std::set<std::string> runs;
  std::set<uint64_t> direct_seqs;
  for (const Event* e : direct) {
    if (e->operation) ops.insert(*e->operation);
    scopes.insert(e->scope.begin(), e->scope.end());
    if (e->run) runs.insert(*e->run);
    direct_seqs.insert(e->seq);
  }
  // The window is deliberately not tested here: an event outside it can still link an operation to
  // a matched run, and that operation then brings in events inside the window that carry no run.
  // Only ops grows, so a single pass is enough and the widening goes no further.
  for (const Event& e : source) {
    if (e.run && runs.count(*e.run) && non_app_scopes_in(e, scopes) && e.operation) {
      ops.insert(*e.operation);
    }
  }
  // 10. Chosen events.
  std::vector<Event> chosen;
  for (const Event& e : source) {
    if (!meets_window(e, from, to)) continue;
    const bool related =
        non_app_scopes_in(e, scopes) &&
        ((e.operation && ops.count(*e.operation)) || (e.run && runs.count(*e.run)));
    // Direct matches are taken by seq because they may have neither a run nor an operation to
    // relate them.
    if (direct_seqs.count(e.seq) || related) chosen.push_back(e);
  }
  // 11. Priority order, each seq once.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Event& a, const Event& b) {
    const bool ae = a.severity == Severity::Error;
    const bool be = b.severity == Severity::Error;
    if (ae != be) return ae;
    return a.seq > b.seq;
  });
  {
    std::set<uint64_t> seen;
    // Of several events with one seq the first in priority order stays, so an Error copy wins over
    // one of lesser severity.
    std::erase_if(chosen, [&](const Event& e) { return !seen.insert(e.seq).second; });
  }
  const size_t chosen_count = chosen.size();
  // 12.
  const uint64_t omissions = in.dropped;
  std::string id = new_operation_id(clock);
  // 13. Pseudonyms, in priority order.
  Pseudonyms names;
  std::vector<std::string> session_keys;
  // The names replace ids in the copies held by chosen, before any trimming, so each rendering
  // below uses the same numbers.
  for (Event& e : chosen) {
    const std::string skey = "session:" + e.session;
    e.session = names.of(skey, "session");
    for (Scope& s : e.scope) {
      s.id = names.of(scope_key(s), scope_kind_display_name(s.kind));
    }
    if (e.run) e.run = names.of("run:" + *e.run, "run");
    if (e.operation) e.operation = names.of("op:" + *e.operation, "operation");
  }
  Scope sel_scope = sel.scope;
  // This reuses the name given to the scope in the events, and takes a new number only if no
  // chosen event carries it.
  sel_scope.id = names.of(scope_key(sel.scope), scope_kind_display_name(sel.scope.kind));
  std::optional<std::string> sel_run;
  if (sel.run) sel_run = names.of("run:" + *sel.run, "run");
  // 14. The versions of the sessions met.
  const std::map<std::string, std::string>& versions =
      sel.incident ? in.incident->versions : *in.versions;
  json::Object sessions;
  // The real session id is what follows the 8 characters of "session:", and it is the key into
  // versions. Sessions whose events are trimmed later stay listed.
  for (const auto& [key, pseudonym] : names.table()) {
    if (key.rfind("session:", 0) != 0) continue;
    auto it = versions.find(key.substr(8));
    sessions.push_back(
        {pseudonym, Value(it == versions.end() ? std::string("unknown") : it->second)});
  }
  // 15. Shrink until the record fits: the lowest-priority events go first.
  // The record built from the first k chosen events.
  auto render = [&](size_t k) {
    // A copy is needed because the events are put into seq order below, while chosen must keep its
    // priority order for the next k.
    std::vector<Event> ordered(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(k));
    SnapshotSummary summary;
    summary.count = k;
    summary.truncated = k < chosen_count;
    // This is the journal's own dropped count; events left out for size show only in truncated.
    summary.omissions = omissions;
    summary.from = from;
    summary.to = to;
    // With events present the range is their real span, which can reach past the window: an event
    // over 100..250 in the window 200..300 gives 100..250. With none it stays the window itself.
    if (!ordered.empty()) {
      summary.from = ordered.front().at;
      summary.to = ordered.front().last_at;
      for (const Event& e : ordered) {
        summary.from = std::min(summary.from, e.at);
        summary.to = std::max(summary.to, e.last_at);
      }
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Event& a, const Event& b) { return a.seq < b.seq; });
    json::Object selection;
    selection.push_back({"incident", Value(sel.incident)});
    selection.push_back({"run", sel_run ? Value(*sel_run) : Value()});
    selection.push_back({"scope", scope_to_value(sel_scope)});
    json::Object doc;
    doc.push_back({"events", events_to_value(ordered)});
    doc.push_back({"omissions", Value(omissions)});
    doc.push_back({"range", range_value(summary.from, summary.to)});
    doc.push_back({"selection", Value(std::move(selection))});
    doc.push_back({"sessions", Value(sessions)});
    doc.push_back({"truncated", Value(summary.truncated)});
    doc.push_back({"v", Value(uint64_t{1})});
    doc.push_back({"window", range_value(from, to)});
    PreparedSnapshot prepared{id, json::write_canonical(Value(std::move(doc))), summary};
    std::string record = frozen_json(prepared);
    return BuiltSnapshot{std::move(prepared), std::move(record)};
  };
  // The whole record is measured, not the payload, because quoting the payload as a JSON string
  // lengthens it.
  auto fits = [](const BuiltSnapshot& b) { return b.record.size() <= kBlobPayloadLimit; };
  BuiltSnapshot whole = render(chosen_count);
  if (fits(whole)) return whole;
  // Each event removed shortens the record by its whole text (hundreds of
  // bytes), far more than the summary's numbers can grow, so the length
  // rises with k and a bisection finds the same k as removing one event at
  // a time would, with a few renderings instead of one per event: the
  // writer answers within the command's deadline even for full rings.
  BuiltSnapshot best = render(0);
  if (!fits(best)) return make_err(E::TooLarge);
  size_t lo = 0;             // fits
  size_t hi = chosen_count;  // does not fit
  // best always holds the rendering for lo. With 10 events of which 6 fit, mid goes 5 (fits), 7
  // (does not), 6 (fits), and the loop stops at lo 6, hi 7.
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    BuiltSnapshot candidate = render(mid);
    if (fits(candidate)) {
      lo = mid;
      best = std::move(candidate);
    } else {
      hi = mid;
    }
  }
  return best;
}

std::string frozen_json(const PreparedSnapshot& s) {
  json::Object o;
  o.push_back({"v", Value(uint64_t{1})});
  o.push_back({"id", Value(s.id)});
  o.push_back({"payload", Value(s.payload)});
  o.push_back({"summary", summary_value(s.summary)});
  return json::write_compact(Value(std::move(o)));
}

// Anything missing or of the wrong type gives nullopt rather than a partly filled snapshot.
// Additional keys are tolerated.
std::optional<PreparedSnapshot> parse_frozen(std::string_view record) {
  auto parsed = json::parse(record, 128);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::set<std::string> seen;
  for (const auto& m : parsed->as_object()) {
    if (!seen.insert(m.key).second) return std::nullopt;
  }
  const Value* v = parsed->find("v");
  const Value* id = parsed->find("id");
  const Value* payload = parsed->find("payload");
  const Value* summary = parsed->find("summary");
  if (!v || !id || !payload || !summary) return std::nullopt;
  if (v->kind() != json::Kind::Unsigned || v->as_unsigned() != 1) return std::nullopt;
  if (!id->is_string() || !id_shape_ok(id->as_string())) return std::nullopt;
  if (!payload->is_string() || !summary->is_object()) return std::nullopt;
  PreparedSnapshot out;
  out.id = id->as_string();
  out.payload = payload->as_string();
  // Writes into the target only when the key is there and holds an unsigned number.
  auto u64 = [&](const char* key, uint64_t& into) {
    const Value* x = summary->find(key);
    if (!x || x->kind() != json::Kind::Unsigned) return false;
    into = x->as_unsigned();
    return true;
  };
  const Value* truncated = summary->find("truncated");
  if (!truncated || !truncated->is_bool()) return std::nullopt;
  out.summary.truncated = truncated->as_bool();
  if (!u64("count", out.summary.count) || !u64("from", out.summary.from) ||
      !u64("to", out.summary.to) || !u64("omissions", out.summary.omissions)) {
    return std::nullopt;
  }
  // The payload is parsed only to check its shape; what is returned is the stored text itself.
  auto doc = json::parse(out.payload, 128);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Value* dv = doc->find("v");
  const Value* events = doc->find("events");
  if (!dv || dv->kind() != json::Kind::Unsigned || dv->as_unsigned() != 1) return std::nullopt;
  if (!events || !events->is_array()) return std::nullopt;
  return out;
}

}  // namespace harbrine::diagnostics
