// Action runs through a real login shell with real pipes: output with its
// styles and batches, the order of a run's events, the refusal of a second
// run, stops (before the group is known, while a background child holds the
// output, past the grace), and the working folder.
#include "runtime/actions.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "fixture.h"
#include "runtime/proc_stat.h"
#include "runtime/service_logs.h"
#include "runtime/spawn.h"

namespace harbrine::testing {
namespace {

class Actions : public RuntimeTest {
 protected:
  void TearDown() override {
    set_action_spawn_seam(nullptr);
    RuntimeTest::TearDown();
  }

  ProjectAction action(const std::string& id, const std::string& command,
                       const std::string& path = "") const {
    ProjectAction a;
    a.id = id;
    a.name = "Build " + id;
    a.command = command;
    a.path = path.empty() ? dir_.path().string() : path;
    return a;
  }

  // The "action-run" of `id` with running false, waited for (bounded).
  std::optional<json::Value> wait_end(const std::string& id, std::chrono::milliseconds limit = 10s,
                                      size_t from = 0) {
    auto e = app_->wait_for_event(
        "action-run",
        [&](const json::Value& v) {
          return text_of(v, "action_id") == id && !v.find("running")->as_bool();
        },
        limit, from);
    if (!e) return std::nullopt;
    return e->value();
  }

  // Waits until the ring of `id` holds a line of `stream` reading `text`.
  bool wait_line(const std::string& id, const std::string& stream, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      for (const auto& l : manager_->logs().lines(id)) {
        if (l.stream == stream && l.text == text) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::optional<int32_t> pgid_of(const std::string& id) {
    return manager_->with_action_runs([&](const ActionRunTable& runs) -> std::optional<int32_t> {
      auto it = runs.find(id);
      return it == runs.end() ? std::nullopt : it->second.pgid;
    });
  }

  // The final record of an operation of the action (of run `run`, when
  // given).
  std::optional<Event> run_outcome(const std::string& id, const std::string& kind = "run",
                                   std::optional<std::string> run = std::nullopt) {
    return wait_event([&](const Event& e) {
      if (e.event != EventKind::ActionOperation || e.scope.empty() || e.scope[0].id != id) {
        return false;
      }
      if (run && e.run != run) return false;
      auto k = e.facts.find("kind");
      return k != e.facts.end() && k->second.as_string() == kind &&
             (e.outcome == Outcome::Succeeded || e.outcome == Outcome::Failed ||
              e.outcome == Outcome::Cancelled);
    });
  }

  std::vector<std::string> texts(const std::string& id, const std::string& stream) {
    std::vector<std::string> out;
    for (const auto& l : manager_->logs().lines(id)) {
      if (l.stream == stream) out.push_back(l.text);
    }
    return out;
  }
};

TEST_F(Actions, StyledOutputOfBothStreamsInTheOrderOfARun) {
  const std::string command =
      "printf '\\033[31mred\\033[0m out\\r\\nlast'; "
      "printf '\\033[1mbold\\n\\377 still\\n' >&2; exit 3";
  ASSERT_TRUE(run_action(manager_, app_, action("a1", command)).ok());
  auto end = wait_end("a1");
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(json::write_compact(*end), R"({"action_id":"a1","running":false,"exit_code":3})");

  EXPECT_EQ(texts("a1", "stdout"), (std::vector<std::string>{"red out", "last"}));
  // The bold style carries to the next line of its stream; the byte that is
  // not UTF-8 becomes U+FFFD and the stream goes on.
  EXPECT_EQ(texts("a1", "stderr"), (std::vector<std::string>{"bold", "\xEF\xBF\xBD still"}));
  const json::Value logs = get_service_logs(*manager_, "a1");
  std::vector<std::string> spans;
  for (const auto& l : logs.as_array()) {
    if (const json::Value* s = l.find("spans")) spans.push_back(json::write_compact(*s));
  }
  std::sort(spans.begin(), spans.end());
  EXPECT_EQ(spans, (std::vector<std::string>{
                       R"([{"text":"bold","bold":true}])",
                       R"([{"text":"red","fg":1},{"text":" out"}])",
                       "[{\"text\":\"\xEF\xBF\xBD still\",\"bold\":true}]",
                   }));

  // The run's events in order: start, the running note, the output, the
  // finished note, the end. The streams' order between them is not fixed.
  std::vector<std::string> seen;
  for (const auto& e : app_->events()) {
    const json::Value v = e.value();
    if (e.name == "action-run" && text_of(v, "action_id") == "a1") {
      seen.push_back(v.find("running")->as_bool() ? "start" : "end");
    } else if (e.name == "service-log" && text_of(v, "service_id") == "a1") {
      for (const auto& l : v.find("lines")->as_array()) {
        const std::string stream = text_of(l, "stream");
        seen.push_back(stream == "system" ? text_of(l, "text") : stream);
      }
    }
  }
  ASSERT_EQ(seen.size(), 8u) << json::write_compact(logs);
  EXPECT_EQ(seen.front(), "start");
  EXPECT_EQ(seen[1], "harbrine: running `" + command + "`");
  std::vector<std::string> middle(seen.begin() + 2, seen.end() - 2);
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle, (std::vector<std::string>{"stderr", "stderr", "stdout", "stdout"}));
  EXPECT_EQ(seen[6], "harbrine: finished with code 3");
  EXPECT_EQ(seen.back(), "end");

  auto outcome = run_outcome("a1");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->outcome, Outcome::Failed);
  EXPECT_EQ(json::write_compact(outcome->facts.at("exit_code")), "3");
  EXPECT_EQ(json::write_compact(get_action_runs(*manager_)),
            R"({"a1":{"action_id":"a1","running":false,"exit_code":3}})");
}

TEST_F(Actions, FastOutputReachesThePageInBatches) {
  ASSERT_TRUE(run_action(manager_, app_, action("b", "seq 1 300")).ok());
  ASSERT_TRUE(wait_end("b").has_value());
  std::vector<std::string> lines;
  size_t batches = 0;
  for (const auto& e : app_->events_named("service-log")) {
    bool output = false;
    const json::Value v = e.value();
    for (const auto& l : v.find("lines")->as_array()) {
      if (text_of(l, "stream") != "stdout") continue;
      lines.push_back(text_of(l, "text"));
      output = true;
    }
    batches += output ? 1 : 0;
  }
  ASSERT_EQ(lines.size(), 300u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::to_string(i + 1));
  EXPECT_LT(batches, 100u);
}

TEST_F(Actions, ALineThatNeverEndsIsCutBetweenCharacters) {
  ASSERT_TRUE(run_action(manager_, app_, action("l", "yes € | head -n 30000 | tr -d '\\n'")).ok());
  ASSERT_TRUE(wait_end("l").has_value());
  const std::vector<std::string> pieces = texts("l", "stdout");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_LE(pieces[0].size(), 65536u);
  std::string expected;
  for (int i = 0; i < 30000; ++i) expected += "€";
  const std::string joined = pieces[0] + pieces[1];
  EXPECT_EQ(joined.size(), expected.size());
  EXPECT_TRUE(joined == expected);
}

// The leader exits at once while a background child keeps the output open:
// the run lasts, a second run is refused, and the stop still reaches the
// group, whose id the unreaped leader keeps.
TEST_F(Actions, ASecondRunIsRefusedAndAStopReachesTheBackgroundChild) {
  ASSERT_TRUE(run_action(manager_, app_, action("c", "sleep 100 & echo up; exit 0")).ok());
  ASSERT_TRUE(wait_line("c", "stdout", "up"));
  const std::optional<int32_t> pgid = pgid_of("c");
  ASSERT_TRUE(pgid.has_value());
  ASSERT_TRUE(drive_until([&] {
    auto stat = read_proc_stat(*pgid);
    return stat && stat->find(") Z ") != std::string::npos;
  }));

  auto second = run_action(manager_, app_, action("c", "true"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "`Build c` is already running");
  EXPECT_EQ(json::write_compact(get_action_runs(*manager_)),
            R"({"c":{"action_id":"c","running":true,"exit_code":null}})");

  stop_action(manager_, "c");
  auto end = wait_end("c");
  ASSERT_TRUE(end.has_value());
  // The leader's own code; the run still counts as cancelled.
  EXPECT_EQ(json::write_compact(*end), R"({"action_id":"c","running":false,"exit_code":0})");
  auto cancel = run_outcome("c", "cancel");
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->outcome, Outcome::Succeeded);
  auto outcome = run_outcome("c", "run", cancel->run);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->outcome, Outcome::Cancelled);
  EXPECT_FALSE(pgid_of("c").has_value());
  EXPECT_TRUE(wait_no_descendants(10s));

  // A new run replaces the entry and starts from an empty ring.
  const size_t from = app_->event_count();
  ASSERT_TRUE(run_action(manager_, app_, action("c", "echo again")).ok());
  ASSERT_TRUE(wait_end("c", 10s, from).has_value());
  EXPECT_EQ(texts("c", "stdout"), (std::vector<std::string>{"again"}));
  EXPECT_EQ(texts("c", "system"), (std::vector<std::string>{"harbrine: running `echo again`",
                                                            "harbrine: finished with code 0"}));
}

TEST_F(Actions, AStopBeforeTheGroupIsKnownKillsItAtTheLaunch) {
  std::atomic<bool> stopped{false};
  set_action_spawn_seam([&](const std::string& id) {
    stop_action(manager_, id);
    stopped = true;
  });
  ASSERT_TRUE(run_action(manager_, app_, action("d", "echo hi; exec sleep 100")).ok());
  auto end = wait_end("d");
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(json::write_compact(*end), R"({"action_id":"d","running":false,"exit_code":null})");
  auto outcome = run_outcome("d");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->outcome, Outcome::Cancelled);
  // Neither an exit note nor output: only the running note.
  EXPECT_EQ(texts("d", "system"),
            (std::vector<std::string>{"harbrine: running `echo hi; exec sleep 100`"}));
  EXPECT_TRUE(texts("d", "stdout").empty());
  EXPECT_TRUE(wait_no_descendants(10s));
}

TEST_F(Actions, AGroupThatIgnoresTheStopIsKilledAfterTheGrace) {
  ASSERT_TRUE(
      run_action(manager_, app_, action("e", "trap '' TERM; echo up; exec sleep 100")).ok());
  ASSERT_TRUE(wait_line("e", "stdout", "up"));
  const auto begun = std::chrono::steady_clock::now();
  stop_action(manager_, "e");
  auto end = wait_end("e", 15s);
  ASSERT_TRUE(end.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kStopGrace);
  EXPECT_EQ(json::write_compact(*end), R"({"action_id":"e","running":false,"exit_code":null})");
  EXPECT_EQ(texts("e", "system").back(), "harbrine: terminated by signal");
  // A stop of a finished run or of an unknown action changes nothing.
  stop_action(manager_, "e");
  stop_action(manager_, "nobody");
  EXPECT_EQ(app_->events_named("action-run").size(), 2u);
}

TEST_F(Actions, RefusedWhileAnUpdateFinalizes) {
  ASSERT_TRUE(manager_->admission()
                  .begin_update_finalization(FinalizationMode::Manual, *manager_, *app_)
                  .ok());
  auto refused = run_action(manager_, app_, action("u", "true"));
  manager_->admission().end_update_finalization();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Update finalization is in progress.");
  EXPECT_TRUE(app_->events_named("action-run").empty());
  EXPECT_EQ(json::write_compact(get_action_runs(*manager_)), "{}");
}

// With SHELL unset the command runs through /bin/zsh.
class ActionsWithoutShell : public Actions {
 protected:
  void SetUp() override {
    env_.emplace("SHELL", std::nullopt);
    Actions::SetUp();
  }
  void TearDown() override {
    Actions::TearDown();
    env_.reset();
  }
  std::optional<ScopedEnv> env_;
};

TEST_F(ActionsWithoutShell, RunsThroughZsh) {
  ASSERT_TRUE(run_action(manager_, app_, action("z", "echo $ZSH_NAME")).ok());
  ASSERT_TRUE(wait_end("z").has_value());
  EXPECT_EQ(texts("z", "stdout"), (std::vector<std::string>{"zsh"}));
}

TEST_F(Actions, TheWorkingFolder) {
  const std::string home = getenv("HOME");
  std::filesystem::create_directories(home + "/src");
  char own[4096];
  ASSERT_NE(getcwd(own, sizeof own), nullptr);
  struct Case {
    std::string path;
    std::string line;  // the stdout of `pwd`, or the failure note
  };
  const Case cases[] = {
      {dir_.path().string(), dir_.path().string()},
      {"   ", own},
      {" ~/src ", home + "/src"},
      {"/no/such/folder", "harbrine: failed to run `pwd`: No such file or directory (os error 2)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string id = "f" + std::to_string(n++);
    ProjectAction a = action(id, "pwd");
    a.path = c.path;
    ASSERT_TRUE(run_action(manager_, app_, a).ok());
    auto end = wait_end(id);
    ASSERT_TRUE(end.has_value());
    const auto lines = manager_->logs().lines(id);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, c.line);
  }
}

}  // namespace
}  // namespace harbrine::testing
