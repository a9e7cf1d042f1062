// The calls of a run that may block keep off the worker threads: one worker
// still serves the runtime's timers while such a call is held, and the exit
// watcher looks at a child without waiting for it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include "fixture.h"
#include "runtime/launch.h"
#include "runtime/pty.h"
#include "runtime/spawn.h"

namespace harbrine::testing {
namespace {

// Holds the first call of one step until released (or 20 s at most), and
// notes the thread it was made on.
class StepGate {
 public:
  explicit StepGate(BlockingStep step) : step_(step) {}

  void enter(BlockingStep step) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (step != step_ || entered_) return;
    entered_ = true;
    thread_ = std::this_thread::get_id();
    changed_.notify_all();
    changed_.wait_for(lock, 20s, [&] { return released_; });
  }
  bool wait_entered(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::thread::id thread() {
    std::lock_guard<std::mutex> hold(mutex_);
    return thread_;
  }

 private:
  const BlockingStep step_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  std::thread::id thread_;
};

// Installs the gate as the hook; on the way out, whatever the test did,
// releases it and removes the hook.
struct GateHook {
  explicit GateHook(std::shared_ptr<StepGate> g) : gate(std::move(g)) {
    set_blocking_step_hook([gate = gate](BlockingStep step) { gate->enter(step); });
  }
  ~GateHook() {
    gate->release();
    set_blocking_step_hook({});
  }
  std::shared_ptr<StepGate> gate;
};

class OneWorker : public RuntimeTest {
 protected:
  OneWorker() : RuntimeTest(1) {}

  // The thread of a timer handler, once it has run within `limit`.
  std::optional<std::thread::id> timer_thread(std::chrono::milliseconds limit) {
    auto fired = std::make_shared<std::promise<std::thread::id>>();
    auto timer = std::make_shared<asio::steady_timer>(io_, 1ms);
    timer->async_wait(
        [timer, fired](const std::error_code&) { fired->set_value(std::this_thread::get_id()); });
    auto future = fired->get_future();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

TEST_F(OneWorker, AHeldBlockingStepLeavesTheWorkerFree) {
  struct Case {
    const char* name;
    BlockingStep step;
    const char* command;
  };
  // The launch covers the shell's look-up in the user database and the wait
  // for the exec; the scan of /proc follows every end of a run.
  const Case cases[] = {
      {"launch", BlockingStep::Launch, "echo up; exec sleep 100"},
      {"group scan", BlockingStep::GroupScan, "exit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateHook hook(std::make_shared<StepGate>(c.step));
    const std::string id = std::string("s-") + (c.step == BlockingStep::Launch ? "l" : "g");
    ASSERT_TRUE(start_service(manager_, app_, service(id, c.command)).ok());
    ASSERT_TRUE(hook.gate->wait_entered(10s));

    const std::optional<std::thread::id> worker = timer_thread(5s);
    ASSERT_TRUE(worker) << "the one worker thread is held by the step";
    EXPECT_NE(*worker, hook.gate->thread());

    hook.gate->release();
    if (c.step == BlockingStep::Launch) {
      ASSERT_TRUE(wait_status(id, "running"));
      // Past the interactive shell's start-up, which ignores SIGTERM.
      ASSERT_TRUE(wait_output(id, "up"));
      ASSERT_TRUE(stop_service(manager_, app_, id).ok());
    }
    EXPECT_TRUE(wait_status(id, "stopped"));
    // Released, the scan finds the group empty and the leader is reaped.
    EXPECT_TRUE(wait_no_descendants(10s));
  }
}

TEST(ExitPeek, LooksWithoutWaitingAndLeavesTheChildUnreaped) {
  auto pty = open_pty_pair();
  ASSERT_TRUE(pty.ok()) << pty.error();
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "read line; exit 3"};
  spec.cwd = "/";
  auto child = spawn_on_pty(spec, *pty);
  ASSERT_TRUE(child.ok()) << child.error();
  const int pidfd = child->pidfd.get();
  const auto let_it_end = [&] { ASSERT_EQ(::write(pty->master.get(), "\n", 1), 1); };

  // The child waits for a line: a look that waited would not come back.
  auto running = std::async(std::launch::async, [pidfd] { return try_peek_exit(pidfd); });
  if (running.wait_for(5s) != std::future_status::ready) {
    let_it_end();
    FAIL() << "the look waited for the child";
  }
  EXPECT_FALSE(running.get().has_value());

  let_it_end();
  pollfd ready{pidfd, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  for (int look = 0; look < 2; ++look) {
    const std::optional<ExitStatus> ended = try_peek_exit(pidfd);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->waited);
    EXPECT_EQ(ended->exit_code, 3);
  }
  EXPECT_EQ(::kill(child->pid, 0), 0) << "the leader was reaped by a look";
  EXPECT_TRUE(reap(pidfd));
  EXPECT_NE(::kill(child->pid, 0), 0);
}

}  // namespace
}  // namespace harbrine::testing
