/*
 * Builds the MCP service step by step and registers it as managed state only once every step has
 * succeeded. The resolved data folder gives the storage path, the ConfigOwner gives the store
 * epoch, and the registry loaded from both goes into the service. Any step that fails yields a
 * null pointer, which the public function turns into one message and false.
 */
#include "app/mcp_storage.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "config/config_owner.h"
#include "mcp/dispatcher.h"
#include "mcp/registry.h"
#include "runtime/process_manager.h"
#include "shell/app_handle.h"

namespace harbrine {

namespace {

std::shared_ptr<mcp::McpService> open_storage(AppHandle& app, mcp::McpOptions options) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return nullptr;
  // A data folder reached through a link would fail the private-path checks
  // of everything under it, here and in the bridge.
  char resolved[PATH_MAX];
  // realpath also fails when the folder does not exist, so a missing data folder ends here.
  if (::realpath(data_dir->c_str(), resolved) == nullptr) return nullptr;
  const std::string mcp_dir = std::string(resolved) + "/mcp-v1";

  auto owner = app.try_state<ConfigOwner>();
  if (!owner) return nullptr;
  const std::string epoch = mcp::canonical_epoch(snapshot_owner_state(*owner).native.store_epoch);

  // The ProcessManager has to be registered beforehand only when the caller passes no executor.
  if (!options.executor) {
    auto manager = app.try_state<ProcessManager>();
    if (!manager) return nullptr;
    options.executor = manager->executor();
  }
  if (!options.dispatcher) {
    options.dispatcher =
        mcp::make_tool_dispatcher(options.clock != nullptr ? *options.clock : system_clock());
  }
  auto registry = mcp::load_registry(mcp_dir, epoch);
  if (!registry) return nullptr;
  auto service = mcp::open_mcp_service(&app, mcp_dir, std::string(kAppIdentifier),
                                       std::move(registry).value(), std::move(options));
  if (!service) return nullptr;
  return std::move(service).value();
}

}  // namespace

bool open_mcp_storage(AppHandle& app, mcp::McpOptions options) {
  auto service = open_storage(app, std::move(options));
  if (!service) {
    std::fputs("harbrine: MCP storage unavailable\n", stderr);
    return false;
  }
  app.manage<mcp::McpService>(std::move(service));
  return true;
}

}  // namespace harbrine
