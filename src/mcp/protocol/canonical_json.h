// The canonical JSON text that digests, cursors and size bounds are taken
// over: compact, object keys in ascending byte order, minimal escapes. Both
// programs must produce the same bytes for the same value, so this is the
// only place that renders it.
#pragma once

#include <string>

#include "core/json.h"

namespace harbrine {

// Compact canonical text of `value`: no white space, members in ascending
// byte order of their keys (a repeated key keeps its last value), strings
// with only `"`, `\` and control characters escaped.
std::string to_json_bytes(const json::Value& value);

// SHA-256 of to_json_bytes(value) as 64 lower-case hexadecimal characters.
std::string json_digest(const json::Value& value);

}  // namespace harbrine
