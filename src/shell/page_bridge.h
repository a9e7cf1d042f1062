// The page bridge without the web view: the per-run key, the checks every
// page message passes, the framework operations and their grants, the user
// script the page receives and the envelopes of what goes back to it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace harbrine {

// The app's own origin; the user script is injected only below it.
inline constexpr std::string_view kAppOrigin = "harbrine://localhost";
inline constexpr std::string_view kAppScheme = "harbrine";
// The Vite server, trusted only by a development build.
inline constexpr std::string_view kDevOrigin = "http://127.0.0.1:1420";

// 16 random bytes drawn once per run, as 32 hex digits.
std::string new_page_key();

// True when `uri` is a page of `origin` (the origin itself, or below "/").
bool uri_has_origin(std::string_view uri, std::string_view origin);

enum class PageMessageKind { Invoke, Op, Listen, Unlisten };

struct PageMessage {
  PageMessageKind kind = PageMessageKind::Invoke;
  uint64_t id = 0;
  std::string name;  // command, operation or event name
  json::Value args = json::Value::object();
};

// Why a message is not run. Without `reply_id` the sender gets nothing back
// (no key or the wrong key: a frame that cannot prove it is the page).
struct PageRefusal {
  std::optional<uint64_t> reply_id;
  std::string message;
};

// Checks one message as the script message handler got it: the sender's
// current URI must be of an allowed origin, and the text must be an object
// with the right key, a known kind, an id, a name and (optional) object args.
Result<PageMessage, PageRefusal> read_page_message(std::string_view text, std::string_view key,
                                                   std::string_view sender_uri,
                                                   const std::vector<std::string>& origins);

// ---- framework operations and their grants ----

struct PagePermissions {
  std::set<std::string> granted;       // permission identifiers
  std::vector<std::string> windows;    // window labels the grants cover
  std::vector<std::string> url_scope;  // "scheme:*" style prefixes
};

// The permission an operation needs, or nullopt for an operation that does
// not exist.
std::optional<std::string_view> operation_permission(std::string_view operation);
// The permission for listening and unlistening.
inline constexpr std::string_view kListenPermission = "core:event:allow-listen";
inline constexpr std::string_view kUnlistenPermission = "core:event:allow-unlisten";

// An error text when `operation` may not run for window `label`.
Status check_operation(const PagePermissions& permissions, std::string_view operation,
                       std::string_view label);
Status check_permission(const PagePermissions& permissions, std::string_view permission,
                        std::string_view what, std::string_view label);
// True when `url` starts with the text before the '*' of a scope pattern.
bool url_in_scope(const PagePermissions& permissions, std::string_view url);

// The open panel's filter pattern for one extension. GTK's glob patterns
// match case-sensitively; "*.[pP][nN][gG]" takes PNG and png alike.
std::string any_case_glob(std::string_view extension);

// ---- what goes to the page ----

// The user script that defines window.__HARBRINE__ for one run's key.
std::string bridge_user_script(std::string_view key);

// The envelopes, and the script that hands one to the page.
std::string reply_envelope(uint64_t id, bool ok, std::string_view json_text);
std::string event_envelope(std::string_view event, std::string_view payload_json);
std::string delivery_script(std::string_view envelope);

}  // namespace harbrine
