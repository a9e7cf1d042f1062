// Dismissing a crash: only the crashed run the page saw becomes idle, with a
// new generation and its ports and sample dropped, announced in the order
// status, ports, metrics before the reply; every other case is refused and
// changes and sends nothing.
#include "commands/fixture.h"
#include "config/config_owner.h"
#include "runtime/records.h"

namespace harbrine {
namespace {

using Kind = RequestLogEntry::Kind;

// Every test starts with a committed configuration that holds one service, `s1` in project `p1`,
// and an app that manages its owner. seed() writes a runtime record straight into the manager's
// table, so no process is ever started. seen() reads back the generation and revision that
// identify the run, and args() puts such a pair into a request, so a test can name the current run
// or one that is off by one.
class DismissCrashTest : public CommandsTest {
 protected:
  void SetUp() override {
    // The base goes first, because the last step hands the owner to `app_`, which belongs to the
    // base fixture.
    CommandsTest::SetUp();
    auto owner = open_config_owner_at(tmp_ / "config.json", "test.harbrine.dismiss");
    ASSERT_TRUE(owner.ok()) << owner.error().message;
    owner_ = std::shared_ptr<ConfigOwner>(std::move(*owner));
    // `s1` has to be in the committed configuration, since a run whose service is not configured
    // cannot be dismissed; the "gone" row below relies on that.
    auto committed = commit_config(*owner_, std::nullopt, false, [](AppConfig& config, Native&) {
      config.services.push_back(Service{"s1", "p1", "web", "/", "exit 3", std::nullopt});
      return std::optional<std::string>();
    });
    ASSERT_TRUE(committed.ok());
    app_->manage(owner_);
  }

  // A crashed run of `id` as the exit watcher leaves it, changed by `edit`.
  void seed(const std::string& id, const std::function<void(ServiceRuntime&)>& edit = {}) {
    // Starting from an idle record and filling in what a run leaves behind lets the tests see each
    // of these values being dropped.
    ServiceRuntime rt = new_idle_runtime("p1");
    rt.generation = manager_->next_generation();
    rt.process_status = ProcessStatus::Crashed;
    rt.exit_code = 3;
    rt.started_at = std::chrono::steady_clock::now();
    rt.metrics = MetricsSample{12.5f, 4096};
    rt.ports = {PortRecord{"127.0.0.1", {"127.0.0.1"}, std::nullopt, 3000}};
    rt.listeners_known = true;
    rt.listener_ports = {3000};
    // A recovery that ended in Error does not stand in the way of a dismissal; the Pending row
    // below shows one that does.
    rt.recovery = RecoveryInfo{"op", RecoveryAction::Retry, RecoveryPhase::Error, "port-not-free"};
    rt.revision = manager_->next_revision();
    // The edit comes last so it can override any seeded value. The check is needed because calling
    // an empty std::function throws.
    if (edit) edit(rt);
    // Replacing an existing record lets one test seed the same id repeatedly without carrying over
    // earlier edits.
    manager_->with_services([&](ServiceTable& t) { t.insert_or_assign(id, std::move(rt)); });
  }
  std::pair<uint64_t, uint64_t> seen(const std::string& id) {
    // Both numbers are read in one with_services call, so they describe the same state of the
    // record. The id must have been seeded before.
    return manager_->with_services([&](ServiceTable& t) {
      const ServiceRuntime& rt = t.at(id);
      return std::make_pair(rt.generation, rt.revision);
    });
  }
  std::string args(const std::string& id, std::pair<uint64_t, uint64_t> gen_rev) {
    return json::write_compact(json::Object{
        {"serviceId", id}, {"generation", gen_rev.first}, {"revision", gen_rev.second}});
  }

  testing::TempDir tmp_;
  std::shared_ptr<ConfigOwner> owner_;
};

TEST_F(DismissCrashTest, TheCrashedRunTurnsIdleAndThePageHearsStatusPortsMetricsThenTheReply) {
  seed("s1");
  const auto before = seen("s1");
  // Taken right before the call, so the entries counted from here are those of this one command:
  // three events and the reply.
  const size_t log_start = app_->request_log().size();
  RequestLogEntry answer = call("dismiss_service_crash", args("s1", before));
  ASSERT_EQ(answer.kind, Kind::Reply) << answer.json;

  const auto after = seen("s1");
  EXPECT_GT(after.first, before.first);
  EXPECT_GT(after.second, before.second);
  json::Value status = answer.value();
  EXPECT_EQ(*status.find("status"), json::Value("idle"));
  EXPECT_EQ(*status.find("generation"), json::Value(after.first));
  EXPECT_EQ(*status.find("recovery"), json::Value());
  EXPECT_EQ(*status.find("exit_code"), json::Value());

  std::vector<RequestLogEntry> log = app_->request_log();
  // Fatal on a mismatch, because the lines below index the entries at offsets 0 to 3.
  ASSERT_EQ(log.size() - log_start, 4u);
  EXPECT_EQ(log[log_start].name, "service-status");
  // The status event and the reply carry the same text, so the page gets one state by either way.
  EXPECT_EQ(log[log_start].json, answer.json);
  // The service is named with an empty list, and with null for its metrics below, rather than left
  // out.
  EXPECT_EQ(log[log_start + 1].json, R"({"ports":{"s1":[]}})");
  EXPECT_EQ(log[log_start + 2].json, R"({"metrics":{"s1":null}})");
  EXPECT_EQ(log[log_start + 3].id, answer.id);

  manager_->with_services([](ServiceTable& t) {
    const ServiceRuntime& rt = t.at("s1");
    EXPECT_TRUE(rt.stop_requested->load());
    EXPECT_FALSE(rt.metrics);
    EXPECT_TRUE(rt.ports.empty());
    EXPECT_FALSE(rt.started_at);
    EXPECT_FALSE(rt.listeners_known);
    EXPECT_TRUE(rt.listener_ports.empty());
    EXPECT_EQ(rt.project_id, "p1");  // the rest of the record stays
  });
  // A separate query confirms that the stored state changed, not just what was announced.
  EXPECT_EQ(call("get_statuses", "{}").value().find("s1")->find("status")->as_string(), "idle");

  // The page's second click names what it saw before: refused.
  EXPECT_EQ(rejection("dismiss_service_crash", args("s1", before)), "state-changed");
}

TEST_F(DismissCrashTest, EveryOtherCaseIsRefusedAndChangesNothing) {
  struct Case {
    std::string name;
    std::string id;
    std::function<void(ServiceRuntime&)> edit;
    // Turns the record's real pair into the pair the request names. Rows with `same` name the run
    // correctly, so their refusal comes from the record or the configuration.
    std::function<std::pair<uint64_t, uint64_t>(std::pair<uint64_t, uint64_t>)> named;
  };
  auto same = [](std::pair<uint64_t, uint64_t> p) { return p; };
  // Each row spoils one condition of an otherwise valid dismissal. With a current pair of {5, 9}
  // the first row names {4, 9} and the second {5, 10}: a revision that is too new is refused as
  // well, so the match must be exact.
  const Case cases[] = {
      {"stale generation", "s1", {}, [](auto p) { return std::make_pair(p.first - 1, p.second); }},
      {"stale revision", "s1", {}, [](auto p) { return std::make_pair(p.first, p.second + 1); }},
      {"not crashed", "s1", [](ServiceRuntime& rt) { rt.process_status = ProcessStatus::Stopped; },
       same},
      {"a process group", "s1", [](ServiceRuntime& rt) { rt.pgid = 4242; }, same},
      {"an adopted process", "s1", [](ServiceRuntime& rt) { rt.adopted_pids = {4242}; }, same},
      {"a pending recovery", "s1",
       [](ServiceRuntime& rt) { rt.recovery->phase = RecoveryPhase::Pending; }, same},
      {"no longer configured", "gone", {}, same},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.id, c.edit);
    // Read after seeding, because each seed takes a new generation and revision.
    const auto before = seen(c.id);
    const size_t events = app_->event_count();
    EXPECT_EQ(rejection("dismiss_service_crash", args(c.id, c.named(before))), "state-changed");
    EXPECT_EQ(seen(c.id), before);
    EXPECT_EQ(app_->event_count(), events);
  }
  // This id has no runtime record at all, so the pair is made up; the answer is the same as for a
  // changed state.
  EXPECT_EQ(rejection("dismiss_service_crash", args("s1-none", {1, 1})), "state-changed");

  // While an update finalizes nothing is reset either.
  seed("s1");
  auto blockers =
      manager_->admission().begin_update_finalization(FinalizationMode::Manual, *manager_, *app_);
  // The crashed run must not count as a blocker. With an empty list finalization has begun, and
  // the refusal below can only come from it.
  ASSERT_TRUE(blockers.ok() && blockers->empty());
  EXPECT_EQ(rejection("dismiss_service_crash", args("s1", seen("s1"))),
            "Update finalization is in progress.");
  manager_->admission().end_update_finalization();
  // Once finalization ends, the same kind of request is accepted.
  EXPECT_EQ(call("dismiss_service_crash", args("s1", seen("s1"))).kind, Kind::Reply);
}

// Removing a deleted service's state keeps a live run (stopping is the
// page's own request) but forgets its lines; anything else goes whole.
TEST_F(DismissCrashTest, RemovingStateForgetsEverythingButALiveRun) {
  seed("s1");
  seed("s2", [](ServiceRuntime& rt) { rt.process_status = ProcessStatus::Running; });
  for (const char* id : {"s1", "s2"}) manager_->logs().append(id, LogLine{"system", "note", {}, 1});
  // "none" has neither a record nor lines, and removing it still answers null like the others.
  for (const char* id : {"s1", "s2", "none"}) {
    EXPECT_EQ(
        call("remove_service_state", json::write_compact(json::Object{{"serviceId", id}})).json,
        "null");
  }
  manager_->with_services([](ServiceTable& t) {
    EXPECT_FALSE(t.count("s1"));
    ASSERT_TRUE(t.count("s2"));
    EXPECT_EQ(t.at("s2").process_status, ProcessStatus::Running);
    EXPECT_TRUE(t.at("s2").stop_requested->load());
  });
  EXPECT_TRUE(manager_->logs().lines("s1").empty());
  EXPECT_TRUE(manager_->logs().lines("s2").empty());
}

TEST_F(DismissCrashTest, WithoutAConfigurationTheAnswerIsInternal) {
  // This app shares the manager but is given no config owner, unlike `app_`.
  auto bare = std::make_shared<HeadlessApp>();
  bare->manage(manager_);
  bare->set_dispatcher(make_command_dispatcher(bare));
  seed("s1");
  auto answer =
      bare->wait_for_answer(bare->invoke("dismiss_service_crash", args("s1", seen("s1"))), 5s);
  ASSERT_TRUE(answer);
  // The error text is itself a JSON string, hence the inner quotes.
  EXPECT_EQ(answer->json, "\"internal\"");
}

}  // namespace
}  // namespace harbrine
