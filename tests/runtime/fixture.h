// What the runtime tests share: a ProcessManager on a real io_context with a
// headless application and an in-memory journal, the waits on its events,
// and a teardown that leaves no process behind whatever the test did.
#pragma once

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/support/test_diagnostics.h"
#include "runtime/blocking_step.h"
#include "runtime/commands.h"
#include "runtime/flows.h"
#include "runtime/launch.h"
#include "runtime/process_manager.h"
#include "runtime/records.h"
#include "runtime/start.h"
#include "runtime/stop.h"
#include "shell/headless_app.h"
#include "support/support.h"

namespace harbrine::testing {

using namespace std::chrono_literals;

// Zombie children of this (subreaper) process that are not `keep`: orphaned
// grandchildren of a service that died after their parent.
void reap_orphan_zombies(const std::vector<pid_t>& keep);

class RuntimeTest : public ::testing::Test {
 protected:
  // `workers` 0: the test drives the executor itself (races). `shell`, when
  // given, is the SHELL of this test, set before the workers start and put
  // back after they have gone, so no thread reads the environment while it
  // changes.
  explicit RuntimeTest(int workers = 2, std::optional<std::string> shell = std::nullopt)
      : workers_wanted_(workers), shell_(std::move(shell)) {}

  void SetUp() override;
  void TearDown() override;
  // Before SetUp: the SHELL this test runs with.
  void set_shell(std::string shell) { shell_ = std::move(shell); }

  Service service(const std::string& id, const std::string& command,
                  const std::string& project = "proj") const;

  // Records no start made (an adopted run, a pending recovery): `record`
  // gets a fresh generation and revision and replaces the record of `id`.
  // Returns its generation.
  uint64_t seed_run(const std::string& id, ServiceRuntime record);
  // Action runs as the action runner would install them.
  struct SeededActionRun {
    std::string id;
    bool running = false;
    std::optional<int32_t> pgid;
  };
  void seed_action_runs(std::vector<SeededActionRun> runs);

  // Waits for a "service-status" of `id` whose status word is `status`
  // (and, when given, of that generation), captured at or after `from`.
  std::optional<json::Value> wait_status(const std::string& id, const std::string& status,
                                         std::chrono::milliseconds limit = 10s, size_t from = 0,
                                         std::optional<uint64_t> generation = std::nullopt);
  // Every "service-status" payload of `id`, in order.
  std::vector<json::Value> statuses_of(const std::string& id) const;
  // Waits until the terminal output of `id` contains `text`.
  bool wait_output(const std::string& id, const std::string& text,
                   std::chrono::milliseconds limit = 10s);
  std::string output(const std::string& id);
  // Waits until the recorder holds an event that `match` accepts.
  std::optional<Event> wait_event(const std::function<bool(const Event&)>& match,
                                  std::chrono::milliseconds limit = 10s);
  // Runs the executor (a test without workers) one handler at a time until
  // `done` or the limit.
  bool drive_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);
  // Waits until no descendant of the test process is alive.
  bool wait_no_descendants(std::chrono::milliseconds limit);
  // The thread that ran a timer's handler on the executor, once it has run
  // within `limit`: a test with one worker sees whether that worker is free.
  std::optional<std::thread::id> timer_thread(std::chrono::milliseconds limit);

  TempDir dir_;
  asio::io_context io_;
  // The blocking pool, as the application has one.
  asio::thread_pool blocking_{2};
  std::shared_ptr<HeadlessApp> app_;
  ManagerPtr manager_;
  TestDiagnostics diagnostics_ = start_test_diagnostics();

 private:
  void start_workers(int n);

  int workers_wanted_;
  std::optional<std::string> shell_;
  std::optional<ScopedEnv> shell_env_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// The runtime's blocking steps as a test sees them, while it lives: every
// start of a step is noted with its thread, and the first start of the
// `held` step waits there until released (20 s at most).
class StepWatch {
 public:
  explicit StepWatch(std::optional<BlockingStep> held = std::nullopt);
  ~StepWatch();  // releases and removes the hook, whatever the test did
  StepWatch(const StepWatch&) = delete;
  StepWatch& operator=(const StepWatch&) = delete;

  // Waits until `step` has started `count` times.
  bool wait_entered(BlockingStep step, std::chrono::milliseconds limit, size_t count = 1);
  // The thread of the `index`th start of `step` (from 0), once started.
  std::thread::id thread(BlockingStep step, size_t index = 0);
  void release();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "payload.status == word"
bool status_is(const json::Value& v, const std::string& word);
std::string text_of(const json::Value& v, const char* key);

}  // namespace harbrine::testing
