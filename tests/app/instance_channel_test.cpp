// A second launch reaches the running instance over a real Unix socket: it
// must reach its own user's instance of the same configuration folder only,
// carry the launch's activation token, and never wait long on a socket that
// is stale, silent or speaks nonsense.
#include "app/instance_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "support/support.h"

namespace harbrine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UniqueFd;
using testing::ScopedEnv;
using testing::TempDir;

// A handler that shows at once and keeps what it was given.
struct Shows {
  // Guards seen, which the channel's handler fills while a test reads it through count().
  std::mutex mutex;
  std::vector<ActivationTokens> seen;
  // Whether the handler reports the window as shown. Set it before the channel is opened, since
  // the tests write it without the lock.
  bool answer = true;

  // The returned function captures this, so a Shows has to outlive the channel that uses it; the
  // tests declare it first, which destroys it last.
  InstanceChannel::ShowHandler handler() {
    return [this](ActivationTokens tokens, std::function<void()> shown) {
      std::lock_guard<std::mutex> lock(mutex);
      // Recorded before shown() runs, so a launch that got its answer finds its tokens already in
      // seen.
      seen.push_back(std::move(tokens));
      if (answer) shown();
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};

// Only names the folder and does not create it: open() does that, and the first test checks the
// mode it gets.
InstanceAddress address_in(const TempDir& dir) { return {dir / "run", "instance-test"}; }

// Connects without ask_running_instance, so that a test can send whatever it likes, or nothing.
// The check is an EXPECT because gtest's ASSERT macros return without a value and do not compile
// in a function that returns one.
UniqueFd raw_connection(const InstanceAddress& address) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (address.folder / address.name).string();
  // The extra byte copies the terminating NUL; path and NUL together have to fit sun_path, 108
  // bytes on Linux.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

// Whether the other side closed the connection within `limit`, with
// nothing said.
bool closed_silently(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // A close makes the socket readable too, so poll returns 1 for it as for data. A timeout gives 0
  // and an error -1, and both count as not closed.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  // recv gives 0 only for an orderly end of the stream; a byte from the peer gives 1 and a reset
  // -1, and neither passes.
  return ::recv(fd, &c, 1, 0) == 0;
}

TEST(InstanceChannel, AnsweredLaunchCarriesItsTokensAndLeavesNothingBehind) {
  TempDir dir;
  // With no umask bits to help, the 0700 checked below has to come from the channel itself: a
  // plain mkdir with 0777 would stay 0777 here.
  testing::ScopedUmask umask(0);
  Shows shows;
  auto channel = InstanceChannel::open(address_in(dir), shows.handler());
  ASSERT_TRUE(channel) << channel.error();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const ActivationTokens both{"wayland-token", "launcher-1_TIME42"};
  const ActivationTokens none{};
  EXPECT_TRUE(ask_running_instance(address_in(dir), both));
  EXPECT_TRUE(ask_running_instance(address_in(dir), none));
  // Each ask returns only after its window was shown, so the order in seen is the order of the
  // asks.
  EXPECT_EQ(shows.seen, (std::vector<ActivationTokens>{both, none}));

  channel.value()->stop();
  EXPECT_FALSE(fs::exists(dir / "run"));
  EXPECT_FALSE(ask_running_instance(address_in(dir), none));
}

TEST(InstanceChannel, AnInstanceThatDoesNotShowItsWindowIsNoAnswer) {
  TempDir dir;
  Shows shows;
  shows.answer = false;
  auto channel = InstanceChannel::open(address_in(dir), shows.handler());
  ASSERT_TRUE(channel);
  EXPECT_FALSE(ask_running_instance(address_in(dir), {}, 3s));
  // The request did reach the handler, so the false above comes from the absent answer and not
  // from a failed connection.
  EXPECT_EQ(shows.count(), 1u);
}

TEST(InstanceChannel, AStaleSocketIsNoAnswerAtOnceAndTheNextOwnerReplacesIt) {
  TempDir dir;
  {
    // An instance that was killed: its socket file stays, nobody listens.
    fs::create_directory(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir / "run" / "instance-test").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Bound but never listened on; closing the descriptor at the end of the block does not unlink
    // the file, so a later connect is refused.
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ask_running_instance(address_in(dir), {}, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // refused, not timed out

  Shows shows;
  // The leftover file has to go first, as bind fails on a path that already exists.
  auto channel = InstanceChannel::open(address_in(dir), shows.handler());
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_TRUE(ask_running_instance(address_in(dir), {}));
}

TEST(InstanceChannel, PeersOfAnotherUserAreRefusedBothWays) {
  TempDir dir;
  const uid_t stranger = testing::unprivileged_uid();
  // If the tests ran as this very user, both checks below would compare equal ids and prove
  // nothing.
  ASSERT_NE(stranger, ::getuid());
  {
    // The instance refuses a launch of another user...
    Shows shows;
    // The last argument is the user the channel expects its peers to be. The launch still runs as
    // ourselves, so the ids differ without a second account.
    auto channel = InstanceChannel::open(address_in(dir), shows.handler(), stranger);
    ASSERT_TRUE(channel);
    EXPECT_FALSE(ask_running_instance(address_in(dir), {"token", std::nullopt}));
    EXPECT_EQ(shows.count(), 0u);
  }
  {
    // ...and a launch gives its token to no other user's instance.
    Shows shows;
    auto channel = InstanceChannel::open(address_in(dir), shows.handler());
    ASSERT_TRUE(channel);
    EXPECT_FALSE(ask_running_instance(address_in(dir), {"token", std::nullopt}, 2s, stranger));
    EXPECT_EQ(shows.count(), 0u);
  }
}

TEST(InstanceChannel, SilentAndGarbledPeersAreDroppedWithoutHoldingALaunchBack) {
  TempDir dir;
  Shows shows;
  auto channel = InstanceChannel::open(address_in(dir), shows.handler());
  ASSERT_TRUE(channel);
  // Connected before all the others and held open to the end, so the channel has to serve them
  // past it.
  UniqueFd silent = raw_connection(address_in(dir));
  std::vector<std::pair<std::string, UniqueFd>> garbled;
  // Each line fails for its own reason: no JSON, another request, a number as token, a line break
  // inside a token (sent as a JSON escape, so the line itself stays whole), and a length of 18 +
  // 5000 + 1 = 5019 bytes.
  for (std::string line : {std::string("hello\n"), std::string("{\"request\":\"quit\"}\n"),
                           std::string("{\"request\":\"show\",\"startup_id\":5}\n"),
                           std::string("{\"request\":\"show\",\"startup_id\":\"a\\nb\"}\n"),
                           // Valid but for its length.
                           "{\"request\":\"show\"}" + std::string(5000, ' ') + "\n"}) {
    UniqueFd fd = raw_connection(address_in(dir));
    // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE
    // that would end the test program.
    ASSERT_EQ(::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    // The descriptor is kept, so the close seen later can only be the channel's; 40 characters are
    // enough to name the line in a failure.
    garbled.emplace_back(line.substr(0, 40), std::move(fd));
  }
  // A real launch is answered while the silent peer is still connected.
  EXPECT_TRUE(ask_running_instance(address_in(dir), {}));
  for (auto& [line, fd] : garbled) EXPECT_TRUE(closed_silently(fd.get(), 5s)) << line;
  EXPECT_TRUE(closed_silently(silent.get(), 5s));
  EXPECT_EQ(shows.count(), 1u);
}

TEST(InstanceChannel, TheFolderMustBeOursAndReal) {
  TempDir dir;
  Shows shows;
  const InstanceAddress linked{dir / "link", "instance-test"};
  fs::create_directory(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0700);
  // The target is our own and 0700, so the link alone is the reason for the refusal.
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  EXPECT_FALSE(InstanceChannel::open(linked, shows.handler()));

  const InstanceAddress foreign{dir / "foreign", "instance-test"};
  fs::create_directory(dir / "foreign");
  ::chmod((dir / "foreign").c_str(), 0700);
  // Giving a folder to another user takes root or CAP_CHOWN; without it the test stops here.
  ASSERT_EQ(::chown((dir / "foreign").c_str(), testing::unprivileged_uid(), 0), 0);
  EXPECT_FALSE(InstanceChannel::open(foreign, shows.handler()));

  // Our own folder, too open: the instance narrows it; a launch would not
  // have trusted it as it was.
  const InstanceAddress open_folder{dir / "open", "instance-test"};
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  auto channel = InstanceChannel::open(open_folder, shows.handler());
  ASSERT_TRUE(channel);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(ask_running_instance(open_folder, {}));
  ::chmod((dir / "open").c_str(), 0755);
  // The channel is still listening, so it is the launch that turns away from the widened folder.
  EXPECT_FALSE(ask_running_instance(open_folder, {}));
}

TEST(InstanceChannel, TheAddressFollowsTheRuntimeFolderAndTheConfigurationFolder) {
  TempDir dir;
  fs::create_directories(dir / "config-a");
  fs::create_directories(dir / "config-b");
  fs::create_directory_symlink(dir / "config-a", dir / "config-link");
  const std::string fallback = "/tmp/harbrine-test-" + std::to_string(::geteuid());
  // Pairs of XDG_RUNTIME_DIR and the expected folder; a relative path counts as unset.
  for (auto [runtime, folder] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {(dir / "run").string(), (dir / "run" / "harbrine-test").string()},
           {std::nullopt, fallback},
           {std::string("relative/run"), fallback},
       }) {
    SCOPED_TRACE(runtime.value_or("(unset)"));
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    InstanceAddress a = instance_address("harbrine-test", dir / "config-a");
    EXPECT_EQ(a.folder, folder);
    // The name follows the folder behind the link, so launches through either path meet at one
    // socket.
    EXPECT_EQ(instance_address("harbrine-test", dir / "config-link").name, a.name);
    EXPECT_NE(instance_address("harbrine-test", dir / "config-b").name, a.name);
  }
  // Without a runtime folder the fallback works the same, and goes at the end.
  ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  InstanceAddress a = instance_address("harbrine-test", dir / "config-a");
  Shows shows;
  auto channel = InstanceChannel::open(a, shows.handler());
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_TRUE(ask_running_instance(a, {}));
  channel.value()->stop();
  EXPECT_FALSE(fs::exists(fallback));
}

TEST(InstanceChannel, OnlyPlainShortTokensAreTakenFromTheEnvironment) {
  // Pairs of a value and whether it is kept. The length limit is inclusive: 1024 bytes pass, 1025
  // do not. An empty value counts as no token.
  for (auto [value, kept] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"gnome-shell/firefox/1234-0-host_TIME5678", true},
           {std::nullopt, false},
           {"", false},
           {"line\nbreak", false},
           {"\xff\xfe", false},
           {std::string(1025, 'a'), false},
           {std::string(1024, 'a'), true},
       }) {
    ScopedEnv token("XDG_ACTIVATION_TOKEN", value);
    ScopedEnv startup("DESKTOP_STARTUP_ID", value);
    ActivationTokens got = activation_tokens_from_environment();
    EXPECT_EQ(got.activation_token.has_value(), kept) << value.value_or("(unset)").substr(0, 20);
    // Both variables hold the same value, so equal results show that one rule serves both.
    EXPECT_EQ(got.startup_id, got.activation_token);
  }
}

}  // namespace
}  // namespace harbrine
