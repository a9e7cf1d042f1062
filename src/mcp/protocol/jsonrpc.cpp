/*
 * Guards, classifies and writes the lines of a JSON-RPC stream. LineGuard sees raw bytes as they
 * are read, while parse_message takes one whole line and yields either a message or a failure
 * whose code, text and id are what error_line needs for the reply.
 */
#include "mcp/protocol/jsonrpc.h"

#include <cstring>
#include <utility>

namespace harbrine::mcp {

bool LineGuard::scan(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    const char* stop = lf != nullptr ? static_cast<const char*>(lf) : end;
    // The count carries over between reads: "abc" and then "de\nf" gives 3, then 5, then 1 after
    // the reset.
    line_length_ += static_cast<uint64_t>(stop - p);
    // A line of exactly 524288 bytes passes. After a failure the count stays above the limit, so a
    // later non-empty scan fails too.
    if (line_length_ > kMaxInputLine) return false;
    if (stop == end) break;
    line_length_ = 0;
    p = stop + 1;
  }
  return true;
}

namespace {

RpcFailure failure(int code, std::string message, json::Value id = {}) {
  return RpcFailure{code, std::move(message), std::move(id)};
}

bool usable_id(const json::Value& id) { return id.is_string() || id.is_integer(); }

}  // namespace

Result<Message, RpcFailure> parse_message(std::string_view line) {
  auto parsed = json::parse(line, kMaxMessageDepth);
  if (!parsed) return make_err(failure(kParseError, "Parse error"));
  json::Value& root = parsed.value();
  if (!root.is_object()) return make_err(failure(kInvalidRequest, "Invalid Request"));
  // Must come before the lookups and before any pointer into root is taken, so that each key has
  // one value.
  json::dedupe_last_wins(root);

  const json::Value* id = root.find("id");
  // Worked out before the other checks so that their failures can still name the request; an
  // unusable id becomes null.
  json::Value reply_id = id != nullptr && usable_id(*id) ? *id : json::Value();

  const json::Value* version = root.find("jsonrpc");
  // The version must be the string "2.0"; the number 2.0 is refused.
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
    return make_err(failure(kInvalidRequest, "Invalid Request", std::move(reply_id)));
  }

  Message m;
  if (const json::Value* method = root.find("method")) {
    if (!method->is_string()) {
      return make_err(failure(kInvalidRequest, "Invalid Request", std::move(reply_id)));
    }
    m.method = method->as_string();
    // Presence decides, not value: an explicit null id is an invalid request, while a missing id
    // makes a notification, which gets no reply.
    if (id != nullptr) {
      // A null, fractional or structured id is not one MCP allows.
      if (!usable_id(*id)) return make_err(failure(kInvalidRequest, "Invalid Request"));
      m.kind = MessageKind::Request;
      m.id = *id;
    } else {
      m.kind = MessageKind::Notification;
    }
    if (json::Value* params = root.find("params")) {
      m.has_params = true;
      m.params = std::move(*params);
    }
    return m;
  }
  // A response to a request of ours; the bridge sends none, so it is dropped.
  if (id != nullptr && (root.find("result") != nullptr || root.find("error") != nullptr)) {
    m.kind = MessageKind::Response;
    m.id = *id;
    return m;
  }
  return make_err(failure(kInvalidRequest, "Invalid Request", std::move(reply_id)));
}

std::string result_line(const json::Value& id, const json::Value& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.value(id, true);
  w.key("result");
  w.value(result, true);
  w.end_object();
  // The only raw newline in the line, as JSON escapes those inside strings; the reader relies on
  // it to find the end.
  out.push_back('\n');
  return out;
}

std::string error_line(const json::Value& id, int code, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  // A null id is written as null, as for a line that could not be parsed.
  w.value(id, true);
  w.key("error");
  w.begin_object();
  w.key("code");
  w.number(static_cast<int64_t>(code));
  w.key("message");
  w.string(message);
  w.end_object();
  w.end_object();
  out.push_back('\n');
  return out;
}

}  // namespace harbrine::mcp
