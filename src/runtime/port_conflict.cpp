/*
 * Works out which port a failed bind was about from a service's output, and grades how the holders
 * of a port relate to the service's folder. The first half decodes the bytes, walks the last lines
 * from newest to oldest, and takes the port from a line that names a bind failure. The second half
 * compares resolved folder paths, and the match it finds decides which action is offered. The
 * halves share no state.
 */
#include "runtime/port_conflict.h"

#include <algorithm>

#include "core/utf8.h"
#include "runtime/ansi.h"
#include "runtime/port_records.h"

namespace harbrine {
namespace {

constexpr size_t kConflictLines = 40;

// Bytes outside A-Z pass unchanged, so multi-byte UTF-8 text stays intact. The needles of
// is_bind_failure are lower case and depend on this step.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The last ":" followed by a port number 1..65535 in the line.
std::optional<uint16_t> last_port(std::string_view line) {
  std::optional<uint16_t> found;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    // In "in use :::3000" the first two colons are followed by another colon and are passed over;
    // the third gives 3000.
    if (line[i] != ':' || !is_digit(line[i + 1])) continue;
    size_t end = i + 1;
    uint32_t value = 0;
    bool too_big = false;
    while (end < line.size() && is_digit(line[end])) {
      value = value * 10 + static_cast<uint32_t>(line[end] - '0');
      if (value > 65535) too_big = true;
      // Pinning the value at 65536 keeps a long run of digits from wrapping 32 bits while the loop
      // still consumes them.
      if (too_big) value = 65536;
      ++end;
    }
    // A zero or oversized number leaves the earlier find in place: ":3000 :70000" gives 3000.
    if (!too_big && value != 0) found = static_cast<uint16_t>(value);
    i = end - 1;
  }
  return found;
}

bool is_bind_failure(std::string_view lower) {
  for (std::string_view needle :
       {"eaddrinuse", "address already in use", "os error 48", "errno 48"}) {
    if (lower.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<uint16_t> conflict_port_from_output(std::string_view output) {
  // The views in `lines` point into this string, so it must outlive them.
  const std::string text = lossy_utf8(output);
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const size_t first = lines.size() > kConflictLines ? lines.size() - kConflictLines : 0;
  // The test comes before the decrement, so with 100 lines the body sees 99 down to 60, and with
  // none it does not run.
  for (size_t i = lines.size(); i-- > first;) {
    AnsiStyle style;
    const std::string lower = ascii_lower(parse_ansi_spans(lines[i], style).text);
    if (!is_bind_failure(lower)) continue;
    // A failure line without a port does not end the search; an older one may still name it.
    if (auto port = last_port(lower)) return port;
  }
  return std::nullopt;
}

PortClassification classify_conflict(const std::string& service_path,
                                     const std::vector<PortHolder>& holders) {
  const std::string s = canonical_path_text(service_path);
  const auto inside = [](const std::string& a, const std::string& b) {
    // The "/" test keeps "/srv/app2" from counting as inside "/srv/app".
    return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
  };
  PortClassification out;
  out.match_kind = MatchKind::None;
  for (const PortHolder& h : holders) {
    const std::optional<std::string>& dir = h.workdir ? h.workdir : h.cwd;
    if (!dir) continue;
    const std::string d = canonical_path_text(*dir);
    if (d == s) {
      out.match_kind = MatchKind::Exact;
      // An exact match settles the result, while a partial one keeps looking because a later
      // holder may be exact.
      break;
    }
    if (inside(d, s) || inside(s, d)) out.match_kind = MatchKind::Partial;
  }
  if (out.match_kind != MatchKind::None) {
    std::optional<int32_t> group;
    bool one_group = true;
    for (const PortHolder& h : holders) {
      if (h.kind != HolderKind::Native) continue;
      if (group && *group != h.pgid) one_group = false;
      group = h.pgid;
    }
    // Adopting needs at least one native holder and a single group among them: groups 500 and 500
    // give Adopt, 500 and 600 give Cancel, and so do containers alone.
    out.default_action = group && one_group ? ConflictAction::Adopt : ConflictAction::Cancel;
  } else {
    // all_of is true for an empty list, so no holders at all gives Cancel.
    const bool all_infra = std::all_of(holders.begin(), holders.end(), [](const PortHolder& h) {
      return h.kind == HolderKind::DockerInfra;
    });
    out.default_action = all_infra ? ConflictAction::Cancel : ConflictAction::Kill;
  }
  return out;
}

}  // namespace harbrine
