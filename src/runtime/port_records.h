// The listening-port records of a service: the display form of an address,
// the order and merge of a list, and the parsers of what lsof and docker
// print about listeners. Pure text work; running the programs is
// runtime/port_probe.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/records.h"

namespace harbrine {

// One process listening on a probed port. `pgid` is the pid when lsof gave
// no group; `command` is empty when it gave no name.
struct ListenerProcess {
  int32_t pid = 0;
  int32_t pgid = 0;
  std::string command;
  friend bool operator==(const ListenerProcess&, const ListenerProcess&) = default;
};

// Compose working folder (canonical) -> the ports docker publishes for that
// project, each list merged. Every key has at least one record.
using ContainerPortMap = std::unordered_map<std::string, std::vector<PortRecord>>;
// Process group -> its listening sockets, each list merged.
using GroupListenerMap = std::unordered_map<int32_t, std::vector<PortRecord>>;

// "localhost" for the wildcard and loopback addresses (with or without
// brackets); any other address as given.
std::string normalize_listen_host(std::string_view host);
// Sorts by port, "localhost" first, then host bytes; keeps the first record
// of each port with the probe addresses of all of them (sorted, unique).
void merge_port_records(std::vector<PortRecord>& records);
// Same port, host and container, position by position.
bool same_port_records(const std::vector<PortRecord>& a, const std::vector<PortRecord>& b);
// The path with links and dot components resolved, as UTF-8 (invalid bytes
// replaced); the text unchanged when it cannot be resolved.
std::string canonical_path_text(const std::string& path);

// A listening socket as a record: its address as the listener tools name
// it ("*" for a wildcard, IPv6 in brackets), "IPv4" or "IPv6", its port;
// reachable on the loopback addresses that the address and family allow.
PortRecord listener_record(std::string_view host, std::string_view type, uint16_t port);

// The parsers never fail: a line that does not fit is skipped.
// `lsof -Fpcgn` of a port query, in lsof's order.
std::vector<ListenerProcess> parse_listener_processes(std::string_view output);
// `docker ps` with the names, compose working folder and ports format.
ContainerPortMap parse_docker_ps(std::string_view output);
// `lsof -Fpn` of a cwd query: each process's folder, the first one named.
std::unordered_map<int32_t, std::string> parse_process_cwds(std::string_view output);

// The first container that publishes `port`, and its project's folder.
struct DockerMatch {
  std::string container;
  std::string working_dir;
};
std::optional<DockerMatch> find_docker_match(const ContainerPortMap& containers, uint16_t port);

}  // namespace harbrine
