/*
 * Keeps the receipts that let a repeated creation request be answered without creating anything
 * twice. A receipt is found by connection id and request key, then compared with the request, and
 * its stored result is returned only while the project and services it names still exist. Receipts
 * are raw JSON values, so each member is read with a check of its kind. Request times and receipt
 * ages are counted in whole seconds and share one lifetime.
 */
#include "mcp/creation_receipts.h"

#include <algorithm>
#include <limits>

#include "core/time.h"
#include "mcp/access.h"

namespace harbrine::mcp {

namespace {

const json::Value kNull;

// Returns a reference to a lasting null for a missing member or a non-object, so lookups can be
// chained without null checks. The reference otherwise points into the given object and lives no
// longer than it.
const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr ? *v : kNull;
}

// Rounds down for times before 1970 as well: -1 ms gives -1 and -1001 ms gives -2, where plain
// division would give 0 and -1.
int64_t floor_seconds(int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

// The service must still sit in the same project; one moved elsewhere under the same id does not
// count.
bool service_recorded(const AppConfig& config, const json::Value& entry,
                      std::string_view project_id) {
  const json::Value* id = entry.is_object() ? entry.find("id") : nullptr;
  if (id == nullptr || !id->is_string()) return false;
  return std::any_of(config.services.begin(), config.services.end(), [&](const Service& s) {
    return s.id == id->as_string() && s.project_id == project_id;
  });
}

}  // namespace

int64_t now_seconds(const Clock& clock) { return floor_seconds(clock.wall_ms()); }

Result<int64_t> parse_request_created_at(const json::Value& arguments, int64_t now) {
  const json::Value* value = arguments.find("request_created_at");
  if (value == nullptr || !value->is_string()) return fail("invalid-argument");
  std::string text = value->as_string();
  // RFC 3339 lets a reader take a space between date and time.
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  const std::optional<int64_t> ms = parse_rfc3339(text);
  if (!ms) return fail("invalid-argument");
  int64_t time = floor_seconds(*ms);
  // A leap second counts as the 59th second, not as the next minute's first.
  if (text.compare(17, 2, "60") == 0) time -= 1;
  // Positive for a request from the past. Both limits are inclusive: an age of exactly
  // kReceiptLifeSeconds is still accepted, and prune_by_created_at likewise keeps a receipt of
  // that age.
  const int64_t age = now - time;
  if (age < -kRequestAheadSeconds) return fail("invalid-argument");
  if (age > kReceiptLifeSeconds) return fail("request-expired");
  return time;
}

// Three outcomes: an error, an empty optional when no receipt matches, or the stored result marked
// as replayed. A null digest skips the comparison of arguments, for a caller that has only the key
// and the time.
Result<std::optional<json::Value>> find_creation_receipt(const Connection& connection,
                                                         const OwnerState& config,
                                                         const json::Value& arguments,
                                                         const std::string* digest) {
  const json::Value& key = member_or_null(arguments, "request_key");
  const json::Value* receipt = nullptr;
  for (const json::Value& r : config.native.creation_receipts) {
    const json::Value& owner = member_or_null(r, "connection_id");
    if (owner.is_string() && owner.as_string() == connection.id &&
        member_or_null(r, "request_key") == key) {
      receipt = &r;
      break;
    }
  }
  if (receipt == nullptr) return std::optional<json::Value>();

  // Checked even without a digest, so the same key with another creation time is a conflict and
  // not a replay.
  if (member_or_null(*receipt, "request_created_at") !=
      member_or_null(arguments, "request_created_at")) {
    return fail("request-conflict");
  }
  if (digest != nullptr) {
    const json::Value& stored = member_or_null(*receipt, "digest");
    if (!stored.is_string() || stored.as_string() != *digest) return fail("request-conflict");
  }
  const json::Value& result = member_or_null(*receipt, "result");
  const json::Value& project = member_or_null(result, "project_id");
  if (!result.is_object() || !project.is_string()) return fail("outcome-unknown");
  const std::string& project_id = project.as_string();
  // Read access is tested before existence, so a connection without it gets "unauthorized" whether
  // or not the project is still there.
  if (!can_read_project(connection, config, project_id)) return fail("unauthorized");
  const auto& projects = config.config.projects;
  if (std::none_of(projects.begin(), projects.end(),
                   [&](const Project& p) { return p.id == project_id; })) {
    return fail("outcome-unknown");
  }
  const json::Value& services = member_or_null(result, "services");
  if (!services.is_array()) return fail("outcome-unknown");
  for (const json::Value& entry : services.as_array()) {
    // One missing service is enough: the stored result would no longer describe what exists.
    if (!service_recorded(config.config, entry, project_id)) return fail("outcome-unknown");
  }
  // Marked on a copy; the receipt itself keeps "replayed" as false.
  json::Value replayed = result;
  replayed.put("replayed", true);
  return std::optional<json::Value>(std::move(replayed));
}

// Drops receipts older than the lifetime, and also those whose created_at is missing or no
// integer, since their age cannot be told. With now at 1000 and a lifetime of 300, a receipt from
// 700 stays and one from 699 goes.
void prune_by_created_at(std::vector<json::Value>& receipts, int64_t now) {
  const int64_t oldest = now - kReceiptLifeSeconds;
  std::erase_if(receipts, [&](const json::Value& r) {
    const json::Value& at = member_or_null(r, "created_at");
    if (at.kind() == json::Kind::Signed) return at.as_signed() < oldest;
    if (at.kind() == json::Kind::Unsigned) {
      const uint64_t u = at.as_unsigned();
      // Such a value does not fit the signed type used for the comparison, so it is dropped before
      // the cast.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return true;
      return static_cast<int64_t>(u) < oldest;
    }
    return true;
  });
}

size_t count_connection_receipts(const std::vector<json::Value>& receipts,
                                 std::string_view connection_id) {
  return static_cast<size_t>(
      std::count_if(receipts.begin(), receipts.end(), [&](const json::Value& r) {
        const json::Value& owner = member_or_null(r, "connection_id");
        return owner.is_string() && owner.as_string() == connection_id;
      }));
}

// Holds two times: created_at is the server's own and governs pruning, while request_created_at is
// the client's and is matched on a retry. The client's value is stored as sent, because the match
// compares the JSON values and not the parsed times.
json::Value creation_receipt(std::string_view connection_id, const json::Value& arguments,
                             std::string_view digest, int64_t created_at,
                             const json::Value& result) {
  return json::Object{{"connection_id", connection_id},
                      {"created_at", created_at},
                      {"digest", digest},
                      {"request_created_at", member_or_null(arguments, "request_created_at")},
                      {"request_key", member_or_null(arguments, "request_key")},
                      {"result", result}};
}

// Looks a result up without the original arguments, hence the null digest. It changes nothing, and
// "not-found" means only that no receipt is held for this connection and key.
ToolResult handle_get_creation_result(const ToolContext& context) {
  const json::Value& arguments = context.request.arguments;
  auto time = parse_request_created_at(arguments, now_seconds(context.clock));
  if (!time) return fail(std::move(time).error());
  auto found = find_creation_receipt(context.connection, context.config, arguments, nullptr);
  if (!found) return fail(std::move(found).error());
  if (!found.value()) return fail("not-found");
  return std::move(*found.value());
}

}  // namespace harbrine::mcp
