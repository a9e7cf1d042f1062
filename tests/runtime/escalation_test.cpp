// The delayed SIGKILL of a stop reaches a group only while its leader is
// unreaped: once the leader is reaped its group id may belong to anyone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "runtime/stop.h"
#include "runtime/watch.h"

namespace harbrine::testing {
namespace {

// A child leading a group of its own that waits for a signal.
pid_t group_leader() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ::setpgid(pid, pid);  // either side may win; both ask for the same
  return pid;
}

// The test drives the executor, so both delayed handlers have run once the
// grace has passed and the ready handlers are polled.
class Escalation : public RuntimeTest {
 protected:
  Escalation() : RuntimeTest(0) {}
};

TEST_F(Escalation, TheDelayedKillSparesTheGroupOfAReapedLeader) {
  const pid_t live = group_leader();
  const pid_t reaped = group_leader();
  ASSERT_GT(live, 0);
  ASSERT_GT(reaped, 0);
  auto live_mark = std::make_shared<LeaderMark>();
  auto reaped_mark = std::make_shared<LeaderMark>();
  reaped_mark->reaped = true;            // stands for a run whose leader the watcher reaped
  WatchSender live_watch, reaped_watch;  // never signalled: both runs look unfinished
  escalate_stop(manager_, live, live_watch.subscribe(), std::nullopt, live_mark);
  escalate_stop(manager_, reaped, reaped_watch.subscribe(), std::nullopt, reaped_mark);

  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(drive_until(
      [&] { return std::chrono::steady_clock::now() > begun + kStopGrace + 50ms; }, 20s));
  io_.restart();
  io_.poll();

  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((done = ::waitpid(live, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(done, live) << "the unreaped group was not killed";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(::waitpid(reaped, &status, WNOHANG), 0) << "a reaped leader's group was signalled";
  ::kill(reaped, SIGKILL);
  EXPECT_EQ(::waitpid(reaped, &status, 0), reaped);
}

}  // namespace
}  // namespace harbrine::testing
