/*
 * Turns what lsof and docker print into port records and brings lists of them into one comparable
 * form. The parsers decode the bytes first, then feed non-empty lines to a callback that picks out
 * fields and drops what does not fit. Addresses are reduced to a display host, and merging relies
 * on that to recognise "localhost". Container lists are keyed by resolved folder, so a caller must
 * resolve its own path the same way before looking one up.
 */
#include "runtime/port_records.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "core/utf8.h"

namespace harbrine {

namespace {

// Lines split at "\n" with a trailing "\r" dropped; empty lines skipped.
template <class F>
void for_each_line(std::string_view text, F&& body) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The callbacks read line[0] and take substr(1) without a check, which holds because empty
    // lines stop here.
    if (!line.empty()) body(line);
  }
}

// Decimal digits only after an optional sign; none when out of range.
std::optional<int64_t> parse_decimal(std::string_view text, bool allow_minus, int64_t max) {
  bool negative = false;
  // With allow_minus off, a "-" stays in the text and fails the digit test; a "+" is accepted
  // either way, so "+80" gives 80.
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The bound is max + 1 because the negative range is one wider: 2147483648 passes here, then
    // is accepted as -2147483648 and refused as a positive number below. Stopping early also keeps
    // long input from overflowing.
    if (value > max + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > max || value < -max - 1) return std::nullopt;
  return value;
}

std::optional<int32_t> parse_i32(std::string_view text) {
  auto v = parse_decimal(text, true, INT32_MAX);
  return v ? std::optional<int32_t>(static_cast<int32_t>(*v)) : std::nullopt;
}

std::optional<uint16_t> parse_u16(std::string_view text) {
  auto v = parse_decimal(text, false, UINT16_MAX);
  return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
}

// Where a listening socket can be reached from this machine. An IPv6
// wildcard also serves IPv4 here, so it counts on both.
std::vector<std::string> loopback_hosts(std::string_view host, std::string_view type) {
  // A bare "*" does not tell the family, so `type` decides; an unknown type gives no address.
  if (host == "*") {
    if (type == "IPv4") return {"127.0.0.1"};
    if (type == "IPv6") return {"127.0.0.1", "::1"};
    return {};
  }
  if (host == "0.0.0.0" || host == "127.0.0.1") return {"127.0.0.1"};
  if (host == "::" || host == "[::]") return {"127.0.0.1", "::1"};
  if (host == "::1" || host == "[::1]") return {"::1"};
  return {};
}

}  // namespace

std::string normalize_listen_host(std::string_view host) {
  std::string_view inner = host;
  // The size test keeps size() - 2 from wrapping on a lone "[". An unclosed bracket is compared as
  // it stands.
  if (host.size() > 1 && host[0] == '[') {
    inner = host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  }
  if (inner == "*" || inner == "::" || inner == "::1" || inner == "0.0.0.0" ||
      inner == "127.0.0.1") {
    return "localhost";
  }
  // The brackets are kept for addresses that are not folded: "[fe80::1]" comes back unchanged.
  return std::string(host);
}

void merge_port_records(std::vector<PortRecord>& records) {
  // The sort decides which record survives: "localhost" wins over other hosts on a port, and
  // stability lets the earlier record win among equal hosts. A caller that appends container
  // records after a process's own thus keeps the process's record when both are "localhost".
  std::stable_sort(records.begin(), records.end(), [](const PortRecord& a, const PortRecord& b) {
    if (a.port != b.port) return a.port < b.port;
    const bool a_local = a.host == "localhost";
    const bool b_local = b.host == "localhost";
    if (a_local != b_local) return a_local;
    return a.host < b.host;
  });
  std::vector<PortRecord> merged;
  for (PortRecord& r : records) {
    // Sorting has put equal ports side by side, so comparing with the last kept record is enough.
    if (!merged.empty() && merged.back().port == r.port) {
      auto& kept = merged.back().probe_addresses;
      kept.insert(kept.end(), r.probe_addresses.begin(), r.probe_addresses.end());
      continue;
    }
    merged.push_back(std::move(r));
  }
  for (PortRecord& r : merged) {
    // unique removes neighbours alone, so the addresses must be sorted first.
    std::sort(r.probe_addresses.begin(), r.probe_addresses.end());
    r.probe_addresses.erase(std::unique(r.probe_addresses.begin(), r.probe_addresses.end()),
                            r.probe_addresses.end());
  }
  records = std::move(merged);
}

bool same_port_records(const std::vector<PortRecord>& a, const std::vector<PortRecord>& b) {
  // Lists of different length are unequal. Probe addresses are left out, so a difference in them
  // alone counts as no change.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const PortRecord& x, const PortRecord& y) {
                      return x.port == y.port && x.host == y.host && x.container == y.container;
                    });
}

std::string canonical_path_text(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter. The
  // call reads the file system and may block.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return path;
  return lossy_utf8(resolved.get());
}

PortRecord listener_record(std::string_view host, std::string_view type, uint16_t port) {
  return PortRecord{normalize_listen_host(host), loopback_hosts(host, type), std::nullopt, port};
}

std::vector<ListenerProcess> parse_listener_processes(std::string_view raw) {
  const std::string output = lossy_utf8(raw);
  std::vector<ListenerProcess> out;
  std::optional<ListenerProcess> open;
  std::optional<int32_t> open_pgid;
  // A process is emitted when the next one begins or the input ends, because its group and name
  // follow its pid. Without a readable group the pid stands in.
  auto close = [&] {
    if (!open) return;
    open->pgid = open_pgid.value_or(open->pid);
    out.push_back(std::move(*open));
    open.reset();
  };
  // The lines "p812", "g800", "cnode", "n*:3000" give pid 812, group 800 and command "node"; the
  // address line is ignored.
  for_each_line(output, [&](std::string_view line) {
    const std::string_view value = line.substr(1);
    if (line[0] == 'p') {
      close();
      open_pgid.reset();
      // An unreadable pid leaves nothing open, so the fields that follow are dropped rather than
      // added to the previous process.
      if (std::optional<int32_t> pid = parse_i32(value)) open = ListenerProcess{*pid, 0, {}};
    } else if (line[0] == 'g' && open) {
      open_pgid = parse_i32(value);
    } else if (line[0] == 'c' && open) {
      open->command = value;
    }
  });
  close();
  return out;
}

std::unordered_map<int32_t, std::string> parse_process_cwds(std::string_view raw) {
  const std::string output = lossy_utf8(raw);
  std::unordered_map<int32_t, std::string> out;
  std::optional<int32_t> pid;
  for_each_line(output, [&](std::string_view line) {
    const std::string_view value = line.substr(1);
    if (line[0] == 'p') {
      // An unreadable pid clears the old one, so its folder is not credited to the process before.
      pid = parse_i32(value);
    } else if (line[0] == 'n' && pid) {
      out.emplace(*pid, std::string(value));
    }
  });
  return out;
}

ContainerPortMap parse_docker_ps(std::string_view raw) {
  const std::string output = lossy_utf8(raw);
  ContainerPortMap out;
  for_each_line(output, [&](std::string_view line) {
    const size_t tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) return;
    const size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return;
    const std::string_view name = line.substr(0, tab1);
    const std::string_view dir = line.substr(tab1 + 1, tab2 - tab1 - 1);
    std::string_view ports = line.substr(tab2 + 1);
    if (dir.empty()) return;
    std::vector<PortRecord> records;
    while (true) {
      const size_t sep = ports.find(", ");
      const std::string_view entry = ports.substr(0, sep);
      const size_t arrow = entry.find("->");
      // At least four characters must follow the arrow, so that "/tcp" lies wholly after it. An
      // entry without an arrow, such as "5432/tcp", is not published on the host.
      if (arrow != std::string_view::npos && entry.size() - arrow - 2 >= 4 &&
          entry.ends_with("/tcp")) {
        const std::string_view bind = entry.substr(0, arrow);
        // The last colon is the one before the port, as IPv6 addresses contain others: "[::]:8080"
        // splits into "[::]" and 8080.
        const size_t colon = bind.rfind(':');
        if (colon != std::string_view::npos) {
          if (std::optional<uint16_t> port = parse_u16(bind.substr(colon + 1))) {
            records.push_back(PortRecord{
                normalize_listen_host(bind.substr(0, colon)), {}, std::string(name), *port});
          }
        }
      }
      if (sep == std::string_view::npos) break;
      ports.remove_prefix(sep + 2);
    }
    // Leaving before the map is indexed keeps a folder without ports from getting an empty entry.
    if (records.empty()) return;
    auto& list = out[canonical_path_text(std::string(dir))];
    list.insert(list.end(), std::make_move_iterator(records.begin()),
                std::make_move_iterator(records.end()));
  });
  for (auto& [dir, list] : out) merge_port_records(list);
  return out;
}

std::optional<DockerMatch> find_docker_match(const ContainerPortMap& containers, uint16_t port) {
  // The map has no fixed order, so when two projects publish the same port either may be returned.
  for (const auto& [dir, records] : containers) {
    for (const PortRecord& r : records) {
      if (r.port == port && r.container) return DockerMatch{*r.container, dir};
    }
  }
  return std::nullopt;
}

}  // namespace harbrine
