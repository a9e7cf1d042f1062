// Diagnostics events: the typed record every subsystem hands to the journal,
// its two JSON forms, the strict reading of a stored event, and the chaining
// builders that subsystems use to describe their work.
//
// Contracts other subsystems rely on:
// - An Event is a plain value; copies share nothing.
// - Builders never validate. What an event may contain is decided by the
//   embedded registry when it is recorded (Event::is_valid); an event that
//   breaks it is counted as invalid and dropped, never reported to the caller.
// - Event::fact takes any JSON value (text, integers, booleans, lists such as
//   `frames`); the registry's declared types decide what is valid. Numbers
//   put into facts are integers, never fractions.
// - new_operation_id() gives "r{wall ms}-{counter}" ids; the counter is one
//   process-wide atomic shared with session, run, recovery and snapshot ids.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace harbrine {

enum class ScopeKind : uint8_t { App, Project, Service, Action, Terminal };

enum class EventKind : uint8_t {
  AppSessionStarted,
  AppUiReady,
  AppShutdownCompleted,
  AppUncleanExit,
  AppKnownPanic,
  ServiceOperation,
  ServiceProcessState,
  ServiceStopEscalation,
  ServicePortConflict,
  ActionOperation,
  TerminalLifecycle,
  TerminalTransportError,
  ConfigOperation,
  UpdaterOperation,
  McpOperation,
  FrontendError,
};
inline constexpr size_t kEventKindCount = 16;

enum class Severity : uint8_t { Info, Warn, Error };

enum class Outcome : uint8_t { Requested, Accepted, Succeeded, Failed, Cancelled, Observed };

// Wire words ("service.operation", "project", "warn", "accepted") and the
// display names of scope kinds ("Project"), used only in scope_list_text.
std::string_view event_kind_name(EventKind kind);
std::string_view scope_kind_name(ScopeKind kind);
std::string_view scope_kind_display_name(ScopeKind kind);
std::string_view severity_name(Severity severity);
std::string_view outcome_name(Outcome outcome);

// Wire word to code; the error is "unknown variant `x`, expected one of ..."
// listing the enumeration's words in code order.
Result<EventKind> event_kind_from_name(std::string_view name);
Result<ScopeKind> scope_kind_from_name(std::string_view name);
Result<Severity> severity_from_name(std::string_view name);
Result<Outcome> outcome_from_name(std::string_view name);

struct Scope {
  ScopeKind kind = ScopeKind::App;
  std::string id;

  Scope() = default;
  Scope(ScopeKind k, std::string scope_id) : kind(k), id(std::move(scope_id)) {}
  // The app scope: kind app, id "app".
  static Scope app() { return Scope(ScopeKind::App, "app"); }
  static Scope make(ScopeKind k, std::string scope_id) { return Scope(k, std::move(scope_id)); }

  friend bool operator==(const Scope&, const Scope&) = default;
  // Kind code first, then id bytes: the order of the scopes reply.
  friend auto operator<=>(const Scope&, const Scope&) = default;
};

// [project scope, service scope], in that order.
std::vector<Scope> service_scopes(std::string project_id, std::string service_id);

// Facts iterate in ascending byte order of their keys (std::string compares
// bytes as unsigned char), which is the order both JSON forms write.
using FactValue = json::Value;
using Facts = std::map<std::string, FactValue>;

struct Event {
  uint8_t v = 1;
  EventKind event = EventKind::AppSessionStarted;
  std::string session;
  uint64_t seq = 0;
  uint64_t at = 0;
  uint64_t elapsed_ms = 0;
  std::vector<Scope> scope;
  std::optional<std::string> run;
  std::optional<std::string> operation;
  Severity severity = Severity::Info;
  Outcome outcome = Outcome::Requested;
  std::optional<uint64_t> duration_ms;
  Facts facts;
  uint32_t repeat = 1;
  uint64_t last_at = 0;
  uint64_t last_seq = 0;

  Event() = default;
  // Event::new: v 1, severity info, outcome requested, repeat 1, the rest
  // empty or zero.
  Event(EventKind kind, std::vector<Scope> scopes) : event(kind), scope(std::move(scopes)) {}
  static Event make(EventKind kind, std::vector<Scope> scopes) {
    return Event(kind, std::move(scopes));
  }

  // Chaining builders; each replaces what was there. They work on a named
  // event (returning a reference) and on a temporary (returning it moved).
  Event& fact(std::string key, FactValue value) &;
  Event&& fact(std::string key, FactValue value) && {
    return std::move(fact(std::move(key), std::move(value)));
  }
  Event& with_run(std::string run_id) &;
  Event&& with_run(std::string run_id) && { return std::move(with_run(std::move(run_id))); }
  Event& with_operation(std::string operation_id) &;
  Event&& with_operation(std::string operation_id) && {
    return std::move(with_operation(std::move(operation_id)));
  }
  Event& with_severity(Severity s) &;
  Event&& with_severity(Severity s) && { return std::move(with_severity(s)); }
  Event& with_outcome(Outcome o) &;
  Event&& with_outcome(Outcome o) && { return std::move(with_outcome(o)); }
  // Fact "generation" as a number.
  Event& generation(uint64_t g) &;
  Event&& generation(uint64_t g) && { return std::move(generation(g)); }
  // Fact "port" as a number.
  Event& port(uint16_t p) &;
  Event&& port(uint16_t p) && { return std::move(port(p)); }
  // Fact "incident" as text.
  Event& incident(std::string kind) &;
  Event&& incident(std::string kind) && { return std::move(incident(std::move(kind))); }

  // The registry check (registry.cpp): version, scopes, ids, primary scope,
  // declared and required facts with their types. Never fails, answers no.
  bool is_valid() const;

  friend bool operator==(const Event&, const Event&) = default;
};

// Compact JSON text, keys in the stored order (v, event, session, seq, at,
// elapsedMs, scope, run, operation, severity, outcome, durationMs, facts,
// repeat, lastAt, last_seq); absent optionals as null. `append_` adds to out.
std::string write_event_json(const Event& event);
void append_event_json(std::string& out, const Event& event);

// The facts member alone as the text form writes it ("{}" when empty).
std::string facts_json(const Facts& facts);

// The value form: the same sixteen keys in ascending byte order, scopes as
// {id, kind}. Used to build snapshot documents.
json::Value event_to_value(const Event& event);
json::Value events_to_value(const std::vector<Event>& events);
json::Value scope_to_value(const Scope& scope);

// Strict reading: an object {kind, id} (each once, no other key) or an array
// [kind, id].
Result<Scope> scope_from_value(const json::Value& value);

// Strict reading of one stored event: one JSON object (or the array of its
// sixteen values in key order), depth at most 128, only white space after
// it; unknown, duplicate or missing keys and out-of-range values fail with a
// message naming the field. Form only: callers validate with is_valid().
Result<Event> parse_event(std::string_view bytes);
// The same rules on an already parsed value (the events of an incident).
Result<Event> event_from_value(const json::Value& value);

// Same operation id, or same run and equal scope lists (either suffices).
// Events without operation and run are related to nothing.
bool is_related(const Event& candidate, const Event& reference);

// Text of a scope list, equal exactly when the lists are equal element by
// element ("Service:api|Project:web"); never leaves memory.
std::string scope_list_text(const std::vector<Scope>& scopes);

// "r{wall-clock ms since the epoch, 0 before it}-{process-wide counter}".
// The clock defaults to the real one.
std::string new_operation_id();
std::string new_operation_id(const Clock& clock);

// Wall-clock milliseconds as the journal stamps them: 0 before the epoch.
inline uint64_t wall_ms_u64(const Clock& clock) {
  int64_t ms = clock.wall_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace harbrine
