// The MCP server of harbrine-mcp: JSON-RPC 2.0 over newline-delimited
// standard input and output, serving tools only. Tool calls run concurrently
// (at most eight forwarded at once; a further one answers
// "capacity-exceeded" without contacting the application); every outgoing
// message is written as one whole line.
#pragma once

#include <string>

#include "bridge/call.h"
#include "core/json.h"

namespace harbrine::bridge {

inline constexpr int kMaxCalls = 8;
inline constexpr const char* kServerName = "harbrine-mcp";
inline constexpr const char* kServerVersion = "0.1.0";

// The protocol version answered to an initialize that asked for `requested`:
// "2025-06-18" and "2025-11-25" are accepted as asked, anything else gets
// "2025-11-25".
std::string negotiate_protocol_version(const std::string& requested);

// The tool descriptions of tools/list, from the embedded contract in its
// order: each entry's "name", "title", "description", "inputSchema",
// "outputSchema", "annotations", "icons" and "_meta" where present.
const json::Value& tool_descriptions();

// The tools/call result for the envelope `v`: one text item holding the
// compact canonical JSON of `v`, `v` as "structuredContent", and "isError"
// false only when `v` is an object whose "ok" is true.
json::Value tool_result(json::Value v);

// Serves one session on `in_fd` and `out_fd` until the input ends (end of
// input, a read failure, an over-long line) or the output fails. Returns
// whether the session was established (an initialize answered). When the
// input ends, the calls in flight are still carried out and answered within
// their deadlines; when the output fails, they are abandoned at once.
bool run_session(int in_fd, int out_fd, const std::string& connection_file,
                 const BridgeOptions& options = {});

}  // namespace harbrine::bridge
