/*
 * Converts diagnostics events between the typed record, compact JSON text and a JSON value tree.
 * Reading runs from parse_event to event_from_value, which sorts the members into slots by their
 * position in kKeys, then to build_event, which checks the slots and stops at the first failure.
 * Writing has two independent paths, append_event_json for text and event_to_value for the tree,
 * so a new key has to be added to both, to kKeys and to build_event. The name tables are indexed
 * by enum code and serve both directions. The only state kept between calls is the id counter.
 */
#include "diagnostics/event.h"

#include <array>
#include <charconv>
#include <atomic>
#include <limits>

namespace harbrine {
namespace {

// The position is the enum code: "service.operation" stands at index 5 because ServiceOperation is
// 5. A new kind needs its word at the same position and a larger kEventKindCount; with a word too
// few the array still compiles and ends in an empty name.
constexpr std::array<std::string_view, kEventKindCount> kEventKindNames = {
    "app.session_started",    "app.ui_ready",
    "app.shutdown_completed", "app.unclean_exit",
    "app.known_panic",        "service.operation",
    "service.process_state",  "service.stop_escalation",
    "service.port_conflict",  "action.operation",
    "terminal.lifecycle",     "terminal.transport_error",
    "config.operation",       "updater.operation",
    "mcp.operation",          "frontend.error"};
constexpr std::array<std::string_view, 5> kScopeKindNames = {"app", "project", "service", "action",
                                                             "terminal"};
constexpr std::array<std::string_view, 5> kScopeKindDisplay = {"App", "Project", "Service",
                                                               "Action", "Terminal"};
constexpr std::array<std::string_view, 3> kSeverityNames = {"info", "warn", "error"};
constexpr std::array<std::string_view, 6> kOutcomeNames = {"requested", "accepted",  "succeeded",
                                                           "failed",    "cancelled", "observed"};

// The index of the matching word is cast straight to the enum, so "warn" at index 1 of
// kSeverityNames gives Severity::Warn. The comparison is exact, including case. Nothing is
// allocated unless the word is unknown.
template <class E, size_t N>
Result<E> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  std::string msg = "unknown variant `";
  msg.append(name);
  msg += "`, expected one of ";
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) msg += ", ";
    msg += '`';
    msg.append(names[i]);
    msg += '`';
  }
  return fail(std::move(msg));
}

// Starts at zero in each process, so ids from two runs of the program are told apart by their
// millisecond part alone.
std::atomic<uint64_t> g_id_counter{0};

// Twenty characters hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run
// out of room and its error code needs no check. It writes no terminator, hence the explicit
// length.
void append_u64(std::string& out, uint64_t v) {
  char buf[20];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

// A present but empty string is written as "", which keeps it distinct from an absent one when the
// text is read back.
void append_optional_text(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    json::append_string(out, *s);
  } else {
    out += "null";
  }
}

// Text and unsigned integers are written directly, without setting up a writer; the other kinds go
// through a json::Writer that appends to the same string.
void append_fact_value(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String:
      json::append_string(out, v.as_string());
      return;
    case json::Kind::Unsigned:
      append_u64(out, v.as_unsigned());
      return;
    default: {
      json::Writer w(out);
      w.value(v, false);
      return;
    }
  }
}

// The map supplies the key order, so equal facts give the same text whatever order they were added
// in.
void append_facts(std::string& out, const Facts& facts) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : facts) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, key);
    out += ':';
    append_fact_value(out, value);
  }
  out += '}';
}

// ---- reading ----

constexpr std::array<std::string_view, 16> kKeys = {
    "v",         "event",    "session", "seq",        "at",    "elapsedMs", "scope",  "run",
    "operation", "severity", "outcome", "durationMs", "facts", "repeat",    "lastAt", "last_seq"};

// The limit is inclusive. A number held as any kind other than Unsigned is refused, even if its
// value would fit. With the 64-bit maximum as limit, only the kind check can fail.
Result<uint64_t> read_uint(const json::Value& v, std::string_view field, uint64_t max) {
  if (v.kind() != json::Kind::Unsigned || v.as_unsigned() > max) {
    return fail("invalid value for field `" + std::string(field) +
                "`: expected an integer from 0 to " + std::to_string(max));
  }
  return v.as_unsigned();
}

Result<std::string> read_text(const json::Value& v, std::string_view field) {
  if (!v.is_string())
    return fail("invalid type for field `" + std::string(field) + "`: expected a string");
  return v.as_string();
}

// A null pointer (key absent) and a JSON null both give an empty optional; "" gives a present,
// empty string.
Result<std::optional<std::string>> read_optional_text(const json::Value* v,
                                                      std::string_view field) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  auto t = read_text(*v, field);
  if (!t) return fail(std::move(t).error());
  return std::optional<std::string>(std::move(t).value());
}

// The error from conv names the unknown word but not the field; only the type error names the
// field.
template <class E>
Result<E> read_word(const json::Value& v, std::string_view field,
                    Result<E> (*conv)(std::string_view)) {
  if (!v.is_string())
    return fail("invalid type for field `" + std::string(field) + "`: expected a string");
  return conv(v.as_string());
}

// One bad scope fails the whole list, and an empty list is accepted. The order is kept, because
// event equality and is_related compare scope lists position by position.
Result<std::vector<Scope>> read_scopes(const json::Value& v) {
  if (!v.is_array()) return fail("invalid type for field `scope`: expected a sequence");
  std::vector<Scope> out;
  out.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    auto s = scope_from_value(item);
    if (!s) return fail(std::move(s).error());
    out.push_back(std::move(s).value());
  }
  return out;
}

// The kinds of the values are not checked here; that is left to Event::is_valid. If a key repeats
// inside the object, the last value wins.
Result<Facts> read_facts(const json::Value& v) {
  if (!v.is_object()) return fail("invalid type for field `facts`: expected a map");
  Facts facts;
  for (const auto& m : v.as_object()) facts.insert_or_assign(m.key, m.value);
  return facts;
}

// Builds an event from its sixteen slots; `present[i]` tells whether key i
// was given (the array form gives all).
Result<Event> build_event(const std::array<const json::Value*, 16>& slot) {
  // Slots 7, 8 and 11 are run, operation and durationMs. Once this loop has passed, the other
  // slots are known to be non-null, which the dereferences below depend on. The missing key that
  // is reported is the first in kKeys order.
  for (size_t i = 0; i < 16; ++i) {
    bool optional = i == 7 || i == 8 || i == 11;
    if (slot[i] == nullptr && !optional) {
      return fail("missing field `" + std::string(kKeys[i]) + "`");
    }
  }
  Event e;
  // The limit of 255 makes the narrowing to uint8_t lossless. Versions other than 1 get through
  // here, since this function checks form only.
  auto v = read_uint(*slot[0], "v", 255);
  if (!v) return fail(std::move(v).error());
  e.v = static_cast<uint8_t>(v.value());
  if (!slot[1]->is_string()) return fail("invalid type for field `event`: expected a string");
  auto kind = event_kind_from_name(slot[1]->as_string());
  if (!kind) return fail(std::move(kind).error());
  e.event = kind.value();
  auto session = read_text(*slot[2], "session");
  if (!session) return fail(std::move(session).error());
  e.session = std::move(session).value();
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto seq = read_uint(*slot[3], "seq", kMax);
  if (!seq) return fail(std::move(seq).error());
  e.seq = seq.value();
  auto at = read_uint(*slot[4], "at", kMax);
  if (!at) return fail(std::move(at).error());
  e.at = at.value();
  auto elapsed = read_uint(*slot[5], "elapsedMs", kMax);
  if (!elapsed) return fail(std::move(elapsed).error());
  e.elapsed_ms = elapsed.value();
  auto scopes = read_scopes(*slot[6]);
  if (!scopes) return fail(std::move(scopes).error());
  e.scope = std::move(scopes).value();
  auto run = read_optional_text(slot[7], "run");
  if (!run) return fail(std::move(run).error());
  e.run = std::move(run).value();
  auto op = read_optional_text(slot[8], "operation");
  if (!op) return fail(std::move(op).error());
  e.operation = std::move(op).value();
  auto sev = read_word<Severity>(*slot[9], "severity", severity_from_name);
  if (!sev) return fail(std::move(sev).error());
  e.severity = sev.value();
  auto out = read_word<Outcome>(*slot[10], "outcome", outcome_from_name);
  if (!out) return fail(std::move(out).error());
  e.outcome = out.value();
  // Absent and null both leave the duration empty, while 0 is stored as a real duration.
  if (slot[11] != nullptr && !slot[11]->is_null()) {
    auto d = read_uint(*slot[11], "durationMs", kMax);
    if (!d) return fail(std::move(d).error());
    e.duration_ms = d.value();
  }
  auto facts = read_facts(*slot[12]);
  if (!facts) return fail(std::move(facts).error());
  e.facts = std::move(facts).value();
  // The limit makes the cast to uint32_t lossless: 4294967295 is accepted and 4294967296 fails
  // instead of wrapping to 0.
  auto repeat = read_uint(*slot[13], "repeat", std::numeric_limits<uint32_t>::max());
  if (!repeat) return fail(std::move(repeat).error());
  e.repeat = static_cast<uint32_t>(repeat.value());
  auto last_at = read_uint(*slot[14], "lastAt", kMax);
  if (!last_at) return fail(std::move(last_at).error());
  e.last_at = last_at.value();
  auto last_seq = read_uint(*slot[15], "last_seq", kMax);
  if (!last_seq) return fail(std::move(last_seq).error());
  e.last_seq = last_seq.value();
  return e;
}

}  // namespace

// The name functions index without a range check, so the argument must be a declared enumerator.
// The views they return point at string literals and stay valid for the whole run.
std::string_view event_kind_name(EventKind kind) {
  return kEventKindNames[static_cast<size_t>(kind)];
}
std::string_view scope_kind_name(ScopeKind kind) {
  return kScopeKindNames[static_cast<size_t>(kind)];
}
std::string_view scope_kind_display_name(ScopeKind kind) {
  return kScopeKindDisplay[static_cast<size_t>(kind)];
}
std::string_view severity_name(Severity s) { return kSeverityNames[static_cast<size_t>(s)]; }
std::string_view outcome_name(Outcome o) { return kOutcomeNames[static_cast<size_t>(o)]; }

Result<EventKind> event_kind_from_name(std::string_view name) {
  return from_name<EventKind>(kEventKindNames, name);
}
Result<ScopeKind> scope_kind_from_name(std::string_view name) {
  return from_name<ScopeKind>(kScopeKindNames, name);
}
Result<Severity> severity_from_name(std::string_view name) {
  return from_name<Severity>(kSeverityNames, name);
}
Result<Outcome> outcome_from_name(std::string_view name) {
  return from_name<Outcome>(kOutcomeNames, name);
}

// The order matters to is_related: the same two scopes the other way round are a different list
// and would not match through the run.
std::vector<Scope> service_scopes(std::string project_id, std::string service_id) {
  std::vector<Scope> out;
  out.reserve(2);
  out.emplace_back(ScopeKind::Project, std::move(project_id));
  out.emplace_back(ScopeKind::Service, std::move(service_id));
  return out;
}

// The overloads for temporaries call these versions, because *this is an lvalue inside them, and
// then move the reference on. A chain on a temporary therefore has to be stored or passed on
// before the full expression ends.
Event& Event::fact(std::string key, FactValue value) & {
  facts.insert_or_assign(std::move(key), std::move(value));
  return *this;
}
Event& Event::with_run(std::string run_id) & {
  run = std::move(run_id);
  return *this;
}
Event& Event::with_operation(std::string operation_id) & {
  operation = std::move(operation_id);
  return *this;
}
Event& Event::with_severity(Severity s) & {
  severity = s;
  return *this;
}
Event& Event::with_outcome(Outcome o) & {
  outcome = o;
  return *this;
}
Event& Event::generation(uint64_t g) & { return fact("generation", json::Value(g)); }
// Widened so that the port is built from the same integer type as generation.
Event& Event::port(uint16_t p) & { return fact("port", json::Value(static_cast<uint64_t>(p))); }
Event& Event::incident(std::string kind) & {
  return fact("incident", json::Value(std::move(kind)));
}

// Adds to out without clearing it, which lets incident_json write many events into one string. The
// enum words come from the tables above and hold nothing that needs escaping, so they are placed
// between plain quotes; the session, run, operation and scope ids are free text and go through
// json::append_string.
void append_event_json(std::string& out, const Event& e) {
  out += "{\"v\":";
  append_u64(out, e.v);
  out += ",\"event\":\"";
  out.append(event_kind_name(e.event));
  out += "\",\"session\":";
  json::append_string(out, e.session);
  out += ",\"seq\":";
  append_u64(out, e.seq);
  out += ",\"at\":";
  append_u64(out, e.at);
  out += ",\"elapsedMs\":";
  append_u64(out, e.elapsed_ms);
  out += ",\"scope\":[";
  for (size_t i = 0; i < e.scope.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"kind\":\"";
    out.append(scope_kind_name(e.scope[i].kind));
    out += "\",\"id\":";
    json::append_string(out, e.scope[i].id);
    out += '}';
  }
  out += "],\"run\":";
  append_optional_text(out, e.run);
  out += ",\"operation\":";
  append_optional_text(out, e.operation);
  out += ",\"severity\":\"";
  out.append(severity_name(e.severity));
  out += "\",\"outcome\":\"";
  out.append(outcome_name(e.outcome));
  out += "\",\"durationMs\":";
  if (e.duration_ms) {
    append_u64(out, *e.duration_ms);
  } else {
    out += "null";
  }
  out += ",\"facts\":";
  append_facts(out, e.facts);
  out += ",\"repeat\":";
  append_u64(out, e.repeat);
  out += ",\"lastAt\":";
  append_u64(out, e.last_at);
  out += ",\"last_seq\":";
  append_u64(out, e.last_seq);
  out += '}';
}

std::string facts_json(const Facts& facts) {
  std::string out;
  append_facts(out, facts);
  return out;
}

// The 256 bytes are only a first allocation to save regrowth; longer events still grow the string.
std::string write_event_json(const Event& event) {
  std::string out;
  out.reserve(256);
  append_event_json(out, event);
  return out;
}

// Puts id before kind to keep the ascending key order of the value form; the text form writes kind
// first.
json::Value scope_to_value(const Scope& scope) {
  json::Object o;
  o.push_back({"id", json::Value(scope.id)});
  o.push_back({"kind", json::Value(scope_kind_name(scope.kind))});
  return json::Value(std::move(o));
}

json::Value event_to_value(const Event& e) {
  auto opt_text = [](const std::optional<std::string>& s) {
    return s ? json::Value(*s) : json::Value();
  };
  json::Array scopes;
  scopes.reserve(e.scope.size());
  for (const auto& s : e.scope) scopes.push_back(scope_to_value(s));
  json::Object facts;
  // The map already iterates in ascending key order, so the facts need no sorting here.
  for (const auto& [key, value] : e.facts) facts.push_back({key, value});
  // Keys in ascending byte order: "lastAt" sorts before "last_seq".
  json::Object o;
  o.push_back({"at", json::Value(e.at)});
  o.push_back({"durationMs", e.duration_ms ? json::Value(*e.duration_ms) : json::Value()});
  o.push_back({"elapsedMs", json::Value(e.elapsed_ms)});
  o.push_back({"event", json::Value(event_kind_name(e.event))});
  o.push_back({"facts", json::Value(std::move(facts))});
  o.push_back({"lastAt", json::Value(e.last_at)});
  o.push_back({"last_seq", json::Value(e.last_seq)});
  o.push_back({"operation", opt_text(e.operation)});
  o.push_back({"outcome", json::Value(outcome_name(e.outcome))});
  o.push_back({"repeat", json::Value(static_cast<uint64_t>(e.repeat))});
  o.push_back({"run", opt_text(e.run)});
  o.push_back({"scope", json::Value(std::move(scopes))});
  o.push_back({"seq", json::Value(e.seq)});
  o.push_back({"session", json::Value(e.session)});
  o.push_back({"severity", json::Value(severity_name(e.severity))});
  o.push_back({"v", json::Value(static_cast<uint64_t>(e.v))});
  return json::Value(std::move(o));
}

json::Value events_to_value(const std::vector<Event>& events) {
  json::Array a;
  a.reserve(events.size());
  for (const auto& e : events) a.push_back(event_to_value(e));
  return json::Value(std::move(a));
}

// Both forms only set the two pointers, which refer into value, and then share the same type
// checks; the id is copied at the very end. In the array form the position decides, so [id, kind]
// fails on the kind word.
Result<Scope> scope_from_value(const json::Value& value) {
  const json::Value* kind = nullptr;
  const json::Value* id = nullptr;
  if (value.is_array()) {
    const auto& a = value.as_array();
    if (a.size() != 2)
      return fail("invalid length " + std::to_string(a.size()) +
                  ", expected a scope of 2 elements");
    kind = &a[0];
    id = &a[1];
  } else if (value.is_object()) {
    for (const auto& m : value.as_object()) {
      if (m.key == "kind") {
        if (kind != nullptr) return fail("duplicate field `kind`");
        kind = &m.value;
      } else if (m.key == "id") {
        if (id != nullptr) return fail("duplicate field `id`");
        id = &m.value;
      } else {
        return fail("unknown field `" + m.key + "`, expected `kind` or `id`");
      }
    }
    if (kind == nullptr) return fail("missing field `kind`");
    if (id == nullptr) return fail("missing field `id`");
  } else {
    return fail("invalid type: expected a scope");
  }
  if (!kind->is_string()) return fail("invalid type for field `kind`: expected a string");
  auto k = scope_kind_from_name(kind->as_string());
  if (!k) return fail(std::move(k).error());
  if (!id->is_string()) return fail("invalid type for field `id`: expected a string");
  return Scope(k.value(), id->as_string());
}

// The slots point into value and copy nothing, so value has to stay alive until build_event
// returns. Keys may come in any order in the object form.
Result<Event> event_from_value(const json::Value& value) {
  std::array<const json::Value*, 16> slot{};
  if (value.is_array()) {
    const auto& a = value.as_array();
    if (a.size() != 16)
      return fail("invalid length " + std::to_string(a.size()) +
                  ", expected an event of 16 elements");
    // A null in a required place still sets its slot, so it passes the missing-field check and
    // then fails as an invalid value.
    for (size_t i = 0; i < 16; ++i) slot[i] = &a[i];
    // The array form carries every value; null stands for an absent optional.
    return build_event(slot);
  }
  if (!value.is_object()) return fail("invalid type: expected an event");
  for (const auto& m : value.as_object()) {
    size_t i = 0;
    while (i < 16 && kKeys[i] != m.key) ++i;
    if (i == 16) return fail("unknown field `" + m.key + "`");
    // Tests the pointer and not the value, so a second occurrence is caught even when the first
    // one was null.
    if (slot[i] != nullptr) return fail("duplicate field `" + m.key + "`");
    slot[i] = &m.value;
  }
  return build_event(slot);
}

// Of a parse failure only the message is passed on. The nesting limit of 128 matches the one in
// parse_incident.
Result<Event> parse_event(std::string_view bytes) {
  auto parsed = json::parse(bytes, 128);
  if (!parsed) return fail(parsed.error().message);
  return event_from_value(parsed.value());
}

// An absent operation or run matches nothing, not even another absent one. Example: two events of
// run "r5-2" with different operations are related if both have the scopes [project web, service
// api], but not if one has only [project web].
bool is_related(const Event& candidate, const Event& reference) {
  // Two different operations of one run are still related through the run.
  if (candidate.operation && reference.operation && *candidate.operation == *reference.operation) {
    return true;
  }
  return candidate.run && reference.run && *candidate.run == *reference.run &&
         candidate.scope == reference.scope;
}

// Service "api" followed by project "web" gives "Service:3:api|Project:3:web|". Without the
// lengths, the single id "a|Project:b" could read as two scopes. The length counts bytes, and an
// empty list gives empty text.
std::string scope_list_text(const std::vector<Scope>& scopes) {
  // Ids may hold ':', so each id is length-prefixed to keep the text
  // unambiguous.
  std::string out;
  for (const auto& s : scopes) {
    out.append(scope_kind_display_name(s.kind));
    out += ':';
    append_u64(out, s.id.size());
    out += ':';
    out += s.id;
    out += '|';
  }
  return out;
}

std::string new_operation_id() { return new_operation_id(system_clock()); }

// A clock at 1500 ms and a counter at 7 give "r1500-7". Two calls in the same millisecond still
// differ, because fetch_add hands each caller its own number; relaxed order is enough, as no other
// data is published through the counter.
std::string new_operation_id(const Clock& clock) {
  uint64_t ms = wall_ms_u64(clock);
  uint64_t n = g_id_counter.fetch_add(1, std::memory_order_relaxed);
  std::string out = "r";
  append_u64(out, ms);
  out += '-';
  append_u64(out, n);
  return out;
}

}  // namespace harbrine
