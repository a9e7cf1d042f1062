// The dispatcher's checks run in a fixed order, and what a refusal carries
// depends on which check made it: the dispatcher's own keep null metadata,
// a handler's code carries the state after the handler. The size bound and
// the output check guard the reply frame and the contract.
#include "mcp/dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uuid.h"
#include "mcp/protocol/canonical_json.h"
#include "mcp/protocol/error_envelope.h"
#include "mcp/read_tools.h"
#include "runtime/process_manager.h"
#include "tool_host.h"

namespace harbrine::mcp {
namespace {

using testing::data_of;
using testing::envelope_code;
using testing::ToolHost;

// A handler that says which tool reached it, in the shape get_capabilities
// answers (every tool is routed here only where its output is not checked).
ToolResult reached(const ToolContext& c) { return capabilities_data(c.connection, c.config); }

ToolRoutes stand_in_routes(ToolHandler handler = reached) {
  ToolRoutes routes = default_tool_routes();
  for (auto& [name, route] : routes) route.handler = handler;
  return routes;
}

// The results of find are dereferenced at once, so the envelope has to hold all three members,
// with null standing for "not known" rather than the member being left out.
bool metadata_null(const json::Value& envelope) {
  return envelope.find("app_instance_id")->is_null() && envelope.find("store_epoch")->is_null() &&
         envelope.find("config_revision")->is_null();
}

// Only for an envelope that carries an error object.
std::string message_of(const json::Value& envelope) {
  return envelope.find("error")->find("message")->as_string();
}

// Reads under the service lock and returns a copy, so the caller can compare the id after the lock
// is gone. The lock is declared after the service and is therefore released first.
std::string instance_id(ToolHost& t) {
  auto service = t.host.service();
  auto lock = service->lock();
  return service->state().app_instance_id;
}

TEST(Dispatcher, AGoneClientIsRefusedFirstAndLosesThePreviewItWaitedFor) {
  ToolHost t;
  // The same key is used under two connections on purpose: removal has to match connection and key
  // together, not the key alone.
  const std::string key = new_uuid_v4();
  const Profile other = t.pair({});
  {
    // This scope releases the lock before the dispatch below, which has to change the same
    // pending_previews itself.
    auto service = t.host.service();
    auto lock = service->lock();
    const auto preview = [](std::string connection_id, std::string request_key) {
      PendingPreview p;
      p.connection_id = std::move(connection_id);
      p.request_key = std::move(request_key);
      return p;
    };
    // One entry matches the call in both fields, one differs in the key and one in the connection.
    // Only the first may go.
    service->state().pending_previews = {preview(t.local.connection_id, key),
                                         preview(t.local.connection_id, new_uuid_v4()),
                                         preview(other.connection_id, key)};
  }
  // Even a tool the catalogue lacks.
  const json::Value gone =
      t.dispatch(t.local, "no_such_tool", json::Object{{"request_key", key}}, true);
  // The same tool name from a connected client gets invalid-argument in the next test, so
  // "unavailable" here shows that the gone client is noticed before the name is looked up.
  EXPECT_EQ(envelope_code(gone), "unavailable");
  EXPECT_TRUE(metadata_null(gone));
  auto service = t.host.service();
  auto lock = service->lock();
  const auto& left = service->state().pending_previews;
  // Fatal on a mismatch, because the lines below index the vector. The survivors keep their order:
  // the local connection's other preview first, then the other connection's.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_NE(left[0].request_key, key);
  EXPECT_EQ(left[1].connection_id, other.connection_id);
}

TEST(Dispatcher, ChecksInTheirOrderWithNullMetadata) {
  ToolHost t(stand_in_routes());
  struct Case {
    const char* name;
    std::string method;
    json::Value arguments;
    std::string code;
    std::string message;  // empty: the code's own message
  } cases[] = {
      {"unknown tool", "no_such_tool", json::Value::object(), "invalid-argument", ""},
      {"an extra field", "get_capabilities", json::Object{{"x", 1}}, "invalid-argument",
       "Invalid get_capabilities arguments. Allowed fields: []. Required: []. Read the tool "
       "schema for nested values and limits."},
      {"arguments null", "get_capabilities", json::Value(), "invalid-argument",
       invalid_arguments_message("get_capabilities")},
      {"no project id", "list_services", json::Value::object(), "invalid-argument",
       "Invalid list_services arguments. Allowed fields: [cursor, page_size, project_id]. "
       "Required: [project_id]. Read the tool schema for nested values and limits."},
      {"creation", "create_project", json::Object{{"mode", "apply"}}, "invalid-argument",
       "Invalid create_project arguments. Allowed fields: [allow_duplicate_name, description, "
       "mode, name, preview_token, request_created_at, request_key, services]. Required: [mode, "
       "request_key, request_created_at, name]. Preview omits preview_token; apply requires its "
       "matching token."},
      {"page_size 10.5", "list_projects", json::Object{{"page_size", 10.5}}, "invalid-argument",
       invalid_arguments_message("list_projects")},
  };
  // Null arguments are refused even for get_capabilities, which requires no field: an empty object
  // and no object are different things. The wanted texts list allowed fields in alphabetical
  // order, while create_project's required ones come in another order, so both orders are pinned.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value envelope = t.dispatch(t.local, c.method, c.arguments);
    EXPECT_EQ(envelope_code(envelope), c.code);
    // A row with an empty message expects the code's general text. That is the unknown tool, which
    // has no argument list a more exact message could name.
    EXPECT_EQ(message_of(envelope), c.message.empty() ? error_message(c.code) : c.message);
    EXPECT_TRUE(metadata_null(envelope));
  }
  // The longest message stays whole.
  EXPECT_LT(invalid_arguments_message("add_services").size(), 500u);
}

TEST(Dispatcher, UpdateFinalizationRefusesOnlyTheToolsThatTakeAPermit) {
  std::vector<std::string> handled;
  // The lambda keeps a reference to `handled`, so the vector is declared before the host and
  // outlives it.
  ToolHost t(stand_in_routes([&](const ToolContext& c) -> ToolResult {
    handled.push_back(c.request.method);
    return fail("state-changed");
  }));
  AdmissionGate& gate = t.host.manager->admission();
  // Reports an idle application, so that no running service, recovery, action or session stands in
  // the way of beginning the finalization.
  struct NoProbe : FinalizationProbe {
    bool any_service_active() override { return false; }
    bool any_recovery_pending() override { return false; }
    bool any_action_running() override { return false; }
    bool any_project_start_unfinished() override { return false; }
    bool any_live_runner_session() override { return false; }
  } probe;
  auto begun = gate.begin_update_finalization(FinalizationMode::Manual, probe, *t.host.app);
  // Fatal, since without a finalization in progress no row marked as refused would mean anything.
  ASSERT_TRUE(begun.ok());
  ASSERT_TRUE(gate.finalizing());

  const std::string key = new_uuid_v4();
  // The arguments have to satisfy each tool's schema, or the answer would be invalid-argument and
  // say nothing about permits. The random ids name no real service, which does no harm because the
  // real handlers are replaced.
  const json::Value service_args = json::Object{{"project_id", testing::kProjectA},
                                                {"service_id", new_uuid_v4()},
                                                {"expected_app_instance_id", new_uuid_v4()},
                                                {"expected_revision", "0"},
                                                {"expected_generation", "0"}};
  // Built from the service arguments: update_service is called with the changes and without a
  // generation.
  json::Value update_args = service_args;
  update_args.erase("expected_generation");
  update_args.put("changes", json::Object{{"name", "x"}});
  const json::Value preview = json::Object{{"mode", "preview"},
                                           {"request_key", key},
                                           {"request_created_at", "2026-12-19T10:00:00Z"},
                                           {"name", "New"}};
  // Differs from the preview only in mode and token, yet the table expects the preview to pass and
  // this one to be refused: whether create_project takes a permit depends on its mode, not on its
  // name. The token has no matching preview, which goes unnoticed because the handler that would
  // look for one is replaced.
  json::Value apply = preview;
  apply.put("mode", "apply");
  apply.put("preview_token", std::string(32, 'a'));
  struct Case {
    const char* method;
    json::Value arguments;
    bool refused;
  } cases[] = {
      {"get_capabilities", json::Value::object(), false},
      {"list_projects", json::Value::object(), false},
      {"create_project", preview, false},
      {"create_project", apply, true},
      {"start_service", service_args, true},
      {"stop_service", service_args, true},
      {"update_service", update_args, true},
  };
  for (const Case& c : cases) {
    // The arguments are part of the trace because create_project occurs twice and its name alone
    // would not tell which row failed.
    SCOPED_TRACE(std::string(c.method) + " " + json::write_compact(c.arguments));
    // Emptied for each row, so that the check below speaks of this call alone.
    handled.clear();
    const json::Value envelope = t.dispatch(t.local, c.method, c.arguments);
    EXPECT_EQ(envelope_code(envelope), c.refused ? "unavailable" : "state-changed");
    EXPECT_EQ(metadata_null(envelope), c.refused);
    EXPECT_EQ(handled.empty(), c.refused);
  }
  gate.end_update_finalization();
  // Both counts must be back at zero: neither a refused call nor one that reached the handler may
  // leave a permit behind.
  EXPECT_EQ(gate.launches_in_flight(), 0u);
  EXPECT_EQ(gate.config_writes_in_flight(), 0u);
}

TEST(Dispatcher, AConnectionOfAnotherStoreEpochIsUnauthorizedBeforeTheHandler) {
  // The code alone would not show whether the handler ran before the refusal, so the handler
  // leaves this mark. It is declared before the host because the lambda refers to it.
  bool ran = false;
  ToolHost t(stand_in_routes([&](const ToolContext& c) -> ToolResult {
    ran = true;
    return capabilities_data(c.connection, c.config);
  }));
  // The registry keeps the connection's epoch; the store moves to another
  // incarnation behind it.
  t.edit([](AppConfig&, Native& native) { native.store_epoch = new_uuid_v4(); });
  const json::Value envelope = t.dispatch(t.local, "get_capabilities");
  EXPECT_EQ(envelope_code(envelope), "unauthorized");
  EXPECT_TRUE(metadata_null(envelope));
  EXPECT_FALSE(ran);
}

// The epoch check must compare without regard to letter case, and the reply must give the
// lower-case form whatever the store holds.
TEST(Dispatcher, AnUpperCaseStoredEpochIsTheSameIncarnation) {
  ToolHost t;
  const std::string epoch = t.host.store_epoch();
  std::string upper = epoch;
  // The cast to unsigned char matters because std::toupper is undefined for a negative char value.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  t.edit([&](AppConfig&, Native& native) { native.store_epoch = upper; });
  const json::Value envelope = t.dispatch(t.local, "get_capabilities");
  // An empty code means the envelope carries no error.
  EXPECT_EQ(envelope_code(envelope), "");
  // Written in the form the registry and the bridge compare.
  EXPECT_EQ(envelope.find("store_epoch")->as_string(), epoch);
}

// The handler changes the revision and then fails, which makes a snapshot taken before it differ
// from one taken after it. Only the later one may appear in the envelope.
TEST(Dispatcher, AHandlersCodeCarriesTheStateAfterIt) {
  ToolHost t(stand_in_routes([](const ToolContext& c) -> ToolResult {
    // A commit inside the handler (the operation gate is held, the owner's
    // state is not).
    auto committed = bump_config_revision(c.owner);
    EXPECT_TRUE(committed.ok());
    return fail("state-changed");
  }));
  const std::string before = t.host.config_revision();
  const json::Value envelope = t.dispatch(t.local, "get_capabilities");
  EXPECT_EQ(envelope_code(envelope), "state-changed");
  const std::string after = t.host.config_revision();
  // Proves that the commit took effect. If the revision had not moved, the next check would also
  // pass for metadata read before the handler.
  EXPECT_NE(after, before);
  EXPECT_EQ(envelope.find("config_revision")->as_string(), after);
  EXPECT_EQ(envelope.find("store_epoch")->as_string(), t.host.store_epoch());
  EXPECT_EQ(envelope.find("app_instance_id")->as_string(), instance_id(t));
  EXPECT_EQ(envelope.find("error")->find("retryable")->as_bool(), true);
  // An exact time can be expected only because the test host runs on a set clock.
  EXPECT_EQ(envelope.find("observed_at")->as_string(), "2026-12-19T10:00:00Z");
}

// Service summaries whose commands fill an envelope of exactly `target`
// bytes, measured through the dispatcher itself.
class SizedPage {
 public:
  // Reads the lengths on every call, so a test can resize the next reply. Everything else keeps
  // its size: each UUID has 36 characters and an 'x' needs no JSON escape, so one more character
  // in a command is exactly one more byte in the envelope.
  ToolResult operator()(const ToolContext& c) const {
    json::Array items;
    for (size_t length : lengths) {
      items.push_back(
          json::Object{{"command", std::string(length, 'x')},
                       {"definition_redacted", false},
                       {"id", new_uuid_v4()},
                       {"name", "s"},
                       {"path", "/"},
                       {"project_id", c.request.arguments.find("project_id")->as_string()}});
    }
    return json::Value(json::Object{{"items", std::move(items)}, {"next_cursor", nullptr}});
  }
  // The commands begin at 36 * 7000 = 252000 bytes and could grow to 36 * 8192 = 294912. The bound
  // has to lie within that reach for the test to hit it.
  std::vector<size_t> lengths = std::vector<size_t>(36, 7000);
};

TEST(Dispatcher, AnEnvelopeOfTheBoundPassesAndOneByteMoreIsCapacityExceeded) {
  // Shared with the handler, because the host is built from the routes and the lengths still have
  // to change afterwards.
  auto page = std::make_shared<SizedPage>();
  ToolRoutes routes = default_tool_routes();
  routes["list_services"].handler = [page](const ToolContext& c) { return (*page)(c); };
  ToolHost t(routes);
  const json::Value args = json::Object{{"project_id", testing::kProjectA}};
  const json::Value first = t.dispatch(t.local, "list_services", args);
  ASSERT_EQ(envelope_code(first), "") << json::write_compact(first).substr(0, 300);
  const size_t size = to_json_bytes(first).size();
  // Fatal, because the unsigned subtraction below would wrap around if the first reply were
  // already over the bound.
  ASSERT_LT(size, kMaxEnvelopeBytes);
  size_t missing = kMaxEnvelopeBytes - size;
  // Spreads the shortfall, giving each command at most what it lacks to 8192. With 3000 bytes to
  // add, the first two take 1192 each, the third takes 616 and the rest take nothing.
  for (size_t& length : page->lengths) {
    const size_t add = std::min<size_t>(missing, 8192 - length);
    length += add;
    missing -= add;
  }
  // Anything left over would mean the commands had no room to reach the bound.
  ASSERT_EQ(missing, 0u);
  const json::Value exact = t.dispatch(t.local, "list_services", args);
  ASSERT_EQ(envelope_code(exact), "");
  EXPECT_EQ(to_json_bytes(exact).size(), kMaxEnvelopeBytes);

  // One byte more.
  ASSERT_LT(page->lengths.back(), 8192u);
  // The last command must still be below 8192 characters, so that the added byte breaks the bound
  // on the envelope and not a limit on the command itself.
  page->lengths.back() += 1;
  const json::Value over = t.dispatch(t.local, "list_services", args);
  EXPECT_EQ(envelope_code(over), "capacity-exceeded");
  EXPECT_TRUE(metadata_null(over));
}

// The answer depends on whether the call may have changed something. get_capabilities and a
// preview change nothing, so "unavailable" is true enough; a start or an apply may already have
// taken effect, and the client must not read the refusal as "nothing happened".
TEST(Dispatcher, AReplyOutsideTheContractIsUnavailableOrAfterAChangeOutcomeUnknown) {
  ToolRoutes routes = default_tool_routes();
  // Succeeds as far as the handler is concerned, but with a field outside every one of the three
  // tools' outputs, so the refusal has to come from the check on the reply.
  const ToolHandler wrong = [](const ToolContext&) -> ToolResult {
    return json::Value(json::Object{{"unexpected", true}});
  };
  routes["get_capabilities"].handler = wrong;
  routes["start_service"].handler = wrong;
  routes["create_project"].handler = wrong;
  ToolHost t(routes);
  EXPECT_EQ(envelope_code(t.dispatch(t.local, "get_capabilities")), "unavailable");
  const json::Value start = json::Object{{"project_id", testing::kProjectA},
                                         {"service_id", new_uuid_v4()},
                                         {"expected_app_instance_id", new_uuid_v4()},
                                         {"expected_revision", "0"},
                                         {"expected_generation", "0"}};
  const json::Value started = t.dispatch(t.local, "start_service", start);
  EXPECT_EQ(envelope_code(started), "outcome-unknown");
  EXPECT_TRUE(metadata_null(started));
  const json::Value preview = json::Object{{"mode", "preview"},
                                           {"request_key", new_uuid_v4()},
                                           {"request_created_at", "2026-12-19T10:00:00Z"},
                                           {"name", "New"}};
  EXPECT_EQ(envelope_code(t.dispatch(t.local, "create_project", preview)), "unavailable");
  json::Value apply = preview;
  apply.put("mode", "apply");
  apply.put("preview_token", std::string(32, 'a'));
  EXPECT_EQ(envelope_code(t.dispatch(t.local, "create_project", apply)), "outcome-unknown");
  // The permits must be returned even when the handler's reply is thrown away.
  EXPECT_EQ(t.host.manager->admission().config_writes_in_flight(), 0u);
  EXPECT_EQ(t.host.manager->admission().launches_in_flight(), 0u);
}

}  // namespace
}  // namespace harbrine::mcp
