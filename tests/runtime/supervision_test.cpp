// Real services on real pseudo-terminals through a real login shell: start,
// output, ends, stops with escalation, the shutdown sweep.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "fixture.h"
#include "platform/unique_fd.h"
#include "runtime/proc_stat.h"
#include "runtime/pty.h"
#include "runtime/spawn.h"

namespace harbrine::testing {
namespace {

using Supervision = RuntimeTest;

uint64_t generation_of(const json::Value& v) { return v.find("generation")->as_unsigned(); }

std::string failure_text(const json::Value& v, const char* key) {
  const json::Value* f = v.find("failure");
  if (f == nullptr || f->is_null()) return {};
  return text_of(*f, key);
}

// The end's log line follows the published status: wait for it, bounded.
bool has_log(ProcessManager& m, const std::string& id, const std::string& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    for (const auto& l : m.logs().lines(id)) {
      if (l.text.rfind(prefix, 0) == 0) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

pid_t pgrp_of(pid_t pid) {
  const auto read = read_proc_stat(pid);
  if (!read) return -1;
  const std::string& stat = *read;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  int ppid, pgrp;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return -1;
  return pgrp;
}

TEST_F(Supervision, StartsThroughTheShellAndStopsGracefully) {
  EXPECT_EQ(json::write_compact(get_statuses(*manager_)), "{}");
  ASSERT_TRUE(start_service(manager_, app_, service("web", "sh -c 'echo hi; sleep 100'")).ok());
  // The command replied after "starting" was published.
  auto starting = statuses_of("web");
  ASSERT_FALSE(starting.empty());
  EXPECT_TRUE(status_is(starting.front(), "starting"));
  auto running = wait_status("web", "running");
  ASSERT_TRUE(running);
  EXPECT_EQ(generation_of(*running), generation_of(starting.front()));
  ASSERT_TRUE(wait_output("web", "hi"));
  EXPECT_TRUE(has_log(*manager_, "web", "harbrine: started `sh -c 'echo hi; sleep 100'` (pid "));

  auto chunk = terminal_read(*manager_, "web", 0);
  EXPECT_TRUE(chunk.find("alive")->as_bool());
  const auto pid = static_cast<pid_t>(chunk.find("pid")->as_unsigned());
  EXPECT_EQ(pgrp_of(pid), pid);  // leads its own group

  const size_t mark = app_->event_count();
  ASSERT_TRUE(stop_service(manager_, app_, "web").ok());
  auto stopped = wait_status("web", "stopped", 10s, mark);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->find("exit_code")->is_null() || stopped->find("exit_code")->is_integer());
  EXPECT_TRUE(has_log(*manager_, "web", "harbrine: stopped"));
  auto graceful = wait_event([](const Event& e) {
    return e.event == EventKind::ServiceStopEscalation && e.facts.count("result") &&
           e.facts.at("result") == json::Value("completed");
  });
  ASSERT_TRUE(graceful);
  EXPECT_EQ(graceful->facts.at("stage"), json::Value("graceful"));
  EXPECT_TRUE(wait_no_descendants(10s));
  EXPECT_FALSE(manager_->terminals().read("web", 0)->alive);
}

TEST_F(Supervision, EnvironmentAndFolderAreTheService) {
  ASSERT_TRUE(
      start_service(manager_, app_, service("env", "echo \"[$TERM|$COLORTERM|$(pwd)]\"; sleep 100"))
          .ok());
  ASSERT_TRUE(wait_output("env", "[xterm-256color|truecolor|" + dir_.path().string() + "]"));
}

// The application ignores SIGPIPE; a service must not inherit that (a
// pipeline into head would otherwise see write errors instead of ending),
// and it must get no descriptor of the application beyond its terminal.
TEST_F(Supervision, AServiceGetsDefaultSignalsAndOnlyItsTerminal) {
  // A descriptor without close-on-exec, as one inherited from whoever
  // started the application would be.
  platform::UniqueFd inherited(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inherited.valid());
  ASSERT_TRUE(start_service(manager_, app_,
                            service("clean",
                                    "yes | head -n 1 >/dev/null; "
                                    "echo \"[pipe ${PIPESTATUS[0]}]\"; "
                                    "echo \"[fds $(ls /proc/self/fd | tr '\\n' ' ')]\"; "
                                    "sleep 100"))
                  .ok());
  ASSERT_TRUE(wait_output("clean", "[pipe 141]")) << output("clean");
  // ls sees its terminal (0, 2), the pipe to tr (1) and its own listing (3).
  ASSERT_TRUE(wait_output("clean", "[fds 0 1 2 3 ]")) << output("clean");
}

TEST_F(Supervision, ASecondStartWhileActiveIsRefusedWithoutARevision) {
  ASSERT_TRUE(start_service(manager_, app_, service("a", "sleep 100")).ok());
  const auto before = service_status_of(*manager_, "a");
  auto again = start_service(manager_, app_, service("a", "sleep 100"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "service is already running");
  EXPECT_EQ(service_status_of(*manager_, "a").generation, before.generation);
  ASSERT_TRUE(wait_status("a", "running"));
  EXPECT_EQ(start_service(manager_, app_, service("a", "sleep 100")).error(),
            "service is already running");
}

TEST_F(Supervision, ExitCodesDecideStoppedOrCrashed) {
  ASSERT_TRUE(start_service(manager_, app_, service("three", "exit 3")).ok());
  ASSERT_TRUE(start_service(manager_, app_, service("zero", "echo quick-exit")).ok());
  auto crashed = wait_status("three", "crashed");
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->find("exit_code")->as_unsigned(), 3u);
  EXPECT_EQ(failure_text(*crashed, "kind"), "exit");
  EXPECT_EQ(failure_text(*crashed, "message"), "Process exited with code 3");
  EXPECT_TRUE(has_log(*manager_, "three", "harbrine: process exited with code 3"));

  auto zero = wait_status("zero", "stopped");
  ASSERT_TRUE(zero);
  // Output written just before a quick exit is not lost with the terminal.
  EXPECT_TRUE(wait_output("zero", "quick-exit"));
  EXPECT_TRUE(zero->find("failure")->is_null());
  EXPECT_TRUE(has_log(*manager_, "zero", "harbrine: process exited with code 0"));

  // One crash, queued once for the notification. It is queued after the
  // log line, so it is waited for too.
  std::vector<PendingCrash> crashes;
  ASSERT_TRUE(drive_until([&] {
    for (auto& c : manager_->take_pending_crashes()) crashes.push_back(std::move(c));
    return !crashes.empty();
  }));
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0].service_name, "svc three");
  EXPECT_EQ(crashes[0].exit_code, 3);
  EXPECT_TRUE(wait_no_descendants(10s));
}

TEST_F(Supervision, ACrashBySignalHasNoExitCode) {
  // The shell may exec the last command or stay as leader; kill the leader
  // itself either way.
  ASSERT_TRUE(start_service(manager_, app_, service("sig", "sleep 100")).ok());
  ASSERT_TRUE(wait_status("sig", "running"));
  const auto pid =
      static_cast<pid_t>(terminal_read(*manager_, "sig", 0).find("pid")->as_unsigned());
  ::kill(pid, SIGKILL);
  auto crashed = wait_status("sig", "crashed");
  ASSERT_TRUE(crashed);
  EXPECT_TRUE(crashed->find("exit_code")->is_null());
  EXPECT_EQ(failure_text(*crashed, "kind"), "signal");
  EXPECT_EQ(failure_text(*crashed, "message"), "Process terminated without an exit code");
  EXPECT_TRUE(has_log(*manager_, "sig", "harbrine: process terminated by signal"));
}

TEST_F(Supervision, AMissingFolderIsASpawnFailurePublishedOnce) {
  Service s = service("nofolder", "echo never");
  s.path = (dir_ / "does-not-exist").string();
  ASSERT_TRUE(start_service(manager_, app_, s).ok());
  auto crashed = wait_status("nofolder", "crashed");
  ASSERT_TRUE(crashed);
  EXPECT_EQ(failure_text(*crashed, "kind"), "spawn");
  EXPECT_EQ(failure_text(*crashed, "message"),
            "Failed to start process: No such file or directory (os error 2)");
  EXPECT_TRUE(has_log(*manager_, "nofolder",
                      "harbrine: failed to start `echo never`: No such file or directory"));
  size_t crashed_events = 0;
  for (const auto& v : statuses_of("nofolder")) crashed_events += status_is(v, "crashed");
  EXPECT_EQ(crashed_events, 1u);
  EXPECT_TRUE(live_descendants().empty());
}

// SHELL names a regular file that is not executable: the start is taken,
// the exec fails in the child and comes back as the spawn failure.
class BadShell : public RuntimeTest {
 protected:
  void SetUp() override {
    write_file(dir_ / "not-executable", "#!/bin/sh\n");
    chmod((dir_ / "not-executable").c_str(), 0644);
    set_shell((dir_ / "not-executable").string());
    RuntimeTest::SetUp();
  }
};

TEST_F(BadShell, AShellThatCannotStartIsASpawnFailure) {
  ASSERT_TRUE(start_service(manager_, app_, service("badshell", "echo x")).ok());
  auto crashed = wait_status("badshell", "crashed");
  ASSERT_TRUE(crashed);
  EXPECT_EQ(failure_text(*crashed, "message"),
            "Failed to start process: Permission denied (os error 13)");
}

TEST_F(Supervision, ACommandTheShellDoesNotFindCrashesWith127) {
  ASSERT_TRUE(start_service(manager_, app_, service("nocmd", "no-such-command-xyz")).ok());
  auto crashed = wait_status("nocmd", "crashed");
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->find("exit_code")->as_unsigned(), 127u);
}

// The escalation: a group that ignores SIGTERM gets SIGKILL after 5 s.
TEST_F(Supervision, ATermIgnoringServiceIsKilledAfterFiveSeconds) {
  ASSERT_TRUE(
      start_service(manager_, app_, service("stubborn", "trap '' TERM; echo ready; sleep 100"))
          .ok());
  ASSERT_TRUE(wait_status("stubborn", "running"));
  ASSERT_TRUE(wait_output("stubborn", "ready"));
  const size_t mark = app_->event_count();
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_service(manager_, app_, "stubborn").ok());
  // A second stop replaces the first one's pending operation (cancelled)
  // and signals again; the run's end finishes the second one.
  ASSERT_TRUE(stop_service(manager_, app_, "stubborn").ok());
  auto stopped = wait_status("stubborn", "stopped", 20s, mark);
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_TRUE(stopped);
  EXPECT_GE(took, 5s);
  EXPECT_LE(took, 15s);
  auto forced = wait_event([](const Event& e) {
    return e.event == EventKind::ServiceStopEscalation && e.facts.count("stage") &&
           e.facts.at("stage") == json::Value("forced");
  });
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->facts.at("result"), json::Value("timeout"));
  auto requested = wait_event([](const Event& e) {
    return e.event == EventKind::ServiceStopEscalation && e.facts.count("result") &&
           e.facts.at("result") == json::Value("requested");
  });
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->run, forced->run);
  const auto stop_op = [](Outcome outcome) {
    return [outcome](const Event& e) {
      return e.event == EventKind::ServiceOperation && e.facts.count("kind") &&
             e.facts.at("kind") == json::Value("stop") && e.outcome == outcome;
    };
  };
  auto first = wait_event(stop_op(Outcome::Cancelled));
  auto second = wait_event(stop_op(Outcome::Succeeded));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->operation, second->operation);
  EXPECT_TRUE(wait_no_descendants(10s));
}

// A leader that ends on SIGTERM while a grandchild of its group ignores it
// (and the hang-up of the terminal): the grandchild must not survive the
// stop; it gets SIGKILL once the grace has passed.
TEST_F(Supervision, AGrandchildIgnoringTermDoesNotOutliveAStop) {
  ASSERT_TRUE(
      start_service(manager_, app_,
                    service("family", "sh -c 'trap \"\" TERM HUP; sleep 100' & echo up; sleep 100"))
          .ok());
  ASSERT_TRUE(wait_status("family", "running"));
  const auto leader =
      static_cast<pid_t>(terminal_read(*manager_, "family", 0).find("pid")->as_unsigned());
  // Wait until the grandchild is there.
  ASSERT_TRUE(drive_until([&] { return live_descendants().size() >= 3; }));
  for (pid_t p : live_descendants()) EXPECT_EQ(pgrp_of(p), leader) << p;
  ASSERT_TRUE(wait_output("family", "up"));
  const size_t mark = app_->event_count();
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_service(manager_, app_, "family").ok());
  ASSERT_TRUE(wait_status("family", "stopped", 20s, mark));
  // The leader's end is recorded at once; the grandchild lives on until the
  // grace is over.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
  EXPECT_FALSE(live_descendants().empty());
  EXPECT_TRUE(wait_no_descendants(15s));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 5s);
}

TEST_F(Supervision, StopAllLeavesNoProcessOfAnyGroup) {
  ASSERT_TRUE(start_service(manager_, app_,
                            service("one", "sh -c 'trap \"\" TERM HUP; sleep 100' & sleep 100"))
                  .ok());
  ASSERT_TRUE(start_service(manager_, app_, service("two", "trap '' TERM; sleep 100")).ok());
  ASSERT_TRUE(wait_status("one", "running"));
  ASSERT_TRUE(wait_status("two", "running"));
  ASSERT_TRUE(drive_until([&] { return live_descendants().size() >= 4; }));
  // Action runs: a running one (ignoring TERM) goes with the services; a
  // finished one keeps its group, and a group id of 0 is never signalled.
  testing::Child action({"sh", "-c", "trap '' TERM; echo up; exec sleep 100"});
  testing::Child finished({"sh", "-c", "echo up; exec sleep 100"});
  ASSERT_EQ(action.read_line(5s), "up");
  ASSERT_EQ(finished.read_line(5s), "up");
  seed_action_runs(
      {{"run-a", true, action.pid()}, {"run-b", false, finished.pid()}, {"run-c", true, 0}});
  EXPECT_TRUE(manager_->any_action_running());
  const auto begun = std::chrono::steady_clock::now();
  stop_all_processes(manager_);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_TRUE(manager_->quitting());
  const auto action_status = action.wait(5s);
  ASSERT_TRUE(action_status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*action_status) && WTERMSIG(*action_status) == SIGKILL);
  EXPECT_FALSE(finished.wait(0ms).has_value());
  finished.kill(SIGKILL);
  ASSERT_TRUE(finished.wait(5s).has_value());
  // Every member got SIGKILL; what is left are zombies for the reapers.
  ASSERT_TRUE(wait_status("one", "stopped"));
  ASSERT_TRUE(wait_status("two", "stopped"));
  EXPECT_TRUE(wait_no_descendants(10s));
  EXPECT_EQ(start_service(manager_, app_, service("three", "true")).error(),
            "application is quitting");
}

// An adopted run is stopped one pid at a time, and only a process whose
// identity is still the remembered one is signalled, at the stop and again
// with SIGKILL 5 s later.
TEST_F(Supervision, AnAdoptedRunIsStoppedByIdentity) {
  Child stubborn({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.1; done"});
  Child reused({"/bin/sh", "-c", "echo ready; while :; do sleep 0.1; done"});
  ASSERT_EQ(stubborn.read_line(5s), "ready");
  ASSERT_EQ(reused.read_line(5s), "ready");
  const auto identity = process_identity(stubborn.pid());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->rfind(std::to_string(stubborn.pid()) + ":", 0), 0u);
  EXPECT_EQ(process_identity(stubborn.pid()), identity);  // stable
  ServiceRuntime adopted = new_idle_runtime("proj");
  adopted.process_status = ProcessStatus::Adopted;
  adopted.ownership = Ownership::Adopted;
  adopted.adopted_pids = {stubborn.pid(), reused.pid()};
  // The second pid now belongs to another process (its start time differs).
  adopted.holder_identities = {{stubborn.pid(), *identity},
                               {reused.pid(), std::to_string(reused.pid()) + ":1:0"}};
  const uint64_t gen = seed_run("adopted", std::move(adopted));
  // MCP control may not stop what it does not own alone.
  const auto refused = stop_service_process(manager_, app_, "adopted", gen);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, RuntimeRefusal::NotOwned);
  EXPECT_EQ(refused.error().message, "not-owned");

  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_service(manager_, app_, "adopted").ok());
  EXPECT_FALSE(stubborn.wait(1s).has_value());  // SIGTERM ignored
  auto status = stubborn.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  // Neither signal reached the process whose identity changed.
  EXPECT_FALSE(reused.wait(500ms).has_value());
}

// A terminal that cannot be opened, or a session that cannot be registered
// (descriptors exhausted), ends the run as a terminal failure: published as
// crashed with the failure and never as running, no process left, no
// session kept, and the next start runs normally.
TEST_F(Supervision, ATerminalThatFailsEndsTheRunAsATerminalFailure) {
  struct Case {
    PtyOp op;
    std::string id;
    std::string message;
    std::string log;
    size_t crashed_publications;
  };
  const std::string emfile = "Too many open files (os error 24)";
  const std::vector<Case> cases = {
      {PtyOp::OpenPair, "open", "Failed to open terminal: " + emfile,
       "harbrine: failed to open terminal: " + emfile, 1},
      {PtyOp::RegisterSession, "register", "Terminal ownership registration failed",
       "harbrine: terminal reader failed: " + emfile, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string& id = c.id;
    inject_pty_fault(c.op, EMFILE);
    ASSERT_TRUE(start_service(manager_, app_, service(id, "exit 3")).ok());
    auto crashed = wait_status(id, "crashed");
    ASSERT_TRUE(crashed);
    EXPECT_EQ(failure_text(*crashed, "kind"), "terminal");
    EXPECT_EQ(failure_text(*crashed, "message"), c.message);
    EXPECT_TRUE(has_log(*manager_, id, c.log));
    EXPECT_TRUE(wait_no_descendants(10s));
    EXPECT_FALSE(manager_->terminals().read(id, 0).has_value());
    // A process that did start ends later and is published crashed again,
    // still with the start's failure.
    const auto crashed_count = [&] {
      size_t n = 0;
      for (const auto& v : statuses_of(id)) n += status_is(v, "crashed") ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(drive_until([&] { return crashed_count() >= c.crashed_publications; }));
    EXPECT_EQ(crashed_count(), c.crashed_publications);
    EXPECT_EQ(failure_text(statuses_of(id).back(), "message"), c.message);
    for (const auto& v : statuses_of(id)) EXPECT_FALSE(status_is(v, "running"));

    const size_t mark = app_->event_count();
    ASSERT_TRUE(start_service(manager_, app_, service(id, "echo again; sleep 100")).ok());
    ASSERT_TRUE(wait_status(id, "running", 10s, mark));
    ASSERT_TRUE(wait_output(id, "again"));
    ASSERT_TRUE(stop_service(manager_, app_, id).ok());
    ASSERT_TRUE(wait_status(id, "stopped", 10s, mark));
  }
}

TEST_F(Supervision, StopOfASettledRecordMarksItStopped) {
  ASSERT_TRUE(start_service(manager_, app_, service("c", "exit 2")).ok());
  ASSERT_TRUE(wait_status("c", "crashed"));
  const size_t mark = app_->event_count();
  ASSERT_TRUE(stop_service(manager_, app_, "c").ok());
  auto stopped = wait_status("c", "stopped", 2s, mark);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->find("failure")->is_null());
  EXPECT_TRUE(stopped->find("exit_code")->is_null());
  // Unknown ids: a stop is a no-op, reads find nothing, writes are refused.
  EXPECT_TRUE(stop_service(manager_, app_, "unknown").ok());
  EXPECT_EQ(get_statuses(*manager_).find("unknown"), nullptr);
  EXPECT_TRUE(terminal_read(*manager_, "unknown", 0).is_null());
  EXPECT_EQ(terminal_write(*manager_, "unknown", 1, {'x'}).error(),
            "terminal session is unavailable");
  EXPECT_EQ(terminal_resize(*manager_, "unknown", 1, 80, 24).error(),
            "terminal session is unavailable");
}

TEST_F(Supervision, ExpectedGenerationsGuardTheStop) {
  EXPECT_TRUE(stop_service_process(manager_, app_, "never", 0).ok());
  EXPECT_EQ(stop_service_process(manager_, app_, "never", 3).error().code,
            RuntimeRefusal::StateChanged);
  ASSERT_TRUE(start_service(manager_, app_, service("g", "echo up; sleep 100")).ok());
  ASSERT_TRUE(wait_status("g", "running"));
  // An interactive shell ignores SIGTERM itself; once it runs the command,
  // the command's end ends it too.
  ASSERT_TRUE(wait_output("g", "up"));
  const uint64_t gen = service_status_of(*manager_, "g").generation;
  const auto stale = stop_service_process(manager_, app_, "g", gen + 1);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code, RuntimeRefusal::StateChanged);
  EXPECT_EQ(stale.error().message, "state-changed");
  EXPECT_TRUE(stop_service_process(manager_, app_, "g", gen).ok());
  EXPECT_TRUE(wait_status("g", "stopped"));
}

// zsh: the job-control prefix keeps background children in the group.
class UnderZsh : public RuntimeTest {
 protected:
  UnderZsh() : RuntimeTest(2, "/bin/zsh") {}
};

TEST_F(UnderZsh, ChildrenStayInTheLeadersGroup) {
  if (access("/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
  ASSERT_TRUE(start_service(manager_, app_, service("z", "sleep 100 & sleep 100")).ok());
  ASSERT_TRUE(wait_status("z", "running"));
  const auto leader =
      static_cast<pid_t>(terminal_read(*manager_, "z", 0).find("pid")->as_unsigned());
  ASSERT_TRUE(drive_until([&] { return live_descendants().size() >= 2; }));
  for (pid_t p : live_descendants()) EXPECT_EQ(pgrp_of(p), leader) << p;
  ASSERT_TRUE(stop_service(manager_, app_, "z").ok());
  ASSERT_TRUE(wait_status("z", "stopped", 20s));
  EXPECT_TRUE(wait_no_descendants(15s));
}

TEST_F(Supervision, StatusJsonHasTheElevenKeysInOrder) {
  Service s = service("ready", "sleep 100");
  s.readiness = Config{"http", "http://localhost:9/"};
  ASSERT_TRUE(start_service(manager_, app_, s).ok());
  auto running = wait_status("ready", "starting");  // running but waiting for readiness
  ASSERT_TRUE(running);
  ASSERT_TRUE(drive_until([&] {
    return service_status_of(*manager_, "ready").process_status == ProcessStatus::Running;
  }));
  const std::string text = write_service_status_json(service_status_of(*manager_, "ready"));
  const auto st = service_status_of(*manager_, "ready");
  EXPECT_EQ(text,
            R"({"service_id":"ready","generation":)" + std::to_string(st.generation) +
                R"(,"revision":)" + std::to_string(st.revision) +
                R"(,"process_status":"running","config_matches":true,"status":"starting",)"
                R"("exit_code":null,"readiness":{"kind":"waiting","url":"http://localhost:9/",)"
                R"("slow":false,"elapsed_ms":0,"last_result":"pending","http_status":null},)"
                R"("failure":null,"conflict":null,"recovery":null})");
  EXPECT_EQ(json::write_compact(service_status_of(*manager_, "nobody").readiness
                                    ? json::Value()
                                    : to_json(service_status_of(*manager_, "nobody"))),
            R"({"service_id":"nobody","generation":0,"revision":0,"process_status":"idle",)"
            R"("config_matches":true,"status":"idle","exit_code":null,"readiness":null,)"
            R"("failure":null,"conflict":null,"recovery":null})");
  EXPECT_EQ(json::write_compact(get_ports(*manager_)), "{}");
}

TEST_F(Supervision, InvalidReadinessIsRefusedBeforeAnything) {
  Service s = service("bad", "sleep 100");
  s.readiness = Config{"http", "http://example.com:80"};
  EXPECT_EQ(start_service(manager_, app_, s).error(), "invalid-readiness");
  EXPECT_TRUE(statuses_of("bad").empty());
  EXPECT_EQ(manager_->admission().launches_in_flight(), 0u);
}

TEST_F(Supervision, AdmissionIsRefusedWhileFinalizing) {
  auto blockers =
      manager_->admission().begin_update_finalization(FinalizationMode::Manual, *manager_, *app_);
  ASSERT_TRUE(blockers.ok());
  const std::string refusal = "Update finalization is in progress.";
  EXPECT_EQ(start_service(manager_, app_, service("x", "true")).error(), refusal);
  EXPECT_EQ(start_project(manager_, app_, "p", {service("x", "true")}).error(), refusal);
  std::optional<Status> restarted;
  restart_service(manager_, app_, service("x", "true"), [&](Status s) { restarted = s; });
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->error(), refusal);
  EXPECT_TRUE(statuses_of("x").empty());
  manager_->admission().end_update_finalization();
}

}  // namespace
}  // namespace harbrine::testing
