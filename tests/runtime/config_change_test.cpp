// What a configuration commit does to the runs: each compared again with
// its stored definition, the changed verdicts published before
// "config-changed", a deleted service's run asked to stop for good.
#include "runtime/config_change.h"

#include "config/config_owner.h"
#include "fixture.h"

namespace harbrine::testing {
namespace {

// Each test commits an edit through the owner, hands the returned snapshot to publish, then checks
// the captured events and the manager's run records. commit is given only the owner, while publish
// passes the app that manages both owner and manager, so matches is read only after a publish.
// Runs are seeded as records with a chosen launch spec instead of being launched by the test.
class ConfigChangeTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    auto owner = open_config_owner_at(dir_ / "config" / "config.json", "test.harbrine.config");
    // A fatal failure in SetUp keeps the test body from running, so no test meets a null owner_.
    ASSERT_TRUE(owner.ok()) << owner.error().message;
    owner_ = std::shared_ptr<ConfigOwner>(std::move(*owner));
    // publish_config_change and load_config_traced receive only the app, so the owner and the
    // manager have to be reachable through it.
    app_->manage(owner_);
    app_->manage(manager_);
  }

  ConfigSnapshot commit(const std::function<void(AppConfig&)>& edit) {
    auto done = commit_config(*owner_, std::nullopt, false, [&](AppConfig& c, Native&) {
      edit(c);
      return std::optional<std::string>();
    });
    // A value-returning helper cannot use ASSERT, so a failed commit marks the test failed and
    // yields an empty snapshot instead of dereferencing the error.
    EXPECT_TRUE(done.ok()) << done.error().message;
    return done.ok() ? *done : ConfigSnapshot{};
  }

  // A run started from `definition`, still matching it.
  void seed_matching(const Service& definition) {
    ServiceRuntime record;
    record.process_status = ProcessStatus::Running;
    record.launch_spec = definition;
    // Set by hand, so a later false can only come from the code under test.
    record.config_matches = true;
    seed_run(definition.id, std::move(record));
  }

  // The events of this publication: the "service-status" ids, then the
  // "config-changed" payload, which must come last.
  std::pair<std::vector<std::string>, std::string> publish(const ConfigSnapshot& snap,
                                                           std::string_view origin,
                                                           std::optional<std::string> write_id) {
    // Drops what earlier steps emitted, so the returned ids belong to this publication alone. Ids
    // keep their order and duplicates: a service published twice would fail the callers'
    // comparisons.
    app_->clear_events();
    publish_config_change(*app_, snap, origin, std::move(write_id));
    std::vector<std::string> ids;
    std::string changed;
    for (const auto& e : app_->events()) {
      EXPECT_TRUE(changed.empty()) << "an event after config-changed: " << e.name;
      if (e.name == "service-status") ids.push_back(text_of(e.value(), "service_id"));
      if (e.name == "config-changed") changed = e.payload;
    }
    return {ids, changed};
  }

  bool matches(const std::string& id) { return service_status_of(*manager_, id).config_matches; }

  std::shared_ptr<ConfigOwner> owner_;
};

TEST_F(ConfigChangeTest, OnlyLaunchSettingsCountAndEveryChangeIsPublishedBeforeConfigChanged) {
  Service web = service("web", "npm start");
  commit([&](AppConfig& c) { c.services = {web}; });
  seed_matching(web);
  const uint64_t revision = service_status_of(*manager_, "web").revision;

  // The name is no launch setting: the run keeps matching and no status goes out, yet
  // config-changed is still sent.
  auto renamed = commit([&](AppConfig& c) { c.services[0].name = "Web server"; });
  auto [none, changed] = publish(renamed, "ui", "w-1");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(changed, R"({"store_epoch":")" + renamed.store_epoch + R"(","revision":")" +
                         renamed.revision + R"(","origin":"ui","ui_write_id":"w-1"})");
  EXPECT_TRUE(matches("web"));

  // Each edit touches one launch field, so a field left out of the comparison fails in its own
  // round.
  const std::vector<std::function<void(Service&)>> edits = {
      [](Service& s) { s.command = "npm run dev"; },
      [](Service& s) { s.path = "~/elsewhere"; },
      [](Service& s) {
        s.readiness = Config{"http", "http://localhost:3000/"};
      },
  };
  uint64_t last = revision;
  for (const auto& edit : edits) {
    auto off = commit([&](AppConfig& c) { edit(c.services[0]); });
    auto [ids, text] = publish(off, "mcp", std::nullopt);
    EXPECT_EQ(ids, std::vector<std::string>{"web"});
    EXPECT_NE(text.find(R"("origin":"mcp","ui_write_id":null)"), std::string::npos);
    EXPECT_FALSE(matches("web"));
    EXPECT_GT(service_status_of(*manager_, "web").revision, last);
    // Carried into the next round, where the following mismatch must raise the revision above this
    // one.
    last = service_status_of(*manager_, "web").revision;
    // Replaces the whole entry, so the next edit again differs from the seeded spec in one field.
    // Going back to a match is a changed verdict too and is published like the mismatch.
    auto back = commit([&](AppConfig& c) { c.services[0] = web; });
    EXPECT_EQ(publish(back, "native", std::nullopt).first, std::vector<std::string>{"web"});
    EXPECT_TRUE(matches("web"));
  }
}

TEST_F(ConfigChangeTest, ADeletedServicesRunIsAskedToStopForGood) {
  Service api = service("api", "sleep 100");
  Service web = service("web", "sleep 100");
  commit([&](AppConfig& c) { c.services = {api, web}; });
  seed_matching(api);
  seed_matching(web);
  ServiceRuntime no_spec;  // a run without a launch spec never matches
  // Starts as true so that the publication has a verdict to change; web-2 also has no entry in the
  // configuration.
  no_spec.config_matches = true;
  seed_run("web-2", std::move(no_spec));

  auto deleted = commit([&](AppConfig& c) { c.services = {web}; });
  auto [ids, text] = publish(deleted, "mcp", std::nullopt);
  // Only the set of ids matters here, not the order in which the runs were visited.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"api", "web-2"}));
  EXPECT_FALSE(matches("api"));
  EXPECT_TRUE(matches("web"));
  // at() throws if the record is gone, so this also shows that the run outlives its deleted
  // definition.
  const bool stop =
      manager_->with_services([](ServiceTable& t) { return t.at("api").stop_requested->load(); });
  EXPECT_TRUE(stop);
  // A second commit has nothing more to say about it.
  EXPECT_TRUE(publish(bump_config_revision(*owner_).value(), "native", std::nullopt).first.empty());
}

TEST_F(ConfigChangeTest, TracedLoadReadsTheOwnersConfiguration) {
  commit([&](AppConfig& c) { c.services = {service("web", "true")}; });
  auto loaded = load_config_traced(*app_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->services.size(), 1u);
  // This app manages no owner, so both calls must return the error rather than an empty
  // configuration.
  HeadlessApp bare;
  EXPECT_EQ(owner_config_snapshot(bare).error(), "Configuration owner unavailable.");
  EXPECT_EQ(load_config_traced(bare).error(), "Configuration owner unavailable.");
}

}  // namespace
}  // namespace harbrine::testing
