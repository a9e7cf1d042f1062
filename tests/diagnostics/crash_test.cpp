// How a session ended is only known to the next one: a real application
// session runs in a child process, ends by SIGKILL, by a fatal error or
// cleanly, and the next open must name it (or not) from the files alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "diagnostics/recorder.h"
#include "diagnostics/session.h"
#include "diagnostics/writer.h"
#include "support/support.h"

namespace harbrine::diagnostics {
namespace {

using std::chrono::milliseconds;

struct Ended {
  std::string session;
  int status = 0;
};

class CrashTest : public ::testing::Test {
 protected:
  std::string folder() const { return (dir_ / "diagnostics-v1").string(); }
  JournalWriter open() {
    return open_diagnostics_journal(folder(), "0.1.8", make_diagnostics_shared());
  }
  // Runs the child until it reports ready (its event is stored by then),
  // lets `while_alive` look, then ends it as `mode` says.
  template <class F>
  Ended run_session(const std::string& mode, F while_alive) {
    testing::Child child({testing::child_program("journal_child").string(), folder(), mode});
    const auto line = child.read_line(milliseconds(10'000));
    EXPECT_TRUE(line && line->rfind("ready ", 0) == 0) << line.value_or("<nothing>");
    Ended ended;
    if (line && line->size() > 6) ended.session = line->substr(6);
    while_alive();
    if (mode == "hold") child.kill(SIGKILL);
    const auto status = child.wait(milliseconds(10'000));
    EXPECT_TRUE(status);
    ended.status = status.value_or(-1);
    return ended;
  }
  static const Incident* incident_of(JournalWriter& w) {
    auto& inc = dynamic_cast<FolderJournal&>(*w.storage).incident();
    return inc ? &*inc : nullptr;
  }
  testing::TempDir dir_;
};

TEST_F(CrashTest, KillNineGivesAnUncleanExitAndTheLockHoldsWhileAlive) {
  const Ended ended = run_session("hold", [&] {
    JournalWriter second = open();  // a second instance while the child runs
    EXPECT_EQ(second.health, "ownership");
    EXPECT_TRUE(second.shared->halted.load());
  });
  ASSERT_TRUE(WIFSIGNALED(ended.status));
  EXPECT_EQ(WTERMSIG(ended.status), SIGKILL);

  JournalWriter w = open();
  ASSERT_EQ(w.health, "healthy");
  const Incident* inc = incident_of(w);
  ASSERT_NE(inc, nullptr);
  EXPECT_EQ(inc->kind, "unclean_exit");
  ASSERT_GE(inc->events.size(), 3u);
  EXPECT_EQ(inc->events[0].event, EventKind::AppUncleanExit);
  EXPECT_EQ(inc->events[0].session, ended.session);
  // The child's service failure comes first of its events: errors lead.
  EXPECT_EQ(inc->events[1].event, EventKind::ServiceOperation);
  EXPECT_EQ(inc->events[1].run, "run-7");
  EXPECT_EQ(inc->events[1].session, ended.session);
}

TEST_F(CrashTest, AFatalErrorGivesAKnownPanic) {
  const Ended ended = run_session("panic", [] {});
  ASSERT_TRUE(WIFEXITED(ended.status));
  EXPECT_EQ(WEXITSTATUS(ended.status), 101);

  JournalWriter w = open();
  const Incident* inc = incident_of(w);
  ASSERT_NE(inc, nullptr);
  EXPECT_EQ(inc->kind, "known_panic");
  EXPECT_EQ(inc->events[0].event, EventKind::AppKnownPanic);
  EXPECT_EQ(inc->events[0].session, ended.session);
  EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(folder()) / "metadata"), 65'536u);
}

TEST_F(CrashTest, ACleanShutdownLeavesNoIncidentAndReleasesTheFolder) {
  const Ended ended = run_session("clean", [] {});
  ASSERT_TRUE(WIFEXITED(ended.status));
  EXPECT_EQ(WEXITSTATUS(ended.status), 0);
  JournalWriter w = open();
  ASSERT_EQ(w.health, "healthy");
  EXPECT_EQ(incident_of(w), nullptr);
  bool shutdown_seen = false;
  for (const Event& e : w.normal) {
    shutdown_seen |= e.event == EventKind::AppShutdownCompleted && e.session == ended.session;
  }
  EXPECT_TRUE(shutdown_seen);
}

}  // namespace
}  // namespace harbrine::diagnostics
