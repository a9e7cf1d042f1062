// update_service saves a definition and nothing else: refused unless every
// expected value is current, validated like a new service (without clashing
// with itself), committed only when something changed, and never touching a
// running process, whose reply says a restart is due.
#include "mcp/service_update.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "core/uuid.h"
#include "platform/fs.h"
#include "runtime/commands.h"
#include "runtime/stop.h"
#include "tool_host.h"

namespace harbrine::mcp {
namespace {

using namespace std::chrono_literals;
using testing::data_of;
using testing::envelope_code;
using testing::kProjectA;
using testing::kProjectB;
using testing::make_service;
using testing::ToolHost;

class ServiceUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = t.host.root.path().string();
    web = make_service(kProjectA, "web");
    web.path = folder;
    web.readiness = Config{"http", "http://localhost:3000/"};
    worker = make_service(kProjectA, "worker");
    worker.path = folder;
    api = make_service(kProjectB, "api");
    api.path = folder;
    t.edit([&](AppConfig& config, Native&) { config.services = {web, worker, api}; });
    auto service = t.host.service();
    auto lock = service->lock();
    instance = service->state().app_instance_id;
  }
  // Faults are cleared first so that one left armed by a test cannot disturb the clean-up, and
  // both steps also run after a failed assertion.
  void TearDown() override {
    platform::clear_faults();
    stop_all_processes(t.host.manager);
  }
  // Reads the revision at the time of the call, so arguments built before a successful save are
  // out of date after it; the instance id is the one taken in SetUp.
  json::Value args(const Service& s, json::Value changes) const {
    return json::Object{{"project_id", s.project_id},
                        {"service_id", s.id},
                        {"expected_app_instance_id", instance},
                        {"expected_revision", t.host.config_revision()},
                        {"changes", std::move(changes)}};
  }
  json::Value update(const Service& s, json::Value changes, const Profile* who = nullptr) {
    return t.call(who != nullptr ? *who : t.local, "update_service", args(s, std::move(changes)));
  }
  // Looks in a snapshot of the owner's state, not in a reply, so it shows what was really kept. An
  // unknown id gives a default-constructed Service instead of a failure.
  Service saved(const std::string& id) const {
    for (const Service& s : snapshot_owner_state(*t.host.owner).config.services) {
      if (s.id == id) return s;
    }
    return {};
  }

  ToolHost t;
  std::string folder;
  std::string instance;
  Service web, worker, api;
};

TEST_F(ServiceUpdate, RefusalsInTheirOrder) {
  Grants all;
  // Full rights on the project are still not enough: the first case expects unauthorized, since
  // the tool answers the local connection and not a paired one.
  all.projects = {{kProjectA, true, true, true, true}};
  const Profile limited = t.pair(all);
  json::Value stale = args(web, json::Object{{"name", "x"}});
  // The revision is a decimal number held as text, so it is parsed to go one back.
  stale.put("expected_revision", std::to_string(std::stoull(t.host.config_revision()) - 1));
  json::Value restarted = args(web, json::Object{{"name", "x"}});
  restarted.put("expected_app_instance_id", new_uuid_v4());
  json::Value elsewhere = args(api, json::Object{{"name", "x"}});
  // api belongs to kProjectB, so naming kProjectA makes a pair that does not fit. The expected
  // code does not say which half is wrong.
  elsewhere.put("project_id", kProjectA);
  struct Case {
    const char* name;
    const Profile* who;
    json::Value arguments;
    std::string code;
  } cases[] = {
      {"not the local connection", &limited, args(web, json::Object{{"name", "x"}}),
       "unauthorized"},
      {"a revision behind", &t.local, stale, "state-changed"},
      {"another instance", &t.local, restarted, "state-changed"},
      {"a service of another project", &t.local, elsewhere, "not-found-or-not-authorized"},
      {"nothing to change", &t.local, args(web, json::Value::object()), "invalid-argument"},
      {"readiness on another host", &t.local,
       args(web, json::Object{{"readiness",
                               json::Object{{"mode", "http"}, {"url", "http://example.com:80/"}}}}),
       "invalid-argument"},
      {"a blank command", &t.local, args(web, json::Object{{"command", "  "}}), "invalid-argument"},
      {"a relative path", &t.local, args(web, json::Object{{"path", "src"}}), "invalid-argument"},
      {"a sibling's name, padded", &t.local, args(web, json::Object{{"name", " worker "}}),
       "name-conflict"},
  };
  // The other argument sets were built on this same revision. If a refusal moved it, the cases
  // after it would answer state-changed instead of their own code.
  const std::string revision = t.host.config_revision();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envelope_code(t.call(*c.who, "update_service", c.arguments)), c.code);
  }
  EXPECT_EQ(t.host.config_revision(), revision);
  // Its own name, and the name of a service of another project, are free.
  EXPECT_EQ(envelope_code(update(web, json::Object{{"name", "api"}})), "");
}

TEST_F(ServiceUpdate, ANameThatTrimsToTheSavedOneChangesNothing) {
  // The padded name trims to web, the saved value, so the update succeeds without a commit: the
  // reply carries the old revision and no change event is added.
  const std::string revision = t.host.config_revision();
  const size_t events = t.host.config_changes().size();
  const json::Value reply = update(web, json::Object{{"name", "\u3000web "}});
  ASSERT_EQ(envelope_code(reply), "");
  EXPECT_FALSE(data_of(reply).find("changed")->as_bool());
  EXPECT_EQ(data_of(reply).find("commit_revision")->as_string(), revision);
  EXPECT_EQ(t.host.config_revision(), revision);
  EXPECT_EQ(t.host.config_changes().size(), events);
}

TEST_F(ServiceUpdate, SavesTheEditAndRepliesRedacted) {
  // A null readiness removes the check set in SetUp. The token assignment is masked in the reply,
  // which says so through definition_redacted, while the store keeps the full command, as a masked
  // one could not be run as given.
  const json::Value reply = update(
      web, json::Object{{"command", "GITHUB_TOKEN=abc123 npm start"}, {"readiness", nullptr}});
  ASSERT_EQ(envelope_code(reply), "");
  const json::Value& data = data_of(reply);
  EXPECT_TRUE(data.find("changed")->as_bool());
  EXPECT_EQ(data.find("command")->as_string(), "[redacted] npm start");
  EXPECT_TRUE(data.find("definition_redacted")->as_bool());
  EXPECT_TRUE(data.find("readiness")->is_null());
  EXPECT_FALSE(data.find("started")->as_bool());
  EXPECT_EQ(data.find("commit_revision")->as_string(), t.host.config_revision());
  EXPECT_EQ(reply.find("config_revision")->as_string(), t.host.config_revision());
  // The store keeps what was given.
  EXPECT_EQ(saved(web.id).command, "GITHUB_TOKEN=abc123 npm start");
  EXPECT_FALSE(saved(web.id).readiness.has_value());
  const auto changes = t.host.config_changes();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().find("origin")->as_string(), "mcp");
  EXPECT_EQ(changes.back().find("revision")->as_string(), t.host.config_revision());
}

TEST_F(ServiceUpdate, ARunningServiceKeepsRunningAndNeedsARestart) {
  // The process is started from a copy with its own command, while the saved worker stays as it
  // was in the configuration.
  Service running = worker;
  running.command = "sleep 60";
  ASSERT_TRUE(start_service(t.host.manager, t.host.app, running).ok());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The service may not be running yet when start_service returns, so the test waits; the deadline
  // turns a service that never gets there into a failure instead of a hang.
  while (service_status_of(*t.host.manager, worker.id).process_status != ProcessStatus::Running) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  // A restarted service could also read Running, so an unchanged generation is what shows that the
  // process was left alone. The new path / exists and differs from folder, so the edit is valid
  // and a real change.
  const uint64_t generation = service_status_of(*t.host.manager, worker.id).generation;
  const json::Value reply = update(worker, json::Object{{"path", "/"}});
  ASSERT_EQ(envelope_code(reply), "");
  EXPECT_TRUE(data_of(reply).find("changed")->as_bool());
  EXPECT_TRUE(data_of(reply).find("restart_required")->as_bool());
  const ServiceStatus after = service_status_of(*t.host.manager, worker.id);
  EXPECT_EQ(after.generation, generation);
  EXPECT_EQ(after.process_status, ProcessStatus::Running);
}

TEST_F(ServiceUpdate, AFailedSaveMarksTheConfigurationUnhealthy) {
  // The fault is used up by one rename, which is why the second update succeeds without
  // clear_faults. The failed save leaves the old name in memory and the configuration writes
  // unsettled; the next successful save settles them again.
  platform::inject_fault(platform::FsOp::Rename, EIO);
  EXPECT_EQ(envelope_code(update(web, json::Object{{"name", "renamed"}})), "save-failed");
  EXPECT_EQ(saved(web.id).name, "web");
  EXPECT_FALSE(t.host.manager->admission().config_writes_settled());
  EXPECT_EQ(envelope_code(update(web, json::Object{{"name", "renamed"}})), "");
  EXPECT_TRUE(t.host.manager->admission().config_writes_settled());
}

}  // namespace
}  // namespace harbrine::mcp
