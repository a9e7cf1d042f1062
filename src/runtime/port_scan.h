// The listening-port scan: every two seconds one query of the socket table
// for the process groups of every running service and one docker ps, the
// results stored in the runtime records, and "service-ports" for the
// services whose list changed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/process_manager.h"

namespace harbrine {

inline constexpr std::chrono::milliseconds kPortScanPeriod{2000};

// One scan at a time; keeps the flag that writes a run of failures to
// standard error once.
class PortScanner {
 public:
  PortScanner(ManagerPtr manager, AppPtr app)
      : manager_(std::move(manager)), app_(std::move(app)) {}
  void scan_once();

 private:
  ManagerPtr manager_;
  AppPtr app_;
  bool failure_reported_ = false;
};

// The scan on a thread of its own, on ticks of the period from its start
// (a tick missed while a scan ran is skipped), until stopped.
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
