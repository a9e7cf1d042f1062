// The delayed SIGKILL of a stop reaches a group only while its leader is
// unreaped: once the leader is reaped its group id may belong to anyone. And
// no group signal reaches kill with a group id that would widen it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "runtime/group_signal.h"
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

// The wait status of `pid` once it ended within `limit`; nullopt if it did not.
std::optional<int> wait_ended(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool killed_by(const std::optional<int>& status, int sig) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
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

  EXPECT_TRUE(killed_by(wait_ended(live, 5s), SIGKILL)) << "the unreaped group was not killed";
  int status = 0;
  EXPECT_EQ(::waitpid(reaped, &status, WNOHANG), 0) << "a reaped leader's group was signalled";
  ::kill(reaped, SIGKILL);
  EXPECT_EQ(::waitpid(reaped, &status, 0), reaped);
}

std::vector<std::pair<pid_t, int>> kill_calls;

int recording_kill(pid_t pid, int sig) {
  kill_calls.emplace_back(pid, sig);
  return 0;
}

// kill(-1, …) would reach every process we may signal and kill(0, …) our own
// group: such ids are refused before the call is made.
TEST(GroupSignal, RefusesIdsThatWouldWidenTheSignal) {
  for (const int32_t pgid : {1, 0, -5, static_cast<int32_t>(::getpgrp())}) {
    kill_calls.clear();
    const Status sent = signal_group(pgid, SIGTERM, &recording_kill);
    ASSERT_FALSE(sent.ok()) << pgid;
    EXPECT_NE(sent.error().find("refusing to signal process group " + std::to_string(pgid)),
              std::string::npos)
        << sent.error();
    EXPECT_TRUE(kill_calls.empty()) << pgid;
  }
  kill_calls.clear();
  ASSERT_TRUE(signal_group(4242, SIGKILL, &recording_kill).ok());
  EXPECT_EQ(kill_calls, (std::vector<std::pair<pid_t, int>>{{-4242, SIGKILL}}));
}

TEST(GroupSignal, ReachesEveryMemberOfARealGroup) {
  const pid_t leader = group_leader();
  ASSERT_GT(leader, 0);
  const pid_t member = ::fork();
  if (member == 0) {
    ::setpgid(0, leader);
    for (;;) ::pause();
  }
  ASSERT_GT(member, 0);
  ::setpgid(member, leader);  // either side may win
  // The member is in the group once either setpgid has run; the parent's has.
  ASSERT_EQ(::getpgid(member), leader);

  EXPECT_TRUE(signal_group(leader, SIGTERM).ok());
  EXPECT_TRUE(killed_by(wait_ended(leader, 5s), SIGTERM));
  EXPECT_TRUE(killed_by(wait_ended(member, 5s), SIGTERM));
}

}  // namespace
}  // namespace harbrine::testing
