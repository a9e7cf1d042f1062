// The read tools answer only what the connection's grants allow, in the
// contract's shapes, and leave out records the contract cannot carry rather
// than fail the whole reply.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/uuid.h"
#include "mcp/commands.h"
#include "mcp/dispatcher.h"
#include "mcp/protocol/canonical_json.h"
#include "runtime/actions.h"
#include "runtime/commands.h"
#include "runtime/logs.h"
#include "runtime/service_logs.h"
#include "runtime/stop.h"
#include "tool_host.h"

namespace harbrine::mcp {
namespace {

using testing::data_of;
using testing::envelope_code;
using testing::kProjectA;
using testing::kProjectB;
using testing::make_project;
using testing::make_service;
using testing::ToolHost;
using namespace std::chrono_literals;

// Builds one expected entry of readable_projects. The flags are positional, so two swapped ones
// would still compile: the order is metadata, runtime, definitions, add_services.
json::Value view(const std::string& id, bool metadata, bool runtime, bool definitions,
                 bool add_services) {
  return json::Object{{"add_services", add_services},
                      {"definitions", definitions},
                      {"metadata", metadata},
                      {"project_id", id},
                      {"runtime", runtime}};
}

TEST(GetCapabilities, TheTrustedLocalConnectionAndALimitedOne) {
  ToolHost t;
  const std::string gone = new_uuid_v4();
  Grants grants;
  grants.create_projects = true;
  // Project B is put before A on purpose. The limited connection's list follows the order of its
  // grants, while the local connection's follows the configuration.
  grants.projects = {{kProjectB, true, false, false, false}, {kProjectA, true, true, true, false}};
  const Profile limited = t.pair(grants);
  // The limited connection created a project; it reads it, but it is not
  // one of its grants. The grant of a project since removed is left out.
  const Project created = make_project("Made");
  // The project goes into the configuration and its creator into the native part; the second entry
  // is what ties it to the limited connection.
  t.edit([&](AppConfig& config, Native& native) {
    config.projects.push_back(created);
    native.created_projects[created.id] = limited.connection_id;
  });
  {
    // The grant is pushed into the registry in memory because mcp_pair refuses an unknown project.
    // It reproduces a grant that outlived its project.
    auto service = t.host.service();
    auto lock = service->lock();
    service->state()
        .registry.find(limited.connection_id)
        ->grants.projects.push_back({gone, true, true, true, true});
  }

  // The local connection has full rights on each project without holding grants, the one made by
  // another connection included.
  const json::Value local = data_of(t.call(t.local, "get_capabilities"));
  EXPECT_EQ(json::write_canonical(local),
            json::write_canonical(json::Object{
                {"all_projects", true},
                {"api_major", 1},
                {"control_available", true},
                {"create_projects", true},
                {"extend_created_projects", true},
                {"output_available", true},
                {"platform", "linux"},
                {"readable_projects", json::Array{view(kProjectA, true, true, true, true),
                                                  view(kProjectB, true, true, true, true),
                                                  view(created.id, true, true, true, true)}},
                {"service_edit_available", true},
                {"supported_protocol_versions", json::Array{"2025-06-18", "2025-11-25"}}}));

  // Control and output stay unavailable although this connection may read the runtime of project
  // A, and the project it created is missing from the list.
  const json::Value other = data_of(t.call(limited, "get_capabilities"));
  EXPECT_EQ(json::write_canonical(other),
            json::write_canonical(json::Object{
                {"all_projects", false},
                {"api_major", 1},
                {"control_available", false},
                {"create_projects", true},
                {"extend_created_projects", false},
                {"output_available", false},
                {"platform", "linux"},
                {"readable_projects", json::Array{view(kProjectB, true, false, false, false),
                                                  view(kProjectA, true, true, true, false)}},
                {"service_edit_available", false},
                {"supported_protocol_versions", json::Array{"2025-06-18", "2025-11-25"}}}));
}

TEST(GetCapabilities, AtMostAThousandProjectsThatTheContractCanCarry) {
  ToolHost t;
  t.edit([&](AppConfig& config, Native&) {
    // A hand-edited id comes first; it is skipped before the thousand are
    // counted.
    config.projects.insert(config.projects.begin(), make_project("Odd", "not-a-uuid"));
    // With the odd one and the two that the host starts with, 1,203 projects are configured, of
    // which 1,202 could be listed.
    for (int i = 0; i < 1200; ++i) config.projects.push_back(make_project("P"));
  });
  const json::Value envelope = t.call(t.local, "get_capabilities");
  // An empty code means success. It is checked first so that a refused call ends the test here
  // instead of failing on absent data.
  ASSERT_EQ(envelope_code(envelope), "");
  const json::Array& readable = data_of(envelope).find("readable_projects")->as_array();
  ASSERT_EQ(readable.size(), 1000u);
  // Project A comes second in the configuration, so finding it first shows that the odd record was
  // passed over.
  EXPECT_EQ(readable[0].find("project_id")->as_string(), kProjectA);
  // The flag tells of the connection's right, not of the list, so it stays true when the list is
  // cut.
  EXPECT_TRUE(data_of(envelope).find("all_projects")->as_bool());
}

// Project A holds two services and two actions, project B one of each; the
// connections see them through different grants.
class ReadTools : public ::testing::Test {
 protected:
  // The order matters: the configuration is filled first, then the connections are paired, and the
  // creator is recorded last because its connection id exists only after pairing.
  void SetUp() override {
    web = make_service(kProjectA, "web");
    // The leading assignment looks like a credential, which gives the redaction something to find
    // in a command.
    web.command = "GITHUB_TOKEN=abc123 npm start";
    worker = make_service(kProjectA, "worker");
    api = make_service(kProjectB, "api");
    test_action.id = new_uuid_v4();
    test_action.name = "test";
    // The odd exit code comes back in the test of the latest run, where a default of 0 could not
    // pass for it.
    test_action.command = "exit 4";
    build_action.id = new_uuid_v4();
    build_action.name = "build";
    build_action.command = "make";
    // Only this action has a path; the other one's stays empty, for the check that an empty path
    // is left out.
    build_action.path = "/srv";
    other_action.id = new_uuid_v4();
    other_action.name = "lint";
    other_action.command = "true";
    created = make_project("Made");
    created_service = make_service(created.id, "made");
    t.edit([&](AppConfig& config, Native&) {
      config.projects[0].description = "Staging GITHUB_TOKEN=abc123";
      config.projects[0].actions = {test_action, build_action};
      config.projects[1].actions = {other_action};
      config.projects.push_back(created);
      // The tests pick items by position, so the order counts: for project A, web is item 0 and
      // worker item 1.
      config.services = {web, worker, api, created_service};
    });
    Grants meta;
    meta.projects = {{kProjectA, true, false, false, false}};
    metadata_only = t.pair(meta, "meta");
    Grants full;
    // Full rights to read on A but only metadata on B, so one connection serves for both kinds of
    // check.
    full.projects = {{kProjectA, true, true, true, false}, {kProjectB, true, false, false, false}};
    full_a = t.pair(full, "full");
    Grants creating;
    // The creator holds no project grant at all; what it can read comes from the right to create
    // and the record of its creation.
    creating.create_projects = true;
    creator = t.pair(creating, "creator");
    t.edit([&](AppConfig&, Native& native) {
      native.created_projects[created.id] = creator.connection_id;
    });
  }
  // Some tests start real processes, one of them with a sleep of 60 seconds, and none may outlive
  // its test.
  void TearDown() override { stop_all_processes(t.host.manager); }

  // A runtime record as the runtime keeps it for a run it did not start.
  void seed(const std::string& id, ServiceRuntime record) {
    // Both numbers come from the manager's own counters, so a seeded record does not carry the 0
    // that stands for a service never started.
    record.generation = t.host.manager->next_generation();
    record.revision = t.host.manager->next_revision();
    t.host.manager->with_services(
        [&](ServiceTable& table) { table.insert_or_assign(id, std::move(record)); });
  }
  // The log tool takes the same two ids, so its cases use this helper too.
  json::Value status_args(const std::string& project, const std::string& service) {
    return json::Object{{"project_id", project}, {"service_id", service}};
  }
  // Polls because processes finish in their own time. The condition is tried before the first
  // sleep, and after ten seconds the answer is false, so callers must assert the result. The
  // steady clock keeps the deadline free of changes to the system time.
  bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  ToolHost t;
  // Copies of what SetUp stored, kept mainly for their ids. Changing one of them, or a copy of it,
  // does not change the configuration.
  Service web, worker, api, created_service;
  ProjectAction test_action, build_action, other_action;
  Project created;
  Profile metadata_only, full_a, creator;
};

// A missing project and one the connection may not see get the same code, so the answer does not
// reveal which ids exist. The log tool refuses a connection that is not local with "unauthorized"
// before it looks at the project, as the case with the missing project shows.
TEST_F(ReadTools, RefusalsOfEachToolByConnectionAndArguments) {
  const std::string missing = new_uuid_v4();
  struct Case {
    const char* name;
    // A pointer, so that the table refers to the fixture's profiles instead of copying them.
    const Profile* who;
    std::string method;
    json::Value arguments;
    // Empty where the call is expected to succeed.
    std::string code;
  } cases[] = {
      {"get_project of a missing project", &t.local, "get_project",
       json::Object{{"project_id", missing}}, "not-found-or-not-authorized"},
      {"get_project of an ungranted project", &metadata_only, "get_project",
       json::Object{{"project_id", kProjectB}}, "not-found-or-not-authorized"},
      {"get_project of another's creation", &full_a, "get_project",
       json::Object{{"project_id", created.id}}, "not-found-or-not-authorized"},
      {"get_project of its own creation", &creator, "get_project",
       json::Object{{"project_id", created.id}}, ""},
      {"list_services ungranted", &metadata_only, "list_services",
       json::Object{{"project_id", kProjectB}}, "not-found-or-not-authorized"},
      {"list_actions ungranted", &creator, "list_actions", json::Object{{"project_id", kProjectA}},
       "not-found-or-not-authorized"},
      {"get_action_run without runtime", &metadata_only, "get_action_run",
       json::Object{{"project_id", kProjectA}, {"action_id", test_action.id}},
       "not-found-or-not-authorized"},
      {"get_action_run of another project's action", &t.local, "get_action_run",
       json::Object{{"project_id", kProjectA}, {"action_id", other_action.id}},
       "not-found-or-not-authorized"},
      {"get_service_status without runtime", &metadata_only, "get_service_status",
       status_args(kProjectA, web.id), "not-found-or-not-authorized"},
      {"get_service_status of another project's service", &t.local, "get_service_status",
       status_args(kProjectA, api.id), "not-found-or-not-authorized"},
      {"get_service_status of its own creation", &creator, "get_service_status",
       status_args(created.id, created_service.id), ""},
      {"get_service_logs, not local, missing project", &full_a, "get_service_logs",
       status_args(missing, web.id), "unauthorized"},
      {"get_service_logs, not local", &full_a, "get_service_logs", status_args(kProjectA, web.id),
       "unauthorized"},
      {"get_service_logs of a missing service", &t.local, "get_service_logs",
       status_args(kProjectA, missing), "not-found-or-not-authorized"},
      {"get_service_logs with limit 201", &t.local, "get_service_logs",
       json::Object{{"project_id", kProjectA}, {"service_id", web.id}, {"limit", 201}},
       "invalid-argument"},
      {"list_projects with page_size 101", &t.local, "list_projects",
       json::Object{{"page_size", 101}}, "invalid-argument"},
      {"get_project with a project id that is no UUID", &t.local, "get_project",
       json::Object{{"project_id", "abc"}}, "invalid-argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envelope_code(t.call(*c.who, c.method, c.arguments)), c.code);
  }
  // Once it may no longer create projects, its creations are closed to it.
  Grants none;
  // The record that it created the project stays in place; taking away the right to create is
  // enough to close it.
  ASSERT_TRUE(mcp_edit(*t.host.app, creator.connection_id, none).ok());
  EXPECT_EQ(envelope_code(t.call(creator, "get_project", json::Object{{"project_id", created.id}})),
            "not-found-or-not-authorized");
}

TEST_F(ReadTools, DefinitionsOnlyWithDefinitionsReadAndRedacted) {
  const json::Value args = json::Object{{"project_id", kProjectA}};
  const json::Value with = data_of(t.call(full_a, "get_project", args));
  // Both sides go through the same canonical writer, so the whole reply is compared as text and an
  // extra field would fail as well.
  EXPECT_EQ(json::write_canonical(with),
            json::write_canonical(json::Object{
                {"action_ids", json::Array{test_action.id, build_action.id}},
                {"definition_redacted", true},
                {"description", "Staging [redacted]"},
                {"project", json::Object{{"id", kProjectA}, {"name", "Web"}, {"service_count", 2}}},
                {"service_ids", json::Array{web.id, worker.id}}}));
  const json::Value without = data_of(t.call(metadata_only, "get_project", args));
  // Without the right to definitions the fields are absent, not null or empty, so a client can
  // tell "not allowed" from "no description".
  EXPECT_EQ(without.find("description"), nullptr);
  EXPECT_EQ(without.find("definition_redacted"), nullptr);
  // A project without a description still carries it, empty.
  const json::Value plain =
      data_of(t.call(t.local, "get_project", json::Object{{"project_id", kProjectB}}));
  EXPECT_EQ(plain.find("description")->as_string(), "");
  EXPECT_FALSE(plain.find("definition_redacted")->as_bool());

  // The items are copied because the reply they are read from is a temporary that ends with this
  // statement.
  const json::Array services =
      data_of(t.call(full_a, "list_services", args)).find("items")->as_array();
  ASSERT_EQ(services.size(), 2u);
  // The whole assignment is replaced, name and value, and the rest of the command stays readable.
  EXPECT_EQ(json::write_canonical(services[0]),
            json::write_canonical(json::Object{{"command", "[redacted] npm start"},
                                               {"definition_redacted", true},
                                               {"id", web.id},
                                               {"name", "web"},
                                               {"path", "/tmp"},
                                               {"project_id", kProjectA}}));
  // The flag is set per service: the worker's command had nothing to redact.
  EXPECT_FALSE(services[1].find("definition_redacted")->as_bool());
  const json::Array bare =
      data_of(t.call(metadata_only, "list_services", args)).find("items")->as_array();
  // With metadata alone three fields remain; command, path and the redaction flag go together.
  EXPECT_EQ(json::write_canonical(bare[1]),
            json::write_canonical(
                json::Object{{"id", worker.id}, {"name", "worker"}, {"project_id", kProjectA}}));

  const json::Array actions =
      data_of(t.call(t.local, "list_actions", args)).find("items")->as_array();
  ASSERT_EQ(actions.size(), 2u);
  // An empty path is left out; the command stays.
  EXPECT_EQ(actions[0].find("path"), nullptr);
  // "exit 4" belongs to the test action, which has no path, so the two fields are decided
  // separately.
  EXPECT_EQ(actions[0].find("command")->as_string(), "exit 4");
  EXPECT_EQ(actions[1].find("path")->as_string(), "/srv");
  const json::Array names =
      data_of(t.call(metadata_only, "list_actions", args)).find("items")->as_array();
  EXPECT_EQ(names[0].find("command"), nullptr);

  // The creator reads its project's shape, never its definitions.
  const json::Value own =
      data_of(t.call(creator, "list_services", json::Object{{"project_id", created.id}}));
  EXPECT_EQ(own.find("items")->as_array()[0].find("command"), nullptr);
}

TEST_F(ReadTools, ListsLeaveOutWhatTheContractCannotCarry) {
  t.edit([&](AppConfig& config, Native&) {
    // One character more than a name may have in the contract.
    config.projects.push_back(make_project(std::string(201, 'n')));
    Service odd = make_service(kProjectA, "odd", "not-a-uuid");
    config.services.push_back(odd);
    ProjectAction empty;
    empty.id = new_uuid_v4();
    empty.name = "empty";  // the store accepts an empty command
    config.projects[0].actions.push_back(empty);
  });
  const json::Value projects = t.call(t.local, "list_projects");
  ASSERT_EQ(envelope_code(projects), "");
  // Four projects are configured: A, B, the created one and the one with the long name. The last
  // is dropped and the call still succeeds.
  EXPECT_EQ(data_of(projects).find("items")->as_array().size(), 3u);
  const json::Value args = json::Object{{"project_id", kProjectA}};
  const json::Value services = t.call(t.local, "list_services", args);
  ASSERT_EQ(envelope_code(services), "");
  EXPECT_EQ(data_of(services).find("items")->as_array().size(), 2u);
  const json::Value project = data_of(t.call(t.local, "get_project", args));
  EXPECT_EQ(project.find("service_ids")->as_array().size(), 2u);
  // The count is taken from the configuration and includes the odd service, so it can be higher
  // than the number of ids listed: 3 against 2.
  EXPECT_EQ(project.find("project")->find("service_count")->as_unsigned(), 3u);
  const json::Value actions = t.call(t.local, "list_actions", args);
  ASSERT_EQ(envelope_code(actions), "");
  // An empty command is within the contract, so this action is listed and not left out like the
  // odd service.
  EXPECT_EQ(data_of(actions).find("items")->as_array().back().find("command")->as_string(), "");
  // A single record that cannot be carried stays "unavailable".
  t.edit(
      [&](AppConfig& config, Native&) { config.projects[0].description = std::string(4001, 'd'); });
  // In a list a record can be skipped, but here the record is the reply. A description of 4,001
  // characters therefore fails the whole call.
  EXPECT_EQ(envelope_code(t.call(t.local, "get_project", args)), "unavailable");
}

// Paths and action definitions lengthened by redaction past their fields'
// limits (paths 4,096, commands 8,192) are cut at the last whole marker.
TEST_F(ReadTools, RedactedPathsAndActionsFitTheirLimits) {
  // Builds long strings from whole pieces, for the stored input as well as for the expected
  // result.
  auto repeat = [](std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  t.edit([&](AppConfig& config, Native&) {
    // "TOKEN=a " has 8 characters, so 512 of them fill the path limit of 4,096 exactly. Each
    // becomes "[redacted] " with 11, which makes 5,632 and is too long only after redaction.
    config.services[0].path = repeat("TOKEN=a ", 512);
    config.projects[0].actions[1].path = repeat("TOKEN=a ", 512);
    // The same for commands: 1,024 × 8 = 8,192 fits, while 1,024 × 11 = 11,264 does not.
    config.projects[0].actions[1].command = repeat("TOKEN=a ", 1024);
  });
  const json::Value args = json::Object{{"project_id", kProjectA}};
  const json::Value services = t.call(t.local, "list_services", args);
  ASSERT_EQ(envelope_code(services), "");
  const json::Value& service = data_of(services).find("items")->as_array()[0];
  // 372 × 11 = 4,092 of 4,096; 744 × 11 = 8,184 of 8,192.
  EXPECT_TRUE(service.find("path")->as_string() == repeat("[redacted] ", 372));
  const json::Value actions = t.call(t.local, "list_actions", args);
  ASSERT_EQ(envelope_code(actions), "");
  const json::Value& action = data_of(actions).find("items")->as_array()[1];
  // One marker more would be too long, as 373 × 11 = 4,103 passes 4,096. For the command below,
  // 745 × 11 = 8,195 passes 8,192.
  EXPECT_TRUE(action.find("path")->as_string() == repeat("[redacted] ", 372));
  EXPECT_TRUE(action.find("command")->as_string() == repeat("[redacted] ", 744));
  EXPECT_TRUE(action.find("definition_redacted")->as_bool());
}

TEST_F(ReadTools, StatusesOfServicesTheRuntimeKnows) {
  // Never started: the idle view, and no status in the summary.
  const json::Value idle =
      data_of(t.call(t.local, "get_service_status", status_args(kProjectA, worker.id)));
  // The numbers of generation and revision travel as strings. For a service without a record they
  // are "0", and what was not measured is null rather than left out.
  EXPECT_EQ(json::write_canonical(idle),
            json::write_canonical(json::Object{{"config_matches", true},
                                               {"exit_code", nullptr},
                                               {"failure_code", nullptr},
                                               {"generation", "0"},
                                               {"metrics", nullptr},
                                               {"ports", nullptr},
                                               {"ports_sampled_at", nullptr},
                                               {"process_status", "idle"},
                                               {"project_id", kProjectA},
                                               {"readiness", nullptr},
                                               {"runtime_revision", "0"},
                                               {"service_id", worker.id},
                                               {"status", "idle"}}));

  // A run that crashed, for real.
  Service crashing = worker;
  // Only the copy is changed. It keeps the worker's id, so the run is recorded for that service
  // while the configuration keeps its command.
  crashing.command = "exit 3";
  ASSERT_TRUE(start_service(t.host.manager, t.host.app, crashing).ok());
  // The start returns before the process has ended, so the crash has to be awaited.
  ASSERT_TRUE(wait_for([&] {
    return service_status_of(*t.host.manager, worker.id).process_status == ProcessStatus::Crashed;
  }));
  const json::Value crashed =
      data_of(t.call(t.local, "get_service_status", status_args(kProjectA, worker.id)));
  EXPECT_EQ(crashed.find("process_status")->as_string(), "crashed");
  EXPECT_EQ(crashed.find("exit_code")->as_unsigned(), 3u);
  EXPECT_EQ(crashed.find("failure_code")->as_string(), "other");
  // Compared with the runtime's own record, since the actual number depends on how many were
  // handed out before.
  EXPECT_EQ(crashed.find("generation")->as_string(),
            std::to_string(service_status_of(*t.host.manager, worker.id).generation));

  // Running and still waiting for its web server.
  ServiceRuntime waiting;
  waiting.process_status = ProcessStatus::Running;
  waiting.config_matches = true;
  // Waiting, already marked slow, after 1,500 ms and with no HTTP status yet. The reply below
  // carries these but neither the address nor the pending result.
  waiting.readiness = ReadinessState{ReadinessKind::Waiting,   "http://localhost:1/", true, 1500,
                                     ReadinessResult::Pending, std::nullopt};
  seed(web.id, std::move(waiting));
  const json::Value starting =
      data_of(t.call(full_a, "get_service_status", status_args(kProjectA, web.id)));
  EXPECT_EQ(starting.find("process_status")->as_string(), "running");
  // process_status tells of the process and status of the service as a whole: it runs, but counts
  // as starting until its readiness is settled.
  EXPECT_EQ(starting.find("status")->as_string(), "starting");
  EXPECT_EQ(json::write_canonical(*starting.find("readiness")),
            "{\"elapsed_ms\":1500,\"http_status\":null,\"kind\":\"waiting\",\"slow\":true}");

  // Summaries carry a status only with runtime read and a record.
  const json::Value args = json::Object{{"project_id", kProjectA}};
  const json::Array summaries =
      data_of(t.call(full_a, "list_services", args)).find("items")->as_array();
  // The web service has the seeded record and the worker the real crash from above, so both must
  // still be in the runtime's table here.
  EXPECT_EQ(summaries[0].find("status")->as_string(), "starting");
  EXPECT_EQ(summaries[1].find("status")->as_string(), "crashed");
  const json::Array hidden =
      data_of(t.call(metadata_only, "list_services", args)).find("items")->as_array();
  // The record exists, but this connection may not read the runtime.
  EXPECT_EQ(hidden[0].find("status"), nullptr);
  // The opposite case: the local connection may read everything, but the service of project B has
  // no record.
  const json::Array unknown =
      data_of(t.call(t.local, "list_services", json::Object{{"project_id", kProjectB}}))
          .find("items")
          ->as_array();
  EXPECT_EQ(unknown[0].find("status"), nullptr);
}

TEST_F(ReadTools, TheLatestRunOfAnAction) {
  const json::Value args = json::Object{{"project_id", kProjectA}, {"action_id", test_action.id}};
  // An action that has not run is no error; the run is null.
  EXPECT_EQ(json::write_canonical(data_of(t.call(full_a, "get_action_run", args))),
            "{\"run\":null}");
  ASSERT_TRUE(start_action_run(t.host.manager, t.host.app, test_action).ok());
  // The entry has to exist and have stopped. Checking only one of the two could read the reply too
  // early, before the run was recorded or while it was still going.
  ASSERT_TRUE(wait_for([&] {
    auto runs = action_runs_snapshot(*t.host.manager);
    auto it = runs.find(test_action.id);
    return it != runs.end() && !it->second.running;
  }));
  EXPECT_EQ(
      json::write_canonical(data_of(t.call(full_a, "get_action_run", args))),
      "{\"run\":{\"action_id\":\"" + test_action.id + "\",\"exit_code\":4,\"running\":false}}");
}

TEST_F(ReadTools, LogsOfARealServiceRedactedAndBounded) {
  const json::Value args = json::Object{{"project_id", kProjectA}, {"service_id", worker.id}};
  // Never run: nothing captured.
  EXPECT_EQ(json::write_canonical(data_of(t.call(t.local, "get_service_logs", args))),
            json::write_canonical(json::Object{{"available", false},
                                               {"generation", "0"},
                                               {"includes_previous_runs", true},
                                               {"lines", json::Value::array()},
                                               {"ordering", "system-context-then-terminal-output"},
                                               {"project_id", kProjectA},
                                               {"redacted", false},
                                               {"scope", "retained-service-output"},
                                               {"service_id", worker.id},
                                               {"truncated", false},
                                               {"unavailable_reason", "not-captured"},
                                               {"untrusted_content", true}}));

  Service printing = worker;
  // The sleep keeps the service running while its output is read; TearDown ends it.
  printing.command = "echo GITHUB_TOKEN=abc123; echo plain; sleep 60";
  ASSERT_TRUE(start_service(t.host.manager, t.host.app, printing).ok());
  // Waits for the last of the two printed lines, so that both are captured before the note is
  // added.
  ASSERT_TRUE(wait_for([&] {
    auto snap = service_log_snapshot(*t.host.manager, worker.id, 100);
    return !snap.lines.empty() && snap.lines.back().text == "plain";
  }));
  // Added after the terminal output, yet expected before it in the reply, which groups lines by
  // source and not by arrival.
  append_log_line(t.host.manager->logs(), worker.id, LogLine{"system", "note", {}, 42});
  const json::Value logs = data_of(t.call(t.local, "get_service_logs", args));
  EXPECT_TRUE(logs.find("available")->as_bool());
  EXPECT_TRUE(logs.find("unavailable_reason")->is_null());
  EXPECT_TRUE(logs.find("redacted")->as_bool());
  const json::Array& lines = logs.find("lines")->as_array();
  // At least the note and the two printed lines; the runtime may add notes of its own.
  ASSERT_GE(lines.size(), 3u);
  // The application's own notes first, with their times (its note of the
  // start quotes the command, redacted too).
  size_t terminal = 0;
  // Finds where the leading system lines end. The loop after it then proves that no system line
  // follows a terminal one.
  while (terminal < lines.size() && lines[terminal].find("stream")->as_string() == "system") {
    ++terminal;
  }
  ASSERT_GE(terminal, 1u);
  // The note was added last, so it closes the group of system lines.
  EXPECT_EQ(json::write_canonical(lines[terminal - 1]),
            "{\"stream\":\"system\",\"text\":\"note\",\"timestamp_ms\":42}");
  for (size_t i = terminal; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("stream")->as_string(), "terminal");
  }
  // Terminal lines carry no time, so the field is null, unlike the note's 42.
  EXPECT_EQ(json::write_canonical(lines[lines.size() - 2]),
            "{\"stream\":\"terminal\",\"text\":\"[redacted]\",\"timestamp_ms\":null}");
  EXPECT_EQ(lines.back().find("text")->as_string(), "plain");

  json::Value one = args;
  one.put("limit", 1);
  // The limit keeps the end of the ordered list. That end is the last terminal line, not the note,
  // although the note was added later.
  const json::Value newest = data_of(t.call(t.local, "get_service_logs", one));
  ASSERT_EQ(newest.find("lines")->as_array().size(), 1u);
  EXPECT_EQ(newest.find("lines")->as_array()[0].find("text")->as_string(), "plain");
  EXPECT_TRUE(newest.find("truncated")->as_bool());
}

TEST_F(ReadTools, LogLinesBeyondTheByteBudgetAreDroppedOldestFirst) {
  // Owned and started, with a ring of notes only: the runtime's own budget
  // is on text, this one on the line objects, whose escapes weigh more.
  ServiceRuntime running;
  running.process_status = ProcessStatus::Running;
  seed(worker.id, std::move(running));
  append_log_line(t.host.manager->logs(), worker.id,
                  LogLine{"system", "GITHUB_TOKEN=abc123", {}, 1});
  // With the line above this makes 200, exactly the limit asked for below, so only the byte budget
  // can be the cause of missing lines.
  for (int i = 0; i < 199; ++i) {
    // JSON writes this control character as a six-byte escape, so 300 of them take 1,800 bytes.
    // All the raw text together stays under 65,536 bytes, at about 59,700, while its escaped form
    // is more than five times that budget.
    append_log_line(t.host.manager->logs(), worker.id,
                    LogLine{"system", std::string(300, '\x01'), {}, 2});
  }
  const json::Value logs = data_of(
      t.call(t.local, "get_service_logs",
             json::Object{{"project_id", kProjectA}, {"service_id", worker.id}, {"limit", 200}}));
  const json::Array& lines = logs.find("lines")->as_array();
  // Both bounds are needed: an empty reply would also fit the budget, and a complete one would
  // show that nothing was dropped.
  ASSERT_FALSE(lines.empty());
  ASSERT_LT(lines.size(), 200u);
  size_t bytes = 0;
  // The extra byte stands for the comma that separates the lines in the array.
  for (const json::Value& line : lines) bytes += to_json_bytes(line).size() + 1;
  EXPECT_LE(bytes, 65536u);
  EXPECT_TRUE(logs.find("truncated")->as_bool());
  // The credential was in a dropped line, and still counts.
  EXPECT_TRUE(logs.find("redacted")->as_bool());
}

TEST_F(ReadTools, AnAdoptedServicesOutputIsNotCaptured) {
  // Makes a record of a process that the runtime took over instead of starting. The parameter adds
  // a readiness state in its default form.
  auto adopted = [](bool waiting) {
    ServiceRuntime record;
    record.process_status = ProcessStatus::Adopted;
    record.ownership = Ownership::Adopted;
    if (waiting) record.readiness = ReadinessState{};
    return record;
  };
  // Without readiness the service reads as adopted, which gives the reason that belongs to output
  // from outside.
  seed(worker.id, adopted(false));
  const json::Value args = json::Object{{"project_id", kProjectA}, {"service_id", worker.id}};
  EXPECT_EQ(
      data_of(t.call(t.local, "get_service_logs", args)).find("unavailable_reason")->as_string(),
      "external-output-not-captured");
  // Still waiting for readiness it reads "starting", and the reason follows
  // the status.
  seed(worker.id, adopted(true));
  EXPECT_EQ(
      data_of(t.call(t.local, "get_service_logs", args)).find("unavailable_reason")->as_string(),
      "not-captured");
}

}  // namespace
}  // namespace harbrine::mcp
