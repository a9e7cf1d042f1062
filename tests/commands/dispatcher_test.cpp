// The dispatcher through the headless request layer: every name recognised,
// the arguments read by the fixed rules, one answer per request, in the
// order the page would see it.
#include <algorithm>
#include <asio/post.hpp>
#include <future>
#include <set>
#include <string>

#include "commands/fixture.h"

namespace harbrine {
namespace {

using Kind = RequestLogEntry::Kind;
using DispatcherTest = CommandsTest;

// Sends requests by name with raw JSON text and checks the exact wording of what comes back. This
// helper builds the refusal expected for a bad argument, and a table of such arguments drives the
// first test over the whole command list. The later tests cover unknown names, the order in which
// arguments are read, nesting depth, and the order of the request log. The last two hold up the
// blocking pool and leave out the managed state, to see that the main thread goes on answering and
// that the refusal names what is absent.
std::string invalid(std::string_view arg, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// Every command with one wrongly typed argument (the first in its reading
// order that the payload gets wrong), or without arguments just dispatched.
struct WrongArg {
  std::string_view command;
  std::string_view args;
  std::string_view arg;  // empty: the command takes no arguments
  std::string_view reason;
};

// The refusal quotes the offending value, so rows using this constant have to pass the integer 3.
constexpr std::string_view kNotString = "invalid type: integer `3`, expected a string";
// A number written with a decimal point is a float even when it is whole, and is not converted to
// an integer.
constexpr std::string_view kFloatU64 = "invalid type: floating point `3.0`, expected u64";

// The arguments read before the named one must be valid, or the refusal would name an earlier one.
// A wrong JSON kind gives "invalid type", while an integer outside the range gives "invalid
// value": 256 is over the u8 maximum of 255, and 70000 over the u16 maximum of 65535.
// `diagnostics_prepare_snapshot` takes a selection of any JSON kind at this stage, so only leaving
// it out fails here.
const WrongArg kWrongArgs[] = {
    {"load_config", "{}", "", ""},
    {"load_config_snapshot", "{}", "", ""},
    {"save_config_snapshot", R"({"config":{},"storeEpoch":3})", "storeEpoch", kNotString},
    {"site_capture_surface", "{}", "", ""},
    {"start_service", R"({"service":3})", "service",
     "invalid type: integer `3`, expected struct Service"},
    {"stop_service", R"({"serviceId":3})", "serviceId", kNotString},
    {"restart_service", R"({"service":null})", "service",
     "invalid type: null, expected struct Service"},
    {"restart_services", R"({"services":{}})", "services",
     "invalid type: map, expected a sequence"},
    {"start_project", R"({"projectId":3,"services":[]})", "projectId", kNotString},
    {"stop_project", R"({"projectId":"p","serviceIds":[3]})", "serviceIds", kNotString},
    {"get_statuses", "{}", "", ""},
    {"get_ports", "{}", "", ""},
    {"get_metrics", "{}", "", ""},
    {"get_cpu_history", "{}", "", ""},
    {"get_service_logs", R"({"serviceId":3})", "serviceId", kNotString},
    {"clear_service_logs", R"({"serviceId":3})", "serviceId", kNotString},
    {"remove_service_state", R"({"serviceId":3})", "serviceId", kNotString},
    {"dismiss_service_crash", R"({"serviceId":"s","generation":3.0,"revision":1})", "generation",
     kFloatU64},
    {"recover_service", R"({"serviceId":"s","generation":1,"issueRevision":-1,"action":"a"})",
     "issueRevision", "invalid value: integer `-1`, expected u64"},
    {"recovery_save_failed", R"({"serviceId":"s","generation":"3","action":"a"})", "generation",
     "invalid type: string \"3\", expected u64"},
    {"scan_services", R"({"path":3})", "path", kNotString},
    {"detect_command", R"({"path":3})", "path", kNotString},
    {"detect_frameworks", R"({"paths":"p"})", "paths",
     "invalid type: string \"p\", expected a sequence"},
    {"run_action", R"({"action":3})", "action",
     "invalid type: integer `3`, expected struct ProjectAction"},
    {"stop_action", R"({"actionId":3})", "actionId", kNotString},
    {"get_action_runs", "{}", "", ""},
    {"start_runner", R"({"id":"r","path":"/","projectId":3,"n":1})", "projectId", kNotString},
    {"stop_runner", R"({"id":3})", "id", kNotString},
    {"runner_sessions", "{}", "", ""},
    {"runner_cwd", R"({"id":3})", "id", kNotString},
    {"runner_cd", R"({"id":"r","generation":1,"path":3})", "path", kNotString},
    {"terminal_read", R"({"id":"t","after":3.0})", "after", kFloatU64},
    {"terminal_read", R"({"id":"t","after":0,"lines":-1})", "lines",
     "invalid value: integer `-1`, expected u64"},
    {"terminal_write", R"({"id":"t","generation":1,"bytes":[1,256]})", "bytes",
     "invalid value: integer `256`, expected u8"},
    {"terminal_resize", R"({"id":"t","generation":1,"cols":70000,"rows":1})", "cols",
     "invalid value: integer `70000`, expected u16"},
    {"read_folder", R"({"path":3})", "path", kNotString},
    {"search_folders", R"({"root":"/","query":3})", "query", kNotString},
    {"folder_exists", R"({"path":3})", "path", kNotString},
    {"show_in_finder", R"({"path":3})", "path", kNotString},
    {"open_in_editor", R"({"path":"/","editor":3})", "editor", kNotString},
    {"installed_editors", "{}", "", ""},
    {"store_project_logo", R"({"projectId":"p","sourcePath":3})", "sourcePath", kNotString},
    {"read_project_logo", R"({"fileName":3})", "fileName", kNotString},
    {"diagnostics_status", "{}", "", ""},
    {"diagnostics_set_enabled", R"({"enabled":1})", "enabled",
     "invalid type: integer `1`, expected a boolean"},
    {"diagnostics_clear", "{}", "", ""},
    {"diagnostics_scopes", "{}", "", ""},
    {"diagnostics_prepare_snapshot", "{}", "selection",
     "command diagnostics_prepare_snapshot missing required key selection"},
    {"diagnostics_read_snapshot", R"({"id":3})", "id", kNotString},
    {"diagnostics_discard_snapshot", R"({"id":3})", "id", kNotString},
    {"diagnostics_frontend_event", R"({"input":{}})", "input",
     "invalid type: map, expected a string"},
    {"mcp_state", "{}", "", ""},
    {"mcp_enable", R"({"enabled":"yes"})", "enabled",
     "invalid type: string \"yes\", expected a boolean"},
    {"mcp_pair", R"({"label":3,"grants":{}})", "label", kNotString},
    {"mcp_edit", R"({"id":3,"grants":{}})", "id", kNotString},
    {"mcp_revoke", R"({"id":3})", "id", kNotString},
    {"mcp_configuration", R"({"id":"c","client":"vim"})", "client",
     "unknown variant \"vim\", expected `codex` or `claude-desktop`"},
    {"mcp_local_configuration", R"({"client":3})", "client",
     "invalid type: integer `3`, expected `codex` or `claude-desktop`"},
    {"update_state", "{}", "", ""},
    {"check_for_update", "{}", "", ""},
    {"install_update", "{}", "", ""},
    {"restart_for_update", "{}", "", ""},
    {"finish_update", R"({"attemptId":3,"mode":"now"})", "attemptId", kNotString},
};

TEST_F(DispatcherTest, EveryCommandIsDispatchedAndReadsItsArgumentsByTheFixedRules) {
  // A set, because `terminal_read` has two rows: 63 rows make 62 names. The two counts and the
  // loop together tie the table to the command list, so a new command needs a row here and both
  // numbers raised.
  std::set<std::string_view> covered;
  for (const WrongArg& c : kWrongArgs) covered.insert(c.command);
  ASSERT_EQ(covered.size(), 62u);
  ASSERT_EQ(command_names().size(), 62u);
  for (std::string_view name : command_names()) EXPECT_TRUE(covered.count(name)) << name;

  for (const WrongArg& c : kWrongArgs) {
    SCOPED_TRACE(std::string(c.command));
    RequestLogEntry answer = call(c.command, c.args);
    // `json` is the raw answer, so the expected text carries the quotes of a JSON string.
    // `rejection` returns the text without them.
    EXPECT_NE(answer.json, "\"Command " + std::string(c.command) + " not found\"");
    // Rows without arguments may succeed or be refused by the command itself; being recognised is
    // enough.
    if (c.arg.empty()) continue;
    // This sends the request a second time. The argument is refused again, so the repeat does not
    // depend on anything the first one did.
    EXPECT_EQ(rejection(c.command, c.args), invalid(c.arg, c.command, c.reason));
  }
}

TEST_F(DispatcherTest, NamesMatchExactlyOrAreNotFound) {
  // Near misses: other case, a trailing space, one letter more or less, the empty name, and
  // lengths of 19 and 1 that no command in the table has.
  for (std::string_view name : {"Stop_service", "stop_service ", "stop_services", "get_status", "",
                                "a_name_of_19_bytes_", "x"}) {
    // The name is echoed unchanged, so the empty one gives "Command  not found" with two spaces.
    EXPECT_EQ(rejection(name, "{}"), "Command " + std::string(name) + " not found");
  }
}

TEST_F(DispatcherTest, MissingKeysOptionalNullsExtraMembersAndTheFirstFailure) {
  const std::string missing =
      invalid("serviceId", "stop_service", "command stop_service missing required key serviceId");
  EXPECT_EQ(rejection("stop_service", "{}"), missing);
  // A payload that is not an object has no members.
  EXPECT_EQ(rejection("stop_service", "[\"s\"]"), missing);
  EXPECT_EQ(rejection("stop_service", "null"), missing);

  // Two wrong arguments: the first in reading order is reported.
  EXPECT_EQ(rejection("terminal_resize", R"({"id":3,"generation":-1,"cols":70000})"),
            invalid("id", "terminal_resize", kNotString));
  // `revision` is missing as well, but `generation` is read before it and so is the one reported.
  EXPECT_EQ(
      rejection("dismiss_service_crash", R"({"serviceId":"s","generation":-1})"),
      invalid("generation", "dismiss_service_crash", "invalid value: integer `-1`, expected u64"));
  // 2^64 is a float to the reader: a wrong type, not a wrong value.
  EXPECT_EQ(rejection("terminal_read", R"({"id":"t","after":18446744073709551616})"),
            invalid("after", "terminal_read",
                    "invalid type: floating point `18446744073709551616.0`, expected u64"));

  // The largest u64 and u16 pass; a null optional reads none.
  RequestLogEntry read = call("terminal_read", R"({"id":"t","after":18446744073709551615})");
  // The value is 2^64 - 1, one less than the number refused above.
  EXPECT_EQ(read.kind, Kind::Reply);
  EXPECT_EQ(read.json, "null");  // no such session
  // Both calls are refused because of the session, not the arguments. Comparing them with each
  // other shows that 65535 was read as a valid u16 without fixing the wording of that refusal.
  EXPECT_EQ(rejection("terminal_resize", R"({"id":"t","generation":1,"cols":65535,"rows":1})"),
            rejection("terminal_resize", R"({"id":"t","generation":1,"cols":1,"rows":1})"));

  // A service without logs reads as empty, and clearing it answers null.
  EXPECT_EQ(call("get_service_logs", R"({"serviceId":"none"})").json, "[]");
  EXPECT_EQ(call("clear_service_logs", R"({"serviceId":"none"})").json, "null");

  // The runner commands reach their bodies.
  EXPECT_EQ(rejection("start_runner", R"({"id":"r","path":"/","projectId":null,"n":1})"),
            "invalid runner id");
  // Stopping a runner that does not exist succeeds, while asking for its folder or changing it is
  // refused.
  EXPECT_EQ(call("stop_runner", R"({"id":"runner:none"})").json, "null");
  EXPECT_EQ(call("runner_sessions", "{}").json, "[]");
  EXPECT_EQ(rejection("runner_cwd", R"({"id":"runner:none"})"), "terminal is unavailable");
  EXPECT_EQ(rejection("runner_cd", R"({"id":"runner:none","generation":1,"path":"/"})"),
            "terminal is unavailable");

  // Extra members are ignored.
  RequestLogEntry statuses = call("get_statuses", R"({"serviceId":"s","x":[1,2]})");
  EXPECT_EQ(statuses.kind, Kind::Reply);
  EXPECT_EQ(statuses.json, "{}");
}

TEST_F(DispatcherTest, TheRequestLayerAnswersOnceInOrderAndRejectsWhatItCannotRead) {
  // Nested 129 deep: over the bridge's limit.
  std::string deep = "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}";
  RequestLogEntry too_deep = call("get_statuses", deep);
  EXPECT_EQ(too_deep.kind, Kind::Rejection);
  // The object is one level and the 127 arrays make 128, the deepest payload accepted. Depth
  // counts even inside a member the command ignores.
  std::string ok_deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(call("get_statuses", ok_deep).kind, Kind::Reply);

  app_->clear_events();
  ASSERT_TRUE(app_->emit("probe", json::Value("before")));
  // Nothing is pumped or awaited before the log is read, so this command has to answer within
  // `invoke` itself. The event emitted just before must then be the entry right ahead of the
  // reply.
  uint64_t id = app_->invoke("mcp_state", "{}");
  std::vector<RequestLogEntry> log = app_->request_log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].kind, Kind::Event);
  EXPECT_EQ(log[log.size() - 2].name, "probe");
  EXPECT_EQ(log.back().id, id);
  EXPECT_EQ(log.back().kind, Kind::Reply);
  size_t answers = 0;
  // Counts over the whole log, so a second answer to the same id would be found wherever it stood.
  for (const auto& entry : log) answers += entry.id == id;
  EXPECT_EQ(answers, 1u);
}

// Detection reads folders others filled and the reveal waits for the file
// manager: none of them may hold the main thread. With every thread of the
// blocking pool held, their requests wait while the main thread answers.
TEST_F(DispatcherTest, CommandsThatWaitOnOthersAnswerFromTheBlockingPool) {
  testing::TempDir dir;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The number of tasks has to match the pool's thread count. With a thread to spare, the requests
  // below could be answered early and the check that they are still waiting would fail.
  for (int i = 0; i < 2; ++i) asio::post(blocking_, [released] { released.wait(); });

  // This is already a quoted JSON string, so it is joined into the payloads below without quotes
  // of its own.
  const std::string path = json::write_compact(json::Value(dir.path().string()));
  std::vector<uint64_t> waiting;
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"detect_command", R"({"path":)" + path + "}"},
           {"scan_services", R"({"path":)" + path + "}"},
           {"detect_frameworks", R"({"paths":[)" + path + "]}"},
           {"show_in_finder", R"({"path":)" + path + "}"}})
    waiting.push_back(app_->invoke(name, args));
  // Runs what is queued for the main thread. A command doing its work there would have answered by
  // now, and its id would turn up in the log check below.
  app_->run_pending();
  EXPECT_EQ(call("folder_exists", R"({"path":)" + path + "}").json, "true");
  for (const RequestLogEntry& entry : app_->request_log())
    EXPECT_EQ(std::count(waiting.begin(), waiting.end(), entry.id), 0) << entry.name;

  // Must come before the waits: until the pool is released none of these requests can finish, and
  // each wait would run into its five seconds.
  release.set_value();
  for (uint64_t id : waiting) {
    auto answer = app_->wait_for_answer(id, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Kind::Reply) << answer->json;
  }
}

TEST_F(DispatcherTest, AStateThatIsNotManagedIsNamed) {
  // A fresh app with a dispatcher but no managed state, unlike the fixture's own. The command is
  // found and then refused for the state it needs, which tells this case apart from an unknown
  // name.
  auto bare = std::make_shared<HeadlessApp>();
  bare->set_dispatcher(make_command_dispatcher(bare));
  uint64_t id = bare->invoke("get_statuses", "{}");
  auto answer = bare->wait_for_answer(id, 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value().as_string(),
            "state not managed for field `manager` on command `get_statuses`");
  // Without a dispatcher every name is not found.
  auto none = std::make_shared<HeadlessApp>();
  // The app itself answers when no dispatcher is set, with the same words as for an unknown
  // command, so the caller is not left waiting.
  auto missing = none->wait_for_answer(none->invoke("get_statuses", "{}"), 5s);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->value().as_string(), "Command get_statuses not found");
}

}  // namespace
}  // namespace harbrine
