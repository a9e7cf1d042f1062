// harbrine-mcp as a whole program on pipes: its command line, what it answers
// on standard output before and after initialize, the tool calls it forwards
// to a stand-in for the application (concurrency, the capacity limit,
// cancellation), the input line limit, and how each way of ending the session
// shows in the exit status and on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/server.h"
#include "bridge_support.h"
#include "mcp/protocol/error_envelope.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/protocol/tool_contract.h"

namespace harbrine::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeLayout;
using testing::initialize_params;
using testing::McpProcess;
using testing::obj;
using testing::rpc_notification;
using testing::rpc_request;
using testing::StubAction;
using testing::StubServer;

constexpr const char* kEnded = "harbrine-mcp: protocol session ended\n";

std::string exit_text(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

std::string canonical(const json::Value& v) { return json::write_canonical(v); }

// The error a response carries, as "code message", or "" for a result.
std::string error_of(const json::Value& message) {
  const json::Value* e = message.find("error");
  if (e == nullptr) return "";
  return std::to_string(e->find("code")->as_signed()) + " " + e->find("message")->as_string();
}

int error_code(const json::Value& message) {
  const json::Value* e = message.find("error");
  return e == nullptr ? 0 : static_cast<int>(e->find("code")->as_signed());
}

// Waits for release(), then answers with a success envelope.
StubAction hold() {
  StubAction a;
  a.kind = StubAction::Hold;
  a.result = StubServer::success("held");
  return a;
}

class BridgeSession : public ::testing::Test {
 protected:
  std::unique_ptr<McpProcess> start() {
    return std::make_unique<McpProcess>(
        std::vector<std::string>{"--connection-file", layout.profile_path()});
  }

  // Sends initialize and returns the raw reply line.
  static std::string initialize(McpProcess& p, std::string_view version = "2025-11-25") {
    EXPECT_TRUE(p.send_json(rpc_request(0, "initialize", initialize_params(version))));
    auto line = p.read_line();
    EXPECT_TRUE(line.has_value());
    EXPECT_TRUE(p.send_json(rpc_notification("notifications/initialized")));
    return line.value_or("");
  }

  static json::Value next(McpProcess& p, std::chrono::milliseconds limit = 5s) {
    auto m = p.read_message(limit);
    EXPECT_TRUE(m.has_value()) << "no message on standard output";
    return m.value_or(json::Value());
  }

  static json::Value call_params(std::string_view tool) {
    return obj({{"name", json::Value(tool)}, {"arguments", json::Value::object()}});
  }

  // The process ends within `limit`; returns its exit status text.
  static std::string ended(McpProcess& p, std::chrono::milliseconds limit = 5s) {
    return exit_text(p.wait(limit));
  }

  BridgeLayout layout;
};

// ---- command line ----

TEST(BridgeCommandLine, MessagesAndExitStatuses) {
  const std::string usage =
      "harbrine-mcp 0.1.0 \xE2\x80\x94 --connection-file ABSOLUTE_PROFILE_PATH\n";
  const std::string expected = "harbrine-mcp: expected --connection-file ABSOLUTE_PROFILE_PATH\n";
  ASSERT_EQ(usage.size(), 63u);
  struct Case {
    std::vector<std::string> args;
    const std::string& err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"--help"}, usage, 0},
      {{"--version"}, usage, 0},
      {{"--HELP"}, expected, 2},
      {{"-h"}, expected, 2},
      {{"-V"}, expected, 2},
      {{"--help", "x"}, expected, 2},
      {{"--version", "--help"}, expected, 2},
      {{}, expected, 2},
      {{"--connection-file"}, expected, 2},
      {{"--connection-file", "profile.json"}, expected, 2},
      {{"--connection-file", ""}, expected, 2},
      {{"--connection-file=/tmp/profile.json"}, expected, 2},
      {{"/tmp/profile.json", "--connection-file"}, expected, 2},
      {{"--connection-file", "/tmp/profile.json", "x"}, expected, 2},
      {{"--Connection-file", "/tmp/profile.json"}, expected, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{testing::mcp_program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const auto r = testing::run_child(argv, 5s);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// ---- initialize ----

TEST_F(BridgeSession, InitializeNegotiatesTheVersionAndDescribesTheServer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"},
      {"2025-03-26", "2025-11-25"}, {"2024-11-05", "2025-11-25"}, {"2099-01-01", "2025-11-25"},
      {"draft", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    SCOPED_TRACE(asked);
    auto p = start();
    // Exactly these members: only the tools capability, name and version
    // only, no instructions.
    EXPECT_EQ(initialize(*p, asked),
              "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"capabilities\":{\"tools\":{}},"
              "\"protocolVersion\":\"" +
                  answered +
                  "\",\"serverInfo\":{\"name\":\"harbrine-mcp\",\"version\":\"0.1.0\"}}}");
    p->close_stdin();
    EXPECT_EQ(ended(*p), "exit 0");
    EXPECT_EQ(p->err(), "");
  }
}

// Before initialize only ping is served; every other request is refused and
// the bridge keeps waiting for initialize, so a client that probes first
// (a handshake-free discovery request included) can still start a session.
TEST_F(BridgeSession, RequestsBeforeInitialize) {
  auto p = start();
  ASSERT_TRUE(p->send_json(rpc_request("p1", "ping")));
  EXPECT_EQ(p->read_line(), "{\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"result\":{}}");

  struct Case {
    std::string method;
    int code;
  };
  const std::vector<Case> cases = {
      {"tools/list", mcp::kInvalidRequest},      {"tools/call", mcp::kInvalidRequest},
      {"server/discover", mcp::kMethodNotFound}, {"resources/list", mcp::kMethodNotFound},
      {"prompts/list", mcp::kMethodNotFound},    {"logging/setLevel", mcp::kMethodNotFound},
  };
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_TRUE(p->send_json(rpc_request(id, c.method, call_params("get_capabilities"))));
    const json::Value m = next(*p);
    EXPECT_EQ(*m.find("id"), json::Value(id));
    EXPECT_EQ(error_code(m), c.code);
    ++id;
  }
  // Notifications get no answer; a line that is not JSON gets -32700 with a
  // null id, and the session goes on.
  ASSERT_TRUE(p->send_json(rpc_notification("notifications/initialized")));
  ASSERT_TRUE(p->send_json(rpc_notification("notifications/unknown")));
  ASSERT_TRUE(p->send("this is not json\n"));
  const json::Value bad = next(*p);
  EXPECT_TRUE(bad.find("id")->is_null());
  EXPECT_EQ(error_code(bad), mcp::kParseError);

  initialize(*p);
  ASSERT_TRUE(p->send_json(rpc_request(50, "tools/list")));
  const json::Value list = next(*p);
  EXPECT_EQ(error_of(list), "");
  EXPECT_EQ(list.find("result")->find("tools")->as_array().size(), 14u);
  p->close_stdin();
  EXPECT_EQ(ended(*p), "exit 0");
  EXPECT_EQ(p->err(), "");
}

// ---- the running session ----

TEST_F(BridgeSession, ToolsListIsTheContractInOrder) {
  auto p = start();
  initialize(*p);
  // A cursor changes nothing: the whole list is one page.
  ASSERT_TRUE(p->send_json(rpc_request(1, "tools/list", obj({{"cursor", "abc"}}))));
  const json::Value m = next(*p);
  const json::Value& result = *m.find("result");
  EXPECT_EQ(result.find("nextCursor"), nullptr);
  const auto& tools = result.find("tools")->as_array();
  const auto& contract = contract_tools();
  ASSERT_EQ(tools.size(), contract.size());
  ASSERT_EQ(tools.size(), 14u);
  for (size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(contract[i].name);
    const json::Value& t = tools[i];
    EXPECT_EQ(t.as_object().size(), 5u);  // the members the contract's entries carry
    EXPECT_EQ(t.find("name")->as_string(), contract[i].name);
    EXPECT_EQ(t.find("description")->as_string(), contract[i].description);
    EXPECT_EQ(canonical(*t.find("inputSchema")), canonical(contract[i].input_schema));
    EXPECT_EQ(canonical(*t.find("outputSchema")), canonical(contract[i].output_schema));
    EXPECT_EQ(canonical(*t.find("annotations")), canonical(contract[i].annotations));
  }
}

TEST_F(BridgeSession, RequestsAfterInitialize) {
  StubServer stub(layout.socket_path());
  auto p = start();
  initialize(*p);

  struct Case {
    const char* name;
    json::Value message;
    int code;
  };
  const std::vector<Case> cases = {
      {"a method never served", rpc_request(1, "resources/list"), mcp::kMethodNotFound},
      {"another one", rpc_request(2, "completion/complete", json::Value::object()),
       mcp::kMethodNotFound},
      {"call without params", rpc_request(3, "tools/call"), mcp::kInvalidParams},
      {"params an array", rpc_request(4, "tools/call", json::Value::array()), mcp::kInvalidParams},
      {"name missing", rpc_request(5, "tools/call", obj({{"arguments", json::Value::object()}})),
       mcp::kInvalidParams},
      {"name not a string", rpc_request(6, "tools/call", obj({{"name", 5}})), mcp::kInvalidParams},
      {"arguments an array",
       rpc_request(7, "tools/call",
                   obj({{"name", "get_project"}, {"arguments", json::Value::array()}})),
       mcp::kInvalidParams},
      {"arguments a string",
       rpc_request(8, "tools/call", obj({{"name", "get_project"}, {"arguments", "{}"}})),
       mcp::kInvalidParams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(p->send_json(c.message));
    const json::Value m = next(*p);
    EXPECT_EQ(*m.find("id"), *c.message.find("id"));
    EXPECT_EQ(error_code(m), c.code);
  }
  // A name that differs from a tool's only in case is unknown: exactly this
  // error, with no data.
  ASSERT_TRUE(p->send_json(rpc_request(9, "tools/call", call_params("Get_capabilities"))));
  EXPECT_EQ(
      p->read_line(),
      "{\"jsonrpc\":\"2.0\",\"id\":9,\"error\":{\"code\":-32602,\"message\":\"Unknown tool\"}}");
  // Notifications, unknown ones included, are never answered; a line that is
  // not JSON gets -32700 with a null id and the session goes on.
  ASSERT_TRUE(p->send_json(rpc_notification("notifications/whatever", obj({{"x", 1}}))));
  ASSERT_TRUE(p->send("{\"jsonrpc\":\"2.0\",\"id\":10,\n"));
  const json::Value bad = next(*p);
  EXPECT_TRUE(bad.find("id")->is_null());
  EXPECT_EQ(error_code(bad), mcp::kParseError);
  // String ids come back exactly as given.
  const json::Value id("id \"with\" \xC3\xA9 and \\");
  ASSERT_TRUE(p->send_json(rpc_request(id, "ping")));
  EXPECT_EQ(*next(*p).find("id"), id);
  // None of the refused calls reached the application.
  EXPECT_TRUE(stub.seen().empty());
}

TEST_F(BridgeSession, ToolCallsAreForwardedAndShapedIntoResults) {
  StubServer stub(layout.socket_path(), [](const mcp::Request& r) {
    StubAction a;
    a.result = r.method == "get_project" ? StubServer::success(r.method)
                                         : mcp::error("not-found-or-not-authorized");
    return a;
  });
  auto p = start();
  initialize(*p);

  // No arguments: the application gets an empty object.
  ASSERT_TRUE(p->send_json(rpc_request(1, "tools/call", obj({{"name", "get_project"}}))));
  json::Value m = next(*p);
  const json::Value* result = m.find("result");
  ASSERT_NE(result, nullptr) << error_of(m);
  EXPECT_EQ(*result->find("isError"), json::Value(false));
  EXPECT_EQ(canonical(*result->find("structuredContent")),
            canonical(StubServer::success("get_project")));
  const auto& content = result->find("content")->as_array();
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].find("type")->as_string(), "text");
  EXPECT_EQ(content[0].find("text")->as_string(), canonical(*result->find("structuredContent")));
  ASSERT_TRUE(stub.wait_seen(1));
  EXPECT_EQ(canonical(stub.seen().at(0).request->arguments), "{}");

  // The application's error envelope is a result too, with isError true.
  const json::Value args = obj({{"service_id", "s"}, {"deep", obj({{"z", 1}, {"a", 2}})}});
  ASSERT_TRUE(p->send_json(rpc_request(
      "two", "tools/call", obj({{"name", "get_service_status"}, {"arguments", args}}))));
  m = next(*p);
  result = m.find("result");
  ASSERT_NE(result, nullptr) << error_of(m);
  EXPECT_EQ(*result->find("isError"), json::Value(true));
  EXPECT_EQ(result->find("structuredContent")->find("error")->find("code")->as_string(),
            "not-found-or-not-authorized");
  ASSERT_TRUE(stub.wait_seen(2));
  const mcp::Request q = *stub.seen().at(1).request;
  EXPECT_EQ(q.method, "get_service_status");
  EXPECT_EQ(canonical(q.arguments), canonical(args));  // passed on, not checked
  p->close_stdin();
  EXPECT_EQ(ended(*p), "exit 0");
  EXPECT_EQ(p->err(), "");
}

// A missing profile does not stop the program: it serves, and every tool
// call reports the problem as its result.
TEST_F(BridgeSession, AMissingProfileIsReportedByEachCall) {
  McpProcess p({"--connection-file", layout.root().string() + "/nowhere/profile.json"});
  initialize(p);
  ASSERT_TRUE(p.send_json(rpc_request(1, "tools/call", call_params("list_projects"))));
  const json::Value m = next(p);
  const json::Value* result = m.find("result");
  ASSERT_NE(result, nullptr) << error_of(m);
  EXPECT_EQ(*result->find("isError"), json::Value(true));
  const json::Value& env = *result->find("structuredContent");
  EXPECT_EQ(env.find("error")->find("code")->as_string(), "app-unavailable");
  EXPECT_EQ(*env.find("error")->find("retryable"), json::Value(true));
  p.close_stdin();
  EXPECT_EQ(ended(p), "exit 0");
  EXPECT_EQ(p.err(), "");
}

// Eight calls wait on the application; the ninth answers "capacity-exceeded"
// at once without contacting it. A cancelled call gets no response, frees
// its permit and closes its connection, so the next call goes through.
TEST_F(BridgeSession, CapacityAndCancellation) {
  StubServer stub(layout.socket_path(), [](const mcp::Request&) { return hold(); });
  auto p = start();
  initialize(*p);
  for (int id = 1; id <= kMaxCalls; ++id) {
    ASSERT_TRUE(p->send_json(rpc_request(id, "tools/call", call_params("get_project"))));
  }
  ASSERT_TRUE(stub.wait_held(kMaxCalls));
  ASSERT_TRUE(p->send_json(rpc_request(9, "tools/call", call_params("get_project"))));
  json::Value m = next(*p);
  EXPECT_EQ(*m.find("id"), json::Value(9));
  const json::Value* result = m.find("result");
  ASSERT_NE(result, nullptr) << error_of(m);
  EXPECT_EQ(*result->find("isError"), json::Value(true));
  EXPECT_EQ(result->find("structuredContent")->find("error")->find("code")->as_string(),
            "capacity-exceeded");
  EXPECT_EQ(stub.seen().size(), static_cast<size_t>(kMaxCalls));

  ASSERT_TRUE(p->send_json(
      rpc_notification("notifications/cancelled", obj({{"requestId", 1}, {"reason", "test"}}))));
  ASSERT_TRUE(stub.wait_peer_closed(1));
  ASSERT_TRUE(p->send_json(rpc_request(10, "tools/call", call_params("get_project"))));
  ASSERT_TRUE(stub.wait_seen(kMaxCalls + 1));
  ASSERT_TRUE(stub.wait_held(kMaxCalls));
  stub.release();

  std::set<int64_t> answered;
  for (int i = 0; i < kMaxCalls; ++i) {
    m = next(*p, 10s);
    ASSERT_NE(m.find("result"), nullptr) << error_of(m);
    EXPECT_EQ(*m.find("result")->find("isError"), json::Value(false));
    answered.insert(static_cast<int64_t>(m.find("id")->as_unsigned()));
  }
  EXPECT_EQ(answered, (std::set<int64_t>{2, 3, 4, 5, 6, 7, 8, 10}));
  // Nothing more comes for the cancelled call.
  ASSERT_TRUE(p->send_json(rpc_request("last", "ping")));
  EXPECT_EQ(*next(*p).find("id"), json::Value("last"));
  p->close_stdin();
  EXPECT_EQ(ended(*p), "exit 0");
  EXPECT_EQ(p->err(), "");
}

// ---- how the session ends ----

TEST_F(BridgeSession, EndOfInput) {
  {
    SCOPED_TRACE("at once");
    auto p = start();
    p->close_stdin();
    EXPECT_EQ(ended(*p), "exit 1");
    EXPECT_EQ(p->err(), kEnded);
  }
  {
    SCOPED_TRACE("after requests, before initialize");
    auto p = start();
    ASSERT_TRUE(p->send_json(rpc_request(1, "ping")));
    ASSERT_TRUE(p->send_json(rpc_request(2, "tools/list")));
    ASSERT_TRUE(p->read_line().has_value());
    ASSERT_TRUE(p->read_line().has_value());
    p->close_stdin();
    EXPECT_EQ(ended(*p), "exit 1");
    EXPECT_EQ(p->err(), kEnded);
  }
  {
    SCOPED_TRACE("after initialize, without notifications/initialized");
    auto p = start();
    ASSERT_TRUE(p->send_json(rpc_request(0, "initialize", initialize_params())));
    ASSERT_TRUE(p->read_line().has_value());
    p->close_stdin();
    EXPECT_EQ(ended(*p), "exit 0");
    EXPECT_EQ(p->err(), "");
  }
}

// A client may close our input right after its last request: the calls
// taken before the end are still carried out, and answered, before the exit.
TEST_F(BridgeSession, EndOfInputWithCallsInFlight) {
  {
    SCOPED_TRACE("the requests and the end of input in one go");
    StubServer stub(layout.socket_path());
    auto p = start();
    initialize(*p);
    ASSERT_TRUE(p->send(
        json::write_compact(rpc_request(1, "tools/call", call_params("get_project"))) + "\n" +
        json::write_compact(rpc_request(2, "tools/call", call_params("start_service"))) + "\n"));
    p->close_stdin();
    std::set<int64_t> answered;
    for (int i = 0; i < 2; ++i) {
      const json::Value m = next(*p, 10s);
      ASSERT_NE(m.find("result"), nullptr) << error_of(m);
      EXPECT_EQ(*m.find("result")->find("isError"), json::Value(false));
      answered.insert(static_cast<int64_t>(m.find("id")->as_unsigned()));
    }
    EXPECT_EQ(answered, (std::set<int64_t>{1, 2}));
    std::set<std::string> carried;
    for (const testing::StubSeen& seen : stub.seen()) {
      if (seen.request) carried.insert(seen.request->method);
    }
    EXPECT_EQ(carried, (std::set<std::string>{"get_project", "start_service"}));
    EXPECT_EQ(ended(*p), "exit 0");
    EXPECT_EQ(p->err(), "");
  }
  {
    SCOPED_TRACE("held by the application past the end of input");
    StubServer stub(layout.socket_path(), [](const mcp::Request&) { return hold(); });
    auto p = start();
    initialize(*p);
    ASSERT_TRUE(p->send_json(rpc_request(1, "tools/call", call_params("get_project"))));
    ASSERT_TRUE(p->send_json(rpc_request(2, "tools/call", call_params("start_service"))));
    ASSERT_TRUE(stub.wait_held(2));
    p->close_stdin();
    // Still waiting for the two replies: neither connection was dropped.
    EXPECT_EQ(p->wait(300ms), std::nullopt);
    for (const testing::StubSeen& seen : stub.seen()) EXPECT_FALSE(seen.peer_closed_while_held);
    stub.release();
    std::set<int64_t> answered;
    for (int i = 0; i < 2; ++i) {
      const json::Value m = next(*p, 10s);
      ASSERT_NE(m.find("result"), nullptr) << error_of(m);
      answered.insert(static_cast<int64_t>(m.find("id")->as_unsigned()));
    }
    EXPECT_EQ(answered, (std::set<int64_t>{1, 2}));
    EXPECT_EQ(ended(*p), "exit 0");
    EXPECT_EQ(p->err(), "");
  }
  {
    SCOPED_TRACE("the output gone as well: the calls are abandoned at once");
    StubServer stub(layout.socket_path(), [](const mcp::Request&) { return hold(); });
    auto p = start();
    initialize(*p);
    for (int id = 1; id <= 3; ++id) {
      ASSERT_TRUE(p->send_json(rpc_request(id, "tools/call", call_params("create_project"))));
    }
    ASSERT_TRUE(stub.wait_held(3));
    const auto begin = std::chrono::steady_clock::now();
    p->close_stdout();
    p->close_stdin();
    EXPECT_EQ(ended(*p, 5s), "exit 0");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(p->err(), "");
    EXPECT_TRUE(stub.wait_peer_closed(3));
  }
}

// A ping whose line is exactly `size` bytes before its newline, the last of
// them a carriage return when `cr`.
std::string ping_line(size_t size, bool cr) {
  const std::string head =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"pad\":\"";
  const std::string tail = "\"}}";
  const size_t json_size = cr ? size - 1 : size;
  std::string line = head + std::string(json_size - head.size() - tail.size(), 'x') + tail;
  if (cr) line.push_back('\r');
  return line + "\n";
}

// The input line limit is 524,288 bytes before the newline, a carriage
// return counted; past it the session ends without a JSON-RPC error: status
// 1 and the message while initializing, status 0 and silence afterwards.
TEST_F(BridgeSession, InputLineLimit) {
  for (const bool cr : {false, true}) {
    SCOPED_TRACE(cr ? "ending in a carriage return" : "plain");
    auto p = start();
    ASSERT_TRUE(p->send(ping_line(mcp::kMaxInputLine, cr)));
    EXPECT_EQ(p->read_line(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}");
    // Short lines in between start the count again.
    ASSERT_TRUE(p->send("\n\n" + ping_line(100, cr)));
    EXPECT_EQ(p->read_line(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}");
    p->send(ping_line(mcp::kMaxInputLine + 1, cr));
    EXPECT_EQ(ended(*p), "exit 1");
    EXPECT_EQ(p->err(), kEnded);
    EXPECT_EQ(p->read_line(100ms), std::nullopt);  // no error was written
  }
  {
    SCOPED_TRACE("during the session, no newline ever sent");
    auto p = start();
    initialize(*p);
    p->send(std::string(mcp::kMaxInputLine + 1, ' '));
    EXPECT_EQ(ended(*p), "exit 0");
    EXPECT_EQ(p->err(), "");
    EXPECT_EQ(p->read_line(100ms), std::nullopt);
  }
}

// A client that closes the bridge's output ends it with status 0, not by a
// broken-pipe signal.
TEST_F(BridgeSession, ClosedOutputEndsTheSessionQuietly) {
  auto p = start();
  initialize(*p);
  p->close_stdout();
  ASSERT_TRUE(p->send_json(rpc_request(1, "ping")));
  EXPECT_EQ(ended(*p), "exit 0");
  EXPECT_EQ(p->err(), "");
}

// Started with its standard input closed, the program must not let the
// first descriptor it opens stand in for it (it would then wait on its own
// event for ever): it sees an input that has ended.
TEST(BridgeStart, WithoutStandardInput) {
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const std::string program = testing::mcp_program();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(err[1], 2);
    ::close(0);
    ::execl(program.c_str(), program.c_str(), "--connection-file", "/nowhere/profile.json",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err[1]);
  int status = -1;
  bool done = false;
  for (int i = 0; i < 2500 && !done; ++i) {
    done = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!done) std::this_thread::sleep_for(2ms);
  }
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  EXPECT_TRUE(done) << "it waited on a closed standard input";
  EXPECT_EQ(exit_text(status), "exit 1");
  EXPECT_EQ(text, kEnded);
}

// ---- the shape of a tool result ----

TEST(BridgeToolResult, IsErrorUnlessOkIsTrue) {
  struct Case {
    const char* name;
    json::Value v;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"ok true", obj({{"ok", true}, {"b", obj({{"z", 1}, {"a", "\xE2\x86\x92"}})}}), false},
      {"ok false", obj({{"ok", false}}), true},
      {"ok as text", obj({{"ok", "true"}}), true},
      {"ok as a number", obj({{"ok", 1}}), true},
      {"no ok", json::Value::object(), true},
      {"not an object", json::Value::array(), true},
      {"null", json::Value(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value r = tool_result(c.v);
    EXPECT_EQ(*r.find("isError"), json::Value(c.is_error));
    EXPECT_EQ(*r.find("structuredContent"), c.v);
    const auto& content = r.find("content")->as_array();
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].find("type")->as_string(), "text");
    // Compact, keys in byte order at every level, raw UTF-8.
    EXPECT_EQ(content[0].find("text")->as_string(), canonical(c.v));
  }
  EXPECT_EQ(tool_result(obj({{"ok", true}, {"b", obj({{"z", 1}, {"a", "\xE2\x86\x92"}})}}))
                .find("content")
                ->as_array()[0]
                .find("text")
                ->as_string(),
            "{\"b\":{\"a\":\"\xE2\x86\x92\",\"z\":1},\"ok\":true}");
}

}  // namespace
}  // namespace harbrine::bridge
