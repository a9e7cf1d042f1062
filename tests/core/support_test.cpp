// The test support itself: every other test trusts it to bound its waits,
// capture what children print and leave nothing running, so a fault here
// would hide faults everywhere else.
#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace harbrine::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The state letter from /proc/<pid>/stat, or 0 when the process is gone.
char process_state(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  // One read is enough: the state letter comes early in the line, so cutting the text at 511 bytes
  // loses nothing that is used here.
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  const std::string stat(buf, static_cast<size_t>(n));
  // The command name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end: in "42 (a) b) S 1" the last ')' is followed by a space, and S sits at paren + 2.
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

// A process that is not ours any more ends up gone, or a zombie waiting for
// whoever adopted it to reap it.
bool becomes_dead(pid_t pid) {
  const auto deadline = Clock::now() + 5s;
  for (;;) {
    // The state is looked at before the deadline, so a process that died during the last sleep
    // still counts as dead.
    const char state = process_state(pid);
    if (state == 0 || state == 'Z') return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Takes one value out of text laid out like /proc/<pid>/status. The leading newline ties the match
// to the start of a line, so a field on the very first line is not found. A missing field gives an
// empty string, which fails the callers' comparisons.
std::string status_line(const std::string& status, const std::string& field) {
  const auto at = status.find("\n" + field + ":");
  if (at == std::string::npos) return {};
  // Skips the newline, the name and the colon: for "\nSigIgn:\t0" the search starts at + 8, on the
  // tab.
  const auto start = status.find_first_not_of(" \t", at + field.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

TEST(RunChild, ReportsOutputAndHowTheChildEnded) {
  struct Case {
    std::string script;
    std::string out, err;
    bool exited;
    int exit_code;
    int signal;
  };
  // An ending by exit has signal 0, and an ending by signal has exit_code -1. In the second script
  // $$ is the shell itself, so the row also checks that output written before the kill is kept.
  const Case cases[] = {
      {"printf out; printf err >&2; exit 3", "out", "err", true, 3, 0},
      {"echo before; kill -TERM $$", "before\n", "", false, -1, SIGTERM},
      {"exit 0", "", "", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const ChildResult r = run_child({"sh", "-c", c.script}, 10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exited, c.exited);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
  }
}

TEST(RunChild, ProgramThatCannotStartExitsWith127) {
  const ChildResult r = run_child({"/nonexistent/harbrine-no-such-program"}, 10s);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 127);
  // The error output has to name the program, as the code 127 alone could also come from a shell
  // that did not find a command.
  EXPECT_NE(r.err.find("/nonexistent/harbrine-no-such-program"), std::string::npos) << r.err;
}

// Far more than a pipe holds, on all three streams at once: a runner that
// reads or writes one stream at a time deadlocks here.
TEST(RunChild, MovesLargeDataOnEveryStreamWithoutDeadlock) {
  ChildOptions options;
  options.stdin_data.reserve(1 << 20);
  // Numbered lines make each stretch of the data different, so a lost, repeated or swapped block
  // shows up in the comparison.
  for (int i = 0; options.stdin_data.size() < (1u << 20); ++i) {
    options.stdin_data += std::to_string(i) + "\n";
  }
  // head fills stderr in the background while cat copies stdin to stdout. The final wait keeps the
  // shell alive until head has written all its bytes.
  const ChildResult r =
      run_child({"sh", "-c", "head -c 1000000 /dev/zero >&2 & cat; wait"}, 30s, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  // EXPECT_EQ would print both strings, a megabyte each, on a mismatch.
  EXPECT_TRUE(r.out == options.stdin_data) << "out has " << r.out.size() << " bytes";
  EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(RunChild, FindsTheProgramOnTheChildsPathAndRunsInItsFolderWithItsEnvironment) {
  TempDir dir;
  write_file(dir / "harbrine-probe", "#!/bin/sh\necho \"$HARBRINE_PROBE\"\npwd\n");
  ASSERT_EQ(chmod((dir / "harbrine-probe").c_str(), 0755), 0);
  ChildOptions options;
  // The folder is only on the PATH given to the child, so a lookup through the test process's own
  // PATH would not find the bare name.
  options.env = {{"HARBRINE_PROBE", "a value"}, {"PATH", dir.path().string() + ":/usr/bin:/bin"}};
  options.cwd = dir.path();
  const ChildResult r = run_child({"harbrine-probe"}, 10s, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a value\n" + dir.path().string() + "\n");
}

TEST(RunChild, TimeOutKillsTheWholeGroupWithinTheBound) {
  const auto start = Clock::now();
  // The shell prints the background sleep's pid before it blocks in the second sleep, so the pid
  // is already in the output when the limit strikes.
  const ChildResult r = run_child({"sh", "-c", "sleep 30 & echo $!; sleep 30"}, 1s);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGKILL);
  // Well under the 30 seconds of the sleeps, so the call cannot pass by waiting for them to end.
  EXPECT_LT(took, 5s);
  const pid_t background = std::atoi(r.out.c_str());
  // atoi gives 0 for text without a number, and becomes_dead would take pid 0 as dead since /proc
  // has no entry for it.
  ASSERT_GT(background, 0) << r.out;
  EXPECT_TRUE(becomes_dead(background));
  EXPECT_TRUE(live_descendants().empty());
}

// A leader that exits while something it started lives on: the call ends at
// the limit when that straggler holds the output, at once when it does not,
// and the straggler is killed either way.
TEST(RunChild, StragglersOfAnEndedChildAreKilled) {
  struct Case {
    std::string script;
    bool timed_out;
  };
  // The first sleep inherits the output pipe, so the reader sees no end of file while it lives.
  // The second has both streams redirected, and the output ends with the shell.
  const Case cases[] = {
      {"sleep 30 & echo $!", true},
      {"sleep 30 >/dev/null 2>&1 & echo $!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto start = Clock::now();
    const ChildResult r = run_child({"sh", "-c", c.script}, 500ms);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(r.timed_out, c.timed_out);
    // The shell has ended by itself in both rows, so a timed-out call can still report a normal
    // exit.
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    const pid_t straggler = std::atoi(r.out.c_str());
    ASSERT_GT(straggler, 0) << r.out;
    EXPECT_TRUE(becomes_dead(straggler));
  }
}

// The test process's ignored signals and blocked mask must not reach the
// child: an inherited ignored SIGPIPE changes how pipelines end.
TEST(RunChild, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  struct sigaction ignore {};
  struct sigaction old_action {};
  // An ignored signal stays ignored across exec, whereas a handler is reset to the default, so
  // SIG_IGN is the setting that could leak.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_action), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // /proc/self is cat here, so the masks it prints are those the child was started with.
  const ChildResult r = run_child({"cat", "/proc/self/status"}, 10s);

  // Both settings go back before the next ASSERT, which would leave the test early and pass them
  // on to later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_action, nullptr);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each mask is hexadecimal with one bit per signal. Where SIGPIPE is 13, a leaked ignore would
  // read 0000000000001000.
  EXPECT_EQ(status_line(r.out, "SigIgn"), "0000000000000000");
  EXPECT_EQ(status_line(r.out, "SigBlk"), "0000000000000000");
}

TEST(RunChild, UnprivilegedUserIsNobodyWithNoOtherGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  ChildOptions options;
  options.as_unprivileged_user = true;
  const ChildResult r = run_child({"sh", "-c", "id -u; id -g; id -G"}, 10s, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string uid = std::to_string(unprivileged_uid());
  const std::string gid = std::to_string(unprivileged_gid());
  // Checked on its own, as the comparison below would also hold if the helper and the child both
  // said root.
  EXPECT_NE(uid, "0");
  // id -G lists every group, so the gid standing there alone shows that the supplementary groups
  // were dropped.
  EXPECT_EQ(r.out, uid + "\n" + gid + "\n" + gid + "\n");
}

TEST(ChildProcess, ReadsLinesWithBoundedWaitsAndLeavesNothingBehind) {
  pid_t pid = -1;
  {
    // "three" arrives in two writes 0.2 seconds apart, so read_line must keep the part it has
    // until the newline comes. The exec turns the shell into the sleep, which keeps the same pid
    // and holds the output open in silence.
    Child child({"sh", "-c", "echo one; printf 'two\\nthr'; sleep 0.2; echo ee; exec sleep 30"});
    pid = child.pid();
    // The child must already lead its own process group when the constructor returns.
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_EQ(child.read_line(10s), "one");
    EXPECT_EQ(child.read_line(10s), "two");
    EXPECT_EQ(child.read_line(10s), "three");
    const auto start = Clock::now();
    EXPECT_EQ(child.read_line(200ms), std::nullopt);
    EXPECT_LT(Clock::now() - start, 5s);
    // Shows that live_descendants does see a running child; without this, the empty list expected
    // at the end would prove little.
    const auto alive = live_descendants();
    EXPECT_NE(std::find(alive.begin(), alive.end(), pid), alive.end());
  }
  // Zero and not 'Z': the destructor has to reap the child as well as end it, because a zombie
  // still has its /proc entry.
  EXPECT_EQ(process_state(pid), 0);
  EXPECT_TRUE(live_descendants().empty());
}

TEST(ChildProcess, TakesInputAndReportsItsEnd) {
  ChildOptions options;
  options.stdin_data = "hello\n";
  Child talker({"sh", "-c", "read line; echo \"got $line\"; printf last; exit 4"}, options);
  EXPECT_EQ(talker.read_line(10s), "got hello");
  EXPECT_EQ(talker.read_line(10s), "last");  // the end of output ends a line too
  EXPECT_EQ(talker.read_line(10s), std::nullopt);
  const auto status = talker.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4) << *status;
  // A process can be reaped only once, so a repeated wait has to return the status already
  // collected, even with no time to wait.
  EXPECT_EQ(talker.wait(0ms), status);

  Child sleeper({"sleep", "30"});
  // A wait that runs out leaves the child running, and the later kill and wait still work on it.
  EXPECT_EQ(sleeper.wait(50ms), std::nullopt);
  sleeper.kill(SIGTERM);
  const auto killed = sleeper.wait(10s);
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGTERM) << *killed;
}

// Run as its own test binary (see below), this test leaves a child behind on
// purpose; on its own it does nothing.
TEST(LeftoverCheck, FailsTheBinaryThatLeavesAProcess) {
  // The variable picks the role. Without it the test starts its own binary again with the variable
  // set; with it the test only forks and returns, which also stops the recursion.
  if (std::getenv("HARBRINE_SUPPORT_LEAVE_A_CHILD") != nullptr) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      // _exit keeps a failed exec from running the test program's exit handlers in the forked
      // copy.
      _exit(127);
    }
    return;
  }
  ChildOptions options;
  options.env["HARBRINE_SUPPORT_LEAVE_A_CHILD"] = "1";
  const ChildResult r = run_child({std::filesystem::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=LeftoverCheck.FailsTheBinaryThatLeavesAProcess"},
                                  60s, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.exited);
  // The inner test itself passes, so the exit code 1 has to come from the check for leftover
  // processes.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("left 1 process(es) behind"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(sleep, state S"), std::string::npos) << r.out;
}

TEST(TempDirTest, IsResolvedAndRemovedWithEverythingInIt) {
  TempDir outer;
  // The link lies inside outer and points back to it, so a TMPDIR through the link must still give
  // a path directly under outer once resolved.
  ASSERT_EQ(symlink(outer.path().c_str(), (outer / "link").c_str()), 0);
  std::filesystem::path inner_path;
  {
    ScopedEnv tmpdir("TMPDIR", (outer / "link").string());
    TempDir inner;
    inner_path = inner.path();
    EXPECT_EQ(inner_path.parent_path(), outer.path());
    struct stat st {};
    ASSERT_EQ(stat(inner_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::filesystem::create_directories(inner / "a" / "b");
    write_file(inner / "a" / "b" / "file", "x");
    // Without permissions on this folder an ordinary user cannot list or enter it, so the removal
    // must restore them first. Root is not held back by them.
    ASSERT_EQ(chmod((inner / "a").c_str(), 0), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(inner_path));
}

TEST(TempDirTest, ASweepRemovesOnlyWhatAGoneProcessLeft) {
  TempDir base;
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  int status;
  // Reaping the child frees its pid; as a zombie it would still count as an existing process.
  ASSERT_EQ(waitpid(gone, &status, 0), gone);
  const std::string g = std::to_string(gone);
  const std::string self = std::to_string(getpid());

  struct Folder {
    std::string name;
    bool with_file;
    bool old;
    bool swept;
  };
  // A folder with the pid of a gone process goes even with a file in it, but only once old; one
  // without a pid goes only when old and empty. A different prefix is left alone.
  const std::vector<Folder> folders = {
      {"harbrine-test-" + g + "-aaaaaa", true, true, true},
      {"harbrine-test-" + g + "-bbbbbb", false, false, false},    // too recent
      {"harbrine-test-" + self + "-cccccc", false, true, false},  // still running
      {"harbrine-test-dddddd", false, true, true},                // no pid, empty
      {"harbrine-test-eeeeee", true, true, false},                // no pid, holds a file
      {"other-" + g + "-ffffff", false, true, false},
  };
  const auto two_hours_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  std::vector<std::string> kept;
  for (const Folder& f : folders) {
    std::filesystem::create_directory(base / f.name);
    if (f.with_file) write_file(base / f.name / "file", "x");
    // The time is set last, because creating the file inside updates the folder's own modification
    // time.
    if (f.old) std::filesystem::last_write_time(base / f.name, two_hours_ago);
    if (!f.swept) kept.push_back(f.name);
  }
  sweep_stale_temp_dirs(base.path(), std::chrono::minutes(30));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(base.path()), kept);
}

TEST(FilesTest, RoundTripBytesUnderTheUmask) {
  TempDir dir;
  // The explicit length keeps the bytes after the embedded zero, where a plain C string would end.
  const std::string bytes("a\0b\n\xff", 5);
  {
    ScopedUmask mask(077);
    write_file(dir / "f", bytes);
  }
  EXPECT_EQ(read_file(dir / "f"), bytes);
  struct stat st {};
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  // A umask of 077 clears all bits for group and others, so a requested 0666 ends as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ScopedEnvTest, RestoresWhatWasThere) {
  ::setenv("HARBRINE_SCOPED_SET", "old", 1);
  ::unsetenv("HARBRINE_SCOPED_UNSET");
  {
    // nullopt removes the variable for the scope, which getenv reports as null and not as an empty
    // string.
    ScopedEnv replaced("HARBRINE_SCOPED_SET", std::nullopt);
    ScopedEnv added("HARBRINE_SCOPED_UNSET", "new");
    EXPECT_EQ(std::getenv("HARBRINE_SCOPED_SET"), nullptr);
    EXPECT_STREQ(std::getenv("HARBRINE_SCOPED_UNSET"), "new");
  }
  EXPECT_STREQ(std::getenv("HARBRINE_SCOPED_SET"), "old");
  EXPECT_EQ(std::getenv("HARBRINE_SCOPED_UNSET"), nullptr);
  ::unsetenv("HARBRINE_SCOPED_SET");
}

TEST(ChildProgram, ComesFromTheTestBinaryFolder) {
  {
    ScopedEnv dir("HARBRINE_TEST_BIN_DIR", "/some/bin");
    EXPECT_EQ(child_program("helper"), std::filesystem::path("/some/bin/helper"));
  }
  // The variable may be set in the surrounding environment, so it is removed to reach the fallback
  // to the running binary's folder.
  ScopedEnv unset("HARBRINE_TEST_BIN_DIR", std::nullopt);
  EXPECT_EQ(child_program("helper"),
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "helper");
}

}  // namespace
}  // namespace harbrine::testing
