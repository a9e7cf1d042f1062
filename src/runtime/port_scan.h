// The listening-port scan: every two seconds one query of the socket table
// for the process groups of every running service and one docker ps, the
// results stored in the runtime records, and "service-ports" for the
// services whose list changed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "runtime/port_probe.h"
#include "runtime/port_records.h"
#include "runtime/process_manager.h"
#include "runtime/socket_table.h"

namespace harbrine {

inline constexpr std::chrono::milliseconds kPortScanPeriod{2000};

// What the scan takes of one runtime record at its start.
struct PortScanTarget {
  std::string service_id;
  std::optional<std::string> working_dir;  // only while the run is alive
  std::optional<int32_t> pgid;             // likewise
  uint64_t generation = 0;
};

// What one scan found, before it is stored.
struct PortScanFindings {
  std::vector<PortScanTarget> targets;
  Result<GroupListenerMap> listeners = GroupListenerMap{};
  ContainerPortMap containers;
};

// One scan at a time; keeps the flag that writes a run of failures to
// standard error once.
class PortScanner {
 public:
  PortScanner(ManagerPtr manager, AppPtr app)
      : manager_(std::move(manager)), app_(std::move(app)) {}
  // `tick`: the scan's moment; a walk of /proc taken since (by the sampler
  // at the same tick) is the scan's too, and docker's pacing counts from it.
  void scan_once(std::chrono::steady_clock::time_point tick = std::chrono::steady_clock::now());
  // The two halves of a scan. `query` takes the snapshot and asks the
  // system, with no lock held; none when no service is known. `store` puts
  // the findings on the runs that are still of the snapshot's generation.
  std::optional<PortScanFindings> query(
      std::chrono::steady_clock::time_point tick = std::chrono::steady_clock::now());
  void store(PortScanFindings findings);
  // The walks of /proc this scanner shares, and their grid of ticks.
  const std::shared_ptr<ProcWalks>& walks() const { return manager_->proc_walks(); }

 private:
  ManagerPtr manager_;
  AppPtr app_;
  bool failure_reported_ = false;
  DockerPacing docker_pacing_;
  SocketOwners socket_owners_;
};

// The scan on a thread of its own, at once and then on the ticks of the
// period that the sampler shares (a tick missed while a scan ran is
// skipped), until stopped.
class PortScanLoop {
 public:
  PortScanLoop(ManagerPtr manager, AppPtr app, std::chrono::milliseconds period = kPortScanPeriod);
  ~PortScanLoop();  // stop()
  PortScanLoop(const PortScanLoop&) = delete;
  PortScanLoop& operator=(const PortScanLoop&) = delete;
  // Ends the loop after the scan in progress (each program has its time
  // limit) and joins it.
  void stop();

 private:
  void port_scan_loop();

  PortScanner scanner_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace harbrine
