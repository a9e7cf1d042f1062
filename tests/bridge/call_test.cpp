// One tool call over the socket against a stand-in for the application: the
// order of the checks and the code each failure gives, the deadlines (made
// short here; one case waits the real 10 s), the size limits both ways, the
// peer's user, and cancellation.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/call.h"
#include "bridge_support.h"
#include "core/uuid.h"
#include "mcp/protocol/error_envelope.h"
#include "mcp/protocol/records.h"

namespace harbrine::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeLayout;
using testing::obj;
using testing::StubAction;
using testing::StubServer;

// Short enough that the time-out cases stay quick, long enough that a loaded
// machine running the sanitizer build still answers in time.
BridgeOptions quick() {
  BridgeOptions o;
  o.connect_timeout = 1000ms;
  o.exchange_timeout = 1000ms;
  o.changing_exchange_timeout = 1200ms;
  return o;
}

std::string code_of(const Result<json::Value>& r) { return r.ok() ? "ok" : r.error(); }

class BridgeCall : public ::testing::Test {
 protected:
  Result<json::Value> call(std::string_view tool, json::Value args = json::Value::object(),
                           const BridgeOptions& options = quick()) {
    return bridge(layout.profile_path(), tool, args, options);
  }
  BridgeLayout layout;
};

TEST_F(BridgeCall, ForwardsOneRequestAndReturnsTheResultUnchanged) {
  StubServer stub(layout.socket_path());
  auto r = call("get_project", obj({{"project_id", "p"}, {"a", obj({{"z", 1}, {"b", 2}})}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::write_canonical(*r), json::write_canonical(StubServer::success("get_project")));

  ASSERT_TRUE(stub.wait_seen(1));
  const auto seen = stub.seen().at(0);
  ASSERT_TRUE(seen.request.has_value()) << seen.frame;
  const mcp::Request& q = *seen.request;
  EXPECT_EQ(q.api_major, 1u);
  EXPECT_EQ(q.connection_id, layout.profile.connection_id);
  EXPECT_EQ(q.token, layout.profile.token);
  EXPECT_EQ(q.store_epoch, layout.profile.store_epoch);
  EXPECT_EQ(q.method, "get_project");
  // A fresh v4 UUID in lower-case text.
  EXPECT_EQ(q.id, format_uuid(*parse_uuid(q.id)));
  EXPECT_EQ(q.id[14], '4');
  // Compact, in field order, arguments in byte order, one line feed.
  EXPECT_EQ(seen.frame, "{\"api_major\":1,\"id\":\"" + q.id + "\",\"connection_id\":\"" +
                            q.connection_id + "\",\"token\":\"" + q.token +
                            "\",\"store_epoch\":\"" + q.store_epoch +
                            "\",\"method\":\"get_project\",\"arguments\":{\"a\":{\"b\":2,\"z\":1},"
                            "\"project_id\":\"p\"}}");
  EXPECT_EQ(seen.bytes_received, seen.frame.size() + 1);
  // The sending direction stays open while the reply is awaited.
  EXPECT_FALSE(seen.request_half_closed);

  // Each call opens its own connection with a new id.
  ASSERT_TRUE(call("get_project").ok());
  ASSERT_TRUE(stub.wait_seen(2));
  EXPECT_NE(stub.seen().at(1).request->id, q.id);
}

TEST_F(BridgeCall, AnErrorEnvelopeFromTheApplicationIsAResult) {
  const json::Value envelope = mcp::error("not-found-or-not-authorized");
  StubServer stub(layout.socket_path(), [&](const mcp::Request&) {
    StubAction a;
    a.result = envelope;
    return a;
  });
  auto r = call("get_project");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, envelope);
}

TEST_F(BridgeCall, FileChecksInOrder) {
  StubServer stub(layout.socket_path());
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* code;
  };
  const std::string other_dir = layout.root().string() + "/other";
  const std::vector<Case> cases = {
      {"profile missing", [&] { ::unlink(layout.profile_path().c_str()); }, "app-unavailable"},
      {"profile 0644", [&] { ::chmod(layout.profile_path().c_str(), 0644); }, "unauthorized"},
      {"profile not a record", [&] { BridgeLayout::write_private(layout.profile_path(), "{}"); },
       "unauthorized"},
      {"descriptor missing", [&] { ::unlink(layout.descriptor_path().c_str()); },
       "app-unavailable"},
      {"descriptor not private", [&] { ::chmod(layout.descriptor_path().c_str(), 0640); },
       "unauthorized"},
      {"descriptor path relative",
       [&] {
         layout.profile.descriptor = "endpoint.json";
         layout.write_profile();
       },
       "unauthorized"},
      {"api_major 2 before the identities",
       [&] {
         layout.descriptor.api_major = 2;
         layout.descriptor.identity = "someone else";
         layout.write_descriptor();
       },
       "incompatible-version"},
      {"identities differ",
       [&] {
         layout.descriptor.identity = layout.profile.identity + " ";
         layout.write_descriptor();
       },
       "unauthorized"},
      {"socket directory missing",
       [&] {
         layout.descriptor.socket = other_dir + "/s";
         layout.write_descriptor();
       },
       "app-unavailable"},
      {"socket directory not private", [&] { ::chmod(layout.run_dir().c_str(), 0755); },
       "unauthorized"},
      {"socket missing", [&] { ::rename(layout.socket_path().c_str(), (layout.socket_path() + ".away").c_str()); },
       "app-unavailable"},
      {"socket 0666", [&] { ::chmod(layout.socket_path().c_str(), 0666); }, "unauthorized"},
      {"socket path has no parent",
       [&] {
         layout.descriptor.socket = "s";
         layout.write_descriptor();
       },
       "unauthorized"},
      {"regular file at the socket path",
       [&] {
         layout.descriptor.socket = layout.run_dir() + "/plain";
         layout.write_descriptor();
         BridgeLayout::write_private(layout.run_dir() + "/plain", "");
       },
       "unauthorized"},
      {"symbolic link at the socket path",
       [&] {
         ::symlink(layout.socket_path().c_str(), (layout.run_dir() + "/ln").c_str());
         layout.descriptor.socket = layout.run_dir() + "/ln";
         layout.write_descriptor();
       },
       "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mcp::Profile profile = layout.profile;
    const mcp::Descriptor descriptor = layout.descriptor;
    c.damage();
    EXPECT_EQ(code_of(call("get_project")), c.code);
    // Put everything back as the application wrote it.
    layout.profile = profile;
    layout.descriptor = descriptor;
    layout.write_profile();
    layout.write_descriptor();
    ::chmod(layout.run_dir().c_str(), 0700);
    ::rename((layout.socket_path() + ".away").c_str(), layout.socket_path().c_str());
    ::chmod(layout.socket_path().c_str(), 0600);
    ASSERT_EQ(code_of(call("get_project")), "ok");
  }
  // No failed check reached the application.
  EXPECT_EQ(stub.seen().size(), cases.size());
}

TEST_F(BridgeCall, ASocketOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket to another user";
  StubServer stub(layout.socket_path());
  ASSERT_EQ(::chown(layout.socket_path().c_str(), testing::unprivileged_uid(),
                    static_cast<gid_t>(-1)),
            0);
  EXPECT_EQ(code_of(call("get_project")), "unauthorized");
  EXPECT_TRUE(stub.seen().empty());
}

// A socket file without a listener, as a crashed application leaves it.
TEST_F(BridgeCall, ALeftOverSocketIsUnavailable) {
  { StubServer stub(layout.socket_path()); }
  struct stat st{};
  ASSERT_EQ(::lstat(layout.socket_path().c_str(), &st), 0);
  EXPECT_EQ(code_of(call("get_project")), "app-unavailable");
  EXPECT_EQ(code_of(call("start_service")), "app-unavailable");
}

int bound_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  ::chmod(path.c_str(), 0600);
  return fd;
}

// The listener runs as another user, even though the socket file is ours:
// the peer's credentials decide.
TEST_F(BridgeCall, AListenerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the listener as another user";
  const int fd = bound_socket(layout.socket_path());
  ASSERT_GE(fd, 0);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const std::string uid = "--reuid=" + std::to_string(testing::unprivileged_uid());
  const std::string gid = "--regid=" + std::to_string(testing::unprivileged_gid());
  // The unprivileged process only calls listen() on the inherited socket: the
  // kernel completes connections from the backlog, with the credentials of the
  // process that listened.
  const std::string script =
      "import os,socket,sys\n"
      "s=socket.socket(fileno=3)\n"
      "s.listen(8)\n"
      "os.write(4,b'x')\n"
      "sys.stdin.read()\n";
  std::vector<std::string> args = {"/usr/bin/setpriv", uid, gid, "--clear-groups",
                                   "/usr/bin/python3", "-c", script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Moved out of the way first: either may already be 3 or 4, and dup2 of
    // a descriptor onto itself would keep its close-on-exec flag.
    const int sock = ::fcntl(fd, F_DUPFD, 10);
    const int signal_fd = ::fcntl(ready[1], F_DUPFD, 10);
    ::dup2(in[0], 0);
    ::dup2(sock, 3);
    ::dup2(signal_fd, 4);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_EQ(code_of(call("get_project")), "unauthorized");
  ::close(in[1]);  // ends the listener
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(fd);
}

// A full backlog answers EAGAIN at once on Linux: the connect is retried
// until its deadline and then reports "timeout".
TEST_F(BridgeCall, AFullBacklogTimesOut) {
  const int fd = bound_socket(layout.socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 16; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, layout.socket_path().c_str(), layout.socket_path().size() + 1);
    const int rc = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
    if (rc != 0 && errno == EAGAIN) break;
  }
  ASSERT_EQ(errno, EAGAIN) << "the backlog never filled";
  EXPECT_EQ(code_of(call("get_project")), "timeout");
  EXPECT_EQ(code_of(call("start_service")), "timeout");
  for (int c : fillers) ::close(c);
  ::close(fd);
}

TEST_F(BridgeCall, ReplyProblems) {
  struct Case {
    const char* name;
    const char* tool;
    StubAction action;
    const char* code;
  };
  auto reply = [](std::optional<std::string> id, uint32_t major = 1) {
    StubAction a;
    a.result = StubServer::success("x");
    a.id = std::move(id);
    a.api_major = major;
    return a;
  };
  auto raw = [](std::string bytes) {
    StubAction a;
    a.kind = StubAction::Raw;
    a.raw = std::move(bytes);
    return a;
  };
  StubAction close;
  close.kind = StubAction::Close;
  StubAction hold;
  hold.kind = StubAction::Hold;
  const std::string big_ok = std::string(mcp::kMaxReplyFrame, ' ');
  const std::vector<Case> cases = {
      {"closed without a reply, reading tool", "get_project", close, "app-unavailable"},
      {"closed without a reply, changing tool", "start_service", close, "outcome-unknown"},
      {"part of a reply, then closed", "get_project", raw("{\"api_major\":1"), "app-unavailable"},
      {"a whole value but no line feed", "stop_service", raw("{}"), "outcome-unknown"},
      {"no reply in time, reading tool", "list_services", hold, "timeout"},
      {"no reply in time, creation preview", "create_project", hold, "outcome-unknown"},
      {"another id", "get_project", reply(std::string("1b4e28ba-2fa1-41d2-883f-0016d3cca427")),
       "incompatible-version"},
      {"api_major 2", "get_project", reply(std::nullopt, 2), "incompatible-version"},
      {"not a reply", "get_project", raw("hello\n"), "incompatible-version"},
      {"reply of 262,145 bytes", "get_project", raw(std::string(mcp::kMaxReplyFrame + 1, ' ')),
       "capacity-exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeLayout fresh;
    StubServer stub(fresh.socket_path(), [&](const mcp::Request&) { return c.action; });
    EXPECT_EQ(code_of(bridge(fresh.profile_path(), c.tool, json::Value::object(), quick())),
              c.code);
  }
}

TEST_F(BridgeCall, UpperCaseIdIsAnotherId) {
  StubServer stub(layout.socket_path(), [](const mcp::Request& r) {
    StubAction a;
    a.result = StubServer::success(r.method);
    std::string id = r.id;
    for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    a.id = id;
    return a;
  });
  EXPECT_EQ(code_of(call("get_project")), "incompatible-version");
}

// A reply of exactly 262,144 bytes before its line feed is read whole.
TEST_F(BridgeCall, ReplyAtTheLimit) {
  std::size_t pad_size = 0;
  StubServer stub(layout.socket_path(), [&pad_size](const mcp::Request& r) {
    StubAction a;
    a.kind = StubAction::Raw;
    mcp::Reply reply{1, r.id, obj({{"pad", ""}})};
    const std::string empty = mcp::serialize(reply);
    pad_size = mcp::kMaxReplyFrame - empty.size();
    reply.result = obj({{"pad", std::string(pad_size, 'p')}});
    a.raw = mcp::serialize(reply) + "\n";
    return a;
  });
  auto r = call("get_project");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->find("pad")->as_string().size(), pad_size);
}

// The request limit: 524,288 bytes go out; one more is refused after the
// connection was opened, and it is closed without a byte written.
TEST_F(BridgeCall, RequestAtAndPastTheLimit) {
  StubServer stub(layout.socket_path());
  mcp::Request probe;
  probe.id = new_uuid_v4();
  probe.connection_id = layout.profile.connection_id;
  probe.token = layout.profile.token;
  probe.store_epoch = layout.profile.store_epoch;
  probe.method = "get_project";
  probe.arguments = obj({{"pad", ""}});
  const size_t base = mcp::serialize(probe).size();
  const std::string fits(mcp::kMaxRequestFrame - base, 'x');

  // Half a megabyte through the sanitizer build: the default deadlines.
  auto ok = call("get_project", obj({{"pad", fits}}), BridgeOptions{});
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_TRUE(stub.wait_seen(1));
  EXPECT_EQ(stub.seen().at(0).frame.size(), mcp::kMaxRequestFrame);

  EXPECT_EQ(code_of(call("get_project", obj({{"pad", fits + "x"}}))), "capacity-exceeded");
  ASSERT_TRUE(stub.wait_seen(2));
  EXPECT_EQ(stub.seen().at(1).bytes_received, 0u);
  EXPECT_TRUE(stub.seen().at(1).read_failed);
}

// A cancelled call is abandoned at once, wherever it is, and its connection
// closed, which the application notices.
TEST_F(BridgeCall, CancellationAbandonsTheCallAndClosesTheConnection) {
  StubServer stub(layout.socket_path(), [](const mcp::Request&) {
    StubAction a;
    a.kind = StubAction::Hold;
    return a;
  });
  CancelToken token;
  BridgeOptions slow;  // the real deadlines: only the cancellation can end it
  auto pending = std::async(std::launch::async, [&] {
    return bridge(layout.profile_path(), "start_service", json::Value::object(), slow, &token);
  });
  ASSERT_TRUE(stub.wait_held(1));
  token.cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(code_of(pending.get()), "outcome-unknown");
  EXPECT_TRUE(stub.wait_peer_closed(1));
}

TEST(ChangingTools, AreDecidedByNameAlone) {
  for (const char* t :
       {"add_services", "stop_service", "start_service", "create_project", "update_service"}) {
    EXPECT_TRUE(is_changing_tool(t)) << t;
  }
  for (const char* t : {"get_capabilities", "list_projects", "get_project", "list_services",
                        "get_service_status", "list_actions", "get_action_run",
                        "get_creation_result", "get_service_logs", "Start_service"}) {
    EXPECT_FALSE(is_changing_tool(t)) << t;
  }
}

// The one case with the real deadline: a reading tool waits 10 s.
TEST_F(BridgeCall, RealTenSecondDeadline) {
  StubServer stub(layout.socket_path(), [](const mcp::Request&) {
    StubAction a;
    a.kind = StubAction::Hold;
    return a;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(call("list_services", json::Value::object(), BridgeOptions{})), "timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace harbrine::bridge
