// The listening TCP sockets of this machine's network namespace, from the
// kernel's socket table, and which process groups hold them, from their
// members' descriptor links. This is how the periodic scan finds listeners
// without a program that walks every process on the machine.
#pragma once

#include <array>
#include <cstdint>
#include <string>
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

// The records of the sockets that the members of each of `pgids` hold, as
// found in `processes`, each list merged. A member that has gone since, or
// whose descriptors cannot be read, holds nothing.
GroupListenerMap group_listeners(const std::vector<ListeningSocket>& sockets,
                                 const std::vector<ProcEntry>& processes,
                                 const std::vector<int32_t>& pgids);

// Tests make the netlink query fail with `err` (every time when `sticky`).
void inject_sock_diag_fault(int err, bool sticky = false);
void clear_sock_diag_faults();

}  // namespace harbrine
