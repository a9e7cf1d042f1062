// Service and action log rings: the application's own notes about a run
// (stream "system") and, later, captured action output. A service's own
// output lives in its terminal session, not here.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "runtime/ansi.h"

namespace harbrine {

class AppHandle;

inline constexpr size_t kLogRingLines = 2000;
inline constexpr std::string_view kSystemLinePrefix = "harbrine: ";

struct LogLine {
  std::string stream;  // "system", "stdout", "stderr" or "terminal"
  std::string text;
  std::vector<StyledSpan> spans;
  uint64_t ts = 0;  // milliseconds since the epoch; 0 before it
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// {"text", then only the members that are set, "true" flags only}.
json::Value to_json(const StyledSpan& span);
// {"stream", "text", "spans" (left out when empty), "ts"}.
json::Value to_json(const LogLine& line);

// The newest lines of a ring and how many it held.
struct LogTail {
  std::vector<LogLine> lines;  // oldest first
  size_t total = 0;
};

// One mutex over every ring; a leaf lock (nothing else is taken under it).
class LogStore {
 public:
  void append(const std::string& key, LogLine line);
  std::vector<LogLine> lines(const std::string& key) const;
  LogTail tail(const std::string& key, size_t limit) const;
  void clear(const std::string& key);   // empties the ring, keeps its entry
  void remove(const std::string& key);  // drops the ring

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<LogLine>> rings_;
};

uint64_t now_unix_ms();

void append_log_line(LogStore& logs, const std::string& key, LogLine line);
// "harbrine: " + message as a system line: appended, then emitted at once
// as a one-line "service-log".
void append_system_log_line(LogStore& logs, AppHandle& app, const std::string& key,
                            std::string_view message);
// "service-log" {"service_id": key, "lines": [...]}; nothing for an empty
// list; an emit failure is ignored.
void emit_service_log(AppHandle& app, const std::string& key, const std::vector<LogLine>& lines);

}  // namespace harbrine
