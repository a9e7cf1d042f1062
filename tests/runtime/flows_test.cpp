// Project start batches, restarts, and the races between a start's
// acceptance and its launch, through an executor the test drives itself.
#include <future>
#include <map>
#include <set>

#include "fixture.h"
#include "runtime/proc_stat.h"
#include "runtime/spawn.h"

namespace harbrine::testing {
namespace {

using Flows = RuntimeTest;

// No worker threads: nothing posted runs until the test drives the executor.
class Races : public RuntimeTest {
 protected:
  Races() : RuntimeTest(0) {}
};

std::vector<std::string> started_ids(HeadlessApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events_named("service-status")) {
    json::Value v = e.value();
    if (status_is(v, "starting") && v.find("process_status")->as_string() == "starting") {
      out.push_back(text_of(v, "service_id"));
    }
  }
  return out;
}

TEST_F(Flows, ProjectStartRunsInOrderAndRecordsARefusal) {
  Service bad = service("b", "sleep 100");
  bad.readiness = Config{"http", "http://example.com:80"};
  ASSERT_TRUE(start_project(manager_, app_, "proj",
                            {service("a", "sleep 100"), bad, service("c", "sleep 100")})
                  .ok());
  ASSERT_TRUE(wait_status("a", "running"));
  ASSERT_TRUE(wait_status("c", "running"));
  EXPECT_EQ(started_ids(*app_), (std::vector<std::string>{"a", "c"}));
  const auto b = service_status_of(*manager_, "b");
  EXPECT_EQ(b.process_status, ProcessStatus::Crashed);
  ASSERT_TRUE(b.failure);
  EXPECT_EQ(b.failure->kind, FailureKind::Spawn);
  EXPECT_EQ(b.failure->message,
            "Invalid readiness configuration; edit the local HTTP URL before starting.");
  ASSERT_TRUE(b.recovery);
  EXPECT_EQ(b.recovery->action, RecoveryAction::Retry);
  EXPECT_EQ(b.recovery->phase, RecoveryPhase::Error);
  EXPECT_EQ(b.recovery->error, "start-failed");
  EXPECT_EQ(b.generation, 0u);
  // A finished batch is no longer a project operation in progress.
  ASSERT_TRUE(drive_until([&] { return !manager_->any_project_start_unfinished(); }));
  ASSERT_TRUE(stop_project(manager_, app_, "proj", {"a", "b", "c"}).ok());
  EXPECT_TRUE(wait_status("a", "stopped"));
  EXPECT_TRUE(wait_status("c", "stopped"));
}

TEST_F(Races, ASecondProjectStartCancelsTheFirstBeforeItsNextService) {
  ASSERT_TRUE(
      start_project(manager_, app_, "p", {service("a", "sleep 100"), service("b", "sleep 100")})
          .ok());
  // The first batch starts its first service, then is overtaken.
  ASSERT_TRUE(drive_until([&] { return !statuses_of("a").empty(); }));
  ASSERT_TRUE(start_project(manager_, app_, "p", {service("c", "sleep 100")}).ok());
  ASSERT_TRUE(wait_status("c", "running"));
  ASSERT_TRUE(drive_until([&] { return !manager_->any_project_start_unfinished(); }));
  EXPECT_TRUE(statuses_of("b").empty());
  EXPECT_EQ(started_ids(*app_), (std::vector<std::string>{"a", "c"}));
}

TEST_F(Races, StopProjectCancelsABatchThatHasNotBegun) {
  ASSERT_TRUE(start_project(manager_, app_, "p", {service("a", "sleep 100")}).ok());
  ASSERT_TRUE(stop_project(manager_, app_, "p", {}).ok());
  ASSERT_TRUE(drive_until([&] { return !manager_->any_project_start_unfinished(); }));
  io_.poll();
  EXPECT_TRUE(statuses_of("a").empty());
  EXPECT_TRUE(live_descendants().empty());
}

// A start failure keeps the first 512 code points of its message and is
// ignored for a run that was asked to stop or was replaced.
TEST_F(Races, AStartFailureIsRecordedCutAndOnlyForItsOwnRun) {
  auto ticket = begin_owned_start(manager_, app_, service("f", "true"));
  ASSERT_TRUE(ticket.ok());
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "\xc3\xa9";  // é, two bytes each
  record_start_failure(*manager_, *app_, "f", ticket->generation + 1, FailureKind::Spawn, "stale");
  EXPECT_EQ(service_status_of(*manager_, "f").process_status, ProcessStatus::Starting);
  record_start_failure(*manager_, *app_, "f", ticket->generation, FailureKind::Spawn, long_text);
  const auto st = service_status_of(*manager_, "f");
  EXPECT_EQ(st.process_status, ProcessStatus::Crashed);
  ASSERT_TRUE(st.failure && st.failure->message);
  EXPECT_EQ(st.failure->kind, FailureKind::Spawn);
  EXPECT_EQ(*st.failure->message, long_text.substr(0, 1024));
  EXPECT_TRUE(status_is(statuses_of("f").back(), "crashed"));

  auto stopped = begin_owned_start(manager_, app_, service("g", "true"));
  ASSERT_TRUE(stopped.ok());
  stopped->stop_requested->store(true);
  record_start_failure(*manager_, *app_, "g", stopped->generation, FailureKind::Spawn, "late");
  EXPECT_FALSE(service_status_of(*manager_, "g").failure.has_value());
  ASSERT_TRUE(record_run_exit(*manager_, *app_, "g", stopped->generation, ProcessStatus::Idle,
                              std::nullopt));
}

TEST_F(Races, AStopBetweenAcceptanceAndLaunchStartsNothing) {
  ASSERT_TRUE(start_service(manager_, app_, service("x", "sleep 100")).ok());
  ASSERT_TRUE(stop_service(manager_, app_, "x").ok());
  // No process group yet: the stop settles the run as idle at once.
  EXPECT_EQ(service_status_of(*manager_, "x").process_status, ProcessStatus::Idle);
  ASSERT_TRUE(wait_status("x", "stopped"));
  EXPECT_FALSE(manager_->terminals().read("x", 0).has_value());
  EXPECT_TRUE(live_descendants().empty());
  auto cancelled = wait_event([](const Event& e) {
    return e.event == EventKind::ServiceOperation && e.facts.count("kind") &&
           e.facts.at("kind") == json::Value("start") && e.outcome == Outcome::Cancelled;
  });
  EXPECT_TRUE(cancelled);
  auto stop_done = wait_event([](const Event& e) {
    return e.event == EventKind::ServiceOperation && e.facts.count("kind") &&
           e.facts.at("kind") == json::Value("stop") && e.outcome == Outcome::Succeeded;
  });
  EXPECT_TRUE(stop_done);
}

// A stopped start overtaken by a newer one before either launched: the
// older launch sees its stop and spawns nothing; only the newer one runs.
TEST_F(Races, AStoppedStartOvertakenBeforeItsLaunchSpawnsNothing) {
  ASSERT_TRUE(start_service(manager_, app_, service("r", "sleep 100")).ok());
  ASSERT_TRUE(stop_service(manager_, app_, "r").ok());
  ASSERT_TRUE(start_service(manager_, app_, service("r", "echo second; sleep 100")).ok());
  const uint64_t newer = service_status_of(*manager_, "r").generation;
  ASSERT_TRUE(wait_status("r", "running", 10s, 0, newer));
  ASSERT_TRUE(wait_output("r", "second"));
  EXPECT_EQ(service_status_of(*manager_, "r").generation, newer);
}

// A launch whose run was replaced while it started: the process it made is
// not wanted. It gets SIGTERM at once (SIGKILL 5 s later if the interactive
// shell ignored that), and its end changes nothing in the newer run's record.
TEST_F(Races, ARunReplacedWhileItStartsIsKilledAndChangesNothing) {
  // The older run's start is accepted but not launched; the batch's cancel
  // path settles it as idle without a stop request, and a newer start takes
  // the record.
  auto older = begin_owned_start(manager_, app_, service("r", "exec sleep 100"));
  ASSERT_TRUE(older.ok());
  const uint64_t old_gen = older->generation;
  ASSERT_TRUE(record_run_exit(*manager_, *app_, "r", old_gen, ProcessStatus::Idle, std::nullopt));
  ASSERT_TRUE(start_service(manager_, app_, service("r", "echo second; sleep 100")).ok());
  const uint64_t newer = service_status_of(*manager_, "r").generation;
  ASSERT_GT(newer, old_gen);

  // Now the older launch runs: it starts a process, finds the record moved on.
  spawn_service_in_terminal(manager_, app_, service("r", "exec sleep 100"), std::move(*older));
  ASSERT_TRUE(wait_status("r", "running", 10s, 0, newer));
  ASSERT_TRUE(wait_output("r", "second"));
  const auto leader =
      static_cast<pid_t>(terminal_read(*manager_, "r", 0).find("pid")->as_unsigned());
  // Only the newer run's group is left.
  ASSERT_TRUE(drive_until(
      [&] {
        for (pid_t p : live_descendants()) {
          // An orphaned start-up child of the killed shell may linger as a
          // zombie for the test's reaper; it is no running process.
          const auto stat = read_proc_stat(p);
          const auto close = stat ? stat->rfind(')') : std::string::npos;
          if (close != std::string::npos && stat->compare(close, 4, ") Z ") == 0) continue;
          if (stat && getpgid(p) != leader) return false;
        }
        return true;
      },
      12s))
      << [&] {
           std::string out;
           for (pid_t p : live_descendants()) {
             out += std::to_string(p) + " pgid " + std::to_string(getpgid(p)) + ": " +
                    read_proc_stat(p).value_or("?") + "\n";
           }
           return out;
         }();
  io_.poll();
  const auto now = service_status_of(*manager_, "r");
  EXPECT_EQ(now.generation, newer);
  EXPECT_EQ(now.process_status, ProcessStatus::Running);
  for (const auto& v : statuses_of("r")) {
    if (v.find("generation")->as_unsigned() == old_gen) {
      EXPECT_FALSE(status_is(v, "running")) << "the replaced run was published as running";
    }
  }
  // One start line: the replaced launch wrote nothing into the log.
  size_t started = 0;
  for (const auto& l : manager_->logs().lines("r"))
    started += l.text.rfind("harbrine: started", 0) == 0;
  EXPECT_EQ(started, 1u);
}

// The sweep waits (polling, at most 600 ms) only while a starting run has no
// process group; such a run then sees its stop request and never spawns.
TEST_F(Races, TheSweepWaitsForAStartWithoutAGroupWhichThenNeverSpawns) {
  ASSERT_TRUE(start_service(manager_, app_, service("s", "sleep 100")).ok());
  const auto begun = std::chrono::steady_clock::now();
  stop_all_processes(manager_);  // nothing runs the start task meanwhile
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 1500ms);  // the deadline passed with no group: no grace sleep
  ASSERT_TRUE(wait_status("s", "stopped"));
  EXPECT_FALSE(manager_->terminals().read("s", 0).has_value());
  EXPECT_TRUE(live_descendants().empty());
  auto cancelled = wait_event([](const Event& e) {
    return e.event == EventKind::ServiceOperation && e.facts.count("kind") &&
           e.facts.at("kind") == json::Value("start") && e.outcome == Outcome::Cancelled;
  });
  EXPECT_TRUE(cancelled);
}

TEST_F(Flows, RestartStopsTheRunAndStartsANewOne) {
  ASSERT_TRUE(start_service(manager_, app_, service("w", "echo up; sleep 100")).ok());
  ASSERT_TRUE(wait_status("w", "running"));
  ASSERT_TRUE(wait_output("w", "up"));
  const uint64_t old_gen = service_status_of(*manager_, "w").generation;
  const size_t mark = app_->event_count();
  std::promise<Status> done;
  restart_service(manager_, app_, service("w", "echo again; sleep 100"),
                  [&](Status s) { done.set_value(std::move(s)); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
  ASSERT_TRUE(future.get().ok());
  ASSERT_TRUE(wait_status("w", "stopped", 10s, mark, old_gen));
  const uint64_t new_gen = service_status_of(*manager_, "w").generation;
  EXPECT_GT(new_gen, old_gen);
  ASSERT_TRUE(wait_status("w", "running", 10s, mark, new_gen));
  ASSERT_TRUE(wait_output("w", "again"));
  auto ok = wait_event([](const Event& e) {
    return e.event == EventKind::ServiceOperation && e.facts.count("kind") &&
           e.facts.at("kind") == json::Value("restart") && e.outcome == Outcome::Succeeded;
  });
  EXPECT_TRUE(ok);
}

// The stop's own escalation ends a TERM-ignoring run after 5 s; the restart
// waits for that end (within its 8 s) and then starts the new run.
TEST_F(Flows, RestartOfATermIgnoringServiceWaitsForTheEscalation) {
  ASSERT_TRUE(
      start_service(manager_, app_, service("t", "trap '' TERM; echo ready; sleep 100")).ok());
  ASSERT_TRUE(wait_status("t", "running"));
  ASSERT_TRUE(wait_output("t", "ready"));
  const uint64_t old_gen = service_status_of(*manager_, "t").generation;
  std::promise<Status> done;
  const auto begun = std::chrono::steady_clock::now();
  restart_service(manager_, app_, service("t", "echo again; sleep 100"),
                  [&](Status s) { done.set_value(std::move(s)); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_TRUE(future.get().ok());
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
  ASSERT_TRUE(wait_status("t", "stopped", 1s, 0, old_gen));
  const uint64_t new_gen = service_status_of(*manager_, "t").generation;
  EXPECT_GT(new_gen, old_gen);
  ASSERT_TRUE(wait_status("t", "running", 10s, 0, new_gen));
  ASSERT_TRUE(wait_output("t", "again"));
}

TEST_F(Flows, RestartOfAnIdleServiceIsAPlainStart) {
  std::promise<Status> done;
  restart_service(manager_, app_, service("i", "sleep 100"),
                  [&](Status s) { done.set_value(std::move(s)); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get().ok());
  EXPECT_TRUE(wait_status("i", "running"));
}

TEST_F(Flows, RestartServicesGoesOnAfterAFailureAndReportsTheFirst) {
  Service bad = service("2", "sleep 100");
  bad.readiness = Config{"http", "http://localhost:0"};
  std::promise<Status> done;
  restart_services(manager_, app_, {service("1", "sleep 100"), bad, service("3", "sleep 100")},
                   [&](Status s) { done.set_value(std::move(s)); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "invalid-readiness");
  EXPECT_TRUE(wait_status("1", "running"));
  EXPECT_TRUE(wait_status("3", "running"));
  // The failed restart's operation is recorded as failed.
  EXPECT_TRUE(wait_event([](const Event& e) {
    return e.event == EventKind::ServiceOperation && e.facts.count("kind") &&
           e.facts.at("kind") == json::Value("restart") && e.outcome == Outcome::Failed;
  }));
}

TEST_F(Flows, RestartWhileQuittingIsRefusedAfterItsWait) {
  stop_all_processes(manager_);
  std::promise<Status> done;
  restart_service(manager_, app_, service("q", "sleep 100"),
                  [&](Status s) { done.set_value(std::move(s)); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get().error(), "application is quitting");
  EXPECT_TRUE(statuses_of("q").empty());
}

// Quitting begins while a restart waits for the old run's end: the restart
// refuses once the wait is over and starts nothing.
TEST_F(Flows, ARestartThatFindsTheAppQuittingAfterItsWaitStartsNothing) {
  // The old run takes about a second to end on SIGTERM, long enough for the
  // sweep to begin meanwhile.
  ASSERT_TRUE(start_service(manager_, app_,
                            service("slow",
                                    "trap 'sleep 1; exit 0' TERM; echo ready; "
                                    "while :; do sleep 0.1; done"))
                  .ok());
  ASSERT_TRUE(wait_status("slow", "running"));
  ASSERT_TRUE(wait_output("slow", "ready"));
  const uint64_t old_gen = service_status_of(*manager_, "slow").generation;
  std::promise<Status> done;
  restart_service(manager_, app_, service("slow", "sleep 100"),
                  [&](Status s) { done.set_value(std::move(s)); });
  stop_all_processes(manager_);
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get().error(), "application is quitting");
  const auto now = service_status_of(*manager_, "slow");
  EXPECT_EQ(now.generation, old_gen);
  EXPECT_EQ(now.process_status, ProcessStatus::Stopped);
  EXPECT_TRUE(wait_event([](const Event& e) {
    return e.event == EventKind::ServiceOperation && e.facts.count("kind") &&
           e.facts.at("kind") == json::Value("restart") && e.outcome == Outcome::Failed;
  }));
}

TEST_F(Flows, RevisionsAndGenerationsAreSharedAcrossServices) {
  ASSERT_TRUE(start_service(manager_, app_, service("A", "echo up; sleep 100")).ok());
  ASSERT_TRUE(start_service(manager_, app_, service("B", "sleep 100")).ok());
  ASSERT_TRUE(wait_status("A", "running"));
  ASSERT_TRUE(wait_status("B", "running"));
  ASSERT_TRUE(wait_output("A", "up"));
  ASSERT_TRUE(stop_service(manager_, app_, "A").ok());
  ASSERT_TRUE(wait_status("A", "stopped"));
  ASSERT_TRUE(start_service(manager_, app_, service("A", "sleep 100")).ok());
  std::set<uint64_t> gens;
  for (const auto& v : statuses_of("A")) gens.insert(v.find("generation")->as_unsigned());
  EXPECT_EQ(gens, (std::set<uint64_t>{1, 3}));
  // A revision belongs to one service, and a service's never decrease.
  std::map<uint64_t, std::string> owner;
  std::map<std::string, uint64_t> last;
  for (const auto& e : app_->events_named("service-status")) {
    const json::Value v = e.value();
    const uint64_t r = v.find("revision")->as_unsigned();
    const std::string id = text_of(v, "service_id");
    auto [it, fresh] = owner.emplace(r, id);
    EXPECT_EQ(it->second, id) << "revision " << r << " shared";
    EXPECT_GE(r, last[id]);
    last[id] = r;
  }
}

}  // namespace
}  // namespace harbrine::testing
