// Snapshots: a self-contained extract of the journal about one scope (and
// optionally one run) in a time window, with the events related to it and
// every session, scope, run and operation id replaced by a pseudonym. One is
// held at a time, stored in "snapshot" as a Frozen record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "diagnostics/event.h"
#include "diagnostics/incident.h"
#include "diagnostics/requests.h"

namespace harbrine::diagnostics {

inline constexpr uint64_t kDefaultWindowMs = 900'000;  // 15 minutes

struct SnapshotInputs {
  const std::vector<Event>* normal = nullptr;
  const std::vector<Event>* failure = nullptr;
  const Incident* incident = nullptr;  // the held one, if any
  bool enabled = true;
  const std::map<std::string, std::string>* versions = nullptr;  // the metadata's
  uint64_t now_ms = 0;
  uint64_t dropped = 0;  // the journal's dropped counter, read once
};

struct BuiltSnapshot {
  PreparedSnapshot prepared;
  std::string record;  // the Frozen record's compact text, at most 262,120 bytes
};

// Preparation, steps 2 to 15 (a held snapshot and the write are the
// caller's). The id is a fresh operation id from `clock`.
Result<BuiltSnapshot, DiagnosticsError> build_snapshot(const Selection& selection,
                                                       const SnapshotInputs& in,
                                                       const Clock& clock);

// The Frozen record's text: v, id, payload (as a JSON string), summary.
std::string frozen_json(const PreparedSnapshot& snapshot);

// A stored snapshot read back at start-up: all four keys, v 1, an id of 1 to
// 128 bytes, and a payload that is an object with "v" 1 and an "events" array.
std::optional<PreparedSnapshot> parse_frozen(std::string_view record);

}  // namespace harbrine::diagnostics
