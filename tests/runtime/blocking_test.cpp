// The calls of a run that may block keep off the worker threads: one worker
// still serves the runtime's timers while such a call is held, and the exit
// watcher looks at a child without waiting for it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "fixture.h"
#include "runtime/launch.h"
#include "runtime/pty.h"
#include "runtime/spawn.h"

namespace harbrine::testing {
namespace {

class OneWorker : public RuntimeTest {
 protected:
  OneWorker() : RuntimeTest(1) {}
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
    StepWatch watch(c.step);
    const std::string id = std::string("s-") + (c.step == BlockingStep::Launch ? "l" : "g");
    ASSERT_TRUE(start_service(manager_, app_, service(id, c.command)).ok());
    ASSERT_TRUE(watch.wait_entered(c.step, 10s));

    const std::optional<std::thread::id> worker = timer_thread(5s);
    ASSERT_TRUE(worker) << "the one worker thread is held by the step";
    EXPECT_NE(*worker, watch.thread(c.step));

    watch.release();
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
