// A crash on a port that another process holds, end to end with real lsof:
// the crash path's diagnosis stores the report the page offers recovery
// from, adopt and replace act on the holders the real probe finds, and the
// real sampler ends an adopted run whose holder is killed. Holders are
// python processes in sessions of their own, reaped by the test; docker is
// a stub reached through the login shell of a temporary HOME.
#include "runtime/conflict_diagnosis.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "config/config_owner.h"
#include "fixture.h"
#include "holders.h"
#include "runtime/holder_probe.h"
#include "runtime/metrics.h"
#include "runtime/port_conflict.h"
#include "runtime/recovery.h"

namespace harbrine::testing {
namespace {

// The diagnosis and the classification as the application wires them.
class DiagnosingHooks : public RuntimeHooks {
 public:
  void start_readiness_probe(const ManagerPtr&, const AppPtr&, const std::string&, uint64_t,
                             const Config&) override {}
  void diagnose_port_conflict(const ManagerPtr& manager, const AppPtr& app, uint64_t generation,
                              const std::string& service_id, const std::string& path,
                              uint64_t session_generation,
                              std::optional<Event> event_template) override {
    harbrine::diagnose_port_conflict(manager, app, generation, service_id, path, session_generation,
                                     std::move(event_template));
  }
  void start_crash_notification(const AppPtr&) override {}
  PortClassification classify_port_holders(const std::string& path,
                                           const std::vector<PortHolder>& holders) override {
    return classify_conflict(path, holders);
  }
};

const std::string kContainerId(64, 'a');

class DiagnosisTest : public RuntimeTest {
 protected:
  explicit DiagnosisTest(int workers = 2) : RuntimeTest(workers) {}

  void SetUp() override {
    RuntimeTest::SetUp();
    manager_->set_hooks(std::make_shared<DiagnosingHooks>());
    auto owner = open_config_owner_at(dir_ / "config" / "config.json", "test.harbrine.diagnosis");
    ASSERT_TRUE(owner.ok()) << owner.error().message;
    owner_ = std::shared_ptr<ConfigOwner>(std::move(*owner));
    app_->manage(owner_);
    app_->manage(manager_);
    // Only the stub folder is on the login shell's PATH: no installed
    // docker is found unless a test writes the stub.
    std::filesystem::create_directories(dir_ / "home" / "bin");
    std::filesystem::create_directories(service_dir());
    write_file(dir_ / "home" / ".bash_profile",
               "export PATH='" + (dir_ / "home" / "bin").string() + "'\n");
    manager_->port_probes().docker = std::make_shared<DockerLocator>(
        DockerLocator::Settings{"/bin/bash", {{"HOME", (dir_ / "home").string()}}, kProbeLimit});
    set_holder_probe(manager_holder_probe(manager_));
    set_replace_timing_for_tests(ReplaceTiming{20ms, 300ms, 1500ms});
  }
  void TearDown() override {
    set_holder_probe(nullptr);
    set_replace_timing_for_tests(std::nullopt);
    RuntimeTest::TearDown();
  }

  std::filesystem::path service_dir() const { return dir_ / "app"; }

  // A service that really tries to bind `port` and, like a node server,
  // names it in its error when the address is taken.
  Service define(uint16_t port) {
    const std::string p = std::to_string(port);
    Service s =
        service("web", "python3 -c \"import socket; socket.socket().bind(('127.0.0.1', " + p +
                           "))\" || { echo 'Error: listen EADDRINUSE: address already in use "
                           "127.0.0.1:" +
                           p + "'; exit 1; }");
    s.path = service_dir().string();
    auto done = commit_config(*owner_, std::nullopt, false, [&](AppConfig& c, Native&) {
      c.services = {s};
      return std::optional<std::string>();
    });
    EXPECT_TRUE(done.ok());
    return s;
  }

  // Starts the service and waits for the status that carries its report.
  std::optional<json::Value> crash_with_report(const Service& s) {
    EXPECT_TRUE(start_service(manager_, app_, s));
    auto e = app_->wait_for_event(
        "service-status",
        [](const json::Value& v) {
          const json::Value* c = v.find("conflict");
          return text_of(v, "service_id") == "web" && c != nullptr && !c->is_null();
        },
        20s);
    if (!e) return std::nullopt;
    return e->value();
  }

  void docker_stub(const std::string& stop_exit, const std::string& inspect_id) {
    const auto path = dir_ / "home" / "bin" / "docker";
    write_file(path,
               "#!/bin/sh\ncase \"$1\" in\n"
               "ps) printf 'app-web-1\\t" +
                   service_dir().string() + "\\t127.0.0.1:" + std::to_string(port_) +
                   "->80/tcp\\n' ;;\n"
                   "inspect) echo '" +
                   inspect_id + "' ;;\nstop) exit " + stop_exit + " ;;\nesac\n");
    ::chmod(path.c_str(), 0755);
  }

  // Starts the service and waits for its crash; the crashed generation.
  uint64_t crash(const Service& s) {
    const size_t from = app_->event_count();
    EXPECT_TRUE(start_service(manager_, app_, s));
    const auto status = wait_status("web", "crashed", 10s, from);
    return status ? status->find("generation")->as_unsigned() : 0;
  }

  // Whether a status carrying a report comes within `limit`, from `from`,
  // for a run of `generation` or later.
  bool report_comes(size_t from, std::chrono::milliseconds limit, uint64_t generation = 0) {
    return app_
        ->wait_for_event(
            "service-status",
            [&](const json::Value& v) {
              const json::Value* c = v.find("conflict");
              return text_of(v, "service_id") == "web" && c != nullptr && !c->is_null() &&
                     v.find("generation")->as_unsigned() >= generation;
            },
            limit, from)
        .has_value();
  }

  std::string run_id(uint64_t generation) {
    return manager_->with_current_run("web", generation,
                                      [](ServiceRuntime& r) { return r.run_id; });
  }

  Status recover(uint64_t generation, std::optional<uint64_t> issue, const std::string& action) {
    std::promise<Status> answered;
    recover_service(manager_, app_, "web", generation, issue, action,
                    [&](Status s) { answered.set_value(std::move(s)); });
    auto f = answered.get_future();
    if (f.wait_for(30s) != std::future_status::ready) return fail("no answer");
    return f.get();
  }

  std::shared_ptr<ConfigOwner> owner_;
  uint16_t port_ = 0;
};

TEST_F(DiagnosisTest, TheProbeAndTheSamplerReadOneIdentity) {
  Holder holder({.cwd = service_dir().string()});
  ASSERT_NE(holder.port(), 0);
  Result<std::vector<PortHolder>> found =
      probe_pid_identity(manager_->port_probes(), holder.port());
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  const PortHolder& h = found->front();
  EXPECT_EQ(h.kind, HolderKind::Native);
  EXPECT_EQ(h.pid, holder.pid());
  EXPECT_EQ(h.pgid, holder.pid());  // its own session
  EXPECT_EQ(h.name, "python3");
  EXPECT_EQ(h.cwd, canonical_path_text(service_dir().string()));
  ASSERT_TRUE(h.identity);
  // An adopted holder is kept alive by the sampler on this same text.
  EXPECT_EQ(h.identity, make_proc_process_table()->identity(holder.pid()));

  holder.kill_and_reap();
  found = probe_pid_identity(manager_->port_probes(), holder.port());
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
}

TEST_F(DiagnosisTest, ACrashOnAHeldPortOffersAdoptAndTheAdoptedHolderEndsWhenKilled) {
  Holder holder({.cwd = service_dir().string()});
  ASSERT_NE(holder.port(), 0);
  const std::optional<json::Value> status = crash_with_report(define(holder.port()));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status_is(*status, "crashed"));
  const json::Value& c = *status->find("conflict");
  EXPECT_EQ(c.find("port")->as_unsigned(), holder.port());
  EXPECT_EQ(text_of(c, "match_kind"), "exact");
  EXPECT_EQ(text_of(c, "default_action"), "adopt");
  EXPECT_EQ(json::write_compact(*c.find("config_matches")), "true");
  ASSERT_EQ(c.find("holders")->as_array().size(), 1u);
  const json::Value& h = c.find("holders")->as_array()[0];
  EXPECT_EQ(h.find("pid")->as_unsigned(), static_cast<uint64_t>(holder.pid()));
  EXPECT_EQ(text_of(h, "name"), "python3");
  EXPECT_EQ(text_of(h, "kind"), "native");
  EXPECT_EQ(text_of(h, "cwd"), canonical_path_text(service_dir().string()));
  EXPECT_EQ(text_of(h, "identity"), process_identity(holder.pid()).value_or("?"));

  const uint64_t generation = status->find("generation")->as_unsigned();
  const std::string run_id =
      manager_->with_current_run("web", generation, [](ServiceRuntime& r) { return r.run_id; });
  const auto event = wait_event([&](const Event& e) {
    return e.event == EventKind::ServicePortConflict && e.facts.count("port") &&
           json::write_compact(e.facts.at("port")) == std::to_string(holder.port());
  });
  ASSERT_TRUE(event);
  EXPECT_EQ(json::write_compact(event->facts.at("result")), "\"detected\"");
  EXPECT_EQ(event->run, run_id);

  ASSERT_TRUE(recover(generation, c.find("issue_revision")->as_unsigned(), "adopt"));
  const auto adopted = wait_status("web", "adopted");
  ASSERT_TRUE(adopted);
  const uint64_t adopted_generation = adopted->find("generation")->as_unsigned();

  // The real sampler samples the adopted group and keeps it while the
  // holder is the same process...
  const size_t before = app_->event_count();
  MetricsSampler sampler(manager_, app_, online_cpus(), make_proc_process_table(), 100ms);
  ASSERT_TRUE(app_->wait_for_event(
      "service-metrics",
      [](const json::Value& v) {
        const json::Value* m = v.find("metrics");
        const json::Value* web = m ? m->find("web") : nullptr;
        return web != nullptr && !web->is_null();
      },
      10s, before));
  EXPECT_EQ(manager_->with_current_run("web", adopted_generation,
                                       [](ServiceRuntime& r) { return r.process_status; }),
            ProcessStatus::Adopted);
  // ...and ends the run once it is killed from outside.
  const size_t killed = app_->event_count();
  holder.kill_and_reap();
  EXPECT_TRUE(wait_status("web", "stopped", 10s, killed, adopted_generation));
  sampler.stop();
}

TEST_F(DiagnosisTest, AContainerThatDockerCannotFreeEndsTheReplace) {
  Holder holder({.name = "docker-proxy", .cwd = "/"});
  ASSERT_NE(holder.port(), 0);
  port_ = holder.port();
  // `docker stop` says it stopped the container, but docker-proxy keeps
  // the port.
  docker_stub("0", kContainerId);
  const std::optional<json::Value> status = crash_with_report(define(holder.port()));
  ASSERT_TRUE(status);
  const json::Value& c = *status->find("conflict");
  ASSERT_EQ(c.find("holders")->as_array().size(), 1u);
  const json::Value& h = c.find("holders")->as_array()[0];
  EXPECT_EQ(text_of(h, "kind"), "docker");
  EXPECT_EQ(text_of(h, "name"), "docker-proxy");
  EXPECT_EQ(text_of(h, "container"), "app-web-1");
  EXPECT_EQ(text_of(h, "workdir"), canonical_path_text(service_dir().string()));
  EXPECT_EQ(text_of(h, "identity"), kContainerId);
  EXPECT_EQ(text_of(c, "match_kind"), "exact");
  EXPECT_EQ(text_of(c, "default_action"), "cancel");  // no native holder to adopt

  const uint64_t generation = status->find("generation")->as_unsigned();
  const uint64_t issue = c.find("issue_revision")->as_unsigned();
  Status s = recover(generation, issue, "replace");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "port-not-free");
  EXPECT_TRUE(holder.listening());  // containers are never forced

  docker_stub("1", kContainerId);
  s = recover(generation, issue, "replace");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "stop-failed");
  EXPECT_EQ(manager_->with_services([](ServiceTable& t) { return t.at("web").recovery->error; }),
            "stop-failed");

  // A short id is no identity.
  docker_stub("0", "abcdef012345");
  EXPECT_EQ(docker_container_id(manager_->port_probes(), "app-web-1"), std::nullopt);
}

// A report goes only on the run that still waits for one. A stop and a new
// start while the holders are looked up leave no report and no conflict
// event; a stop or a recovery while the store waits for the operation gate
// (the conflict event is recorded by then) leave no report.
TEST_F(DiagnosisTest, ARunThatMovedOnGetsNoReport) {
  Holder holder({.cwd = service_dir().string()});
  ASSERT_NE(holder.port(), 0);
  const Service s = define(holder.port());
  const auto conflict_event_of = [&](const std::string& run, std::chrono::milliseconds limit) {
    return wait_event(
               [&](const Event& e) {
                 return e.event == EventKind::ServicePortConflict && e.run == run;
               },
               limit)
        .has_value();
  };

  {
    SCOPED_TRACE("a stop and a start while the probe runs");
    StepWatch watch(BlockingStep::ConflictProbe);
    const uint64_t generation = crash(s);
    const std::string run = run_id(generation);
    ASSERT_TRUE(watch.wait_entered(BlockingStep::ConflictProbe, 10s));
    ASSERT_TRUE(stop_service(manager_, app_, "web"));
    ASSERT_TRUE(start_service(manager_, app_, service("web", "sleep 60")));
    const size_t changed = app_->event_count();
    watch.release();
    EXPECT_FALSE(conflict_event_of(run, 3s));
    EXPECT_FALSE(report_comes(changed, 0ms));
    const size_t stopping = app_->event_count();
    ASSERT_TRUE(stop_service(manager_, app_, "web"));
    ASSERT_TRUE(wait_status("web", "stopped", 10s, stopping));
  }

  struct Change {
    const char* name;
    std::function<void(uint64_t)> apply;
  };
  const std::vector<Change> changes = {
      {"a stop", [&](uint64_t) { ASSERT_TRUE(stop_service(manager_, app_, "web")); }},
      {"a recovery",
       [&](uint64_t generation) {
         manager_->with_current_run("web", generation, [](ServiceRuntime& r) {
           r.recovery =
               RecoveryInfo{new_operation_id(), RecoveryAction::Retry, RecoveryPhase::Pending, {}};
         });
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(std::string(change.name) + " while the store waits for the gate");
    StepWatch watch;
    auto gate = manager_->lock_operation_gate();
    const uint64_t generation = crash(s);
    ASSERT_TRUE(conflict_event_of(run_id(generation), 10s));
    ASSERT_TRUE(watch.wait_entered(BlockingStep::OperationGate, 10s));
    change.apply(generation);
    const size_t changed = app_->event_count();
    gate.unlock();
    EXPECT_FALSE(report_comes(changed, 1500ms));
    manager_->with_current_run("web", generation, [](ServiceRuntime& r) {
      EXPECT_FALSE(r.conflict.has_value());
      r.recovery.reset();
    });
  }
}

// The diagnosis and the recovery with one worker.
class DiagnosisOneWorker : public DiagnosisTest {
 protected:
  DiagnosisOneWorker() : DiagnosisTest(1) {}
};

// The crash report's store, a recovery's steps and the record of a failed
// recovery wait for the operation gate, which a commit holds across its
// fsync, on the blocking pool: while the test holds the gate, the one
// worker still runs the runtime's timers.
TEST_F(DiagnosisOneWorker, AHeldOperationGateLeavesTheWorkerFree) {
  Holder holder({.cwd = service_dir().string()});
  ASSERT_NE(holder.port(), 0);
  const Service s = define(holder.port());
  // Holds the gate until the step waits for it, shows a timer running on
  // the worker meanwhile, then lets the step go.
  const auto while_gate_held = [&](const std::function<void()>& begin) {
    StepWatch watch;
    auto gate = manager_->lock_operation_gate();
    begin();
    ASSERT_TRUE(watch.wait_entered(BlockingStep::OperationGate, 10s));
    const std::optional<std::thread::id> worker = timer_thread(5s);
    ASSERT_TRUE(worker) << "the one worker waits for the gate";
    EXPECT_NE(*worker, watch.thread(BlockingStep::OperationGate));
  };
  const auto answer = std::make_shared<std::promise<Status>>();
  const auto answered = [&] {
    auto f = answer->get_future();
    return f.wait_for(30s) == std::future_status::ready ? f.get() : fail("no answer");
  };

  {
    SCOPED_TRACE("the crash report's store");
    uint64_t generation = 0;
    const size_t from = app_->event_count();
    while_gate_held([&] { generation = crash(s); });
    ASSERT_TRUE(report_comes(from, 10s));
    ASSERT_NE(generation, 0u);

    SCOPED_TRACE("a recovery's step");
    const size_t retried = app_->event_count();
    while_gate_held([&] {
      recover_service(manager_, app_, "web", generation, std::nullopt, "retry",
                      [answer](Status st) { answer->set_value(std::move(st)); });
    });
    EXPECT_TRUE(answered());
    // The new run crashes on the held port too, and gets its report.
    ASSERT_TRUE(report_comes(retried, 10s, generation + 1));
  }
  {
    SCOPED_TRACE("the record of a failed recovery");
    const uint64_t generation = service_status_of(*manager_, "web").generation;
    ASSERT_TRUE(manager_->admission()
                    .begin_update_finalization(FinalizationMode::Manual, *manager_, *app_)
                    .ok());
    *answer = std::promise<Status>();
    while_gate_held([&] {
      recover_service(manager_, app_, "web", generation, std::nullopt, "retry",
                      [answer](Status st) { answer->set_value(std::move(st)); });
    });
    const Status refused = answered();
    manager_->admission().end_update_finalization();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "state-changed");
    const std::optional<RecoveryInfo> recorded =
        manager_->with_current_run("web", generation, [](ServiceRuntime& r) { return r.recovery; });
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->phase, RecoveryPhase::Error);
    EXPECT_EQ(recorded->error, "state-changed");
  }
}

}  // namespace
}  // namespace harbrine::testing
