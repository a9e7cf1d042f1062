/*
 * Carries the diagnostics commands to the writer and shapes what comes back. A command function
 * sends one request with a deadline, then narrows the variant reply to the type it expects; the
 * writer's own error code passes through, and a reply of another type counts as Degraded. Status
 * is the exception: whatever goes wrong, its caller still gets a record, built from the shared
 * counters. The JSON conversions push keys in a fixed order, and the serialize_ functions write
 * those same values as compact text.
 */
#include <array>

#include "diagnostics/commands.h"

namespace harbrine {
namespace {

// Indexed by the numeric value of DiagnosticsError, with no range check at the lookup, so the
// order must follow the enum: SnapshotExists is 5 and finds "snapshot_exists". A new enumerator
// needs its word at the same position.
constexpr std::array<std::string_view, 7> kErrorWords = {
    "disabled",          "degraded",        "unavailable_scope", "unavailable_range",
    "invalid_selection", "snapshot_exists", "too_large"};

// An empty optional still yields a value, so its key stays in the object instead of being left
// out.
json::Value opt_u64(const std::optional<uint64_t>& v) {
  return v ? json::Value(*v) : json::Value();
}

json::Value reply_scope(const Scope& s) {
  json::Object o;
  o.push_back({"kind", json::Value(scope_kind_name(s.kind))});
  o.push_back({"id", json::Value(s.id)});
  return json::Value(std::move(o));
}

// A reply of the expected kind, else "degraded" (or the writer's own code).
template <class T>
Result<T, DiagnosticsError> expect(DiagnosticsReply reply) {
  if (auto* code = std::get_if<DiagnosticsError>(&reply)) return make_err(*code);
  // The reply was taken by value, so its content can be moved out rather than copied.
  if (auto* value = std::get_if<T>(&reply)) return std::move(*value);
  return make_err(DiagnosticsError::Degraded);
}

// Separate from expect because ReplyDone carries nothing to hand on: success is an empty Result.
Result<void, DiagnosticsError> expect_done(DiagnosticsReply reply) {
  if (auto* code = std::get_if<DiagnosticsError>(&reply)) return make_err(*code);
  if (std::holds_alternative<ReplyDone>(reply)) return {};
  return make_err(DiagnosticsError::Degraded);
}

// The position here is the slot index used below and also the element order of the array form, so
// reordering the names changes what an array argument means.
constexpr std::array<std::string_view, 5> kSelectionKeys = {"scope", "run", "from", "to",
                                                            "incident"};

}  // namespace

// Both input forms are first reduced to five pointers into `value`, then checked by one set of
// rules. A null pointer means the field was not given. The array [scope, null, 5] fills slots 0 to
// 2 and yields from = 5, with run, to and incident left at their defaults.
Result<Selection> selection_from_value(const json::Value& value) {
  std::array<const json::Value*, 5> slot{};
  if (value.is_array()) {
    const auto& a = value.as_array();
    // The upper bound also protects the copy below, which writes one slot per element.
    if (a.empty() || a.size() > slot.size()) {
      return fail("invalid length " + std::to_string(a.size()) + ", expected a selection");
    }
    for (size_t i = 0; i < a.size(); ++i) slot[i] = &a[i];
  } else if (value.is_object()) {
    for (const auto& m : value.as_object()) {
      for (size_t i = 0; i < slot.size(); ++i) {
        if (m.key != kSelectionKeys[i]) continue;
        // The test is on the pointer, so a key whose first value was null still counts as given
        // and a second one is refused. A key that matches no name runs through the inner loop
        // without effect.
        if (slot[i]) return fail("duplicate field `" + m.key + "`");
        slot[i] = &m.value;
      }
    }
  } else {
    return fail("invalid type: expected a selection");
  }
  // Only the object form can get here without a scope, since an empty array was refused above. An
  // explicit null scope passes this line and is judged by scope_from_value.
  if (!slot[0]) return fail("missing field `scope`");
  auto scope = scope_from_value(*slot[0]);
  if (!scope) return fail(std::move(scope).error());
  Selection out{std::move(scope).value(), {}, {}, {}, false};
  // For run, from and to, null means the same as leaving the field out. The incident check further
  // down does not use this, so a null incident is a type error.
  auto absent = [](const json::Value* v) { return !v || v->is_null(); };
  if (!absent(slot[1])) {
    if (!slot[1]->is_string()) return fail("invalid type for field `run`: expected a string");
    out.run = slot[1]->as_string();
  }
  for (size_t i : {size_t{2}, size_t{3}}) {
    if (absent(slot[i])) continue;
    // Tests the stored kind instead of converting, so a number held as any other kind is refused
    // rather than wrapped or rounded into range.
    if (slot[i]->kind() != json::Kind::Unsigned) {
      return fail("invalid type for field `" + std::string(kSelectionKeys[i]) + "`: expected u64");
    }
    (i == 2 ? out.from : out.to) = slot[i]->as_unsigned();
  }
  if (slot[4]) {
    if (!slot[4]->is_bool()) return fail("invalid type for field `incident`: expected a bool");
    out.incident = slot[4]->as_bool();
  }
  return out;
}

std::string_view diagnostics_error_word(DiagnosticsError code) {
  return kErrorWords[static_cast<size_t>(code)];
}

json::Value diagnostics_error_code(DiagnosticsError code) {
  return json::Value(diagnostics_error_word(code));
}

json::Value status_to_value(const DiagnosticsStatus& s) {
  json::Object pools;
  // The pools become one object whose keys keep the vector's order; nothing is sorted here.
  for (const auto& [name, size] : s.pools) pools.push_back({name, json::Value(size)});
  json::Object o;
  o.push_back({"enabled", json::Value(s.enabled)});
  o.push_back({"healthy", json::Value(s.healthy)});
  o.push_back({"health", json::Value(s.health)});
  o.push_back({"persisted_bytes", json::Value(s.persisted_bytes)});
  o.push_back({"pools", json::Value(std::move(pools))});
  o.push_back({"dropped", json::Value(s.dropped)});
  o.push_back({"invalid", json::Value(s.invalid)});
  o.push_back({"retained_from", opt_u64(s.retained_from)});
  o.push_back({"retained_to", opt_u64(s.retained_to)});
  o.push_back({"incident", json::Value(s.incident)});
  o.push_back({"snapshot_id", s.snapshot_id ? json::Value(*s.snapshot_id) : json::Value()});
  o.push_back({"interval", json::Value(s.interval)});
  o.push_back({"replacement_policy", json::Value(s.replacement_policy)});
  o.push_back({"last_paused_at", opt_u64(s.last_paused_at)});
  o.push_back({"last_resumed_at", opt_u64(s.last_resumed_at)});
  o.push_back({"last_cleared_at", opt_u64(s.last_cleared_at)});
  return json::Value(std::move(o));
}

json::Value scope_entry_to_value(const ScopeEntry& entry) {
  json::Array runs;
  for (const auto& r : entry.runs) runs.push_back(json::Value(r));
  json::Object o;
  o.push_back({"scope", reply_scope(entry.scope)});
  o.push_back({"runs", json::Value(std::move(runs))});
  o.push_back({"label", entry.label ? json::Value(*entry.label) : json::Value()});
  return json::Value(std::move(o));
}

json::Value scope_entries_to_value(const std::vector<ScopeEntry>& entries) {
  json::Array a;
  for (const auto& e : entries) a.push_back(scope_entry_to_value(e));
  return json::Value(std::move(a));
}

json::Value summary_to_value(const SnapshotSummary& s) {
  json::Object o;
  o.push_back({"count", json::Value(s.count)});
  o.push_back({"truncated", json::Value(s.truncated)});
  o.push_back({"from", json::Value(s.from)});
  o.push_back({"to", json::Value(s.to)});
  o.push_back({"omissions", json::Value(s.omissions)});
  return json::Value(std::move(o));
}

json::Value prepared_snapshot_to_value(const PreparedSnapshot& snapshot) {
  json::Array bytes;
  bytes.reserve(snapshot.payload.size());
  // The step through unsigned char keeps each number in 0 to 255. Where char is signed, byte 0xE9
  // is -23 and would otherwise widen to 18446744073709551593 instead of 233.
  for (char c : snapshot.payload) {
    // Built in place: g++ 12 sees a moved temporary's other alternatives as
    // maybe uninitialised when optimising.
    bytes.emplace_back(static_cast<uint64_t>(static_cast<unsigned char>(c)));
  }
  json::Object o;
  o.push_back({"id", json::Value(snapshot.id)});
  o.push_back({"bytes", json::Value(std::move(bytes))});
  o.push_back({"summary", summary_to_value(snapshot.summary)});
  return json::Value(std::move(o));
}

std::string serialize_status(const DiagnosticsStatus& s) {
  return json::write_compact(status_to_value(s));
}
std::string serialize_scope_entry(const ScopeEntry& e) {
  return json::write_compact(scope_entry_to_value(e));
}
std::string serialize_scope_entries(const std::vector<ScopeEntry>& e) {
  return json::write_compact(scope_entries_to_value(e));
}
std::string serialize_prepared_snapshot(const PreparedSnapshot& s) {
  return json::write_compact(prepared_snapshot_to_value(s));
}

// Built without the writer, from the atomics alone. They are loaded one after another, so the
// three values need not belong to the same instant. The fields not set here keep their defaults:
// no pools, zero bytes, empty texts and empty optionals.
DiagnosticsStatus fallback_status(const DiagnosticsShared& shared) {
  DiagnosticsStatus s;
  s.enabled = shared.enabled.load();
  s.healthy = false;
  s.health = "unavailable_writer";
  s.dropped = shared.dropped.load();
  s.invalid = shared.invalid.load();
  return s;
}

DiagnosticsStatus diagnostics_status_reply(const Diagnostics& diagnostics) {
  auto status =
      expect<DiagnosticsStatus>(request_diagnostics(diagnostics, StatusCommand{}, kStatusDeadline));
  // The error code itself is dropped here: a late reply, a wrong type and a refusal by the writer
  // all look the same to the caller, who sees "unavailable_writer".
  if (!status) return fallback_status(diagnostics.shared());
  return std::move(status).value();
}

Result<void, DiagnosticsError> diagnostics_set_enabled(const Diagnostics& diagnostics,
                                                       bool enabled) {
  return expect_done(
      request_diagnostics(diagnostics, SetEnabledCommand{enabled}, kCommandDeadline));
}

Result<void, DiagnosticsError> diagnostics_clear(const Diagnostics& diagnostics) {
  return expect_done(request_diagnostics(diagnostics, ClearCommand{}, kCommandDeadline));
}

// The writer supplies the rows and the labels are filled in afterwards on the caller's side, so
// the names never travel through the request. An error is returned before labelling, because there
// are then no rows to touch.
Result<std::vector<ScopeEntry>, DiagnosticsError> diagnostics_scopes(const Diagnostics& diagnostics,
                                                                     const ScopeNames* names) {
  auto rows = expect<std::vector<ScopeEntry>>(
      request_diagnostics(diagnostics, ScopesCommand{}, kCommandDeadline));
  if (!rows) return rows;
  label_scope_entries(rows.value(), names);
  return rows;
}

Result<PreparedSnapshot, DiagnosticsError> diagnostics_prepare_snapshot(
    const Diagnostics& diagnostics, Selection selection) {
  return expect<PreparedSnapshot>(
      request_diagnostics(diagnostics, PrepareCommand{std::move(selection)}, kCommandDeadline));
}

Result<PreparedSnapshot, DiagnosticsError> diagnostics_read_snapshot(const Diagnostics& diagnostics,
                                                                     std::string id) {
  return expect<PreparedSnapshot>(
      request_diagnostics(diagnostics, ReadCommand{std::move(id)}, kCommandDeadline));
}

Result<void, DiagnosticsError> diagnostics_discard_snapshot(const Diagnostics& diagnostics,
                                                            std::string id) {
  return expect_done(
      request_diagnostics(diagnostics, DiscardCommand{std::move(id)}, kCommandDeadline));
}

// The result is passed on as it comes, without expect_done, since frontend_event already returns a
// Result and not a reply variant.
Result<void, DiagnosticsError> diagnostics_frontend_event(const Diagnostics& diagnostics,
                                                          std::string_view input) {
  return frontend_event(diagnostics, input);
}

// Sets the label of each row in place from the row's scope kind and id. An id without an entry in
// its map is left without a label rather than shown by its raw id, and terminals get none.
void label_scope_entries(std::vector<ScopeEntry>& entries, const ScopeNames* names) {
  auto find = [](const ScopeNames::ByID& by_id, const std::string& id) {
    auto it = by_id.find(id);
    return it == by_id.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  for (auto& entry : entries) {
    // Cleared before the null check, so a label already in the row cannot survive, and without
    // names even the App row stays unlabelled.
    entry.label.reset();
    if (names == nullptr) continue;
    const std::string& id = entry.scope.id;
    switch (entry.scope.kind) {
      case ScopeKind::App:
        entry.label = "Harbrine";
        break;
      case ScopeKind::Project:
        entry.label = find(names->projects, id);
        break;
      case ScopeKind::Service:
        entry.label = find(names->services, id);
        break;
      case ScopeKind::Action:
        entry.label = find(names->actions, id);
        break;
      case ScopeKind::Terminal:
        break;
    }
  }
}

}  // namespace harbrine
