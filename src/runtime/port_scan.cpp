/*
 * Runs the periodic scan on its own thread and writes its results into the service table. A scan
 * copies what it needs from the table under the manager's lock, asks the system without it, then
 * takes it again to store the answers. Since services can restart in between, stored results are
 * matched by generation. The failure flag, docker pacing and socket owner cache carry over from
 * scan to scan with no lock of their own, so scans on one scanner must not overlap.
 */
#include "runtime/port_scan.h"

#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/events.h"
#include "runtime/port_probe.h"
#include "runtime/port_records.h"
#include "runtime/proc_walks.h"

namespace harbrine {

namespace {

bool alive(ProcessStatus s) { return s == ProcessStatus::Running || s == ProcessStatus::Adopted; }

std::vector<PortScanTarget> snapshot(ProcessManager& manager) {
  return manager.with_services([](const ServiceTable& services) {
    std::vector<PortScanTarget> out;
    out.reserve(services.size());
    for (const auto& [id, r] : services) {
      // A service that is not alive is listed too, without folder or group: its list then comes
      // out empty and its old ports are cleared.
      PortScanTarget t{id, std::nullopt, std::nullopt, r.generation};
      if (alive(r.process_status)) {
        if (!r.working_dir.empty()) t.working_dir = r.working_dir;
        t.pgid = r.pgid;
      }
      out.push_back(std::move(t));
    }
    return out;
  });
}

// The run's own sockets: the loopback-reachable ports, and every port's
// loopback addresses.
void store_listeners(ServiceRuntime& r, const std::vector<PortRecord>& own) {
  r.listener_ports.clear();
  r.listener_addresses.clear();
  for (const PortRecord& p : own) {
    // Container ports belong to docker, not to this run's processes.
    if (p.container) continue;
    if (p.host == "localhost") r.listener_ports.push_back(p.port);
    r.listener_addresses[p.port] = p.probe_addresses;
  }
  r.listeners_known = true;
  // A failed scan raises this count as well; listeners_known tells the two outcomes apart.
  ++r.listener_scan_count;
}

}  // namespace

void PortScanner::scan_once(std::chrono::steady_clock::time_point tick) {
  if (std::optional<PortScanFindings> findings = query(tick)) store(std::move(*findings));
}

std::optional<PortScanFindings> PortScanner::query(std::chrono::steady_clock::time_point tick) {
  PortScanFindings found;
  found.targets = snapshot(*manager_);
  if (found.targets.empty()) {
    // With no services left a streak of failures is over, so a later failure is written again.
    failure_reported_ = false;
    return std::nullopt;
  }
  std::vector<int32_t> pgids;
  bool any_dir = false;
  for (const auto& t : found.targets) {
    if (t.pgid) pgids.push_back(*t.pgid);
    any_dir = any_dir || t.working_dir.has_value();
  }

  const PortProbes& probes = manager_->port_probes();
  std::future<ContainerPortMap> docker;
  // Containers are matched by folder, so without one docker's answer could not be used.
  if (any_dir) {
    // docker_pacing_ is used on this other thread; nothing here may touch it until get() has
    // returned.
    docker = std::async(std::launch::async, [this, &probes, tick] {
      return scan_docker_ports_paced(probes, docker_pacing_, tick);
    });
  }
  if (pgids.empty()) {
    found.listeners = GroupListenerMap{};
  } else {
    const std::shared_ptr<const ProcWalk> walk = manager_->proc_walks()->since(tick, pgids);
    found.listeners = probe_group_listeners(probes, pgids, walk->processes, &socket_owners_);
  }
  // The future is not valid when docker was not asked. Otherwise this waits for docker, which ran
  // beside the socket query.
  found.containers = docker.valid() ? docker.get() : ContainerPortMap{};
  return found;
}

void PortScanner::store(PortScanFindings found) {
  const std::vector<PortScanTarget>& targets = found.targets;
  // Without the socket table the stored ports stay as they were and no event is sent, even if
  // docker answered; the listeners are just marked unknown.
  if (!found.listeners) {
    manager_->with_services([&](ServiceTable& services) {
      for (const auto& t : targets) {
        auto it = services.find(t.service_id);
        if (it == services.end() || it->second.generation != t.generation) continue;
        it->second.listeners_known = false;
        ++it->second.listener_scan_count;
      }
    });
    if (!failure_reported_) {
      failure_reported_ = true;
      std::fprintf(stderr, "port probe failed: %s\n", found.listeners.error().c_str());
    }
    return;
  }
  const GroupListenerMap& listeners = *found.listeners;
  const ContainerPortMap& containers = found.containers;

  // Outside the lock: realpath may touch the disk. Services often share a
  // folder, which is resolved once.
  std::vector<const std::vector<PortRecord>*> docker_of(targets.size(), nullptr);
  if (!containers.empty()) {
    std::unordered_map<std::string, const std::vector<PortRecord>*> by_folder;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (!targets[i].working_dir) continue;
      // The null entry is remembered too, so a folder without containers is resolved once. The
      // pointers lead into `found.containers`, which must not change before the copies below.
      auto [folder, added] = by_folder.try_emplace(*targets[i].working_dir, nullptr);
      if (added) {
        auto it = containers.find(canonical_path_text(*targets[i].working_dir));
        if (it != containers.end()) folder->second = &it->second;
      }
      docker_of[i] = folder->second;
    }
  }

  static const std::vector<PortRecord> kNone;
  std::vector<std::pair<std::string, std::vector<PortRecord>>> changed;
  manager_->with_services([&](ServiceTable& services) {
    for (size_t i = 0; i < targets.size(); ++i) {
      const PortScanTarget& t = targets[i];
      const std::vector<PortRecord>* own = &kNone;
      if (t.pgid) {
        auto found_group = listeners.find(*t.pgid);
        if (found_group != listeners.end()) own = &found_group->second;
      }
      // A copy, because store_listeners below needs the process's own sockets without the
      // container ports.
      std::vector<PortRecord> list = *own;
      if (docker_of[i] != nullptr) {
        list.insert(list.end(), docker_of[i]->begin(), docker_of[i]->end());
        // Own port 3000 with docker's 3000 and 5432 gives two records, and for 3000 the process's
        // own stays if both are "localhost".
        merge_port_records(list);
      }
      auto it = services.find(t.service_id);
      if (it == services.end() || it->second.generation != t.generation) continue;
      ServiceRuntime& r = it->second;
      // The status is read again, as the run may have ended during the query.
      if (alive(r.process_status)) store_listeners(r, *own);
      if (!same_port_records(r.ports, list)) {
        // Copied first, since the next line moves the list away.
        r.ports = list;
        changed.emplace_back(t.service_id, std::move(list));
      }
    }
  });
  // Sent after the lock is released. The result is dropped, and a failed send is not repeated
  // while the list stays the same, because the record already holds it.
  if (!changed.empty()) (void)emit_service_ports(*app_, kServicePortsEvent, changed);
  failure_reported_ = false;
}

PortScanLoop::PortScanLoop(ManagerPtr manager, AppPtr app, std::chrono::milliseconds period)
    : scanner_(std::move(manager), std::move(app)), period_(period) {
  // Started in the body, when the members the thread uses are initialised.
  thread_ = std::thread([this] { port_scan_loop(); });
}

PortScanLoop::~PortScanLoop() { stop(); }

void PortScanLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the loop cannot test the flag, miss the notification and then sleep
    // on.
    stopping_ = true;
  }
  wake_.notify_all();
  // A second call, such as the destructor's after an explicit stop, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

void PortScanLoop::port_scan_loop() {
  using SteadyClock = std::chrono::steady_clock;
  const ProcWalks& walks = *scanner_.walks();
  SteadyClock::time_point next = SteadyClock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The result is the predicate's value, so a stop ends the loop even when the tick is already
      // due. The lock is released before the scan, which lets stop set the flag meanwhile.
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    scanner_.scan_once(next);
    // The added smallest duration makes the next tick strictly later than now. With ticks at 4, 6
    // and 8 s, a scan from 4 to 6.5 s is followed by one at 8.
    next = walks.tick_at_or_after(SteadyClock::now() + SteadyClock::duration(1), period_);
  }
}

}  // namespace harbrine
