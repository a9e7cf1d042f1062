// Ring placement: stores one event into the "normal" or "failure" ring,
// keeping each ring at 96 events, the failure ring from filling with one
// repeating failure, and an event that is stored again (a repeat that grew)
// in its own slot. Writer thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/event.h"
#include "diagnostics/storage.h"
#include "diagnostics/writer.h"

namespace harbrine::diagnostics {

Pool ring_pool(Ring ring);

// (ring, seq) to slot number 0 to 95 of every event held in a ring file;
// normal orders before failure.
using SlotIndex = std::map<std::pair<Ring, uint64_t>, size_t>;

inline constexpr size_t kFailureKeyLimit = 24;

// Same scope lists (element by element) and the same run, or both without.
bool same_placement_key(const Event& a, const Event& b);

// write_pool_event: `list` is the ring's events in ascending seq; the event
// already carries its final seq. Evictions add to `dropped`. Errors come back
// unchanged; steps already done stay done.
IoStatus write_pool_event(const std::string& folder, SlotIndex& slots, Ring ring,
                          std::vector<Event>& list, const Event& event,
                          std::atomic<uint64_t>& dropped);

// Writes `event` into slot `slot` of `ring`'s file: zero header, payload,
// header. Invalid input when its text is over 2,024 bytes.
IoStatus write_event_slot(const std::string& folder, Ring ring, size_t slot, const Event& event);

}  // namespace harbrine::diagnostics
