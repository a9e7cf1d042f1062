// Terminal runners on real interactive bash shells. The temporary HOME's
// .bash_profile sets a prompt that marks a shell ready for input; tests wait
// for it before they type or change folder.
#include "runtime/runners.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "fixture.h"
#include "runtime/proc_stat.h"
#include "runtime/pty.h"
#include "runtime/session_members.h"
#include "runtime/spawn.h"

extern char** environ;

namespace harbrine::testing {
namespace {

constexpr const char* kReady = "<runner-ready>";

class RunnerTest : public RuntimeTest {
 protected:
  RunnerTest() : RuntimeTest(2, "/bin/bash") {}

  void SetUp() override {
    write_file(home_.path() / ".bash_profile", "PS1='<runner-''ready> '\n");
    home_env_.emplace("HOME", home_.path().string());
    RuntimeTest::SetUp();
  }
  void TearDown() override {
    RuntimeTest::TearDown();
    home_env_.reset();
  }

  // Starts a runner and waits for its prompt; its session generation.
  uint64_t start_ready(const std::string& id, const std::string& path,
                       std::optional<std::string> project = std::nullopt, uint32_t n = 1) {
    Status started = start_runner(manager_, id, path, std::move(project), n);
    EXPECT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(wait_output(id, kReady)) << output(id);
    auto chunk = manager_->terminals().read(id, 0);
    return chunk ? chunk->generation : 0;
  }

  // Types `text` into the runner's terminal.
  Status type(const std::string& id, uint64_t generation, const std::string& text) {
    return manager_->terminals().write(id, generation,
                                       std::vector<uint8_t>(text.begin(), text.end()));
  }

  // Waits until the runner's shell has ended, bounded.
  bool wait_ended(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (manager_->terminals().read(id, 0)->alive) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Polls the shell's folder until it is `want`, bounded.
  bool wait_cwd(const std::string& id, const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto cwd = runner_cwd(*manager_, id);
      if (cwd.ok() && *cwd == want) return true;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "folder: " << (cwd.ok() ? *cwd : cwd.error());
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  TempDir home_;
  std::optional<ScopedEnv> home_env_;
};

TEST(RunnerCdText, QuotesEveryQuote) {
  EXPECT_EQ(runner_cd_text("/private/tmp/it's"), "cd -- '/private/tmp/it'\\''s'\n");
  EXPECT_EQ(runner_cd_text("/a b/''"), "cd -- '/a b/'\\'''\\'''\n");
}

// The main path: start, read the folder, change it to one whose name holds a
// quote, list the runner.
TEST_F(RunnerTest, ChangesIntoAFolderWithAQuoteAndReportsIt) {
  const std::string start = dir_.path().string();
  const uint64_t generation = start_ready("runner:1", start, "proj-1", 7);
  EXPECT_TRUE(wait_cwd("runner:1", start));

  const std::filesystem::path quoted = dir_ / "it's here";
  std::filesystem::create_directory(quoted);
  Status cd = runner_cd(*manager_, "runner:1", generation, quoted.string());
  ASSERT_TRUE(cd.ok()) << cd.error();
  EXPECT_TRUE(wait_cwd("runner:1", quoted.string()));

  EXPECT_EQ(json::write_compact(runner_sessions(*manager_)),
            json::write_compact(json::Value(json::Array{write_runner_session_json(
                RunnerSession{"runner:1", "proj-1", 7, quoted.string()})})));
}

TEST_F(RunnerTest, StartsInHomeForTildeAndCdResolvesLinks) {
  const uint64_t generation = start_ready("runner:", "~");
  EXPECT_TRUE(wait_cwd("runner:", home_.path().string()));

  std::filesystem::create_directory(dir_ / "target");
  std::filesystem::create_directory_symlink(dir_ / "target", dir_ / "link");
  ASSERT_TRUE(runner_cd(*manager_, "runner:", generation, (dir_ / "link").string()).ok());
  EXPECT_TRUE(wait_cwd("runner:", (dir_ / "target").string()));
}

TEST_F(RunnerTest, StartRefusalsComeInOrder) {
  write_file(dir_ / "file", "x");
  start_ready("runner:taken", dir_.path().string());
  const std::string folder = dir_.path().string();
  struct Case {
    const char* id;
    std::string path;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"runner", folder, "invalid runner id"},
      {"Runner:1", folder, "invalid runner id"},
      {"", folder, "invalid runner id"},
      {"runner:taken", (dir_ / "missing").string(), "terminal already exists"},
      {"runner:2", (dir_ / "missing").string(), "folder is not available"},
      {"runner:2", (dir_ / "file").string(), "folder is not available"},
  };
  for (const auto& c : cases) {
    Status s = start_runner(manager_, c.id, c.path, std::nullopt, 1);
    ASSERT_FALSE(s.ok()) << c.id << " " << c.path;
    EXPECT_EQ(s.error(), c.error) << c.id << " " << c.path;
  }
  EXPECT_FALSE(manager_->terminals().session_pid("runner:2"));

  // The gate's refusal before everything, quitting before the id.
  auto finalizing =
      manager_->admission().begin_update_finalization(FinalizationMode::Manual, *manager_, *app_);
  ASSERT_TRUE(finalizing.ok());
  EXPECT_EQ(start_runner(manager_, "bad", folder, std::nullopt, 1).error(),
            kFinalizationInProgress);
  manager_->admission().end_update_finalization();
  stop_all_processes(manager_);
  EXPECT_EQ(start_runner(manager_, "bad", folder, std::nullopt, 1).error(),
            "application is quitting");
}

// An interactive bash ignores SIGTERM: the stop ends it through the SIGKILL
// that follows 400 ms later, and frees the id for a new start.
TEST_F(RunnerTest, StopEndsAShellThatIgnoresSigtermAndFreesTheId) {
  const uint64_t first = start_ready("runner:s", dir_.path().string());
  const int32_t pid = manager_->terminals().session_pid("runner:s").value();
  stop_runner(*manager_, "runner:s");
  EXPECT_FALSE(manager_->terminals().session_pid("runner:s"));
  // The wait thread ends only once it has reaped the shell.
  ASSERT_TRUE(manager_->detached_threads().wait_idle(10s));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(json::write_compact(runner_sessions(*manager_)), "[]");

  const uint64_t second = start_ready("runner:s", dir_.path().string());
  EXPECT_GT(second, first);
  Status stale = runner_cd(*manager_, "runner:s", first, dir_.path().string());
  EXPECT_EQ(stale.error(), "terminal session was replaced");
}

TEST_F(RunnerTest, AnEndedShellKeepsItsIdUntilStopped) {
  const uint64_t generation = start_ready("runner:e", dir_.path().string());
  start_ready("runner:live", dir_.path().string());
  ASSERT_TRUE(type("runner:e", generation, "exit\n").ok());
  ASSERT_TRUE(wait_ended("runner:e")) << "the shell did not end";
  const json::Value listed = runner_sessions(*manager_);
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(text_of(listed.as_array()[0], "id"), "runner:live");
  EXPECT_EQ(start_runner(manager_, "runner:e", dir_.path().string(), std::nullopt, 1).error(),
            "terminal already exists");

  stop_runner(*manager_, "runner:e");
  EXPECT_FALSE(manager_->terminals().session_pid("runner:e"));
  stop_runner(*manager_, "runner:unknown");
  stop_runner(*manager_, "live");  // not a runner id: ignored
}

TEST_F(RunnerTest, CdRefusals) {
  const uint64_t generation = start_ready("runner:c", dir_.path().string());
  write_file(dir_ / "file", "x");
  struct Case {
    std::string id;
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"runner:c", (dir_ / "missing").string(), "No such file or directory (os error 2)"},
      {"runner:c", (dir_ / "file").string(), "folder is not a directory"},
      {"runner:none", dir_.path().string(), "terminal is unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runner_cd(*manager_, c.id, generation, c.path).error(), c.error) << c.path;
  }

  // A program in the foreground: the marker is printed by the program, not
  // echoed with the typed line.
  ASSERT_TRUE(type("runner:c", generation, "echo fg-$((40+2)); sleep 30\n").ok());
  ASSERT_TRUE(wait_output("runner:c", "fg-42"));
  EXPECT_EQ(runner_cd(*manager_, "runner:c", generation, dir_.path().string()).error(),
            "finish the foreground command before changing folder");
}

// The live processes of session `sid` and how many process groups they are in.
struct SessionView {
  std::vector<int32_t> pids;
  size_t groups = 0;
};
SessionView session_of(int32_t sid) {
  SessionView out;
  std::vector<int32_t> groups;
  for (const ProcEntry& p : walk_processes()) {
    if (p.stat.session != sid || p.stat.ended()) continue;
    out.pids.push_back(p.pid);
    if (std::find(groups.begin(), groups.end(), p.stat.pgrp) == groups.end()) {
      groups.push_back(p.stat.pgrp);
    }
  }
  out.groups = groups.size();
  return out;
}

bool wait_session(int32_t sid, const std::function<bool(const SessionView&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done(session_of(sid))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A stop, and the quit sweep, end the whole session of the runner's shell:
// a background job, one that ignores SIGTERM and SIGHUP and the job in the
// foreground, each in a process group of its own.
TEST_F(RunnerTest, StopAndTheSweepEndEveryJobOfTheShell) {
  for (const bool sweep : {false, true}) {
    SCOPED_TRACE(sweep ? "the quit sweep" : "stop_runner");
    const std::string id = sweep ? "runner:q" : "runner:s";
    const uint64_t generation = start_ready(id, dir_.path().string());
    const int32_t shell = manager_->terminals().session_pid(id).value();
    ASSERT_TRUE(
        type(id, generation, "sleep 333 & (trap '' TERM HUP; exec sleep 334) & sleep 335\n").ok());
    ASSERT_TRUE(wait_session(shell, [](const SessionView& v) {
      return v.pids.size() == 4 && v.groups == 4;
    })) << output(id);

    if (sweep) {
      stop_all_processes(manager_);
    } else {
      stop_runner(*manager_, id);
    }
    ASSERT_TRUE(manager_->detached_threads().wait_idle(10s));
    EXPECT_TRUE(wait_session(shell, [](const SessionView& v) { return v.pids.empty(); }))
        << session_of(shell).pids.size() << " left";
  }
}

// A shell that exits by itself leaves its jobs, as a terminal leaves a
// nohup job: its stop afterwards signals none of them.
TEST_F(RunnerTest, AJobOutlivesAShellThatExitsByItself) {
  const uint64_t generation = start_ready("runner:n", dir_.path().string());
  const int32_t shell = manager_->terminals().session_pid("runner:n").value();
  ASSERT_TRUE(
      type("runner:n", generation, "nohup sleep 336 >/dev/null 2>&1 & echo job-$!-started; exit\n")
          .ok());
  ASSERT_TRUE(wait_ended("runner:n")) << "the shell did not end";
  // The echo of the typed line shows "job-$!"; the job's own line its pid.
  const std::string out = output("runner:n");
  size_t at = out.find("job-");
  while (at != std::string::npos && !std::isdigit(static_cast<unsigned char>(out[at + 4]))) {
    at = out.find("job-", at + 1);
  }
  ASSERT_NE(at, std::string::npos) << out;
  const auto job = static_cast<pid_t>(std::stol(out.substr(at + 4)));

  stop_runner(*manager_, "runner:n");
  ASSERT_TRUE(manager_->detached_threads().wait_idle(10s));
  const std::optional<ProcStat> stat = proc_stat_of(job);
  ASSERT_TRUE(stat);
  EXPECT_FALSE(stat->ended());
  EXPECT_EQ(stat->session, shell);

  // Orphaned, the job is this process's child now.
  ::kill(job, SIGKILL);
  int status = 0;
  const auto reap_by = std::chrono::steady_clock::now() + 10s;
  while (::waitpid(job, &status, WNOHANG) != job) {
    ASSERT_LT(std::chrono::steady_clock::now(), reap_by) << "the job was not reaped";
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(RunnerTest, ShutdownSweepEndsLiveRunners) {
  start_ready("runner:q", dir_.path().string());
  stop_all_processes(manager_);
  EXPECT_TRUE(manager_->detached_threads().wait_idle(10s));
  EXPECT_FALSE(manager_->terminals().read("runner:q", 0)->alive);
}

// A session that could not be registered leaves no runner behind; its shell
// is finished off by the 5 s thread.
TEST_F(RunnerTest, FailedRegistrationLeavesNothing) {
  inject_pty_fault(PtyOp::RegisterSession, EMFILE);
  Status s = start_runner(manager_, "runner:f", dir_.path().string(), std::nullopt, 1);
  EXPECT_EQ(s.error(), "Too many open files (os error 24)");
  EXPECT_FALSE(manager_->terminals().session_pid("runner:f"));
  EXPECT_EQ(json::write_compact(runner_sessions(*manager_)), "[]");
  EXPECT_TRUE(manager_->detached_threads().wait_idle(15s));
  EXPECT_TRUE(wait_no_descendants(5s));
}

// The delayed SIGKILL of a stop spares a group whose leader was reaped.
TEST(RunnerGrace, DelayedKillChecksTheReapedMark) {
  for (const bool reaped : {false, true}) {
    Child child({"sleep", "30"});
    auto leader = std::make_shared<LeaderMark>();
    leader->reaped = reaped;
    kill_group_after_grace(child.pid(), leader);
    if (reaped) {
      EXPECT_FALSE(child.wait(300ms)) << "a reaped leader's group was signalled";
    } else {
      const std::optional<int> status = child.wait(5s);
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    }
  }
}

// The jobs of a session leader that has ended (unreaped, so its session id
// is still its own) are left alone; so are those of one that was reaped.
TEST(StoppingSession, FindsNothingOnceTheShellHasEnded) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const char* argv[] = {"sh", "-c", "sleep 337 & echo $!", nullptr};
  pid_t shell = -1;
  ASSERT_EQ(posix_spawnp(&shell, "sh", &actions, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  std::string line;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  ASSERT_FALSE(line.empty());
  const auto job = static_cast<pid_t>(std::stol(line));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOWAIT), 0);

  // The job is still in the shell's session.
  EXPECT_EQ(SessionMembers::find(shell).size(), 1u);
  // A walk's entry that went stale is not taken: its pid now names another
  // process (another start), or one outside the session.
  const std::optional<ProcStat> job_stat = proc_stat_of(job);
  ASSERT_TRUE(job_stat);
  ProcStat reused = *job_stat;
  ++reused.start;
  std::optional<ProcStat> outside = proc_stat_of(getpid());
  ASSERT_TRUE(outside);
  outside->session = shell;
  EXPECT_EQ(SessionMembers::from_walk({{job, *job_stat}}, shell).size(), 1u);
  EXPECT_EQ(SessionMembers::from_walk({{job, reused}, {getpid(), *outside}}, shell).size(), 0u);
  auto leader = std::make_shared<LeaderMark>();
  EXPECT_EQ(stopping_session(shell, leader).size(), 0u);
  EXPECT_EQ(stopping_session(shell, nullptr).size(), 0u);
  ::waitpid(shell, nullptr, 0);
  leader->reaped = true;
  EXPECT_EQ(stopping_session(shell, leader).size(), 0u);
  EXPECT_EQ(::kill(job, 0), 0);

  ::kill(job, SIGKILL);
  EXPECT_EQ(::waitpid(job, nullptr, 0), job);
}

// read_runner_cwd over sessions of real processes: in a folder whose name
// holds what a listing tool would escape, in one removed since, one that
// has ended but is not reaped, and one reaped.
class RunnerCwdTest : public RuntimeTest {
 protected:
  void session(const std::string& id, pid_t pid) {
    auto pair = open_pty_pair();
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(manager_->terminals()
                    .register_session(id, pid, std::move(pair->master),
                                      {Scope(ScopeKind::Terminal, id)}, std::nullopt)
                    .ok());
  }
};

TEST_F(RunnerCwdTest, TheFolderOfTheProcessOrWhyThereIsNone) {
  const auto odd = dir_ / "a b 'c' \xc3\xa9\n(d)";
  const auto removed = dir_ / "removed";
  std::filesystem::create_directory(odd);
  std::filesystem::create_directory(removed);
  ChildOptions in_odd_folder;
  in_odd_folder.cwd = odd;
  ChildOptions in_removed_folder;
  in_removed_folder.cwd = removed;
  Child in_odd({"/bin/sleep", "60"}, in_odd_folder);
  Child in_removed({"/bin/sleep", "60"}, in_removed_folder);
  Child ended({"/bin/true"});
  pid_t reaped = 0;
  {
    Child brief({"/bin/true"});
    reaped = brief.pid();
    ASSERT_TRUE(brief.wait(10s));
  }
  std::filesystem::remove(removed);
  ASSERT_TRUE(drive_until([&] {
    const std::optional<ProcStat> stat = proc_stat_of(ended.pid());
    return stat && stat->ended();
  }));
  session("odd", in_odd.pid());
  session("removed", in_removed.pid());
  session("ended", ended.pid());
  session("reaped", reaped);

  struct Case {
    const char* id;
    Result<std::string> want;
  };
  const std::vector<Case> cases = {
      {"odd", odd.string()},
      {"removed", removed.string() + " (deleted)"},
      {"ended", fail("cannot inspect shell folder")},
      {"reaped", fail("cannot inspect shell folder")},
      {"none", fail("terminal is unavailable")},
  };
  for (const auto& c : cases) {
    auto got = runner_cwd(*manager_, c.id);
    ASSERT_EQ(got.ok(), c.want.ok()) << c.id;
    EXPECT_EQ(got.ok() ? *got : got.error(), c.want.ok() ? *c.want : c.want.error()) << c.id;
  }
}

}  // namespace
}  // namespace harbrine::testing
