// The calls the runtime makes into the hooks (readiness probing, crash
// notification, port-conflict diagnosis and classification) and the
// updater's way back out of quitting: each must be made with the right run,
// at the right moment, so a real implementation plugged in sees what it
// needs.
#include <condition_variable>
#include <mutex>
#include <set>

#include "fixture.h"

namespace harbrine::testing {
namespace {

// Plugs a recorder into the runtime in place of real hooks and checks what it is told. The probe,
// diagnosis and notification overrides store their arguments under one mutex and signal a
// condition variable, so a test can wait for a call, copy the records out and compare them with
// the manager's own state. Two tests start shell commands and let the runtime make the calls;
// another seeds a crashed run and calls the conflict replacement directly. The last covers the
// quitting state and looks at no record.
class RecordingHooks : public RuntimeHooks {
 public:
  struct Probe {
    std::string service_id;
    uint64_t generation;
    Config readiness;
  };
  // Filled by position from a braced list, so the field order matters: generation and
  // session_generation are both uint64_t, and swapping them would still compile.
  struct Diagnosis {
    uint64_t generation;
    std::string service_id;
    std::string path;
    uint64_t session_generation;
    std::optional<Event> event_template;
  };

  void start_readiness_probe(const std::shared_ptr<ProcessManager>&,
                             const std::shared_ptr<AppHandle>&, const std::string& service_id,
                             uint64_t generation, const Config& readiness) override {
    // The record is added under the mutex, so a waiter cannot check its condition, miss the change
    // and then sleep through the signal that follows.
    with_lock(mutex_, [&] { probes.push_back({service_id, generation, readiness}); });
    changed_.notify_all();
  }
  void diagnose_port_conflict(const std::shared_ptr<ProcessManager>&,
                              const std::shared_ptr<AppHandle>&, uint64_t generation,
                              const std::string& service_id, const std::string& path,
                              uint64_t session_generation,
                              std::optional<Event> event_template) override {
    with_lock(mutex_, [&] {
      diagnoses.push_back(
          {generation, service_id, path, session_generation, std::move(event_template)});
    });
    changed_.notify_all();
  }
  void start_crash_notification(const std::shared_ptr<AppHandle>&) override {
    with_lock(mutex_, [&] { ++notifications; });
    changed_.notify_all();
  }
  // The answer is fixed. The classification tests never pair Exact with Kill, so finding both in a
  // published conflict shows that the hook's answer was used.
  PortClassification classify_port_holders(const std::string& path,
                                           const std::vector<PortHolder>& holders) override {
    // Takes no lock of its own and signals nobody, so wait() is no use for this list; the test
    // reads it after a direct call has returned.
    classified.emplace_back(path, holders.size());
    return {MatchKind::Exact, ConflictAction::Kill};
  }

  // Waits until `done` holds (read under the hooks' lock).
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition runs with mutex_ held, so it must look at the fields directly: calling read()
    // inside it would lock the same non-recursive mutex again. The result is false if the limit
    // passes first.
    return changed_.wait_for(lock, limit, done);
  }
  // T has to be named at the call, because it cannot be deduced from a lambda through
  // std::function. The result is returned by value, so it can be examined after the lock is
  // released.
  template <class T>
  T read(const std::function<T()>& f) {
    return with_lock(mutex_, f);
  }

  std::vector<Probe> probes;
  std::vector<Diagnosis> diagnoses;
  int notifications = 0;
  std::vector<std::pair<std::string, size_t>> classified;  // under the services lock

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class Hooks : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // Installed before the test body starts any service, so each run a test starts has the
    // recorder in place.
    manager_->set_hooks(hooks_);
  }

  // The run and operation ids of the current run of `id`.
  std::pair<std::string, std::string> run_ids(const std::string& id) {
    // Both ids are copied within one visit to the table, so they belong to the same run. The
    // service must already be in the table.
    return manager_->with_services([&](const ServiceTable& services) {
      const ServiceRuntime& r = services.at(id);
      return std::make_pair(r.run_id, r.operation_id);
    });
  }

  std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>();
};

TEST_F(Hooks, AReadinessProbeStartsOnlyForARunWithASetting) {
  Service probed = service("probed", "sleep 100");
  probed.readiness = Config{"http", "http://127.0.0.1:9/health"};
  ASSERT_TRUE(start_service(manager_, app_, probed).ok());
  ASSERT_TRUE(start_service(manager_, app_, service("plain", "sleep 100")).ok());
  // Waiting for both services gives the plain one its chance to cause a probe; otherwise the count
  // of one below would prove little.
  ASSERT_TRUE(drive_until([&] {
    return service_status_of(*manager_, "probed").process_status == ProcessStatus::Running &&
           service_status_of(*manager_, "plain").process_status == ProcessStatus::Running;
  }));
  ASSERT_TRUE(hooks_->wait([&] { return !hooks_->probes.empty(); }));
  const auto probes =
      hooks_->read<std::vector<RecordingHooks::Probe>>([&] { return hooks_->probes; });
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].service_id, "probed");
  EXPECT_EQ(probes[0].generation, service_status_of(*manager_, "probed").generation);
  EXPECT_EQ(probes[0].readiness, *probed.readiness);
}

TEST_F(Hooks, CrashesAreQueuedNotifiedOncePerBurstAndDiagnosed) {
  ASSERT_TRUE(start_service(manager_, app_, service("c3", "exit 3")).ok());
  ASSERT_TRUE(start_service(manager_, app_, service("c4", "exit 4")).ok());
  ASSERT_TRUE(start_service(manager_, app_, service("fine", "exit 0")).ok());
  ASSERT_TRUE(wait_status("c3", "crashed"));
  ASSERT_TRUE(wait_status("c4", "crashed"));
  ASSERT_TRUE(wait_status("fine", "stopped"));
  // Waits for at least two, so that a surplus diagnosis fails at the exact count below and not as
  // a timeout here.
  ASSERT_TRUE(hooks_->wait([&] { return hooks_->diagnoses.size() >= 2; }));
  // Two crashes but one notification: the pending list has not been taken yet, so the second crash
  // joins the first one's burst.
  EXPECT_EQ(hooks_->read<int>([&] { return hooks_->notifications; }), 1);

  auto crashes = manager_->take_pending_crashes();
  ASSERT_EQ(crashes.size(), 2u);
  // A set, because the two services run side by side and either may crash first.
  std::set<std::optional<int32_t>> codes{crashes[0].exit_code, crashes[1].exit_code};
  EXPECT_EQ(codes, (std::set<std::optional<int32_t>>{3, 4}));

  const auto diagnoses =
      hooks_->read<std::vector<RecordingHooks::Diagnosis>>([&] { return hooks_->diagnoses; });
  ASSERT_EQ(diagnoses.size(), 2u);  // a clean exit is not diagnosed
  for (const auto& d : diagnoses) {
    SCOPED_TRACE(d.service_id);
    EXPECT_EQ(d.path, dir_.path().string());
    EXPECT_EQ(d.generation, service_status_of(*manager_, d.service_id).generation);
    // The session generation is checked against the service's terminal, separately from the run's
    // generation above.
    EXPECT_EQ(d.session_generation, manager_->terminals().read(d.service_id, 0)->generation);
    ASSERT_TRUE(d.event_template);
    const auto [run, operation] = run_ids(d.service_id);
    EXPECT_EQ(d.event_template->event, EventKind::ServicePortConflict);
    EXPECT_EQ(d.event_template->facts.at("result"), json::Value("detected"));
    EXPECT_EQ(d.event_template->run, run);
    EXPECT_EQ(d.event_template->operation, operation);
    EXPECT_EQ(d.event_template->scope, service_scopes("proj", d.service_id));
  }

  // Once the list was taken, the next crash starts a new notification.
  ASSERT_TRUE(start_service(manager_, app_, service("c5", "exit 5")).ok());
  ASSERT_TRUE(wait_status("c5", "crashed"));
  ASSERT_TRUE(hooks_->wait([&] { return hooks_->notifications == 2; }));
}

TEST_F(Hooks, APendingConflictIsReplacedOnlyForItsOwnRecovery) {
  const Service definition = service("x", "npm run dev");
  ServiceRuntime crashed = new_idle_runtime("proj");
  crashed.process_status = ProcessStatus::Crashed;
  // The launch spec equals the definition passed in below, which is what makes config_matches true
  // later on.
  crashed.launch_spec = definition;
  crashed.recovery =
      RecoveryInfo{"op-1", RecoveryAction::Replace, RecoveryPhase::Pending, std::nullopt};
  const uint64_t generation = seed_run("x", std::move(crashed));
  PortHolder holder;
  holder.pid = 77;
  holder.pgid = 77;
  holder.name = "node";

  // Another generation or another recovery: nothing changes, nothing is sent.
  const uint64_t before = service_status_of(*manager_, "x").revision;
  // Each of these two calls has just one thing wrong: first the generation with the right
  // operation, then operation op-2 with the right generation. Together they show that both are
  // checked.
  replace_pending_conflict(*manager_, *app_, "x", generation + 1, "op-1", 3000, definition,
                           {holder});
  replace_pending_conflict(*manager_, *app_, "x", generation, "op-2", 3000, definition, {holder});
  EXPECT_EQ(service_status_of(*manager_, "x").revision, before);
  EXPECT_TRUE(statuses_of("x").empty());

  replace_pending_conflict(*manager_, *app_, "x", generation, "op-1", 3000, definition, {holder});
  auto published = statuses_of("x");
  ASSERT_EQ(published.size(), 1u);
  const json::Value* conflict = published[0].find("conflict");
  ASSERT_NE(conflict, nullptr);
  ASSERT_TRUE(conflict->is_object());
  EXPECT_EQ(conflict->find("port")->as_unsigned(), 3000u);
  EXPECT_EQ(text_of(*conflict, "match_kind"), "exact");
  EXPECT_EQ(text_of(*conflict, "default_action"), "kill");
  // The conflict carries the revision of the very status that published it, so the two numbers
  // must agree within one payload.
  EXPECT_EQ(conflict->find("issue_revision")->as_unsigned(),
            published[0].find("revision")->as_unsigned());
  EXPECT_TRUE(conflict->find("config_matches")->as_bool());
  EXPECT_EQ(conflict->find("holders")->as_array().size(), 1u);
  // One entry after three calls: the two refused ones never reached the classifier. The 1 is the
  // number of holders passed.
  EXPECT_EQ(hooks_->classified,
            (std::vector<std::pair<std::string, size_t>>{{dir_.path().string(), 1}}));

  // A definition edited since the launch no longer matches.
  Service edited = definition;
  edited.command = "npm start";
  // The same generation and op-1 are accepted a second time, so an earlier replacement does not
  // use up the recovery.
  replace_pending_conflict(*manager_, *app_, "x", generation, "op-1", 3000, edited, {holder});
  EXPECT_FALSE(service_status_of(*manager_, "x").conflict->config_matches);
}

TEST_F(Hooks, OnlyTheUpdaterTakesQuittingBack) {
  stop_all_processes(manager_);
  // Stopping everything leaves the manager quitting, and a start is then refused with this error.
  // The same service id is started again once the state is cleared.
  EXPECT_EQ(start_service(manager_, app_, service("u", "sleep 100")).error(),
            "application is quitting");
  manager_->clear_quitting_after_failed_install();
  EXPECT_FALSE(manager_->quitting());
  ASSERT_TRUE(start_service(manager_, app_, service("u", "sleep 100")).ok());
  EXPECT_TRUE(wait_status("u", "running"));
}

}  // namespace
}  // namespace harbrine::testing
