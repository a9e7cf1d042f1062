// The processes that hold a TCP port, as a conflict report and a recovery
// see them: the listeners with their folders, docker's processes matched to
// the container that publishes the port, and identities that tell a process
// (or container) from a later one with the same number. The calls block:
// run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "runtime/port_probe.h"
#include "runtime/port_records.h"
#include "runtime/records.h"
#include "runtime/recovery.h"

namespace harbrine {

inline constexpr std::chrono::seconds kDockerStopLimit{15};

// One holder per listener, in order: docker's own processes (by name) as
// the matched container or as docker infrastructure, every other process
// native with its folder and identity.
std::vector<PortHolder> build_port_holders(const std::vector<ListenerProcess>& listeners,
                                           const std::optional<DockerMatch>& docker,
                                           const std::unordered_map<int32_t, std::string>& cwds);
// pid -> current folder, through lsof; empty when it cannot run.
std::unordered_map<int32_t, std::string> probe_holder_cwds(
    const PortProbes& probes, const std::vector<ListenerProcess>& listeners);
// The full 64-digit id of a container, or none.
std::optional<std::string> docker_container_id(const PortProbes& probes,
                                               const std::string& container);
// `docker stop` of a container id: false when docker is missing, fails or
// takes longer than `limit`.
bool docker_stop_container(const PortProbes& probes, const std::string& id,
                           std::chrono::milliseconds limit = kDockerStopLimit);
// The holders of `port` now, or the listener probe's error text.
Result<std::vector<PortHolder>> probe_pid_identity(const PortProbes& probes, uint16_t port);

// The recovery's probe on the manager's blocking pool with its probes; a
// manager that has gone gives an error.
HolderProbe manager_holder_probe(const std::weak_ptr<ProcessManager>& manager);

}  // namespace harbrine
