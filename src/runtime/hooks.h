// The calls into the parts of the runtime built elsewhere: readiness probing,
// the port-conflict diagnosis, the crash notification and the conflict
// classification. Until a set of hooks is installed, none of them runs (a
// crash is still queued in the pending list).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/service.h"
#include "diagnostics/event.h"
#include "runtime/records.h"

namespace harbrine {

class AppHandle;
class ProcessManager;

class RuntimeHooks {
 public:
  virtual ~RuntimeHooks() = default;
  // Starts the readiness probe loop of one run (a task).
  virtual void start_readiness_probe(const std::shared_ptr<ProcessManager>& manager,
                                     const std::shared_ptr<AppHandle>& app,
                                     const std::string& service_id, uint64_t generation,
                                     const Config& readiness) = 0;
  // Starts the port-conflict diagnosis of a crashed run (a task). The
  // template was built under the services lock while the run was current.
  virtual void diagnose_port_conflict(const std::shared_ptr<ProcessManager>& manager,
                                      const std::shared_ptr<AppHandle>& app, uint64_t generation,
                                      const std::string& service_id, const std::string& path,
                                      uint64_t session_generation,
                                      std::optional<Event> event_template) = 0;
  // Starts the crash notification task; called once per burst of crashes.
  virtual void start_crash_notification(const std::shared_ptr<AppHandle>& app) = 0;
  // How holders relate to a service path. Called under the services lock:
  // it must not block or take another runtime lock.
  virtual PortClassification classify_port_holders(const std::string& path,
                                                   const std::vector<PortHolder>& holders) = 0;
};

}  // namespace harbrine
