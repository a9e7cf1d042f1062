// Project start batches, restarts, and the races between a start's
// acceptance and its launch, through an executor the test drives itself.
#include <future>
#include <map>
#include <set>

#include "fixture.h"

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
  EXPECT_EQ(b.failure->kind, "spawn");
  EXPECT_EQ(b.failure->message,
            "Invalid readiness configuration; edit the local HTTP URL before starting.");
  ASSERT_TRUE(b.recovery);
  EXPECT_EQ(b.recovery->action, "retry");
  EXPECT_EQ(b.recovery->phase, "error");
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

TEST_F(Races, AStopBetweenAcceptanceAndLaunchStartsNothing) {
  ASSERT_TRUE(start_service(manager_, app_, service("x", "sleep 100")).ok());
  ASSERT_TRUE(stop_service(manager_, app_, "x").ok());
  // No process group yet: the stop settles the run as idle at once.
  EXPECT_EQ(service_status_of(*manager_, "x").process_status, ProcessStatus::Idle);
  ASSERT_TRUE(wait_status("x", "stopped"));
  EXPECT_FALSE(manager_->terminals.read("x", 0).has_value());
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

TEST_F(Races, ARunReplacedBeforeItsLaunchLeavesOnlyTheNewerOne) {
  ASSERT_TRUE(start_service(manager_, app_, service("r", "sleep 100")).ok());
  ASSERT_TRUE(stop_service(manager_, app_, "r").ok());
  ASSERT_TRUE(start_service(manager_, app_, service("r", "echo second; sleep 100")).ok());
  const uint64_t newer = service_status_of(*manager_, "r").generation;
  ASSERT_TRUE(wait_status("r", "running", 10s, 0, newer));
  ASSERT_TRUE(wait_output("r", "second"));
  EXPECT_EQ(service_status_of(*manager_, "r").generation, newer);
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
