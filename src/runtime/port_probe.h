// Asking the system who listens: the kernel's socket table for the listeners
// of a set of process groups, lsof for those of one port (whoever holds it),
// docker for the ports containers publish. Each program leads its own
// process group with standard input on the null device, under a time limit
// that ends the whole group. The calls block: run them on the blocking pool
// or a thread of their own, never a worker.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "runtime/bounded_run.h"
#include "runtime/port_records.h"
#include "runtime/proc_stat.h"

namespace harbrine {

inline constexpr std::chrono::milliseconds kProbeLimit = kHelperProgramLimit;

// Where docker is, asked of the login shell once and kept: an answer (also
// "none") stays for the object's life; a lookup that could not run or ran
// out of time keeps nothing, so the next call asks again. One lookup at a
// time; callers meanwhile wait for it.
class DockerLocator {
 public:
  struct Settings {
    std::optional<std::string> shell;  // the login shell; SHELL or /bin/zsh when absent
    std::vector<std::pair<std::string, std::string>> env;  // added for the shell
    std::chrono::milliseconds limit = kProbeLimit;
  };
  DockerLocator() = default;
  explicit DockerLocator(Settings settings) : settings_(std::move(settings)) {}

  // The absolute path of the docker program, or none.
  std::optional<std::string> docker_available();

 private:
  Settings settings_;
  std::mutex mutex_;
  std::optional<std::optional<std::string>> answer_;
};

// What the probes run, shared by the port scan, the conflict diagnosis and
// the recovery. The application has one; a test makes its own.
struct PortProbes {
  std::string lsof = "lsof";  // a name looked up on PATH, or a path
  // Where the socket tables are read when sock_diag fails.
  std::string proc_net = "/proc/net";
  std::chrono::milliseconds limit = kProbeLimit;
  std::shared_ptr<DockerLocator> docker = std::make_shared<DockerLocator>();
};

// Runs lsof with `args`. Fails "lsof: {error}" when it cannot start and
// "lsof timed out" past the limit; any exit status is returned.
struct LsofRun {
  std::optional<int> exit_code;  // none: ended by a signal
  std::string out;
  std::string err;
};
Result<LsofRun> run_lsof(const PortProbes& probes, const std::vector<std::string>& args);

// The processes listening on TCP `port`, in lsof's order, or "lsof: {}",
// "lsof timed out", "listener probe failed"; beside the container ports,
// asked at the same time.
struct PortListeners {
  Result<std::vector<ListenerProcess>> listeners;
  ContainerPortMap containers;
};
PortListeners probe_port_listeners(const PortProbes& probes, uint16_t port);

// The listening sockets that the given process groups hold, their members
// taken from `processes`: one query of the socket table for all of them,
// none when there are no groups. With `owners`, what earlier scans read of
// the members' descriptors is kept (the periodic scan); without, every
// member's are read. Fails when the table cannot be read.
class SocketOwners;
Result<GroupListenerMap> probe_group_listeners(const PortProbes& probes,
                                               const std::vector<int32_t>& pgids,
                                               const std::vector<ProcEntry>& processes,
                                               SocketOwners* owners = nullptr);

// The ports docker publishes, by canonical compose folder; empty without
// docker or when it fails or times out.
ContainerPortMap scan_docker_ports(const PortProbes& probes);

// How often the periodic scan asks docker: a client that finds no daemon
// fails every call, at a cost each time. After a failed call the next one
// waits twice as long as the last wait (the scan's 2 s period at first), up
// to a minute; an answer ends the waiting.
class DockerPacing {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstWait{4000};
  static constexpr std::chrono::milliseconds kLongestWait{60000};
  bool due(Clock::time_point now) const { return !next_ || now >= *next_; }
  void answered() {
    wait_ = {};
    next_.reset();
  }
  void failed(Clock::time_point now);

 private:
  Clock::duration wait_{};
  std::optional<Clock::time_point> next_;
};

// `scan_docker_ports` for the periodic scan: docker is asked only when
// `pacing` says so, and a failure is also an ending other than exit 0. A
// lookup skipped or failed gives no ports, never those of an earlier one.
ContainerPortMap scan_docker_ports_paced(const PortProbes& probes, DockerPacing& pacing,
                                         DockerPacing::Clock::time_point now);

}  // namespace harbrine
