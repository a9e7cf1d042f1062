// Reading events back out of the two ring files: a slot holds one event
// whose header sequence must equal its `seq` and which must pass the
// registry, or it holds nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/event.h"
#include "diagnostics/storage.h"

namespace harbrine::diagnostics {

// One 2,048-byte slot: record, strict event, sequence match, validation.
std::optional<Event> parse_ring_slot(std::string_view slot);

// True when all 2,048 bytes are zero: a slot never written.
bool slot_is_blank(std::string_view slot);

// The events of every valid slot of a ring file ("normal" or "failure"), in
// ascending seq; slot positions are not part of the result.
IoResult<std::vector<Event>> read_ring(const std::string& folder, Pool pool);

}  // namespace harbrine::diagnostics
