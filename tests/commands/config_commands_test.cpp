// The configuration commands through the request layer: load, save with its
// expected pair, a replayed revision, a hand edit, a folder sync that fails
// after the rename, and the health flag after each; "config-changed" reaches
// the page before the save's reply.
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "commands/fixture.h"
#include "config/config_owner.h"
#include "platform/fs.h"
#include "support/support.h"

namespace harbrine {
namespace {

namespace fs = std::filesystem;
using Kind = RequestLogEntry::Kind;

// Passes the write id check, unlike the "not-a-uuid" sent further down. Its capitals matter: a
// save that normalised the case would fail the comparisons with the reply and the event.
constexpr std::string_view kWriteId = "0F8E2A5C-3B7D-4E91-A6C2-5D8F1B3E7A90";

// Each test gets its own config file under tmp_ and an open owner for it, which the commands reach
// through app_ and the tests through owner_.
class ConfigCommandsTest : public CommandsTest {
 protected:
  // The base class goes first because app_ must exist before the owner can be handed to it. The
  // owner is moved out of the open result into a shared pointer, so app_ and the fixture refer to
  // the same one.
  void SetUp() override {
    CommandsTest::SetUp();
    auto owner = open_config_owner_at(tmp_ / "config" / "config.json", "test.harbrine.commands");
    ASSERT_TRUE(owner.ok()) << owner.error().message;
    owner_ = std::shared_ptr<ConfigOwner>(std::move(*owner));
    app_->manage(owner_);
  }
  // Faults are cleared here as well as in the test that injects one, since a failed ASSERT returns
  // early and would skip that test's own clearing.
  void TearDown() override {
    platform::clear_faults();
    CommandsTest::TearDown();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a
  // rejection the test goes on with the rejection's value.
  json::Value snapshot() {
    RequestLogEntry answer = call("load_config_snapshot", "{}");
    EXPECT_EQ(answer.kind, Kind::Reply) << answer.json;
    return answer.value();
  }

  // Builds a save based on the given snapshot, so passing an old one is how a test makes a stale
  // save. The snapshot must hold both store_epoch and revision, as the results of find are
  // dereferenced unchecked.
  std::string save_args(const json::Value& snap, std::string_view project_name,
                        std::string_view write_id = kWriteId) {
    json::Value config =
        json::Object{{"projects", json::Array{json::Object{{"id", "p1"}, {"name", project_name}}}},
                     {"menu_bar_notice_sent", true}};
    json::Value a = json::Object{{"config", config},
                                 {"storeEpoch", *snap.find("store_epoch")},
                                 {"expectedRevision", *snap.find("revision")},
                                 {"uiWriteId", write_id}};
    return json::write_compact(a);
  }

  bool healthy() { return manager_->admission().config_writes_settled(); }

  // Declared before owner_, so the fixture's reference to the owner is released before the folder
  // object is destroyed.
  testing::TempDir tmp_;
  std::shared_ptr<ConfigOwner> owner_;
};

TEST_F(ConfigCommandsTest, ASaveAnswersAfterItsConfigChangedAndKeepsTheNoticeFlag) {
  json::Value before = snapshot();
  EXPECT_EQ(before.find("revision")->as_string(), "0");

  // Marks where the log stands before the save, so the scan below starts with entries made after
  // this point.
  size_t from = app_->request_log().size();
  uint64_t id = app_->invoke("save_config_snapshot", save_args(before, "One"));
  auto answer = app_->wait_for_answer(id, 5s);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->kind, Kind::Reply) << answer->json;
  json::Value reply = answer->value();
  std::vector<std::string> keys;
  for (const auto& m : reply.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "revision", "store_epoch", "ui_write_id"}));
  EXPECT_EQ(reply.find("revision")->as_string(), "1");
  EXPECT_EQ(reply.find("ui_write_id")->as_string(), kWriteId);  // as sent, upper case
  EXPECT_EQ(reply.find("config")->find("menu_bar_notice_sent"), nullptr);

  // The event comes before the reply in the page's order.
  std::vector<RequestLogEntry> log = app_->request_log();
  // Optionals keep "not found" apart from index 0, and the assertion after the loop stops the test
  // before either is dereferenced.
  std::optional<size_t> event_at, reply_at;
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].kind == Kind::Event && log[i].name == "config-changed") event_at = i;
    if (log[i].id == id) reply_at = i;
  }
  ASSERT_TRUE(event_at && reply_at);
  EXPECT_LT(*event_at, *reply_at);
  json::Value event = log[*event_at].value();
  EXPECT_EQ(event.find("origin")->as_string(), "ui");
  EXPECT_EQ(event.find("ui_write_id")->as_string(), kWriteId);
  EXPECT_EQ(event.find("revision")->as_string(), "1");

  // load_config carries the stored flag, which the save did not take.
  RequestLogEntry loaded = call("load_config", "{}");
  ASSERT_EQ(loaded.kind, Kind::Reply);
  // save_args sent true, so false here shows that the stored value survived the save.
  EXPECT_FALSE(loaded.value().find("menu_bar_notice_sent")->as_bool());
  EXPECT_EQ(loaded.value().find("projects")->as_array()[0].find("name")->as_string(), "One");
  EXPECT_TRUE(healthy());
}

TEST_F(ConfigCommandsTest, RejectionsLeaveTheStoreUnhealthyUntilASaveSucceeds) {
  json::Value first = snapshot();
  EXPECT_EQ(rejection("save_config_snapshot", save_args(first, "x", "not-a-uuid")),
            "invalid-argument");
  EXPECT_TRUE(healthy());  // nothing was attempted
  // A revision sent as a number is the dispatcher's argument error.
  EXPECT_EQ(rejection("save_config_snapshot",
                      R"({"config":{},"storeEpoch":"e","expectedRevision":0,"uiWriteId":"u"})"),
            "invalid args `expectedRevision` for command `save_config_snapshot`: invalid type: "
            "integer `0`, expected a string");

  ASSERT_EQ(call("save_config_snapshot", save_args(first, "One")).kind, Kind::Reply);
  // Replaying the old revision.
  size_t events = app_->events_named("config-changed").size();
  // The first snapshot still names revision "0", while the save of "One" moved the store to "1",
  // so the expected revision no longer matches.
  EXPECT_EQ(rejection("save_config_snapshot", save_args(first, "Two")), "state-changed");
  EXPECT_FALSE(healthy());
  EXPECT_EQ(app_->events_named("config-changed").size(), events);

  json::Value second = snapshot();
  ASSERT_EQ(call("save_config_snapshot", save_args(second, "Three")).kind, Kind::Reply);
  EXPECT_TRUE(healthy());

  // Another program edits the file.
  {
    // A trailing space leaves the JSON's meaning unchanged but alters the file's bytes. The
    // enclosing block closes the stream, which flushes the edit before the next save.
    std::ofstream edit(owner_->path(), std::ios::app);
    edit << " ";
  }
  // Taken after the edit, so the save below carries a current revision and is refused for the
  // changed file, not as a stale save.
  json::Value third = snapshot();
  EXPECT_EQ(rejection("save_config_snapshot", save_args(third, "Four")), "config-external-change");
  EXPECT_FALSE(healthy());
  // The count was taken after "One" was saved; the single addition is "Three", and neither "Two"
  // nor "Four" published anything.
  EXPECT_EQ(app_->events_named("config-changed").size(), events + 1);
}

TEST_F(ConfigCommandsTest, AnUnknownOutcomePublishesTheNewRevisionAndStillRejects) {
  json::Value first = snapshot();
  // Injected after the snapshot, just ahead of the save it is meant to hit.
  platform::inject_fault(platform::FsOp::SyncFolder, EIO);
  size_t from = app_->request_log().size();
  uint64_t id = app_->invoke("save_config_snapshot", save_args(first, "One"));
  auto answer = app_->wait_for_answer(id, 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Kind::Rejection);
  EXPECT_EQ(answer->value().as_string(), "outcome-unknown");
  EXPECT_FALSE(healthy());
  std::vector<RequestLogEntry> log = app_->request_log();
  bool published = false;
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].kind == Kind::Event && log[i].name == "config-changed") {
      EXPECT_EQ(log[i].value().find("revision")->as_string(), "1");
      published = true;
    }
    // Entries are scanned in log order, so published is still false here if the reply was logged
    // ahead of its event.
    if (log[i].id == id) {
      EXPECT_TRUE(published) << "the reply came before the event";
    }
  }
  EXPECT_TRUE(published);
  platform::clear_faults();
  // The new revision is in memory: the next save names it.
  json::Value now = snapshot();
  // The rejected save still advanced the revision from "0" to "1", so a page that kept using "0"
  // would be refused as stale.
  EXPECT_EQ(now.find("revision")->as_string(), "1");
  ASSERT_EQ(call("save_config_snapshot", save_args(now, "Two")).kind, Kind::Reply);
  EXPECT_TRUE(healthy());
}

TEST_F(ConfigCommandsTest, WithoutAnOwnerTheReadsSayItIsUnavailable) {
  // A second app is needed because app_ already manages an owner. This one gets only the manager,
  // and its dispatcher is built on itself so that the commands look for the owner there.
  auto bare = std::make_shared<HeadlessApp>();
  bare->manage(manager_);
  bare->set_dispatcher(make_command_dispatcher(bare));
  for (std::string_view name : {"load_config", "load_config_snapshot"}) {
    auto answer = bare->wait_for_answer(bare->invoke(name, "{}"), 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value().as_string(), "Configuration owner unavailable.");
  }
}

}  // namespace
}  // namespace harbrine
