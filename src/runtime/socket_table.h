// The listening TCP sockets of this machine's network namespace, from the
// kernel's socket table, and which process groups hold them, from their
// members' descriptor links. This is how the periodic scan finds listeners
// without a program that walks every process on the machine.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "runtime/port_records.h"
#include "runtime/proc_stat.h"

namespace harbrine {

struct ListeningSocket {
  uint64_t inode = 0;
  bool ipv6 = false;
  std::array<uint8_t, 16> address{};  // network order; the first 4 bytes for IPv4
  uint16_t port = 0;
};

// Both families in the listening state, asked of sock_diag over netlink;
// read from `tcp` and `tcp6` in `proc_net` when that query fails. Fails,
// with the text of the file that could not be read, only when both do.
Result<std::vector<ListeningSocket>> listening_tcp_sockets(const std::string& proc_net);

// The address as the listener tools name it: "*" for a wildcard, dotted
// IPv4 (an IPv4-mapped IPv6 address too), any other IPv6 in brackets.
std::string listen_address_text(const ListeningSocket& socket);

// Which listening sockets the members of the scanned groups hold, from
// their descriptor links, kept from scan to scan so that a scan reads the
// descriptors only of what may have changed:
// - every member, when a listening socket has appeared since the last scan,
//   and at every `full_scan_every`-th scan;
// - every member of a group in which a member that held one has gone, or a
//   member's count of descriptors has changed;
// - a new member, unless it was started since the last scan and its parent
//   is a member of its group: a child holds what its parent held when it
//   forked (the group already has it), and one it makes itself is a new
//   listening socket.
// What is not seen at once (a member given a listening socket by a process
// outside its group) is seen at the next full scan.
class SocketOwners {
 public:
  static constexpr unsigned kFullScanEvery = 5;
  explicit SocketOwners(unsigned full_scan_every = kFullScanEvery)
      : full_scan_every_(std::max(1u, full_scan_every)) {}

  // The records of each of `pgids`, its members taken from `processes`,
  // each list merged. A member that has gone since, or whose descriptors
  // cannot be read, holds nothing.
  GroupListenerMap group_listeners(const std::vector<ListeningSocket>& sockets,
                                   const std::vector<ProcEntry>& processes,
                                   const std::vector<int32_t>& pgids);

 private:
  struct Member {
    uint64_t inode = 0;  // of its /proc entry
    int32_t pgrp = 0;
    bool read = false;  // false: forked in its group, its descriptors not read
    int64_t descriptors = -1;
    std::vector<uint64_t> sockets;  // the listening ones among them
  };
  unsigned full_scan_every_;
  std::unordered_map<int32_t, Member> members_;
  std::unordered_set<uint64_t> listening_;
  unsigned scans_ = 0;
  uint64_t last_scan_ticks_ = 0;  // clock ticks after boot, as process start times
};

// The same, every member's descriptors read.
GroupListenerMap group_listeners(const std::vector<ListeningSocket>& sockets,
                                 const std::vector<ProcEntry>& processes,
                                 const std::vector<int32_t>& pgids);

// Tests make the netlink query fail with `err` (every time when `sticky`).
void inject_sock_diag_fault(int err, bool sticky = false);
void clear_sock_diag_faults();

}  // namespace harbrine
