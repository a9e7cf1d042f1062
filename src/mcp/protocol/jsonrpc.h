// JSON-RPC 2.0 over newline-delimited standard input and output, as the MCP
// standard input/output transport carries it: the guard against over-long
// input lines, the classification of one incoming line, and the outgoing
// lines (each one whole message followed by one newline).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace harbrine::mcp {

// Longest input line, its newline not counted; the same figure as the
// request-frame limit of the socket.
inline constexpr size_t kMaxInputLine = 524288;

// Counts the bytes since the last newline over the raw input as it arrives,
// however it is split into reads: a newline resets the count, any other byte
// (a carriage return too) adds one.
class LineGuard {
 public:
  // Scans the bytes of one read; false as soon as a line passes the limit
  // (the bytes after that point are not scanned).
  bool scan(std::string_view bytes);
  uint64_t line_length() const { return line_length_; }

 private:
  uint64_t line_length_ = 0;
};

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

enum class MessageKind { Request, Notification, Response };

struct Message {
  MessageKind kind = MessageKind::Notification;
  json::Value id;      // a request's id exactly as given: a string or an integer
  std::string method;  // requests and notifications
  bool has_params = false;
  json::Value params;
};

struct RpcFailure {
  int code = kInvalidRequest;
  std::string message;
  json::Value id;  // null when the message carried no usable id
};

// Deepest nesting accepted in an input line.
inline constexpr size_t kMaxMessageDepth = 128;

// One input line (without its newline) to a message. A line that is not
// JSON fails with -32700 and a null id; one that is JSON but not a JSON-RPC
// 2.0 message fails with -32600. Objects keep one member per key (the last).
Result<Message, RpcFailure> parse_message(std::string_view line);

// Outgoing messages, each with its newline. Objects inside `result` are
// written with their keys in ascending byte order.
std::string result_line(const json::Value& id, const json::Value& result);
std::string error_line(const json::Value& id, int code, std::string_view message);

}  // namespace harbrine::mcp
