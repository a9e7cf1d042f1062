// A headless application with a real configuration owner and runtime in a
// temporary folder, for the benchmarks of the MCP service and its tools.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/mcp_storage.h"
#include "config/config_owner.h"
#include "mcp/protocol/private_files.h"
#include "mcp/protocol/records.h"
#include "mcp/registry.h"
#include "mcp/service.h"
#include "runtime/process_manager.h"
#include "shell/headless_app.h"

namespace harbrine::bench {

namespace fs = std::filesystem;

// The application around the service, its folders under `base`.
class Host {
 public:
  explicit Host(const std::string& base) {
    std::string tmpl = base + "/hbench-XXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "run");
    owner_ = std::shared_ptr<ConfigOwner>(
        open_config_owner_at(root_ / "config" / "config.json", "bench.harbrine").value());
    app_ = std::make_shared<HeadlessApp>((root_ / "config").string(), data_dir());
    manager_ = ProcessManager::create(io_.get_executor());
    app_->manage<ConfigOwner>(owner_);
    app_->manage<ProcessManager>(manager_);
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~Host() {
    if (auto s = app_->try_state<mcp::McpService>()) mcp::stop_mcp_service(*s);
    app_.reset();
    manager_.reset();
    work_.reset();
    for (int i = 0; i < 1000 && !io_.stopped(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    io_.stop();
    for (auto& t : workers_) t.join();
    fs::remove_all(root_);
  }

  mcp::McpOptions options() {
    mcp::McpOptions o;
    o.executor = io_.get_executor();
    o.socket_base = (root_ / "run").string();
    return o;
  }
  bool open() { return open_mcp_storage(*app_, options()); }
  // A fresh application over the same folders (a second start).
  void restart_app() {
    app_ = std::make_shared<HeadlessApp>((root_ / "config").string(), data_dir());
    app_->manage<ConfigOwner>(owner_);
    app_->manage<ProcessManager>(manager_);
  }

  std::string data_dir() const { return (root_ / "data").string(); }
  std::string mcp_dir() const { return data_dir() + "/mcp-v1"; }
  HeadlessApp& app() { return *app_; }
  std::shared_ptr<HeadlessApp> app_ptr() { return app_; }
  std::shared_ptr<ProcessManager> manager() { return manager_; }
  ConfigOwner& owner() { return *owner_; }
  std::string socket() {
    return mcp::parse_descriptor(read(mcp_dir() + "/endpoint.json")).value().socket;
  }
  static std::string read(const std::string& path) {
    return mcp::read_private_bytes(path, mcp::kMaxRegistryFile).value();
  }

 private:
  fs::path root_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::shared_ptr<ConfigOwner> owner_;
  std::shared_ptr<ProcessManager> manager_;
  std::shared_ptr<HeadlessApp> app_;
};

inline void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace harbrine::bench
