/*
 * Turns messages from a web page into checked requests and builds the text that goes back. A key
 * from new_page_key goes into the script of bridge_user_script, and that script repeats it in each
 * message, so read_page_message must be given the same key. Reading a message does not look at
 * permissions: check_operation, check_permission and url_in_scope answer that separately. Results
 * and events are wrapped by reply_envelope or event_envelope, then by delivery_script, whose
 * output calls the function the user script defined. Nothing here keeps state between calls.
 */
#include "shell/page_bridge.h"

#include <algorithm>

#include "core/hex.h"
#include "core/random.h"
#include "shell/command_dispatcher.h"

namespace harbrine {

std::string new_page_key() {
  std::array<uint8_t, 16> bytes{};
  random_bytes(bytes, "could not draw the page bridge key: ");
  return to_hex(bytes);
}

bool uri_has_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/';
}

namespace {

// Constant time, so the key cannot be found byte by byte from timings.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are collected with OR and there is no early exit, so the loop takes as many steps
  // for a wrong first character as for a wrong last one. The length test above also keeps b[i] in
  // range.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The words are matched exactly, case included, and must stay the same as those the user script
// passes to request().
std::optional<PageMessageKind> kind_of(std::string_view word) {
  if (word == "invoke") return PageMessageKind::Invoke;
  if (word == "op") return PageMessageKind::Op;
  if (word == "listen") return PageMessageKind::Listen;
  if (word == "unlisten") return PageMessageKind::Unlisten;
  return std::nullopt;
}

}  // namespace

// The order of checks decides who gets an answer. Until origin, JSON shape, key and id have all
// passed, a refusal goes through `silent` and carries no reply id; later ones go through `answer`,
// so the page's waiting promise can be rejected.
Result<PageMessage, PageRefusal> read_page_message(std::string_view text, std::string_view key,
                                                   std::string_view sender_uri,
                                                   const std::vector<std::string>& origins) {
  auto silent = [](std::string message) {
    return make_err(PageRefusal{std::nullopt, std::move(message)});
  };
  bool local = std::any_of(origins.begin(), origins.end(),
                           [&](const std::string& o) { return uri_has_origin(sender_uri, o); });
  if (!local) return silent("page message from a foreign origin: " + std::string(sender_uri));
  // The depth limit bounds the nesting of the whole message, envelope included, not just of its
  // args.
  auto parsed = json::parse(text, kRequestArgsDepth);
  if (!parsed || !parsed.value().is_object()) return silent("page message is not a JSON object");
  const json::Value& root = parsed.value();
  const json::Value* k = root.find("key");
  if (!k || !k->is_string() || !same_key(k->as_string(), key))
    return silent("page message without the bridge key");
  const json::Value* id = root.find("id");
  if (!id || id->kind() != json::Kind::Unsigned) return silent("page message without an id");
  PageMessage message;
  message.id = id->as_unsigned();
  // Captures `message` by reference and reads the id when called, so it belongs after the id has
  // been stored.
  auto answer = [&](std::string why) { return make_err(PageRefusal{message.id, std::move(why)}); };
  const json::Value* kind = root.find("kind");
  // A missing kind, one that is not a string and an unknown word all end as nullopt and share one
  // refusal.
  std::optional<PageMessageKind> parsed_kind =
      kind && kind->is_string() ? kind_of(kind->as_string()) : std::nullopt;
  if (!parsed_kind) return answer("malformed page message: unknown kind");
  message.kind = *parsed_kind;
  const json::Value* name = root.find("name");
  if (!name || !name->is_string() || name->as_string().empty())
    return answer("malformed page message: no name");
  message.name = name->as_string();
  // Absent or null args leave the default empty object in place, so the receiver of the message
  // always finds an object.
  if (const json::Value* args = root.find("args"); args && !args->is_null()) {
    if (!args->is_object()) return answer("malformed page message: args is not an object");
    message.args = *args;
  }
  return message;
}

std::optional<std::string_view> operation_permission(std::string_view operation) {
  struct Op {
    std::string_view name, permission;
  };
  // The array size must match the number of rows. A larger size would leave a blank row whose
  // empty name matches an empty operation. The views returned from here point at string literals
  // and stay valid after the call.
  static constexpr std::array<Op, 11> kOps{{
      {"app.version", "core:app:allow-version"},
      {"app.quit", "core:app:allow-quit"},
      {"dialog.open", "dialog:allow-open"},
      {"opener.open_url", "opener:allow-open-url"},
      {"window.minimize", "core:window:allow-minimize"},
      {"window.toggle_maximize", "core:window:allow-toggle-maximize"},
      {"window.close", "core:window:allow-close"},
      {"window.is_maximized", "core:window:allow-is-maximized"},
      {"window.is_fullscreen", "core:window:allow-is-fullscreen"},
      {"window.start_dragging", "core:window:allow-start-dragging"},
      {"window.set_theme", "core:window:allow-set-theme"},
  }};
  for (const auto& op : kOps)
    if (op.name == operation) return op.permission;
  return std::nullopt;
}

Status check_permission(const PagePermissions& permissions, std::string_view permission,
                        std::string_view what, std::string_view label) {
  // Both conditions must hold: a granted permission counts only for a listed window, so an empty
  // window list refuses everything. `what` is used for the error text alone.
  bool window = std::find(permissions.windows.begin(), permissions.windows.end(), label) !=
                permissions.windows.end();
  if (!window || !permissions.granted.contains(std::string(permission)))
    return fail(std::string(what) + " not allowed on window " + std::string(label));
  return {};
}

Status check_operation(const PagePermissions& permissions, std::string_view operation,
                       std::string_view label) {
  auto permission = operation_permission(operation);
  // An operation missing from the table is refused before the grants are consulted, with an error
  // text of its own.
  if (!permission) return fail("unknown operation " + std::string(operation));
  return check_permission(permissions, *permission, operation, label);
}

bool url_in_scope(const PagePermissions& permissions, std::string_view url) {
  return std::any_of(permissions.url_scope.begin(), permissions.url_scope.end(),
                     [&](const std::string& pattern) {
                       std::string_view prefix = pattern;
                       if (prefix.ends_with('*')) prefix.remove_suffix(1);
                       return url.starts_with(prefix);
                     });
}

std::string any_case_glob(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) {
      // Glob's own characters stand for themselves.
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
      out += c;
      continue;
    }
    // ASCII upper and lower case differ only in bit 0x20: 'P' is 0x50 and 'p' is 0x70. Setting and
    // then clearing the bit gives both forms whichever came in, so "mp4" becomes "*.[mM][pP]4".
    char lower = static_cast<char>(c | 0x20), upper = static_cast<char>(lower & ~0x20);
    out += '[';
    out += lower;
    out += upper;
    out += ']';
  }
  return out;
}

std::string bridge_user_script(std::string_view key) {
  std::string quoted;
  // Writes the key as a quoted, escaped literal, because it is spliced straight into the script's
  // source as the value of KEY.
  json::append_string(quoted, key);
  // Frames of any origin can reach the message handler, so every message
  // carries the key, which only this top-frame script of the app's own
  // origin knows. Replies and events come back through one deliver function
  // in the order the application sent them.
  return R"JS((() => {
  "use strict";
  const KEY = )JS" +
         quoted + R"JS(;
  const handler = window.webkit.messageHandlers.harbrine;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const request = (kind, name, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    handler.postMessage(JSON.stringify({ key: KEY, kind, id, name, args: args ?? {} }));
  });
  const deliver = (text) => {
    const m = JSON.parse(text);
    if (m.kind === "reply") {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value); else p.reject(m.error);
    } else if (m.kind === "event") {
      const set = listeners.get(m.event);
      if (!set) return;
      for (const fn of [...set.values()]) {
        try { fn(m.payload); } catch (e) { setTimeout(() => { throw e; }); }
      }
    }
  };
  const listen = async (event, fn) => {
    let set = listeners.get(event);
    const first = !set;
    if (first) { set = new Map(); listeners.set(event, set); }
    const id = next++;
    set.set(id, fn);
    if (first) {
      try { await request("listen", event); } catch (e) {
        set.delete(id);
        if (set.size === 0) listeners.delete(event);
        throw e;
      }
    }
    return () => {
      const s = listeners.get(event);
      if (!s || !s.delete(id) || s.size > 0) return;
      listeners.delete(event);
      request("unlisten", event).catch(() => {});
    };
  };
  const host = Object.freeze({
    invoke: (name, args) => request("invoke", name, args),
    op: (name, args) => request("op", name, args),
    listen,
  });
  Object.defineProperty(window, "__HARBRINE__", { value: host });
  Object.defineProperty(window, "__HARBRINE_DELIVER__", { value: deliver });
})();
)JS";
}

std::string reply_envelope(uint64_t id, bool ok, std::string_view json_text) {
  std::string out = R"({"kind":"reply","id":)" + std::to_string(id) +
                    (ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)");
  // Inserted unescaped, so it must be one complete JSON value. Id 7, ok and "null" give
  // {"kind":"reply","id":7,"ok":true,"value":null}; an empty text would make the page's JSON.parse
  // throw.
  out += json_text;
  out += '}';
  return out;
}

std::string event_envelope(std::string_view event, std::string_view payload_json) {
  std::string out = R"({"kind":"event","event":)";
  // The event name is plain text and gets quoted here, whereas the payload below is already JSON
  // and goes in as it is.
  json::append_string(out, event);
  out += R"(,"payload":)";
  out += payload_json;
  out += '}';
  return out;
}

std::string delivery_script(std::string_view envelope) {
  // The envelope travels as a string literal and is parsed by the page, so
  // whatever it holds stays data.
  std::string out = "window.__HARBRINE_DELIVER__(";
  json::append_string(out, envelope);
  out += ");";
  return out;
}

}  // namespace harbrine
