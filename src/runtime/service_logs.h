// What is kept of a service's output for its readers: the log ring's lines
// for the page, and a bounded plain-text snapshot of the ring and the
// terminal output for the MCP tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "runtime/logs.h"
#include "runtime/process_manager.h"
#include "runtime/records.h"

namespace harbrine {

inline constexpr size_t kSnapshotLineBytes = 4096;
inline constexpr size_t kSnapshotTextBytes = 65536;

struct ServiceLogSnapshot {
  ServiceStatus status;
  std::vector<LogLine> lines;  // ring lines, then terminal lines, oldest first
  bool available = false;      // the output is captured by this application
  bool truncated = false;      // anything was left out or cut
};

// Lines of `text` split at line feeds (a final one makes no empty line),
// each without its "\n" or "\r\n".
std::vector<std::string_view> split_output_lines(std::string_view text);

// At most `limit` lines of `text` from its end, newest first, as plain text
// (escape sequences removed, each line parsed on its own).
std::vector<std::string> recent_plain_lines(std::string_view text, size_t limit);

// At most `limit` lines and 64 KiB of text, each line at most 4 KiB, cut at
// character boundaries; terminal lines as a terminal would show them after
// carriage-return overwrites. Lock order: services, terminals, logs.
ServiceLogSnapshot service_log_snapshot(ProcessManager& manager, const std::string& service_id,
                                        size_t limit);

// Every retained line of `key`, oldest first, spans included; [] without a
// ring. The terminal output is not part of it.
json::Value get_service_logs(ProcessManager& manager, const std::string& key);
// Empties the service's terminal output (its total unchanged, so older
// cursors read as a reset), then its ring. Nothing is emitted.
void clear_service_logs(ProcessManager& manager, const std::string& service_id);

}  // namespace harbrine
