/*
 * Cuts a list tool's complete list into pages that stay under a byte limit. paginate recomputes
 * the binding from the current call, has verify_cursor turn a given cursor into a start offset,
 * shrinks the page until it fits and has issue_cursor sign where the next one begins. No position
 * is stored between calls: the full list comes in each time and the cursor alone says where to go
 * on.
 */
#include "mcp/paging.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "core/sha256.h"
#include "mcp/protocol/canonical_json.h"
#include "mcp/registry.h"

namespace harbrine::mcp {

namespace {

// A payload is three short members; anything nested is not ours.
constexpr size_t kPayloadDepth = 4;

// {"items":[],"next_cursor":null}: what a page costs besides its items.
constexpr size_t kEmptyPageBytes = 31;
// Counted apart because a quoted cursor takes the place of this null when more items follow.
constexpr size_t kNullBytes = 4;

// Takes either integer kind; a missing, non-integer or too large value gives 0, a deadline long
// past by any present-day clock.
int64_t expires_of(const json::Value& payload) {
  const json::Value* expires = payload.find("expires");
  if (expires == nullptr) return 0;
  if (expires->kind() == json::Kind::Signed) return expires->as_signed();
  if (expires->kind() == json::Kind::Unsigned &&
      expires->as_unsigned() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(expires->as_unsigned());
  }
  return 0;
}

}  // namespace

int64_t unix_seconds(const Clock& clock) {
  const int64_t ms = clock.wall_ms();
  // Plain division would round negative times towards zero; this gives -1 for -1 ms and -1000 ms,
  // and -2 for -1001 ms.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::string page_binding(std::string_view connection_id, uint64_t permission_revision,
                         std::string_view tool, const json::Value& arguments,
                         std::string_view store_epoch, std::string_view revision) {
  // Works on a copy without the two members that may differ from page to page; left in, the first
  // call and its follow-up would never have the same digest.
  json::Value bound = arguments;
  if (bound.is_object()) {
    bound.erase("cursor");
    bound.erase("page_size");
  }
  // An array keeps the fields apart, so "ab","c" and "a","bc" give different digests, as joined
  // text would not.
  return json_digest(json::Array{connection_id, tool, std::move(bound),
                                 canonical_epoch(store_epoch), revision, permission_revision});
}

std::string issue_cursor(CursorKey key, std::string_view binding, uint64_t offset,
                         int64_t now_seconds) {
  const std::string payload = to_json_bytes(json::Object{
      {"binding", binding}, {"expires", now_seconds + kCursorLifetimeSeconds}, {"offset", offset}});
  // The MAC covers the payload's raw bytes, not their hex form, so verify_cursor can check what it
  // decoded without rendering the JSON again.
  const Sha256Digest mac = hmac_sha256(key, payload);
  return to_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                         payload.size())) +
         "." + to_hex(mac);
}

Result<uint64_t> verify_cursor(CursorKey key, std::string_view cursor, std::string_view binding,
                               int64_t now_seconds, size_t item_count) {
  const auto stale = [] { return fail("stale-cursor"); };
  const size_t dot = cursor.find('.');
  if (dot == std::string_view::npos) return stale();
  const std::optional<std::vector<uint8_t>> payload = from_hex(cursor.substr(0, dot));
  const std::optional<std::vector<uint8_t>> signature = from_hex(cursor.substr(dot + 1));
  if (!payload || !signature || signature->size() != 32) return stale();
  const std::string_view payload_text(reinterpret_cast<const char*>(payload->data()),
                                      payload->size());
  const Sha256Digest mac = hmac_sha256(key, payload_text);
  // Compared in constant time, so the duration does not tell how many leading bytes of a guessed
  // signature were right.
  if (!constant_time_equal(std::span<const uint8_t>(mac), std::span<const uint8_t>(*signature))) {
    return stale();
  }

  // Only what this process signed gets this far.
  auto parsed = json::parse(payload_text, kPayloadDepth);
  if (!parsed) return stale();
  const json::Value& value = parsed.value();
  const json::Value* bound = value.find("binding");
  if (bound == nullptr || !bound->is_string() || bound->as_string() != binding) return stale();
  // The last second still counts: a cursor issued at 1000 expires at 1300, is accepted at 1300 and
  // stale at 1301.
  if (expires_of(value) < now_seconds) return stale();
  const json::Value* offset = value.find("offset");
  // An offset equal to the count passes and gives an empty last page; a larger one must fail here,
  // or paginate's count - start would wrap around.
  if (offset == nullptr || offset->kind() != json::Kind::Unsigned ||
      offset->as_unsigned() > item_count) {
    return stale();
  }
  return offset->as_unsigned();
}

ToolResult paginate(const ToolContext& context, json::Array items) {
  const json::Value& arguments = context.request.arguments;
  const std::string binding = page_binding(
      context.connection.id, context.connection.permission_revision, context.request.method,
      arguments, context.config.native.store_epoch, context.config.native.revision);
  const CursorKey key(context.service.cursor_key());
  const int64_t now = unix_seconds(context.clock);

  uint64_t start = 0;
  if (const json::Value* cursor = arguments.find("cursor");
      cursor != nullptr && cursor->is_string()) {
    auto verified = verify_cursor(key, cursor->as_string(), binding, now, items.size());
    if (!verified) return fail(verified.error());
    start = verified.value();
  }
  uint64_t page_size = kDefaultPageSize;
  if (const json::Value* size = arguments.find("page_size");
      size != nullptr && size->kind() == json::Kind::Unsigned) {
    page_size = size->as_unsigned();
  }
  const uint64_t count = items.size();
  // With 120 items, start 100 and page size 50, min(50, 20) gives end 120 and so no next cursor.
  uint64_t end = start + std::min(page_size, count - start);

  // Each item is sized once; a shrinking page only subtracts.
  std::vector<size_t> sizes;
  sizes.reserve(end - start);
  size_t items_bytes = 0;
  for (uint64_t i = start; i < end; ++i) {
    sizes.push_back(to_json_bytes(items[i]).size());
    items_bytes += sizes.back();
  }
  for (;;) {
    // Made anew in each round, since dropping an item moves the offset, and a page that reached
    // the end of the list needs a cursor once it shrinks.
    const std::optional<std::string> next =
        end < count ? std::optional<std::string>(issue_cursor(key, binding, end, now))
                    : std::nullopt;
    const size_t n = end - start;
    // Three items of 100, 200 and 300 bytes with no next page come to 27 + 600 + 2 commas + 4 =
    // 633. A cursor is only hex digits and a dot, so quoting adds just 2.
    const size_t bytes = kEmptyPageBytes - kNullBytes + items_bytes + (n > 0 ? n - 1 : 0) +
                         (next ? next->size() + 2 : kNullBytes);
    if (bytes < kMaxPageBytes) {
      // Items are moved out only once the page fits; earlier rounds leave the list untouched.
      json::Array page(std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(start)),
                       std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(end)));
      return json::Value(json::Object{{"items", std::move(page)},
                                      {"next_cursor", next ? json::Value(*next) : json::Value()}});
    }
    // A single item that does not fit fails the call, because an empty page would point back to
    // the same offset for ever.
    if (end <= start + 1) return fail("capacity-exceeded");
    --end;
    items_bytes -= sizes.back();
    sizes.pop_back();
  }
}

}  // namespace harbrine::mcp
