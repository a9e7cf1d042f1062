/*
 * Keeps the newest log lines of each key in memory and turns lines into the JSON sent with the
 * "service-log" event. A system line takes the full path: it is built with its time, stored in the
 * key's ring, then emitted. Other lines reach the ring through append without an event, and
 * emit_service_log can send lines without storing them. The rings are shared state behind one
 * mutex, and reads hand out copies, so callers hold no reference into a ring.
 */
#include "runtime/logs.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "core/fatal.h"
#include "shell/app_handle.h"

namespace harbrine {

json::Value to_json(const StyledSpan& span) {
  const AnsiStyle& s = span.style;
  json::Object o;
  o.push_back({"text", span.text});
  if (s.fg) o.push_back({"fg", static_cast<unsigned>(*s.fg)});
  if (s.bg) o.push_back({"bg", static_cast<unsigned>(*s.bg)});
  const auto rgb = [](const std::array<uint8_t, 3>& c) {
    return json::Value(json::Array{static_cast<unsigned>(c[0]), static_cast<unsigned>(c[1]),
                                   static_cast<unsigned>(c[2])});
  };
  // Palette and RGB colours are separate optionals, so a span with both set carries both members.
  if (s.fg_rgb) o.push_back({"fg_rgb", rgb(*s.fg_rgb)});
  if (s.bg_rgb) o.push_back({"bg_rgb", rgb(*s.bg_rgb)});
  if (s.bold) o.push_back({"bold", true});
  if (s.dim) o.push_back({"dim", true});
  if (s.italic) o.push_back({"italic", true});
  if (s.underline) o.push_back({"underline", true});
  if (s.reverse) o.push_back({"reverse", true});
  return json::Value(std::move(o));
}

json::Value to_json(const LogLine& line) {
  json::Object o;
  o.push_back({"stream", line.stream});
  o.push_back({"text", line.text});
  if (!line.spans.empty()) {
    json::Array spans;
    for (const auto& s : line.spans) spans.push_back(to_json(s));
    o.push_back({"spans", json::Value(std::move(spans))});
  }
  o.push_back({"ts", line.ts});
  return json::Value(std::move(o));
}

void LogStore::append(const std::string& key, LogLine line) {
  with_lock(mutex_, [&] {
    auto& ring = rings_[key];
    // Dropping the oldest line first keeps the ring at 2000 or fewer: with 2000 held, one goes and
    // one comes.
    if (ring.size() >= kLogRingLines) ring.pop_front();
    ring.push_back(std::move(line));
  });
}

std::vector<LogLine> LogStore::lines(const std::string& key) const {
  return with_lock(mutex_, [&] {
    // find, unlike operator[], adds no empty ring for an unknown key.
    auto it = rings_.find(key);
    if (it == rings_.end()) return std::vector<LogLine>{};
    return std::vector<LogLine>(it->second.begin(), it->second.end());
  });
}

LogTail LogStore::tail(const std::string& key, size_t limit) const {
  return with_lock(mutex_, [&] {
    LogTail tail;
    auto it = rings_.find(key);
    if (it == rings_.end()) return tail;
    const auto& ring = it->second;
    tail.total = ring.size();
    // The min keeps the start iterator inside the ring: a limit of 50 gives the last 50 of 2000
    // lines, but just the 3 of a ring of 3.
    tail.lines.assign(ring.end() - static_cast<std::ptrdiff_t>(std::min(limit, ring.size())),
                      ring.end());
    return tail;
  });
}

void LogStore::clear(const std::string& key) {
  with_lock(mutex_, [&] {
    if (auto it = rings_.find(key); it != rings_.end()) it->second.clear();
  });
}

void LogStore::remove(const std::string& key) {
  with_lock(mutex_, [&] { rings_.erase(key); });
}

uint64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which would become a huge number as unsigned.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void append_log_line(LogStore& logs, const std::string& key, LogLine line) {
  logs.append(key, std::move(line));
}

void append_system_log_line(LogStore& logs, AppHandle& app, const std::string& key,
                            std::string_view message) {
  LogLine line{"system", std::string(kSystemLinePrefix) + std::string(message), {}, now_unix_ms()};
  // Stored before it is emitted, so a listener that reads the ring on the event finds the line
  // there.
  logs.append(key, line);
  emit_service_log(app, key, {line});
}

void emit_service_log(AppHandle& app, const std::string& key, const std::vector<LogLine>& lines) {
  if (lines.empty()) return;
  json::Array out;
  for (const auto& l : lines) out.push_back(to_json(l));
  json::Object payload;
  payload.push_back({"service_id", key});
  payload.push_back({"lines", json::Value(std::move(out))});
  (void)app.emit("service-log", json::Value(std::move(payload)));
}

}  // namespace harbrine
