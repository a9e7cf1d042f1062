/*
 * Builds, writes and reads the record of an incident. freeze_incident gathers the previous
 * session's recent events from two rings, puts a new event for the incident itself in front and
 * cuts the tail until the text from incident_json fits the payload limit. parse_incident reads
 * that text back and checks its form only; validate_incident then judges the content.
 */
#include "diagnostics/incident.h"

#include <algorithm>
#include <set>

#include "core/json.h"
#include "diagnostics/metadata.h"
#include "diagnostics/placement.h"
#include "diagnostics/recorder.h"
#include "diagnostics/registry.h"
#include "diagnostics/storage.h"

namespace harbrine::diagnostics {

namespace {

// Errors first; within each group the newest (highest seq) first.
void priority_sort(std::vector<Event>& events) {
  // Sequence numbers 3 (info), 5 (error), 7 (warn) and 6 (error) come out as 6, 5, 7, 3.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    const bool ae = a.severity == Severity::Error;
    const bool be = b.severity == Severity::Error;
    if (ae != be) return ae;
    return a.seq > b.seq;
  });
}

}  // namespace

std::string incident_json(const Incident& incident) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("v");
  w.number(incident.v);
  w.key("at");
  w.number(incident.at);
  w.key("kind");
  w.string(incident.kind);
  w.key("versions");
  write_versions(w, incident.versions);
  w.end_object();
  // The events are appended in their own compact form, inside the object.
  out.pop_back();
  // The leading comma is always right, because the versions member comes before it.
  out += ",\"events\":[";
  for (size_t i = 0; i < incident.events.size(); ++i) {
    if (i > 0) out += ',';
    append_event_json(out, incident.events[i]);
  }
  out += "]}";
  return out;
}

// Keys it does not know are skipped, though a repeated one still fails. The versions may be
// absent, which leaves them empty for validate_incident to judge.
Result<Incident> parse_incident(std::string_view payload) {
  auto parsed = json::parse(payload, 128);
  if (!parsed) return fail(parsed.error().message);
  if (!parsed->is_object()) return fail("incident is not an object");
  Incident inc;
  std::set<std::string> seen;
  for (const auto& [key, value] : parsed->as_object()) {
    if (!seen.insert(key).second) return fail("duplicate field `" + key + "`");
    if (key == "v") {
      if (value.kind() != json::Kind::Unsigned || value.as_unsigned() > 0xffffffffULL) {
        return fail("invalid type for `v`");
      }
      inc.v = value.as_unsigned();
    } else if (key == "at") {
      if (value.kind() != json::Kind::Unsigned) return fail("invalid type for `at`");
      inc.at = value.as_unsigned();
    } else if (key == "kind") {
      if (!value.is_string()) return fail("invalid type for `kind`");
      inc.kind = value.as_string();
    } else if (key == "versions") {
      if (auto r = read_versions(value, inc.versions); !r) return make_err(r.error());
    } else if (key == "events") {
      if (!value.is_array()) return fail("invalid type for `events`");
      for (const auto& item : value.as_array()) {
        auto ev = event_from_value(item);
        if (!ev) return fail("invalid event: " + ev.error());
        inc.events.push_back(std::move(*ev));
      }
    }
  }
  for (const char* required : {"kind", "v", "at", "events"}) {
    if (seen.count(required) == 0) return fail(std::string("missing field `") + required + "`");
  }
  return inc;
}

bool validate_incident(const Incident& incident) {
  if (incident.v != 1 || !versions_usable(incident.versions)) return false;
  return std::all_of(incident.events.begin(), incident.events.end(),
                     [](const Event& e) { return e.is_valid(); });
}

Incident freeze_incident(std::string_view kind, const std::string& previous_session,
                         const std::map<std::string, std::string>& versions,
                         const std::vector<Event>& normal, const std::vector<Event>& failure,
                         uint64_t now_ms, std::atomic<uint64_t>& sequence,
                         std::atomic<uint64_t>& dropped) {
  std::vector<Event> chosen;
  for (const auto* ring : {&normal, &failure}) {
    for (const Event& e : *ring) {
      // The first time test keeps the unsigned subtraction from wrapping and leaves out events
      // stamped after now. An age equal to the window is already too old.
      if (e.session == previous_session && e.at <= now_ms && now_ms - e.at < kIncidentWindowMs) {
        chosen.push_back(e);
      }
    }
  }
  // Has to run before std::unique, which only removes neighbours: sorting brings two copies of an
  // event together. It also decides what trimming loses first, namely the oldest events that are
  // not errors.
  priority_sort(chosen);
  // The same event held in both rings (failure context) counts once.
  chosen.erase(std::unique(chosen.begin(), chosen.end(),
                           [](const Event& a, const Event& b) { return a.seq == b.seq; }),
               chosen.end());

  // Any kind other than kKnownPanic becomes an unclean exit, while the given text is kept in the
  // incident fact and in inc.kind.
  Event own(kind == kKnownPanic ? EventKind::AppKnownPanic : EventKind::AppUncleanExit,
            {Scope::app()});
  own.session = previous_session;
  saturating_add(sequence);  // only the writer raises it
  own.seq = sequence.load();
  own.last_seq = own.seq;
  own.at = now_ms;
  own.last_at = now_ms;
  own.severity = Severity::Info;
  own.outcome = Outcome::Observed;
  own.incident(std::string(kind));
  // Inserted after the sort, since its info severity would place it behind the errors, where
  // trimming could remove it.
  chosen.insert(chosen.begin(), std::move(own));

  Incident inc;
  inc.at = now_ms;
  inc.kind = std::string(kind);
  inc.versions = versions;
  inc.events = std::move(chosen);
  // Trim the tail until the record fits, never the incident's own event.
  // Each event's text only adds to the length, so bisecting on the number
  // kept finds what trimming one at a time would, in a few renderings.
  auto fits = [&](size_t k) {
    Incident head = inc;
    head.events.resize(k);
    return incident_json(head).size() <= kBlobPayloadLimit;
  };
  const size_t all = inc.events.size();
  if (!fits(all)) {
    size_t lo = 1;    // kept whatever its size
    size_t hi = all;  // does not fit
    // Example with 10 events of which 6 fit: 5 fits, 7 does not, 6 does, so 6 are kept and 4 are
    // counted as dropped. With only the incident's own event, the loop does not run and nothing is
    // dropped.
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      (fits(mid) ? lo : hi) = mid;
    }
    inc.events.resize(lo);
    saturating_add(dropped, all - lo);
  }
  return inc;
}

}  // namespace harbrine::diagnostics
