// A killed application leaves its socket folder behind; the next bind removes
// such folders, and only those: the tests run many instances at once as one
// user in /tmp, so a folder in use, or being set up, or anything that is not
// plainly ours, must survive every sweep.
#include "mcp/socket_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp/commands.h"
#include "mcp/service.h"
#include "mcp_host.h"
#include "support/support.h"

namespace harbrine::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A real socket file bound at `path`; the listening descriptor is closed, as
// a killed process's would be.
void bind_socket_file(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Backdates an entry's modification time (a link's own, not its target's).
void age(const fs::path& path, std::chrono::seconds by = 60s) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A folder as an instance makes it: mode 0700 with its socket, left unlocked
// (the instance was killed) and changed a minute ago.
fs::path left_behind(const fs::path& base, const std::string& name) {
  const fs::path dir = base / name;
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  bind_socket_file(dir / "s");
  age(dir);
  return dir;
}

TEST(SocketFolders, OnlyStaleFoldersOfOursAreRemoved) {
  testing::TempDir tmp;
  const fs::path base = tmp.path();

  const fs::path stale = left_behind(base, "hbm-Stale1");
  const fs::path half_made = base / "hbm-Half01";  // killed between mkdir and bind
  fs::create_directory(half_made);
  ::chmod(half_made.c_str(), 0700);
  age(half_made);

  // In use: made and locked by a live instance, however old it looks.
  auto live = make_socket_folder(base.string());
  ASSERT_TRUE(live.ok()) << live.error();
  bind_socket_file(fs::path(live->path) / "s");
  age(live->path);
  // Being set up, or just bound: changed within the last ten seconds.
  const fs::path young = base / "hbm-Young1";
  fs::create_directory(young);
  ::chmod(young.c_str(), 0700);
  bind_socket_file(young / "s");

  std::vector<fs::path> kept = {live->path, young};
  // Another user's.
  if (::geteuid() == 0) {
    const fs::path foreign = left_behind(base, "hbm-Other1");
    ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back(foreign);
  }
  // A link with our name to a folder that looks stale: never followed.
  const fs::path target = left_behind(base, "target");
  const fs::path link = base / "hbm-Link01";
  fs::create_directory_symlink(target, link);
  age(link);
  kept.push_back(target);
  kept.push_back(link);
  // Odd ones: something besides the socket, another mode, "s" that is no
  // socket, a name not quite ours, a plain file with our name.
  const fs::path extra = left_behind(base, "hbm-Extra1");
  std::ofstream(extra / "notes") << "mine";
  age(extra);
  const fs::path open_mode = left_behind(base, "hbm-Mode01");
  ::chmod(open_mode.c_str(), 0755);
  const fs::path folder_s = base / "hbm-Dir001";
  fs::create_directories(folder_s / "s");
  ::chmod(folder_s.c_str(), 0700);
  age(folder_s);
  const fs::path short_name = left_behind(base, "hbm-Short");
  const fs::path plain_file = base / "hbm-File01";
  std::ofstream(plain_file) << "x";
  age(plain_file);
  for (const fs::path& p : {extra, open_mode, folder_s, short_name, plain_file}) kept.push_back(p);

  EXPECT_EQ(remove_stale_socket_folders(base.string()), 2u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(half_made));
  for (const fs::path& p : kept) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p << " was removed";
  }
  EXPECT_TRUE(fs::exists(target / "s"));
  EXPECT_TRUE(fs::exists(fs::path(live->path) / "s"));

  // Once its owner has gone (the lock goes with the process), the live one
  // is stale too.
  live->lock.reset();
  EXPECT_EQ(remove_stale_socket_folders(base.string()), 1u);
  EXPECT_FALSE(fs::exists(live->path));
}

// Two instances enabling at the same moment in one base: each sweeps while
// the other makes its folder, between its mkdir and its lock, and neither
// loses its own (a folder that young is never taken for a stale one).
TEST(SocketFolders, InstancesEnablingTogetherKeepTheirFolders) {
  testing::TempDir tmp;
  const std::string base = tmp.path().string();
  for (int round = 0; round < 50; ++round) {
    std::vector<SocketFolder> made(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        remove_stale_socket_folders(base);
        auto folder = make_socket_folder(base);
        if (folder) made[static_cast<size_t>(i)] = std::move(folder.value());
        remove_stale_socket_folders(base);
      });
    }
    for (auto& t : threads) t.join();
    for (const SocketFolder& f : made) {
      ASSERT_FALSE(f.path.empty());
      ASSERT_TRUE(fs::is_directory(f.path)) << "round " << round;
    }
    for (const SocketFolder& f : made) fs::remove(f.path);
  }
  // And with no age at all, the lock alone keeps a folder that is in use.
  auto first = make_socket_folder(base);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(remove_stale_socket_folders(base, 0s), 0u);
  EXPECT_TRUE(fs::is_directory(first->path));
  fs::remove(first->path);
}

// The application's own bind sweeps first: a folder a killed instance left
// goes, the new one is locked while it serves and gone after the stop.
TEST(SocketFolders, EnablingRemovesWhatAKilledInstanceLeft) {
  testing::McpHost host;
  ASSERT_TRUE(host.open());
  const fs::path stale = left_behind(host.run_dir, "hbm-Killed");
  ASSERT_TRUE(mcp_enable(*host.app, true).ok());
  EXPECT_FALSE(fs::exists(stale));
  const std::string dir = host.endpoint()->socket.substr(0, host.run_dir.size() + 11);
  const int probe = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  ASSERT_TRUE(mcp_enable(*host.app, false).ok());
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace harbrine::mcp
