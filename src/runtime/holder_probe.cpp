/*
 * Turns the listeners on a port into holder records that carry enough to recognise the same holder
 * later. probe_pid_identity runs the whole path: the listeners, their folders from a single lsof
 * run, the records, and last a container id for each matched Docker holder. A folder or id that
 * cannot be found leaves its field empty, while a failed listener probe fails the whole call.
 * manager_holder_probe puts that path on the manager's blocking pool.
 */
#include "runtime/holder_probe.h"

#include <algorithm>
#include <cctype>

#include "core/utf8.h"
#include "runtime/bounded_run.h"
#include "runtime/stop.h"

namespace harbrine {
namespace {

// Matches a substring after lowering ASCII letters, so "com.docker.backend" and "vpnkit-bridge"
// both count. The name is a copy because it is lowered in place.
bool names_docker(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name.find("docker") != std::string::npos || name.find("vpnkit") != std::string::npos;
}

// A short id or a line of error text is refused. The cast matters: isxdigit is undefined for
// negative char values, which bytes above 127 can be.
bool is_container_id(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

}  // namespace

std::vector<PortHolder> build_port_holders(const std::vector<ListenerProcess>& listeners,
                                           const std::optional<DockerMatch>& docker,
                                           const std::unordered_map<int32_t, std::string>& cwds) {
  std::vector<PortHolder> out;
  out.reserve(listeners.size());
  for (const ListenerProcess& l : listeners) {
    PortHolder h;
    h.pid = l.pid;
    h.pgid = l.pgid;
    h.name = l.command;
    if (names_docker(l.command)) {
      // A Docker holder gets no identity here, as its pid is that of Docker's own process and says
      // nothing about the container; probe_pid_identity fills in the container's id.
      h.kind = docker ? HolderKind::Docker : HolderKind::DockerInfra;
      if (docker) {
        h.container = docker->container;
        h.workdir = docker->working_dir;
      }
    } else {
      h.kind = HolderKind::Native;
      if (auto it = cwds.find(l.pid); it != cwds.end()) h.cwd = it->second;
      h.identity = process_identity(l.pid);
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::unordered_map<int32_t, std::string> probe_holder_cwds(
    const PortProbes& probes, const std::vector<ListenerProcess>& listeners) {
  std::unordered_map<int32_t, std::string> cwds;
  if (listeners.empty()) return cwds;
  // The pids form one list, such as "812,907", so one lsof run serves every holder. `-a` makes
  // lsof require both the pid and the cwd entry; without it, either would be enough to be listed.
  std::string pids;
  for (const ListenerProcess& l : listeners) {
    if (!pids.empty()) pids += ',';
    pids += std::to_string(l.pid);
  }
  // Whatever the exit status: a holder that went meanwhile only lacks its
  // folder.
  Result<LsofRun> run = run_lsof(probes, {"-nP", "-w", "-a", "-p", pids, "-d", "cwd", "-Fpn"});
  if (!run) return cwds;
  return parse_process_cwds(run->out);
}

std::optional<std::string> docker_container_id(const PortProbes& probes,
                                               const std::string& container) {
  const std::optional<std::string> docker = probes.docker->docker_available();
  if (!docker) return std::nullopt;
  Result<BoundedRunOutput> run =
      run_bounded({*docker, "inspect", "--type", "container", "--format", "{{.Id}}", container}, {},
                  probes.limit);
  if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
  const std::string out = lossy_utf8(run->out);
  // docker ends the id with a newline, which would make 65 characters and fail the length check.
  const std::string_view id = trim_unicode_white_space(out);
  if (!is_container_id(id)) return std::nullopt;
  return std::string(id);
}

bool docker_stop_container(const PortProbes& probes, const std::string& id,
                           std::chrono::milliseconds limit) {
  const std::optional<std::string> docker = probes.docker->docker_available();
  if (!docker) return false;
  Result<BoundedRunOutput> run = run_bounded({*docker, "stop", id}, {}, limit);
  return run && !run->timed_out && run->exit_code == 0;
}

Result<std::vector<PortHolder>> probe_pid_identity(const PortProbes& probes, uint16_t port) {
  PortListeners found = probe_port_listeners(probes, port);
  if (!found.listeners) return fail(found.listeners.error());
  const auto cwds = probe_holder_cwds(probes, *found.listeners);
  std::vector<PortHolder> holders =
      build_port_holders(*found.listeners, find_docker_match(found.containers, port), cwds);
  for (PortHolder& h : holders) {
    if (h.kind == HolderKind::Docker && h.container) {
      h.identity = docker_container_id(probes, *h.container);
    }
  }
  return holders;
}

// Holds the manager weakly, so a stored probe does not keep it alive. When it has gone, `then` is
// called at once on the caller's thread.
HolderProbe manager_holder_probe(const std::weak_ptr<ProcessManager>& manager) {
  return [manager](uint16_t port, std::function<void(Result<std::vector<PortHolder>>)> then) {
    const ManagerPtr m = manager.lock();
    if (!m) return then(fail(std::string("the runtime has gone")));
    run_blocking(
        *m, [probes = m->port_probes(), port] { return probe_pid_identity(probes, port); },
        std::move(then));
  };
}

}  // namespace harbrine
