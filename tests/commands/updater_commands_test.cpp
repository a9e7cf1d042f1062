// The updater commands over the updater's state: a check that cannot reach
// any release fails as a failed check does, a download attempt starts with
// an unknown percent, and the finish rules refuse what is not ready. A
// scripted updater stands in for the release endpoint; nothing here reaches
// the network.
#include "commands/fixture.h"

namespace harbrine {
namespace {

using Kind = RequestLogEntry::Kind;

// Finds what the test says and holds each download until the test ends it.
class ScriptedUpdater : public Updater {
 public:
  std::optional<std::string> release;  // what a check finds; none: up to date

  void end_download(AppHandle& app, Result<std::string> bytes) {
    ASSERT_TRUE(download_) << "no download is running";
    Operation op = std::move(*download_);
    download_.reset();
    finish_download(app, std::move(op), version_, std::move(bytes), false);
  }

 protected:
  void check_update_task(std::shared_ptr<AppHandle> app, Operation op,
                         UpdateCheckOrigin origin) override {
    std::optional<UpdateCandidate> found;
    if (release) found = UpdateCandidate{*release, nullptr};
    finish_check(*app, std::move(op), origin, std::move(found));
  }
  void download_update_task(std::shared_ptr<AppHandle>, UpdateCandidate, Operation op, std::string,
                            std::string version) override {
    download_.emplace(std::move(op));
    version_ = std::move(version);
  }

 private:
  std::optional<Operation> download_;
  std::string version_;
};

class UpdaterCommandsTest : public CommandsTest {
 protected:
  // The update-state payloads since `from`, as compact text.
  std::vector<std::string> states(size_t from = 0) {
    std::vector<std::string> out;
    auto events = app_->events_named("update-state");
    for (size_t i = from; i < events.size(); ++i) out.push_back(events[i].payload);
    return out;
  }
  std::string reply_of(std::string_view name, std::string_view args = "{}") {
    RequestLogEntry answer = call(name, args);
    EXPECT_EQ(answer.kind, Kind::Reply) << name << ": " << answer.json;
    return answer.json;
  }
  std::string finish(std::string_view attempt, std::string_view mode,
                     std::optional<std::string_view> reason = std::nullopt) {
    json::Object o{{"attemptId", attempt}, {"mode", mode}};
    if (reason) o.push_back({"reason", *reason});
    return json::write_compact(json::Value(std::move(o)));
  }
};

TEST_F(UpdaterCommandsTest, WithoutAReleaseACheckFailsAndNothingIsReady) {
  EXPECT_EQ(reply_of("update_state"), R"({"revision":0,"kind":"idle"})");
  EXPECT_EQ(reply_of("check_for_update"), "null");
  EXPECT_EQ(states(), (std::vector<std::string>{
                          R"({"revision":1,"kind":"checking","origin":"manual"})",
                          R"({"revision":2,"kind":"error","stage":"check","version":null,)"
                          R"("attempt_id":null,"retry":"check"})"}));
  // The page sees the check's events before the command's answer.
  auto log = app_->request_log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3].name, "update-state");
  EXPECT_EQ(log.back().kind, Kind::Reply);

  // Refusals change nothing and send nothing.
  EXPECT_EQ(rejection("install_update", "{}"), "Update download is not available.");
  EXPECT_EQ(rejection("restart_for_update", "{}"), "This update attempt is no longer ready.");
  EXPECT_EQ(rejection("finish_update", finish("update-0", "defer", "services")),
            "This update attempt is no longer ready.");
  EXPECT_EQ(states().size(), 2u);

  // A failed start-up check leaves no visible error.
  ASSERT_TRUE(app_->state<Updater>().start_update_check(app_, UpdateCheckOrigin::Startup));
  EXPECT_EQ(states(2),
            (std::vector<std::string>{R"({"revision":3,"kind":"checking","origin":"startup"})",
                                      R"({"revision":4,"kind":"idle"})"}));
}

TEST_F(UpdaterCommandsTest, AnUndeliveredStateStaysAndTheNextEventIsNewer) {
  app_->set_emit_failure("delivery failed");
  EXPECT_EQ(reply_of("check_for_update"), "null");
  EXPECT_TRUE(states().empty());
  app_->set_emit_failure(std::nullopt);
  // The status and its revision moved on without the page.
  EXPECT_EQ(reply_of("update_state"),
            R"({"revision":2,"kind":"error","stage":"check","version":null,)"
            R"("attempt_id":null,"retry":"check"})");
  EXPECT_EQ(reply_of("check_for_update"), "null");
  EXPECT_EQ(states().front(), R"({"revision":3,"kind":"checking","origin":"manual"})");
}

TEST_F(UpdaterCommandsTest, FinishArgumentsAreWordsAsTextOrAsASingleKey) {
  const std::string expected_modes = "`automatic`, `manual` or `defer`";
  EXPECT_EQ(rejection("finish_update", finish("a", "now")),
            "invalid args `mode` for command `finish_update`: unknown variant `now`, expected one "
            "of " +
                expected_modes);
  EXPECT_EQ(rejection("finish_update", R"({"attemptId":"a","mode":3})"),
            "invalid args `mode` for command `finish_update`: invalid type: expected one of " +
                expected_modes);
  EXPECT_EQ(rejection("finish_update", finish("a", "manual", "Services")),
            "invalid args `reason` for command `finish_update`: unknown variant `Services`, "
            "expected one of `services`, `actions`, `terminals`, `project-operations`, "
            "`editing`, `config-save`, `window-hidden` or `state-unavailable`");
  // Both forms of a valid word reach the body, whose rule answers.
  EXPECT_EQ(rejection("finish_update", R"({"attemptId":"a","mode":{"manual":null},"reason":null})"),
            "This update attempt is no longer ready.");
  EXPECT_EQ(read_update_blocker(json::Value(json::Object{{"editing", json::Value()}})).value(),
            UpdateBlocker::Editing);
}

TEST_F(UpdaterCommandsTest, AnAttemptRunsFromAvailableThroughTheFinishRules) {
  auto updater = std::make_shared<ScriptedUpdater>();
  updater->release = "2.0.0";
  auto app = std::make_shared<HeadlessApp>();
  app->manage(manager_);
  app->manage<Updater>(updater);
  app->set_dispatcher(make_command_dispatcher(app));
  std::swap(app_, app);

  EXPECT_EQ(reply_of("check_for_update"), "null");
  EXPECT_EQ(states().back(), R"({"revision":2,"kind":"available","version":"2.0.0"})");
  EXPECT_EQ(rejection("check_for_update", "{}"), "An update is already pending.");

  EXPECT_EQ(reply_of("install_update"), "null");
  EXPECT_EQ(states().back(), R"({"revision":3,"kind":"downloading","attempt_id":"update-1",)"
                             R"("version":"2.0.0","percent":null})");
  EXPECT_EQ(rejection("install_update", "{}"), "Update download is not available.");
  EXPECT_EQ(rejection("check_for_update", "{}"), "An update is already pending.");

  // A failed download is retried as a new attempt.
  updater->end_download(*app_, fail("connection reset"));
  EXPECT_EQ(states().back(), R"({"revision":4,"kind":"error","stage":"download",)"
                             R"("version":"2.0.0","attempt_id":"update-1","retry":"download"})");
  EXPECT_EQ(reply_of("install_update"), "null");
  EXPECT_EQ(states().back(), R"({"revision":5,"kind":"downloading","attempt_id":"update-2",)"
                             R"("version":"2.0.0","percent":null})");
  updater->end_download(*app_, std::string("package"));
  EXPECT_EQ(states().back(), R"({"revision":6,"kind":"ready","attempt_id":"update-2",)"
                             R"("version":"2.0.0","manual_only":false,"blocked_by":[]})");

  EXPECT_EQ(rejection("finish_update", finish("update-1", "manual")),
            "This update attempt is no longer ready.");
  EXPECT_EQ(rejection("finish_update", finish("update-2", "defer", "services")),
            "Invalid update deferral.");
  EXPECT_EQ(reply_of("finish_update", finish("update-2", "defer")), "null");
  EXPECT_EQ(states().back(), R"({"revision":7,"kind":"ready","attempt_id":"update-2",)"
                             R"("version":"2.0.0","manual_only":true,)"
                             R"("blocked_by":["state-unavailable"]})");
  EXPECT_EQ(rejection("finish_update", finish("update-2", "automatic")),
            "Restart to update requires an explicit click.");
  updater->note_window_hidden(*app_);
  EXPECT_EQ(states().back(),
            R"({"revision":8,"kind":"ready","attempt_id":"update-2",)"
            R"("version":"2.0.0","manual_only":true,"blocked_by":["window-hidden"]})");

  // Nothing runs, so a manual finish starts finalizing; with no installer the
  // install fails, finalizing ends and the bytes wait for a retry.
  EXPECT_EQ(reply_of("restart_for_update"), "null");
  EXPECT_EQ(states(states().size() - 2),
            (std::vector<std::string>{
                R"({"revision":9,"kind":"installing","attempt_id":"update-2","version":"2.0.0"})",
                R"({"revision":10,"kind":"error","stage":"install","version":"2.0.0",)"
                R"("attempt_id":"update-2","retry":"finish"})"}));
  EXPECT_FALSE(manager_->admission().finalizing());
  EXPECT_EQ(rejection("finish_update", finish("update-2", "automatic")),
            "Restart to update requires an explicit click.");
  std::swap(app_, app);
}

}  // namespace
}  // namespace harbrine
