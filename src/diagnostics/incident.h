// Incidents: the frozen account of a session that ended without a clean
// shutdown (a kill, a crash, a panic), built at the next start from that
// session's recent events, stored in "incident" and kept for seven days.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "diagnostics/event.h"

namespace harbrine::diagnostics {

inline constexpr std::string_view kUncleanExit = "unclean_exit";
inline constexpr std::string_view kKnownPanic = "known_panic";
inline constexpr uint64_t kIncidentWindowMs = 86'400'000;  // events of the last 24 hours

struct Incident {
  uint64_t v = 1;  // unsigned 32-bit
  uint64_t at = 0;
  std::string kind;
  std::map<std::string, std::string> versions;
  std::vector<Event> events;  // its own event first
  friend bool operator==(const Incident&, const Incident&) = default;
};

// Compact JSON: v, at, kind, versions (byte order), events (compact form).
std::string incident_json(const Incident& incident);

// The stored form: kind, v, at and events required, versions optional,
// other keys ignored, a key given twice refused.
Result<Incident> parse_incident(std::string_view payload);

// v 1, at most 8 versions with valid version texts, every event valid.
bool validate_incident(const Incident& incident);

// Freezing, without the file: chooses the ended session's recent events
// (errors first, newest first, each seq once), puts the incident's own
// event in front (its seq raised from `sequence`) and trims the tail to fit
// the blob, counting each trimmed event in `dropped`.
Incident freeze_incident(std::string_view kind, const std::string& previous_session,
                         const std::map<std::string, std::string>& versions,
                         const std::vector<Event>& normal, const std::vector<Event>& failure,
                         uint64_t now_ms, std::atomic<uint64_t>& sequence,
                         std::atomic<uint64_t>& dropped);

}  // namespace harbrine::diagnostics
