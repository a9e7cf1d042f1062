// The embedded registry of event kinds: per kind, the scopes it may carry,
// the facts it may hold with their types, the facts it must hold, and
// whether the web page may submit it. Parsed once, on first use, and shared
// read-only by every thread for the rest of the process.
#pragma once

#include <string_view>

#include "core/json.h"
#include "diagnostics/event.h"

namespace harbrine {

// The parsed registry document (a parse failure is fatal: the text is ours).
const json::Value& event_registry();

// A version text: 1 to 64 bytes of digits, ASCII letters, "+", "-", ".".
bool valid_version(std::string_view text);

// A scope, run or operation id: 1 to 128 bytes of digits, ASCII letters,
// "-", ".", ":", "_".
bool valid_id(std::string_view text);

// The kind's entry has `frontend` true.
bool frontend_kind(EventKind kind);

}  // namespace harbrine
