// Creation receipts: what makes a creation request safe to retry. Each
// applied request leaves one in the configuration's native record (kept
// seven days, at most 256 per connection), and a call with the same key,
// request time and arguments is answered from it, marked as replayed,
// instead of creating anything again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_owner.h"
#include "core/json.h"
#include "core/result.h"
#include "mcp/dispatcher.h"
#include "mcp/registry.h"

namespace harbrine::mcp {

// A request time may lie this far ahead of the clock, and a receipt (and a
// request) lives this long.
inline constexpr int64_t kRequestAheadSeconds = 300;
inline constexpr int64_t kReceiptLifeSeconds = 604800;

// The current wall-clock time in whole seconds.
int64_t now_seconds(const Clock& clock);

// "request_created_at" in whole seconds (the fraction dropped), or
// "invalid-argument" (unreadable, more than 300 s ahead) or
// "request-expired" (more than seven days back).
Result<int64_t> parse_request_created_at(const json::Value& arguments, int64_t now);

// This connection's receipt for the arguments' key: its stored result with
// "replayed" true, nothing, or "request-conflict" (another request time or,
// when `digest` is given, other arguments), "unauthorized" (a project the
// connection may no longer read) or "outcome-unknown" (the result damaged,
// or its project or services gone).
Result<std::optional<json::Value>> find_creation_receipt(const Connection& connection,
                                                         const OwnerState& config,
                                                         const json::Value& arguments,
                                                         const std::string* digest);

// Drops the receipts older than seven days and those without an integer
// "created_at", keeping the others' order. Receipts dated ahead stay.
void prune_by_created_at(std::vector<json::Value>& receipts, int64_t now);

// The receipts whose "connection_id" is this connection's id.
size_t count_connection_receipts(const std::vector<json::Value>& receipts,
                                 std::string_view connection_id);

// One receipt, its members in key order.
json::Value creation_receipt(std::string_view connection_id, const json::Value& arguments,
                             std::string_view digest, int64_t created_at,
                             const json::Value& result);

// get_creation_result: the receipt of this connection, or "not-found".
ToolResult handle_get_creation_result(const ToolContext& context);

}  // namespace harbrine::mcp
