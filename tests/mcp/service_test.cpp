/*
 * Drives the switch that turns the MCP service on and off, against a real socket, descriptor file
 * and registry file in a test host. Enabling binds a socket in a fresh folder, writes the
 * descriptor and then saves the registry; the tests break that chain at different steps, by an
 * unusable base path, an injected file fault or a dead listener, and check what is rolled back.
 * Disabling and stopping withdraw the descriptor and the socket. The last test covers helpers that
 * need no host: peer detection, time formatting and tokens.
 */
#include "mcp/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>

#include "core/uuid.h"
#include "mcp/commands.h"
#include "mcp/protocol/private_files.h"
#include "mcp_host.h"
#include "platform/fs.h"

namespace harbrine::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::McpHost;
using testing::RawClient;
using testing::read_file;

// lstat reports a link itself and not its target. The type bits are kept, so a comparison with
// S_IFSOCK | 0600 checks kind and permissions together; a missing entry gives 0 and matches
// neither.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

std::string socket_dir_of(const Descriptor& d) { return parent_path(d.socket); }

TEST(McpLifecycle, EnableAndDisableInSequence) {
  McpHost host;
  ASSERT_TRUE(host.open());
  EXPECT_EQ(json::write_compact(mcp_state(*host.app)),
            "{\"connections\":[],\"enabled\":false,\"supported\":true}");
  EXPECT_FALSE(host.endpoint());
  EXPECT_FALSE(fs::exists(host.mcp_dir + "/registry.json"));

  auto enabled = mcp_enable(*host.app, true);
  ASSERT_TRUE(enabled.ok()) << enabled.error();
  EXPECT_EQ(json::write_compact(*enabled),
            "{\"connections\":[],\"enabled\":true,\"supported\":true}");
  auto first = host.endpoint();
  ASSERT_TRUE(first);
  EXPECT_EQ(read_file(host.mcp_dir + "/endpoint.json"),
            "{\"api_major\":1,\"identity\":\"com.norvate.harbrine\",\"app_instance_id\":\"" +
                first->app_instance_id + "\",\"socket\":\"" + first->socket + "\"}");
  EXPECT_TRUE(std::regex_match(first->socket, std::regex(host.run_dir + "/hbm-[A-Za-z0-9]{6}/s")));
  EXPECT_EQ(format_uuid(*parse_uuid(first->app_instance_id)), first->app_instance_id);
  EXPECT_EQ(mode_of(socket_dir_of(*first)), S_IFDIR | 0700);
  EXPECT_EQ(mode_of(first->socket), S_IFSOCK | 0600);
  EXPECT_EQ(mode_of(host.mcp_dir + "/endpoint.json"), S_IFREG | 0600);
  EXPECT_EQ(mode_of(host.mcp_dir + "/registry.json"), S_IFREG | 0600);
  EXPECT_TRUE(RawClient(first->socket).connected());

  // Enabling while serving keeps the socket and the instance id.
  ASSERT_TRUE(mcp_enable(*host.app, true).ok());
  EXPECT_EQ(host.endpoint()->socket, first->socket);
  EXPECT_EQ(host.endpoint()->app_instance_id, first->app_instance_id);

  ASSERT_TRUE(mcp_enable(*host.app, false).ok());
  EXPECT_FALSE(host.endpoint());
  EXPECT_FALSE(fs::exists(socket_dir_of(*first)));
  EXPECT_FALSE(RawClient(first->socket).connected());
  EXPECT_FALSE(parse_registry(read_file(host.mcp_dir + "/registry.json"))->enabled);

  ASSERT_TRUE(mcp_enable(*host.app, true).ok());
  auto second = host.endpoint();
  ASSERT_TRUE(second);
  EXPECT_NE(second->app_instance_id, first->app_instance_id);
  EXPECT_NE(second->socket, first->socket);

  stop_mcp_service(*host.service());
  EXPECT_FALSE(host.endpoint());
  EXPECT_FALSE(RawClient(second->socket).connected());
  auto lock = host.service()->lock();
  EXPECT_FALSE(host.service()->state().accepting);
}

TEST(McpLifecycle, AFailedBindChangesOnlyTheInstanceId) {
  McpHost host;
  auto options = host.options();
  options.socket_base = host.run_dir + "/missing";
  auto service = host.open(std::move(options));
  ASSERT_TRUE(service);
  // The inner scope releases the service lock before mcp_enable is called; the id is copied out
  // while the lock is held.
  const std::string before = [&] {
    auto lock = service->lock();
    return service->state().app_instance_id;
  }();
  auto enabled = mcp_enable(*host.app, true);
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error(), "unavailable");
  EXPECT_FALSE(fs::exists(host.mcp_dir + "/registry.json"));
  auto lock = service->lock();
  EXPECT_NE(service->state().app_instance_id, before);
  EXPECT_FALSE(service->state().registry.enabled);
}

TEST(McpLifecycle, AFailedRegistryWriteStopsOnlyAListenerThisCallStarted) {
  McpHost host;
  ASSERT_TRUE(host.open());
  // Enabling renames the descriptor into place first and the registry second, so skipping one
  // rename lets the fault hit the registry. The listener this call started must then go, along
  // with its folder, or run_dir would not be empty.
  platform::inject_fault(platform::FsOp::Rename, EIO, /*skip=*/1);  // the descriptor's goes through
  auto enabled = mcp_enable(*host.app, true);
  platform::clear_faults();
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error(), "save-failed");
  EXPECT_FALSE(host.service()->listening());
  EXPECT_FALSE(host.endpoint());
  EXPECT_EQ(std::distance(fs::directory_iterator(host.run_dir), fs::directory_iterator()), 0);
  EXPECT_FALSE(mcp_state(*host.app).find("enabled")->as_bool());

  // Serving already: the listener stays, the memory keeps the old registry.
  ASSERT_TRUE(mcp_enable(*host.app, true).ok());
  auto serving = host.endpoint();
  // A failed folder sync is reported as outcome-unknown and not save-failed: the new file may
  // already be in place, but it is not confirmed to survive a crash. As the listener was serving
  // before this call, it is kept.
  platform::inject_fault(platform::FsOp::SyncFolder, EIO);
  auto again = mcp_enable(*host.app, true);
  platform::clear_faults();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "outcome-unknown");
  EXPECT_TRUE(host.service()->listening());
  EXPECT_EQ(host.endpoint()->socket, serving->socket);

  // Disabling with a failed write changes nothing.
  platform::inject_fault(platform::FsOp::Write, EIO);
  auto disabled = mcp_enable(*host.app, false);
  platform::clear_faults();
  ASSERT_FALSE(disabled.ok());
  EXPECT_TRUE(host.service()->listening());
  EXPECT_TRUE(mcp_state(*host.app).find("enabled")->as_bool());
}

TEST(McpLifecycle, StartUpWithAnEnabledRegistryBindsOrLeavesNoService) {
  McpHost host;
  ASSERT_TRUE(host.open());
  ASSERT_TRUE(mcp_enable(*host.app, true).ok());
  const std::string instance = host.endpoint()->app_instance_id;
  const std::string registry = read_file(host.mcp_dir + "/registry.json");
  stop_mcp_service(*host.service());

  McpHost restarted;
  // The folder and the registry have to be in place before open(), which binds without a call to
  // mcp_enable when the stored registry is enabled.
  fs::create_directories(restarted.mcp_dir);
  ::chmod(restarted.mcp_dir.c_str(), 0700);
  // The same store epoch, so the registry is kept.
  auto epoch_fixed = parse_registry(registry).value();
  epoch_fixed.store_epoch = canonical_epoch(restarted.store_epoch());
  ASSERT_TRUE(write_mcp_registry(restarted.mcp_dir + "/registry.json", epoch_fixed).ok());
  ASSERT_TRUE(restarted.open());
  ASSERT_TRUE(restarted.service()->listening());
  EXPECT_NE(restarted.endpoint()->app_instance_id, instance);
  stop_mcp_service(*restarted.service());

  McpHost failing;
  fs::create_directories(failing.mcp_dir);
  ::chmod(failing.mcp_dir.c_str(), 0700);
  epoch_fixed.store_epoch = canonical_epoch(failing.store_epoch());
  ASSERT_TRUE(write_mcp_registry(failing.mcp_dir + "/registry.json", epoch_fixed).ok());
  auto options = failing.options();
  // This base is 121 characters long, more than the 108 bytes Linux gives sun_path, so binding
  // fails at start-up. With an enabled registry that leaves no service at all, and a later enable
  // is refused too.
  options.socket_base = "/" + std::string(120, 'x');
  EXPECT_FALSE(failing.open(std::move(options)));
  EXPECT_EQ(json::write_compact(mcp_state(*failing.app)),
            "{\"connections\":[],\"enabled\":false,\"error\":\"MCP storage "
            "unavailable\",\"supported\":false}");
  auto enabled = mcp_enable(*failing.app, true);
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error(), "unavailable");
}

TEST(McpLifecycle, ASocketPathOverTheLimitIsRefused) {
  McpHost host;
  // Padding makes the base 101 characters long, run_dir itself being at most 100. The socket adds
  // /hbm-, six characters and /s, 13 together, giving 114, over the 108 bytes of sun_path on
  // Linux. The base exists, so it is the length that is refused, and nothing may be left in it.
  const std::string base = host.run_dir + "/" + std::string(100 - host.run_dir.size(), 'b');
  fs::create_directories(base);
  auto options = host.options();
  options.socket_base = base;
  ASSERT_TRUE(host.open(std::move(options)));
  auto enabled = mcp_enable(*host.app, true);
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error(), "unavailable");
  EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 0);
}

// The listening descriptor bound to `path`, found among this process's own.
int listening_socket_at(const std::string& path) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_un addr{};
    socklen_t len = sizeof(addr);
    int listening = 0;
    socklen_t opt_len = sizeof(listening);
    // A connection accepted from the listener reports the same local address, so the address alone
    // does not pick out the listener; SO_ACCEPTCONN does. Descriptors that are not sockets fail
    // getsockname and are skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sun_family == AF_UNIX && path == addr.sun_path &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &opt_len) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

TEST(McpLifecycle, AListenerEndedByAnAcceptErrorIsBoundAgainByEnabling) {
  McpHost host;
  ASSERT_TRUE(host.open());
  ASSERT_TRUE(mcp_enable(*host.app, true).ok());
  const Descriptor first = *host.endpoint();
  const int fd = listening_socket_at(first.socket);
  ASSERT_GE(fd, 0);
  // The socket stays open (and watched) through a copy while its number now
  // names /dev/null: the next connection wakes the accept loop, whose accept
  // then fails with ENOTSOCK, an error that ends it.
  const int keep = ::dup(fd);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::dup2(null, fd), fd);
  ::close(null);
  RawClient poke(first.socket);
  // The accept loop ends on its own time, not within the connect, so the test polls for up to 1000
  // times 5 ms, about five seconds, before it checks.
  for (int i = 0; i < 1000 && host.service()->listening(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(host.service()->listening());
  ::close(keep);

  // Unlike enabling while serving, this starts a new instance with a new id, and the dead
  // listener's folder is removed.
  ASSERT_TRUE(mcp_enable(*host.app, true).ok());
  EXPECT_TRUE(host.service()->listening());
  const Descriptor second = *host.endpoint();
  EXPECT_NE(second.app_instance_id, first.app_instance_id);
  EXPECT_FALSE(fs::exists(socket_dir_of(first)));
  EXPECT_TRUE(RawClient(second.socket).connected());
}

TEST(McpHelpers, PeerConnectedHexAndTime) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_TRUE(peer_connected(pair[0]));
  // An unread byte must not look like a closed peer. It is read before the other end closes, so
  // that the next thing to find is the end of the stream.
  ASSERT_EQ(::send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(peer_connected(pair[0]));
  char c;
  ASSERT_EQ(::recv(pair[0], &c, 1, 0), 1);
  ::close(pair[1]);
  EXPECT_FALSE(peer_connected(pair[0]));
  ::close(pair[0]);

  // Times before 1970 are raised to the epoch, as -5000 ms shows. Below, the 999 ms are cut off,
  // not rounded: the result is second 1766106255.
  ManualClock clock(-5000);
  EXPECT_EQ(rfc3339_now(clock), "1970-01-01T00:00:00Z");
  clock.set_wall_ms(1766106255999);
  EXPECT_EQ(rfc3339_now(clock), "2025-12-19T01:04:15Z");
  const std::string token = generate_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, generate_token());
}

}  // namespace
}  // namespace harbrine::mcp
