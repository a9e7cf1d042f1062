/*
 * Forwards to the core JSON writer, which defines the canonical form.
 */
#include "mcp/protocol/canonical_json.h"

namespace harbrine {

std::string to_json_bytes(const json::Value& value) { return json::write_canonical(value); }

}  // namespace harbrine
