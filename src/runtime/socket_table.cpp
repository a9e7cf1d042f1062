/*
 * Finds the listening TCP sockets of the system and tells which process groups hold them. The
 * sockets come from a netlink dump or, when that fails, from the tables under the given proc
 * directory; either way the socket's inode is the key. SocketOwners then matches those inodes
 * against the "socket:[...]" links among each wanted process's descriptors. Because reading
 * descriptors is the costly part, it remembers members and their sockets between calls and reads
 * again only where something may have changed, with a full scan at intervals.
 */
#include "runtime/socket_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include "core/os_error.h"
#include "platform/fault_seam.h"
#include "platform/unique_fd.h"

namespace harbrine {
namespace {

enum class SockDiagOp : uint8_t { Query = 0 };
platform::FaultSeam<SockDiagOp, 1> g_faults;

constexpr uint8_t kListen = TCP_LISTEN;

// Rounds up to the next multiple of 4: 17 becomes 20, and 16 stays 16.
constexpr size_t netlink_align(size_t n) { return (n + 3) & ~size_t{3}; }

// One dump of `family`'s listening TCP sockets, appended to `out`; the
// system error's text when the kernel refuses or the socket fails.
Status dump_family(int fd, uint8_t family, uint32_t seq, std::vector<ListeningSocket>& out) {
  // Header and request go out as one block, so their order matters. The braces zero the fields not
  // set below.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // The field is a bit mask of states, not a state number: TCP_LISTEN is 10, so this is 0x400.
  message.request.idiag_states = 1u << kListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail(last_os_error());

  char buffer[32768];
  // A dump can span several datagrams; only the end message, an error or a failed read leaves this
  // loop.
  for (;;) {
    ssize_t n;
    do {
      // With MSG_TRUNC recv returns the datagram's real length even when it did not fit, which is
      // how the test below can see a cut answer.
      n = ::recv(fd, buffer, sizeof buffer, MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(last_os_error());
    // The kernel sizes a dump's messages to the reader's buffer, up to this.
    if (static_cast<size_t>(n) > sizeof buffer) return fail("the socket table's answer was cut");
    if (n == 0) return fail("the socket table's answer ended early");
    // Messages one after another, each at a 4-byte boundary; copied out,
    // so nothing depends on the buffer's alignment.
    const size_t length = static_cast<size_t>(n);
    for (size_t at = 0; at + sizeof(nlmsghdr) <= length;) {
      nlmsghdr h;
      std::memcpy(&h, buffer + at, sizeof h);
      // A length below the header's own size would stop `at` from moving on, and one past the end
      // would read outside the datagram.
      if (h.nlmsg_len < sizeof h || at + h.nlmsg_len > length) break;
      const char* data = buffer + at + netlink_align(sizeof h);
      const size_t size = h.nlmsg_len - std::min<size_t>(h.nlmsg_len, netlink_align(sizeof h));
      // Moved on before any `continue`, so a skipped message cannot be parsed again for ever.
      at += netlink_align(h.nlmsg_len);
      // Both families share one socket; the sequence number ties an answer to its own request.
      if (h.nlmsg_seq != seq) continue;
      if (h.nlmsg_type == NLMSG_DONE) return {};
      if (h.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr e;
        if (size < sizeof e) return fail("malformed netlink error");
        std::memcpy(&e, data, sizeof e);
        // The kernel reports the errno value negated, so it is turned positive for the text.
        return fail(os_error_text(-e.error));
      }
      inet_diag_msg m;
      if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || size < sizeof m) continue;
      std::memcpy(&m, data, sizeof m);
      // Without an inode no descriptor link could be matched to the socket.
      if (m.idiag_state != kListen || m.idiag_inode == 0) continue;
      ListeningSocket s;
      s.inode = m.idiag_inode;
      s.ipv6 = m.idiag_family == AF_INET6;
      std::memcpy(s.address.data(), m.id.idiag_src, s.ipv6 ? 16 : 4);
      s.port = ntohs(m.id.idiag_sport);
      out.push_back(s);
    }
  }
}

Result<std::vector<ListeningSocket>> sock_diag_listeners() {
  // An injected error returns before a socket is opened, which sends listening_tcp_sockets to the
  // proc tables.
  if (const int err = g_faults.fires(SockDiagOp::Query)) return fail(os_error_text(err));
  const platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return fail(last_os_error());
  // The kernel answers at once; the limit only bounds a wait that should
  // never come.
  const timeval limit{3, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<ListeningSocket> out;
  // One failed family discards the whole answer, so the caller never takes half a table for a
  // complete one.
  if (Status s = dump_family(fd.get(), AF_INET, 1, out); !s) return fail(s.error());
  if (Status s = dump_family(fd.get(), AF_INET6, 2, out); !s) return fail(s.error());
  return out;
}

template <typename T>
bool hex_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  // from_chars stops quietly at the first character it cannot use, so the end is checked: "0A"
  // passes and "0Ax" does not. A value too large for T fails through `ec`.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The n-th field of a line split at blanks, or empty.
std::string_view field(std::string_view line, int n) {
  size_t at = 0;
  for (int i = 0;; ++i) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return {};
    // The last field has no blank after it; find then gives npos, and the smaller value is the
    // line's length.
    const size_t end = std::min(line.find(' ', at), line.size());
    if (i == n) return line.substr(at, end - at);
    at = end;
  }
}

// /proc/net/tcp prints each 32-bit word of the address in the machine's
// order: copying the parsed word back gives the bytes in network order.
bool parse_proc_net_address(std::string_view hex, bool ipv6, ListeningSocket& s) {
  const size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  for (size_t i = 0; i < words; ++i) {
    uint32_t word = 0;
    if (!hex_number(hex.substr(i * 8, 8), word)) return false;
    std::memcpy(s.address.data() + i * 4, &word, 4);
  }
  return true;
}

Status read_proc_net(const std::string& path, bool ipv6, std::vector<ListeningSocket>& out) {
  std::ifstream in(path);
  // Without IPv6 the kernel has no tcp6 table: no such sockets, then.
  if (!in && ipv6 && errno == ENOENT) return {};
  if (!in) return fail(path + ": " + last_os_error());
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st ... uid timeout inode
    uint8_t state = 0;
    // Fields count from 0. The queue sizes and the timer are pairs joined by a colon, so each pair
    // is one field and the inode is the tenth.
    if (!hex_number(field(line, 3), state) || state != kListen) continue;
    const std::string_view local = field(line, 1);
    const size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    ListeningSocket s;
    s.ipv6 = ipv6;
    const std::string_view inode = field(line, 9);
    const auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), s.inode);
    // The port is printed as a plain number, so unlike the netlink one it needs no byte swap: 1F90
    // is 8080. A row with any unreadable part is skipped, not reported as an error.
    if (!parse_proc_net_address(local.substr(0, colon), ipv6, s) ||
        !hex_number(local.substr(colon + 1), s.port) || ec != std::errc() ||
        end != inode.data() + inode.size() || s.inode == 0) {
      continue;
    }
    out.push_back(s);
  }
  if (in.bad()) return fail(path + ": " + last_os_error());
  return {};
}

bool all_zero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string ipv4_text(const uint8_t* bytes) {
  if (all_zero(bytes, 4)) return "*";
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, bytes, text, sizeof text) != nullptr ? text : "";
}

}  // namespace

void inject_sock_diag_fault(int err, bool sticky) {
  g_faults.inject(SockDiagOp::Query, err, 0, sticky);
}

void clear_sock_diag_faults() { g_faults.clear(); }

Result<std::vector<ListeningSocket>> listening_tcp_sockets(const std::string& proc_net) {
  // The kernel's error text is dropped here; a caller sees an error only when a proc table fails
  // too.
  if (Result<std::vector<ListeningSocket>> kernel = sock_diag_listeners()) return kernel;
  std::vector<ListeningSocket> out;
  if (Status s = read_proc_net(proc_net + "/tcp", false, out); !s) return fail(s.error());
  if (Status s = read_proc_net(proc_net + "/tcp6", true, out); !s) return fail(s.error());
  return out;
}

std::string listen_address_text(const ListeningSocket& s) {
  const uint8_t* a = s.address.data();
  if (!s.ipv6) return ipv4_text(a);
  if (all_zero(a, 16)) return "*";
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kMapped, sizeof kMapped) == 0) return ipv4_text(a + 12);
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, a, text, sizeof text) == nullptr) return "";
  return "[" + std::string(text) + "]";
}

namespace {

// The listening sockets among a process's descriptors, and how many
// descriptors it has; none when they cannot be read.
struct Descriptors {
  // Counts descriptors of every kind, not just sockets, so that it can be compared with
  // descriptor_count.
  int64_t count = 0;
  std::vector<uint64_t> listening;
};

std::optional<Descriptors> read_descriptors(int32_t pid,
                                            const std::unordered_set<uint64_t>& listening) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return std::nullopt;
  Descriptors out;
  const int fds = ::dirfd(dir);
  char link[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // Counted before the link is read, so a descriptor whose link fails or does not fit is still
    // in the total.
    ++out.count;
    const ssize_t n = ::readlinkat(fds, entry->d_name, link, sizeof link);
    // readlinkat adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete and is skipped.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
    // "socket:[INODE]"
    const std::string_view target(link, static_cast<size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!target.starts_with(kPrefix) || !target.ends_with(']')) continue;
    uint64_t inode = 0;
    // What lies between the prefix and the bracket: "socket:[4242]" is 13 long, and 13 - 8 - 1
    // leaves the 4 digits.
    const std::string_view digits = target.substr(kPrefix.size(), n - kPrefix.size() - 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (listening.contains(inode)) out.listening.push_back(inode);
  }
  ::closedir(dir);
  return out;
}

// The count of a process's descriptors as the system tells it without
// listing them; -1 when it cannot.
int64_t descriptor_count(int32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  struct stat st {};
  // Kernels before 6.2 give 0 here: then every count looks changed.
  if (::stat(path, &st) != 0 || st.st_size <= 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Now in clock ticks after boot, the unit of a process's start time.
uint64_t boot_ticks() {
  timespec t{};
  ::clock_gettime(CLOCK_BOOTTIME, &t);
  // At 100 ticks a second, 5.25 s gives 500 + 25 = 525. The floor of 1 covers a failed sysconf,
  // whose -1 would turn into a huge unsigned number.
  const auto hz = static_cast<uint64_t>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
  return static_cast<uint64_t>(t.tv_sec) * hz + static_cast<uint64_t>(t.tv_nsec) * hz / 1000000000;
}

}  // namespace

GroupListenerMap SocketOwners::group_listeners(const std::vector<ListeningSocket>& sockets,
                                               const std::vector<ProcEntry>& processes,
                                               const std::vector<int32_t>& pgids) {
  const std::unordered_set<int32_t> wanted(pgids.begin(), pgids.end());
  // Points into `sockets`, so it is used within this call only and is not kept in the object.
  std::unordered_map<uint64_t, const ListeningSocket*> by_inode;
  std::unordered_set<uint64_t> listening;
  for (const ListeningSocket& s : sockets) {
    by_inode.emplace(s.inode, &s);
    listening.insert(s.inode);
  }
  bool full = scans_ % full_scan_every_ == 0;
  // An inode absent from the last call's set may belong to any member, so one new listener makes
  // this a full scan.
  for (uint64_t inode : listening) full = full || !listening_.contains(inode);
  ++scans_;
  // Taken before it is overwritten: the time of the previous call decides below which processes
  // are new.
  const uint64_t since = last_scan_ticks_;
  last_scan_ticks_ = boot_ticks();

  std::unordered_map<int32_t, const ProcEntry*> now;  // the members, by pid
  for (const ProcEntry& p : processes) {
    if (!p.stat.ended() && wanted.contains(p.stat.pgrp)) now.emplace(p.pid, &p);
  }
  // The pid alone does not identify a process, since it can be reused; a changed group also makes
  // the remembered entry useless.
  auto same_process = [&](const Member& m, const ProcEntry& p) {
    return m.inode == p.inode && m.pgrp == p.stat.pgrp;
  };
  // Groups whose every member is read again.
  std::unordered_set<int32_t> unsure;
  for (const auto& [pid, m] : members_) {
    auto it = now.find(pid);
    // A member that held listeners has gone or changed. Others in its group may hold the same
    // sockets without having been read, for example a forked child that outlived its parent, so
    // the whole group is read again.
    if ((it == now.end() || !same_process(m, *it->second)) && !m.sockets.empty()) {
      unsure.insert(m.pgrp);
    }
  }
  std::unordered_map<int32_t, Member> next;
  next.reserve(now.size());
  std::vector<const ProcEntry*> to_read;
  for (const auto& [pid, p] : now) {
    auto it = members_.find(pid);
    if (!full && it != members_.end() && same_process(it->second, *p)) {
      // Moving out of `members_` is fine because the whole map is replaced at the end of the call.
      Member m = std::move(it->second);
      // A different number of descriptors means the remembered sockets may be out of date. Members
      // that were never read have no count to compare and are left out of this test.
      if (m.read && descriptor_count(pid) != m.descriptors) unsure.insert(m.pgrp);
      next.emplace(pid, std::move(m));
      continue;
    }
    auto parent = now.find(p->stat.ppid);
    // A process started since the last call starts with copies of its parent's descriptors. With
    // the parent in the same group, the group's sockets are already found through the parent, so
    // the child is entered as unread with a count of -1.
    if (!full && p->stat.start >= since && parent != now.end() &&
        parent->second->stat.pgrp == p->stat.pgrp) {
      next.emplace(pid, Member{p->inode, p->stat.pgrp, false, -1, {}});
      continue;
    }
    to_read.push_back(p);
  }
  // Runs after the loop above because a group can become unsure at its last member. Processes
  // already queued there are not in `next`, so none is queued twice.
  for (const auto& [pid, m] : next) {
    if (unsure.contains(m.pgrp)) to_read.push_back(now.at(pid));
  }
  for (const ProcEntry* p : to_read) {
    // When the descriptors cannot be read, the member stays with a count of -1 and no sockets, and
    // the scan goes on.
    Member m{p->inode, p->stat.pgrp, true, -1, {}};
    if (std::optional<Descriptors> d = read_descriptors(p->pid, listening)) {
      m.descriptors = d->count;
      m.sockets = std::move(d->listening);
    }
    next.insert_or_assign(p->pid, std::move(m));
  }

  GroupListenerMap out;
  for (const auto& [pid, m] : next) {
    for (uint64_t inode : m.sockets) {
      const auto found = by_inode.find(inode);
      if (found == by_inode.end()) continue;  // closed since
      const ListeningSocket& s = *found->second;
      // Processes that share a socket each add a record for it, so a group's list can hold repeats
      // until merge_port_records has run.
      out[m.pgrp].push_back(
          listener_record(listen_address_text(s), s.ipv6 ? "IPv6" : "IPv4", s.port));
    }
  }
  for (auto& [group, list] : out) merge_port_records(list);
  // Stored only now, since the comparisons above need the previous call's members and inodes.
  members_ = std::move(next);
  listening_ = std::move(listening);
  return out;
}

GroupListenerMap group_listeners(const std::vector<ListeningSocket>& sockets,
                                 const std::vector<ProcEntry>& processes,
                                 const std::vector<int32_t>& pgids) {
  // A new object remembers no inodes, so any socket passed in counts as new and forces a full
  // scan. Callers that repeat the question save reads by keeping one SocketOwners.
  return SocketOwners().group_listeners(sockets, processes, pgids);
}

}  // namespace harbrine
