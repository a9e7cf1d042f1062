#include "mcp/protocol/canonical_json.h"

#include "core/hex.h"
#include "core/sha256.h"

namespace harbrine {

std::string to_json_bytes(const json::Value& value) { return json::write_canonical(value); }

std::string json_digest(const json::Value& value) {
  const Sha256Digest digest = sha256(to_json_bytes(value));
  return to_hex(digest);
}

}  // namespace harbrine
