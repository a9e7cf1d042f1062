// One tool call forwarded from harbrine-mcp to the running application: the
// profile and the endpoint descriptor read under the file-trust rules, the
// socket checked, connected within its deadline, the peer's user checked,
// one Request written and one Reply read within the exchange deadline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/unique_fd.h"

namespace harbrine::bridge {

using Deadline = std::chrono::steady_clock::time_point;

// A request's cancellation, waited on beside the socket so that a cancelled
// call is abandoned at once, whatever step it has reached.
class CancelToken {
 public:
  CancelToken();

  void cancel();
  bool cancelled() const;
  int fd() const { return fd_.get(); }  // readable once cancelled

 private:
  platform::UniqueFd fd_;
};

// The deadlines of one call; tests shorten them.
struct BridgeOptions {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds exchange_timeout{10000};           // tools that only read
  std::chrono::milliseconds changing_exchange_timeout{30000};  // the five that change state
  // How long to wait before trying again when the socket's backlog is full.
  std::chrono::milliseconds connect_retry{5};
};

// "add_services", "stop_service", "start_service", "create_project" and
// "update_service": a lost answer may hide a change the application made.
bool is_changing_tool(std::string_view name);

// Forwards one call; returns the reply's `result` unchanged (a response
// envelope or an error envelope built by the application), or an error code
// such as "unauthorized", "app-unavailable", "incompatible-version",
// "capacity-exceeded", "timeout" or "outcome-unknown". Every connection is
// closed before it returns. A cancelled call returns "outcome-unknown".
Result<json::Value> bridge(const std::string& profile_path, std::string_view tool,
                           const json::Value& arguments, const BridgeOptions& options = {},
                           const CancelToken* cancel = nullptr);

// The inner step on a connected socket: writes `frame` (with its line feed),
// reads the reply frame and checks it against `request_id`. The request's
// sending direction is never shut down: the application takes that for a
// client that has gone away.
Result<json::Value> exchange(int fd, std::string_view frame, std::string_view request_id,
                             bool changing, Deadline deadline, const CancelToken* cancel = nullptr);

}  // namespace harbrine::bridge
