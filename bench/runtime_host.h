// A ProcessManager on its own executor, as the application runs it, for the
// runtime benchmarks; and their main(), with a private home and a fixed shell.
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "runtime/process_manager.h"
#include "runtime/stop.h"
#include "shell/headless_app.h"

namespace harbrine::bench {

// Two workers and a blocking pool.
struct Runtime {
  asio::io_context io;
  asio::thread_pool blocking{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
  ManagerPtr manager;

  Runtime() {
    work.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) workers.emplace_back([this] { io.run(); });
    manager = ProcessManager::create(io.get_executor(), &blocking);
  }
  ~Runtime() {
    stop_all_processes(manager);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the exit watchers reap
    work.reset();
    io.stop();
    for (auto& t : workers) t.join();
    blocking.join();
  }

  Service service(const std::string& id, const std::string& command,
                  const std::string& path = "/tmp") const {
    Service s;
    s.id = id;
    s.project_id = "bench";
    s.name = id;
    s.path = path;
    s.command = command;
    return s;
  }

  // Waits for a status word of `id` at or after event `from`.
  bool wait_status(const std::string& id, const std::string& word, size_t from,
                   std::chrono::milliseconds limit) {
    return app
        ->wait_for_event(
            "service-status",
            [&](const json::Value& v) {
              const json::Value* sid = v.find("service_id");
              const json::Value* st = v.find("status");
              return sid && sid->as_string() == id && st && st->as_string() == word;
            },
            limit, from)
        .has_value();
  }
};

// The shell and a private home are fixed before any thread starts.
inline int run_in_private_home(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  char home[] = "/tmp/harbrine-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("HOME", home, 1);
  setenv("SHELL", "/bin/bash", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}

}  // namespace harbrine::bench
