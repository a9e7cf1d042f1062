/*
 * Asks lsof, the socket table and docker who listens, and hands their answers to the parsers as
 * records. An lsof or socket table failure travels back as an error, while a docker failure
 * becomes an empty map, so callers cannot tell it from docker publishing nothing. Docker calls
 * first get the program's path from the shared locator, then run one listing command; the paced
 * variant also records whether that command succeeded.
 */
#include "runtime/port_probe.h"

#include <algorithm>
#include <future>
#include <string_view>

#include "core/utf8.h"
#include "runtime/bounded_run.h"
#include "runtime/shell.h"
#include "runtime/socket_table.h"

namespace harbrine {

namespace {

// Exit 0, or 1 with nothing on standard error: lsof says so when nothing
// matched.
bool lsof_answered(const LsofRun& run) {
  return run.exit_code == 0 || (run.exit_code == 1 && run.err.empty());
}

Result<std::string> run_listener_query(const PortProbes& probes,
                                       const std::vector<std::string>& args) {
  Result<LsofRun> run = run_lsof(probes, args);
  if (!run) return fail(run.error());
  // A run ended by a signal has no exit code, matches neither accepted status and fails here.
  if (!lsof_answered(*run)) return fail("listener probe failed");
  return std::move(run->out);
}

}  // namespace

std::optional<std::string> DockerLocator::docker_available() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The outer optional says whether a lookup has finished, the inner one whether it found docker.
  if (answer_) return *answer_;
  Result<BoundedRunOutput> run =
      run_bounded({settings_.shell.value_or(login_shell_path()), "-lc", "command -v docker"},
                  settings_.env, settings_.limit);
  if (!run || run->timed_out) return std::nullopt;
  const std::string out = lossy_utf8(run->out);
  const std::string first(
      trim_unicode_white_space(std::string_view(out).substr(0, out.find('\n'))));
  // A shell may print an alias or a function name instead of a path, so text that does not begin
  // with "/" is kept as "none".
  answer_ = first.starts_with("/") ? std::optional<std::string>(first) : std::nullopt;
  return *answer_;
}

Result<LsofRun> run_lsof(const PortProbes& probes, const std::vector<std::string>& args) {
  std::vector<std::string> argv{probes.lsof};
  argv.insert(argv.end(), args.begin(), args.end());
  // lsof decides by locale which bytes of a name it prints as they are and which it escapes.
  Result<BoundedRunOutput> run =
      run_bounded(argv, {{"LC_ALL", "C.UTF-8"}}, probes.limit, CaptureErr::Yes);
  if (!run) return fail("lsof: " + run.error());
  if (run->timed_out) return fail("lsof timed out");
  return LsofRun{run->exit_code, std::move(run->out), std::move(run->err)};
}

PortListeners probe_port_listeners(const PortProbes& probes, uint16_t port) {
  // The task holds `probes` by reference. That is sound because get(), or the future's destructor
  // if an exception cuts in, waits for it before this function returns.
  std::future<ContainerPortMap> containers =
      std::async(std::launch::async, [&probes] { return scan_docker_ports(probes); });
  // -w matters to lsof_answered: a warning on standard error would turn the "nothing matched" exit
  // 1 into a failure. -a makes the port and the LISTEN state both apply.
  Result<std::string> out = run_listener_query(
      probes,
      {"-nP", "-w", "+c0", "-a", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fpcgn"});
  PortListeners result{out ? Result<std::vector<ListenerProcess>>(parse_listener_processes(*out))
                           : Result<std::vector<ListenerProcess>>(fail(out.error())),
                       containers.get()};
  return result;
}

Result<GroupListenerMap> probe_group_listeners(const PortProbes& probes,
                                               const std::vector<int32_t>& pgids,
                                               const std::vector<ProcEntry>& processes,
                                               SocketOwners* owners) {
  if (pgids.empty()) return GroupListenerMap{};
  Result<std::vector<ListeningSocket>> sockets = listening_tcp_sockets(probes.proc_net);
  if (!sockets) return fail(sockets.error());
  if (owners != nullptr) return owners->group_listeners(*sockets, processes, pgids);
  return group_listeners(*sockets, processes, pgids);
}

namespace {

// parse_docker_ps splits at the first two tabs, so the order of these three fields is part of its
// contract.
Result<BoundedRunOutput> run_docker_ps(const PortProbes& probes, const std::string& docker) {
  return run_bounded(
      {docker, "ps", "--no-trunc", "--format",
       "{{.Names}}\t{{.Label \"com.docker.compose.project.working_dir\"}}\t{{.Ports}}"},
      {}, probes.limit);
}

}  // namespace

ContainerPortMap scan_docker_ports(const PortProbes& probes) {
  std::optional<std::string> docker = probes.docker->docker_available();
  if (!docker) return {};
  Result<BoundedRunOutput> run = run_docker_ps(probes, *docker);
  if (!run || run->timed_out) return {};
  return parse_docker_ps(run->out);
}

void DockerPacing::failed(Clock::time_point now) {
  // The first failure doubles zero and is raised to 4 s; further ones give 8, 16, 32 and then 60
  // s, as 64 is cut to the limit.
  wait_ = std::clamp<Clock::duration>(wait_ * 2, kFirstWait, kLongestWait);
  next_ = now + wait_;
}

ContainerPortMap scan_docker_ports_paced(const PortProbes& probes, DockerPacing& pacing,
                                         DockerPacing::Clock::time_point now) {
  if (!pacing.due(now)) return {};
  std::optional<std::string> docker = probes.docker->docker_available();
  // Finding no docker program leaves the pacing as it was, since no call was made.
  if (!docker) return {};
  Result<BoundedRunOutput> run = run_docker_ps(probes, *docker);
  // An ending by signal leaves exit_code empty, which also differs from 0.
  if (!run || run->timed_out || run->exit_code != 0) {
    pacing.failed(now);
    return {};
  }
  pacing.answered();
  return parse_docker_ps(run->out);
}

}  // namespace harbrine
