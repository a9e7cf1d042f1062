// Pages of the list tools with signed, expiring cursors. A cursor carries the
// next page's offset, a deadline and a digest of everything the page depends
// on (connection, tool, arguments, store epoch and revision, permission
// revision), signed with the service's in-memory key: it is good for the same
// question against the same state, for five minutes, in this process only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "mcp/dispatcher.h"

namespace harbrine::mcp {

inline constexpr size_t kMaxPageBytes = 260096;
inline constexpr int64_t kCursorLifetimeSeconds = 300;
inline constexpr uint64_t kDefaultPageSize = 50;

using CursorKey = std::span<const uint8_t, 32>;

// The digest a cursor is bound to. `arguments` is the call's, with or
// without its cursor and page size (both are left out).
std::string page_binding(std::string_view connection_id, uint64_t permission_revision,
                         std::string_view tool, const json::Value& arguments,
                         std::string_view store_epoch, std::string_view revision);

// hex(payload) "." hex(HMAC-SHA256(payload)) for the payload
// {binding, expires: now + 300, offset}.
std::string issue_cursor(CursorKey key, std::string_view binding, uint64_t offset,
                         int64_t now_seconds);

// The offset a cursor names, or "stale-cursor": the signature is checked
// before anything of the payload is read.
Result<uint64_t> verify_cursor(CursorKey key, std::string_view cursor, std::string_view binding,
                               int64_t now_seconds, size_t item_count);

// The page data {items, next_cursor} of a list tool's full ordered list, or
// "stale-cursor" or "capacity-exceeded".
ToolResult paginate(const ToolContext& context, json::Array items);

// Whole seconds of the wall clock (floor).
int64_t unix_seconds(const Clock& clock);

}  // namespace harbrine::mcp
