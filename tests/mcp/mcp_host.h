// What the MCP service tests share: a headless application with a real
// ConfigOwner, ProcessManager and test journal in a temporary folder, the
// runtime's executor on two worker threads, a stand-in bridge executable,
// and a raw socket client.
#pragma once

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_owner.h"
#include "diagnostics/recorder.h"
#include "diagnostics/support/test_diagnostics.h"
#include "mcp/commands.h"
#include "mcp/protocol/records.h"
#include "mcp/service.h"
#include "runtime/process_manager.h"
#include "shell/headless_app.h"
#include "support/support.h"

namespace harbrine::testing {

using namespace std::chrono_literals;

// Two project ids the host's configuration holds.
inline constexpr const char* kProjectA = "0b0c7a34-5d2e-4f6a-8b1c-2d3e4f5a6b7c";
inline constexpr const char* kProjectB = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

struct HostOptions {
  bool corrupt_config = false;  // the store starts with a quarantined document
  bool real_bridge = false;     // the built harbrine-mcp, beside the test binary
};

class McpHost {
 public:
  explicit McpHost(HostOptions options = {});
  ~McpHost();
  McpHost(const McpHost&) = delete;
  McpHost& operator=(const McpHost&) = delete;

  // Options for open_mcp_storage: this host's executor, socket base,
  // executable and the given dispatcher.
  mcp::McpOptions options(mcp::ToolDispatcher dispatcher = mcp::unavailable_dispatcher) const;
  // Loads the registry and opens the service as start-up does, registering
  // it; the service, or null.
  std::shared_ptr<mcp::McpService> open(mcp::McpOptions options);
  std::shared_ptr<mcp::McpService> open() { return open(options()); }
  std::shared_ptr<mcp::McpService> service() const;

  // Enables MCP and pairs one connection; the profile read back.
  mcp::Profile pair(const std::string& label = "Client", const mcp::Grants& grants = {});

  std::string store_epoch() const;
  std::string config_revision() const;
  mcp::Registry registry_in_memory() const;
  std::optional<mcp::Descriptor> endpoint() const;  // endpoint.json when present
  // The recorded "mcp.operation" events' (category, ok) pairs.
  std::vector<std::pair<std::string, bool>> mcp_events() const;
  // "config-changed" payloads captured so far.
  std::vector<json::Value> config_changes() const;

  TempDir root;
  std::string data_dir;  // root/data
  std::string mcp_dir;   // data_dir/mcp-v1
  std::string run_dir;   // root/run: the socket base
  std::string bin_dir;   // root/bin: the stand-in executable and bridge
  std::string executable;
  mutable asio::io_context io;
  std::shared_ptr<HeadlessApp> app;
  std::shared_ptr<ConfigOwner> owner;
  std::shared_ptr<ProcessManager> manager;
  TestDiagnostics diagnostics = start_test_diagnostics();

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// A request frame for `profile`'s connection.
mcp::Request request_for(const mcp::Profile& profile, std::string method = "get_capabilities",
                         json::Value arguments = json::Value::object());

// A raw client of one socket connection.
class RawClient {
 public:
  explicit RawClient(const std::string& socket_path);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  bool send_request(const mcp::Request& request);
  // Everything until the server ends the stream (a reset after the server
  // closed with unread input counts as the end too); nullopt after `limit`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit = 10s);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The reply of one whole request, or nullopt when the stream ended without
// one (also a reply that does not parse).
std::optional<mcp::Reply> call(const std::string& socket_path, const mcp::Request& request,
                               std::chrono::milliseconds limit = 10s);

// The error code of an envelope, or "" for a success.
std::string envelope_code(const json::Value& envelope);

}  // namespace harbrine::testing
