// Readiness: the probe of a run's own local HTTP listener, and the results
// it reports into the run's readiness block. A 2xx answer counts as "ready"
// only once a port scan taken after it shows the run's own process group
// listening at the address that answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/service.h"
#include "runtime/process_manager.h"
#include "runtime/records.h"

namespace harbrine {

// The address a request actually went to: "127.0.0.1" or "[::1]", and the
// port.
struct ProbedUrl {
  std::string host;
  uint16_t port = 0;
};

// True while the run of that generation is alive, not being stopped, and its
// readiness block still waits.
bool is_readiness_waiting(ProcessManager& manager, const std::string& service_id,
                          uint64_t generation);

// Stores one attempt's outcome (a "ready" that the listener view does not
// back is downgraded) and emits "service-status" when anything observable
// changed. `now` is the clock reading the elapsed time is measured at.
void record_readiness_result(
    ProcessManager& manager, AppHandle& app, const std::string& service_id, uint64_t generation,
    ReadinessResult result, std::optional<uint16_t> http_status,
    const std::optional<ProbedUrl>& probed,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

bool port_in_list(uint16_t port, const std::vector<uint16_t>& ports);
// Every leading and trailing "[" and "]" removed.
std::string trim_brackets(std::string_view text);
bool url_listener_attributed(uint16_t port,
                             const std::map<uint16_t, std::vector<std::string>>& addresses,
                             const ProbedUrl& url);

// The probe's pace; tests shorten it.
struct ReadinessTiming {
  std::chrono::milliseconds cycle{1000};  // between two requests
  std::chrono::milliseconds poll{50};     // the stop watcher and the wait for a newer scan
  std::chrono::milliseconds limit{2000};  // connection and answer of one request
};

// Starts the probe task of one run on the manager's executor. A refused
// readiness setting starts nothing. The task never blocks a worker thread,
// and ends within one poll of the run no longer waiting, abandoning a request
// in flight.
void readiness_probe_loop(const ManagerPtr& manager, const AppPtr& app, std::string service_id,
                          uint64_t generation, const Config& readiness,
                          ReadinessTiming timing = {});

}  // namespace harbrine
