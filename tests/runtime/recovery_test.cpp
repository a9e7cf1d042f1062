// Recovering a crashed service against the run and the conflict report the
// user saw: refusals that change nothing (or record the failure), adopting a
// real process that holds the port, replacing it, and the MCP control of a
// service. Holders are separate processes in their own sessions, reaped by
// the test; the listener probe is a stand-in that lists the live ones.
#include "runtime/recovery.h"

#include <future>

#include "config/config_owner.h"
#include "fixture.h"
#include "holders.h"
#include "runtime/control.h"
#include "runtime/port_conflict.h"

namespace harbrine::testing {
namespace {

// Only the classification, as the application's hooks do it.
class ClassifyingHooks : public RuntimeHooks {
 public:
  // The empty bodies mean that a run which starts or crashes here sets off no probe, conflict
  // diagnosis or notification through these hooks, so a conflict in the record is one the test
  // seeded or the recovery wrote.
  void start_readiness_probe(const ManagerPtr&, const AppPtr&, const std::string&, uint64_t,
                             const Config&) override {}
  void diagnose_port_conflict(const ManagerPtr&, const AppPtr&, uint64_t, const std::string&,
                              const std::string&, uint64_t, std::optional<Event>) override {}
  void start_crash_notification(const AppPtr&) override {}
  PortClassification classify_port_holders(const std::string& path,
                                           const std::vector<PortHolder>& holders) override {
    // This hook does real work because a refreshed conflict report needs a computed match kind and
    // default action, and the new-listener test checks both.
    return classify_conflict(path, holders);
  }
};

// Each test seeds a crashed run, sends an action with a generation and an issue revision, then
// compares record snapshots. holders_ feeds both the seeded conflict and the probe, so changing it
// after seeding makes the live picture differ from the reported one.
class RecoveryTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    manager_->set_hooks(std::make_shared<ClassifyingHooks>());
    auto owner = open_config_owner_at(dir_ / "config" / "config.json", "test.harbrine.recovery");
    ASSERT_TRUE(owner.ok()) << owner.error().message;
    owner_ = std::shared_ptr<ConfigOwner>(std::move(*owner));
    app_->manage(owner_);
    app_->manage(manager_);
    // The command stays alive and binds no port, so a run started by a retry or replace remains
    // "running" while the test looks at it.
    definition_ = service("web", "sleep 100");
    // The saved config gets the same definition that seed_crash uses as the launch spec, which is
    // what its config_matches = true relies on.
    auto done = commit_config(*owner_, std::nullopt, false, [&](AppConfig& c, Native&) {
      c.services.push_back(definition_);
      return std::optional<std::string>();
    });
    ASSERT_TRUE(done.ok());
    // The probe lists the holders still listening.
    set_holder_probe([this](uint16_t, std::function<void(Result<std::vector<PortHolder>>)> then) {
      // The list is built afresh on each call, so a holder that has been stopped drops out by
      // itself. The port argument is ignored, and `then` runs before the probe returns.
      std::vector<PortHolder> live;
      for (const Holder* h : holders_) {
        if (h->listening()) live.push_back(h->record(dir_.path().string()));
      }
      then(std::move(live));
    });
    // These waits are kept far below the 20 s that recover() allows, so even a replace that has to
    // force the holder can answer in time.
    set_replace_timing_for_tests(ReplaceTiming{std::chrono::milliseconds(20), 300ms, 3000ms});
  }
  void TearDown() override {
    // The probe captures `this`, so it has to be cleared before the fixture goes away. The timing
    // override is reset too, so that it does not carry over into later tests.
    set_holder_probe(nullptr);
    set_replace_timing_for_tests(std::nullopt);
    RuntimeTest::TearDown();
  }

  // A crashed run of the definition with a conflict over `holders`.
  uint64_t seed_crash(const std::vector<const Holder*>& holders,
                      const std::function<void(ServiceRuntime&)>& edit = {}) {
    // By default the probe and the seeded conflict list the same holders. A test that wants them
    // to disagree assigns holders_ after this call.
    holders_ = holders;
    ServiceRuntime r = new_idle_runtime("proj");
    r.process_status = ProcessStatus::Crashed;
    r.launch_spec = definition_;
    r.config_matches = true;
    // Without holders there is no conflict at all: front() needs a non-empty list, and issue()
    // then gives 0.
    if (!holders.empty()) {
      PortConflict c;
      c.port = holders.front()->port();
      for (const Holder* h : holders) c.holders.push_back(h->record(dir_.path().string()));
      c.match_kind = MatchKind::Exact;
      // Adopt is seeded whatever the number of holders, although the classifier gives Cancel for
      // two groups. The refusal to adopt two holders therefore does not come from this seeded
      // value.
      c.default_action = ConflictAction::Adopt;
      c.config_matches = true;
      r.conflict = c;
    }
    // The edit comes last, so it can override any of the values above before the record is stored.
    if (edit) edit(r);
    const uint64_t generation = seed_run("web", std::move(r));
    // The issue revision has to equal the revision of the stored record, so it is filled in only
    // after seed_run has stored it. Requests made with issue() then match the report.
    manager_->with_services([&](ServiceTable& t) {
      ServiceRuntime& rt = t.at("web");
      if (rt.conflict) rt.conflict->issue_revision = rt.revision;
    });
    return generation;
  }
  // The snapshot is taken under with_services and carries only the fields listed. The others keep
  // their defaults in the copy, so a test that checks another field must add it here first. at()
  // throws if "web" has no record.
  ServiceRuntime record() {
    return manager_->with_services([](ServiceTable& t) {
      const ServiceRuntime& r = t.at("web");
      ServiceRuntime copy;
      copy.generation = r.generation;
      copy.revision = r.revision;
      copy.process_status = r.process_status;
      copy.ownership = r.ownership;
      copy.adopted_pids = r.adopted_pids;
      copy.recovery = r.recovery;
      copy.conflict = r.conflict;
      copy.working_dir = r.working_dir;
      return copy;
    });
  }
  uint64_t issue() { return record().conflict ? record().conflict->issue_revision : 0; }

  // Turns the callback into a blocking call. An answer given before get_future() is kept in the
  // promise's shared state. Silence for 20 s becomes "no answer", which matches none of the
  // expected codes, so the test fails instead of hanging.
  Status recover(uint64_t generation, std::optional<uint64_t> issue_revision,
                 const std::string& action) {
    std::promise<Status> answered;
    recover_service(manager_, app_, "web", generation, issue_revision, action,
                    [&](Status s) { answered.set_value(std::move(s)); });
    auto f = answered.get_future();
    if (f.wait_for(20s) != std::future_status::ready) return fail("no answer");
    return f.get();
  }

  std::shared_ptr<ConfigOwner> owner_;
  Service definition_;
  // Not owned: these point at Holder objects local to a test body, which must be alive whenever
  // the probe runs.
  std::vector<const Holder*> holders_;
};

TEST_F(RecoveryTest, RequestsAgainstAnotherPictureAreRefused) {
  Holder holder;
  const uint64_t generation = seed_crash({&holder});
  const uint64_t current = record().conflict->issue_revision;
  struct Case {
    std::string action;
    uint64_t generation;
    std::optional<uint64_t> issue_revision;
    std::string code;
    bool recorded;  // the failure lands on the record
  } cases[] = {
      {"restart", generation, current, "not-eligible", false},
      {"retry", generation + 100, current, "state-changed", false},
      {"adopt", generation + 100, current, "state-changed", false},
      {"adopt", generation, std::nullopt, "conflict-changed", true},
      {"replace", generation, current - 1, "conflict-changed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.code);
    // Taken per row, because the rows share one record and an earlier row may have left a recovery
    // error on it.
    const ServiceRuntime before = record();
    Status s = recover(c.generation, c.issue_revision, c.action);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.code);
    const ServiceRuntime after = record();
    EXPECT_EQ(after.process_status, ProcessStatus::Crashed);
    EXPECT_EQ(after.conflict, before.conflict);
    if (c.recorded) {
      ASSERT_TRUE(after.recovery);
      EXPECT_EQ(after.recovery->phase, RecoveryPhase::Error);
      EXPECT_EQ(after.recovery->error, c.code);
      // The last two rows expect the same code, so the action is what tells them apart: after
      // "replace" the record must name replace, not the adopt failure left by the row before.
      EXPECT_EQ(recovery_action_word(after.recovery->action), c.action);
    } else {
      EXPECT_EQ(after.recovery, before.recovery);
      // An equal revision shows that the record was not touched, not even rewritten with the same
      // values.
      EXPECT_EQ(after.revision, before.revision);
    }
    EXPECT_TRUE(holder.listening());
  }
}

TEST_F(RecoveryTest, ASecondRequestLeavesThePendingRecoveryAlone) {
  Holder holder;
  const RecoveryInfo first{"r-first", RecoveryAction::Adopt, RecoveryPhase::Pending, std::nullopt};
  const uint64_t generation = seed_crash({&holder}, [&](ServiceRuntime& r) { r.recovery = first; });
  const size_t before = statuses_of("web").size();
  Status s = recover(generation, issue(), "replace");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "state-changed");
  EXPECT_EQ(record().recovery, first);
  // The generation is current and "retry" is a real action, so the pending recovery is what keeps
  // this failure off the record.
  recovery_save_failed(*manager_, *app_, "web", generation, "retry");
  EXPECT_EQ(record().recovery, first);
  EXPECT_GT(statuses_of("web").size(), before);  // the page still hears the status
  EXPECT_TRUE(holder.listening());
}

TEST_F(RecoveryTest, SaveFailuresAreRecordedOnlyForARealActionAndTheRunSeen) {
  // Never ran: generation 0 makes the record.
  recovery_save_failed(*manager_, *app_, "web", 0, "retry");
  ServiceRuntime r = record();
  ASSERT_TRUE(r.recovery);
  EXPECT_EQ(r.recovery->phase, RecoveryPhase::Error);
  EXPECT_EQ(r.recovery->error, "config-save");
  const uint64_t revision = r.revision;
  // Each call misses on one point: "restart" is no recovery action, 7 is not the record's
  // generation, and "gone" is not in the config.
  recovery_save_failed(*manager_, *app_, "web", 0, "restart");
  recovery_save_failed(*manager_, *app_, "web", 7, "adopt");
  recovery_save_failed(*manager_, *app_, "gone", 0, "adopt");
  EXPECT_EQ(record().revision, revision);
  EXPECT_FALSE(manager_->with_services([](ServiceTable& t) { return t.count("gone") > 0; }));
}

TEST_F(RecoveryTest, AdoptTracksTheHolderAsTheService) {
  Holder holder;
  const uint64_t generation = seed_crash({&holder});
  ASSERT_TRUE(recover(generation, issue(), "adopt"));
  const ServiceRuntime r = record();
  EXPECT_EQ(r.process_status, ProcessStatus::Adopted);
  EXPECT_EQ(r.ownership, Ownership::Adopted);
  // The generation moves on, so a request still carrying the crashed run's number no longer
  // matches.
  EXPECT_GT(r.generation, generation);
  EXPECT_EQ(r.adopted_pids, std::vector<int32_t>{holder.pid()});
  EXPECT_EQ(r.working_dir, definition_.path);
  EXPECT_FALSE(r.recovery);
  EXPECT_FALSE(r.conflict);
  ASSERT_TRUE(wait_status("web", "adopted"));
  const auto lines = manager_->logs().lines("web");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().text.find("adopted running process (pid " + std::to_string(holder.pid()) +
                                   ") on :" + std::to_string(holder.port())),
            std::string::npos);
  EXPECT_TRUE(holder.listening());  // left running as it was
}

TEST_F(RecoveryTest, AdoptRefusesHoldersItCannotTakeOver) {
  Holder a, b;  // two sessions, so two groups
  const uint64_t generation = seed_crash({&a, &b});
  Status s = recover(generation, issue(), "adopt");
  ASSERT_FALSE(s);
  // The issue revision is current, so it is the holders that are refused. Unlike the same code for
  // "restart", this refusal is recorded, as the last check shows.
  EXPECT_EQ(s.error(), "not-eligible");
  EXPECT_EQ(record().process_status, ProcessStatus::Crashed);
  EXPECT_EQ(record().recovery->error, "not-eligible");
}

TEST_F(RecoveryTest, ReplaceStopsTheHolderAndStartsTheService) {
  Holder holder;
  const uint64_t generation = seed_crash({&holder});
  ASSERT_TRUE(recover(generation, issue(), "replace"));
  // Checked without waiting: a replace answers success only once the holder has let go of the
  // port.
  EXPECT_FALSE(holder.listening());
  ASSERT_TRUE(wait_status("web", "running"));
  EXPECT_EQ(record().ownership, Ownership::Owned);
}

TEST_F(RecoveryTest, ReplaceForcesAHolderThatIgnoresTerm) {
  // TERM alone cannot end this holder, so the replace succeeds only by going on to force.
  Holder holder({.ignore_term = true});
  const uint64_t generation = seed_crash({&holder});
  ASSERT_TRUE(recover(generation, issue(), "replace"));
  EXPECT_FALSE(holder.listening());
  ASSERT_TRUE(wait_status("web", "running"));
}

TEST_F(RecoveryTest, ANewListenerDuringTheCheckRefreshesTheReport) {
  Holder first, second;
  const uint64_t generation = seed_crash({&first});
  const uint64_t seen = issue();
  // The report still names one holder while the probe now finds two. The request carries the
  // current issue revision, so the mismatch shows up only in the live check.
  holders_ = {&first, &second};
  Status s = recover(generation, seen, "replace");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "conflict-changed");
  const ServiceRuntime r = record();
  ASSERT_TRUE(r.conflict);
  EXPECT_EQ(r.conflict->holders.size(), 2u);
  // With a newer issue revision, repeating the request with `seen` would be refused until the user
  // has the new report.
  EXPECT_GT(r.conflict->issue_revision, seen);
  EXPECT_EQ(r.conflict->match_kind, MatchKind::Exact);
  EXPECT_EQ(r.conflict->default_action, ConflictAction::Cancel);  // two groups
  EXPECT_TRUE(first.listening());                                 // nothing was stopped
  EXPECT_TRUE(second.listening());
}

TEST_F(RecoveryTest, AStopOfAHolderThatIsNoLongerThatProcessSendsNothing) {
  Holder holder;
  // The seeded operation id, action and pending phase match the context below, leaving the
  // holder's identity as the only thing that can fail at first.
  const uint64_t generation = seed_crash({&holder}, [](ServiceRuntime& r) {
    r.recovery = RecoveryInfo{"r-mine", RecoveryAction::Replace, RecoveryPhase::Pending, {}};
  });
  RecoveryContext ctx{manager_, app_, "web", "r-mine", RecoveryAction::Replace, generation};
  PortHolder stale = holder.record(dir_.path().string());
  // The pid is right but the rest of the identity is not, as when a pid has passed to another
  // process. Matching on the pid alone would signal the wrong one.
  stale.identity = std::to_string(holder.pid()) + ":1:2";
  Status s = stop_port_holder(ctx, stale, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "conflict-changed");
  EXPECT_TRUE(holder.listening());
  // Now the holder's identity is the real one and the operation id differs from the record's, so
  // the stop is refused for a recovery that no longer owns the run.
  ctx.operation_id = "r-other";
  EXPECT_EQ(stop_port_holder(ctx, holder.record(""), true).error(), "state-changed");
  EXPECT_TRUE(holder.listening());
}

TEST_F(RecoveryTest, RetryStartsTheCrashedRun) {
  const uint64_t generation = seed_crash({});
  // No conflict was seeded, so a retry needs no issue revision, whereas an adopt without one is
  // refused above.
  ASSERT_TRUE(recover(generation, std::nullopt, "retry"));
  ASSERT_TRUE(wait_status("web", "running"));
  // The new run's generation is passed, so the refusal comes from its being up already and not
  // from an outdated number.
  Status again = recover(record().generation, std::nullopt, "retry");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "state-changed");
}

// ---- control for MCP clients ----

TEST_F(RecoveryTest, ControlServiceTable) {
  // Never ran: only generation 0 starts it.
  EXPECT_EQ(control_service(manager_, app_, definition_, 5, true).error(), "state-changed");
  ASSERT_TRUE(control_service(manager_, app_, definition_, 0, true));
  ASSERT_TRUE(wait_status("web", "running"));
  const uint64_t running = record().generation;
  const uint64_t revision = record().revision;
  // Running and ours: a start changes nothing.
  ASSERT_TRUE(control_service(manager_, app_, definition_, running, true));
  EXPECT_EQ(record().revision, revision);
  EXPECT_EQ(control_service(manager_, app_, definition_, running + 1, false).error(),
            "state-changed");
  {
    // The config-write permit is held for this block only. Inside it the stop is refused as
    // "unavailable"; once it is released, the same call with the same generation succeeds.
    auto permit = manager_->admission().admit(AdmissionKind::ConfigWrite);
    ASSERT_TRUE(permit);
    EXPECT_EQ(control_service(manager_, app_, definition_, running, false).error(), "unavailable");
  }
  ASSERT_TRUE(control_service(manager_, app_, definition_, running, false));
  ASSERT_TRUE(wait_status("web", "stopped"));

  Holder holder;
  // The adopted generation is passed on, so ownership alone decides: neither a start nor a stop
  // may touch a process that was not launched here.
  const uint64_t adopted = mark_adopted_for_tests(*manager_, "web", "proj", holder.pid());
  EXPECT_EQ(control_service(manager_, app_, definition_, adopted, true).error(), "not-owned");
  EXPECT_EQ(control_service(manager_, app_, definition_, adopted, false).error(), "not-owned");
  EXPECT_TRUE(holder.listening());

  // Messages are mapped to codes, and a text that is already a code, such as "state-changed",
  // comes back unchanged.
  EXPECT_EQ(control_error_code("service is already running"), "state-changed");
  EXPECT_EQ(control_error_code("state-changed"), "state-changed");
  EXPECT_EQ(control_error_code(kFinalizationInProgress), "unavailable");
}

}  // namespace
}  // namespace harbrine::testing
