// Kept apart from the canonical writer so that a program which only writes
// canonical JSON (the bridge) does not pull in the digest and its library.
#include "core/hex.h"
#include "core/sha256.h"
#include "mcp/protocol/canonical_json.h"

namespace harbrine {

std::string json_digest(const json::Value& value) {
  const Sha256Digest digest = sha256(to_json_bytes(value));
  return to_hex(digest);
}

}  // namespace harbrine
