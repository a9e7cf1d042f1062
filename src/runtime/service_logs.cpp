/*
 * Turns a service's captured output into lines for readers. The snapshot path runs under the
 * services lock: it takes the tail of the log ring, then the terminal bytes split into lines, puts
 * them in one list and trims that list from its newest end. The other path hands over the ring's
 * lines as JSON without touching the terminal. Splitting works on views into the caller's text, so
 * that text must outlive the views; cutting and escape removal work on copies.
 */
#include "runtime/service_logs.h"

#include <algorithm>
#include <utility>

#include "core/utf8.h"
#include "runtime/ansi.h"

namespace harbrine {
namespace {

std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string plain_text(std::string_view line) {
  AnsiStyle style;
  return parse_ansi_spans(line, style).text;
}

// What a terminal shows of a line: trailing carriage returns dropped, then
// only what follows the last one left.
std::string_view after_overwrites(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (const auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
  return line;
}

// `text` cut to `max_bytes` at a character boundary; true when it was cut.
bool cut_to(std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return false;
  text.resize(cut_utf8_bytes(text, max_bytes).size());
  return true;
}

}  // namespace

std::vector<std::string_view> split_output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    // Views are cut out of `text` without copying. "a\r\n\nb" gives "a", "" and "b": an empty line
    // in the middle is kept.
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(without_line_end(text.substr(start)));
      break;
    }
    lines.push_back(without_line_end(text.substr(start, lf - start)));
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string> recent_plain_lines(std::string_view text, size_t limit) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t end = text.size();
  if (text[end - 1] == '\n') --end;  // a final terminator makes no empty line
  while (out.size() < limit) {
    // The search restarts just before the last line feed found, and the test for 0 keeps `end - 1`
    // from wrapping. With "a\nb\n", `end` is 3, the feed at 1 yields "b", then `end` is 1, no feed
    // is left and "a" closes the list.
    const size_t lf = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    out.push_back(plain_text(without_line_end(text.substr(start, end - start))));
    if (lf == std::string_view::npos) break;
    end = lf;
  }
  return out;
}

ServiceLogSnapshot service_log_snapshot(ProcessManager& manager, const std::string& service_id,
                                        size_t limit) {
  return manager.with_services([&](const ServiceTable& services) {
    ServiceLogSnapshot snap;
    auto it = services.find(service_id);
    if (it == services.end()) {
      snap.status.service_id = service_id;
      return snap;
    }
    const ServiceRuntime& record = it->second;
    snap.status = build_service_status(service_id, record);
    // Adopted processes or a run not owned here leave `available` false and no lines, but the
    // status is still filled in.
    if (record.generation == 0 || record.ownership != Ownership::Owned ||
        !record.adopted_pids.empty()) {
      return snap;
    }
    snap.available = true;
    const auto chunk = manager.terminals().read(service_id, 0);

    std::vector<LogLine> combined;
    const auto ring = manager.logs().tail(service_id, limit);
    snap.truncated = ring.total > limit;
    for (const auto& line : ring.lines) {
      LogLine kept{line.stream, line.text, {}, line.ts};
      if (cut_to(kept.text, kSnapshotLineBytes)) snap.truncated = true;
      combined.push_back(std::move(kept));
    }

    if (chunk) {
      const std::string text = lossy_utf8(std::string_view(
          reinterpret_cast<const char*>(chunk->bytes.data()), chunk->bytes.size()));
      const auto lines = split_output_lines(text);
      if (chunk->reset || lines.size() > limit) snap.truncated = true;
      // Subtracting the smaller of the two sizes keeps the unsigned index from wrapping: 10 lines
      // with a limit of 4 start at 6, and 3 lines start at 0.
      for (size_t i = lines.size() - std::min(lines.size(), limit); i < lines.size(); ++i) {
        // "10%\r50%\r" is kept as "50%". The byte limit applies before escape sequences are
        // removed, so they count towards it.
        std::string shown(after_overwrites(lines[i]));
        if (cut_to(shown, kSnapshotLineBytes)) snap.truncated = true;
        combined.push_back(LogLine{"terminal", plain_text(shown), {}, 0});
      }
    }

    if (combined.size() > limit) snap.truncated = true;
    size_t budget = kSnapshotTextBytes;
    // Walking from the newest line means that older lines are dropped first, and ring lines before
    // terminal ones. Sixteen lines of 4096 bytes use up the 65536, so a seventeenth only sets
    // `truncated`.
    for (auto line = combined.rbegin(); line != combined.rend() && snap.lines.size() < limit;
         ++line) {
      if (budget == 0) {
        snap.truncated = true;
        break;
      }
      if (cut_to(line->text, budget)) snap.truncated = true;
      budget -= line->text.size();
      snap.lines.push_back(std::move(*line));
    }
    std::reverse(snap.lines.begin(), snap.lines.end());
    return snap;
  });
}

json::Value get_service_logs(ProcessManager& manager, const std::string& key) {
  json::Array out;
  for (const auto& line : manager.logs().lines(key)) out.push_back(to_json(line));
  return json::Value(std::move(out));
}

void clear_service_logs(ProcessManager& manager, const std::string& service_id) {
  manager.terminals().clear_output(service_id);
  manager.logs().clear(service_id);
}

}  // namespace harbrine
