// The listener probes against real lsof and real listening processes, lsof
// stand-ins that fail, hang or print garbage, and a stub docker reached
// through the login shell of a temporary HOME.
#include "runtime/port_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "runtime/bounded_run.h"
#include "runtime/port_records.h"
#include "support/support.h"

namespace harbrine::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> hosts(const std::vector<PortRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(std::to_string(r.port) + "@" + r.host);
  return out;
}

TEST(PortRecords, ListenHostsAndMerge) {
  struct Case {
    const char* raw;
    const char* shown;
  } cases[] = {{"*", "localhost"},
               {"0.0.0.0", "localhost"},
               {"127.0.0.1", "localhost"},
               {"::", "localhost"},
               {"[::1]", "localhost"},
               {"[::]", "localhost"},
               {"192.168.1.5", "192.168.1.5"},
               {"[fe80::1]", "[fe80::1]"},
               {"[", "["},
               {"[*", "[*"}};
  for (const Case& c : cases) EXPECT_EQ(normalize_listen_host(c.raw), c.shown) << c.raw;

  std::vector<PortRecord> list{{"10.0.0.2", {"b"}, std::nullopt, 3000},
                               {"localhost", {"::1"}, std::nullopt, 3000},
                               {"localhost", {"127.0.0.1", "::1"}, std::string("web"), 3000},
                               {"10.0.0.1", {}, std::nullopt, 80}};
  merge_port_records(list);
  ASSERT_EQ(hosts(list), (std::vector<std::string>{"80@10.0.0.1", "3000@localhost"}));
  EXPECT_EQ(list[1].container, std::nullopt);  // the first localhost record is kept
  EXPECT_EQ(list[1].probe_addresses, (std::vector<std::string>{"127.0.0.1", "::1", "b"}));
}

TEST(PortRecords, GroupListenersFromLsofFields) {
  // Both wildcards of one port are one record reachable on both loopbacks;
  // a bad group skips that process's sockets; ports that are not numbers
  // and names without a colon are skipped.
  const char* out =
      "p10\ng100\nf5\ntIPv4\nn*:3000\nf6\ntIPv6\nn*:3000\nn[::1]:4000\nn*:*\nnnocolon\n"
      "p11\ngx\nf3\ntIPv4\nn*:5000\n"
      "p12\ng200\r\nf3\ntIPv4\nn192.168.1.5:6000\nn127.0.0.1:70000\n\n";
  GroupListenerMap groups = parse_group_listeners(out);
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(hosts(groups[100]), (std::vector<std::string>{"3000@localhost", "4000@localhost"}));
  EXPECT_EQ(groups[100][0].probe_addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(groups[100][1].probe_addresses, (std::vector<std::string>{"::1"}));
  ASSERT_EQ(hosts(groups[200]), (std::vector<std::string>{"6000@192.168.1.5"}));
  EXPECT_TRUE(groups[200][0].probe_addresses.empty());
}

TEST(PortRecords, ListenerProcessesFromLsofFields) {
  EXPECT_EQ(parse_listener_processes("p123\ng100\ncnode\nf12\nn*:3000\np124\ncpython3\n"),
            (std::vector<ListenerProcess>{{123, 100, "node"}, {124, 124, "python3"}}));
  // A bad p drops the lines after it until the next good one.
  EXPECT_EQ(parse_listener_processes("pabc\ng5\ncx\np7\ng-8\n\xff\n"),
            (std::vector<ListenerProcess>{{7, -8, ""}}));
  EXPECT_TRUE(parse_listener_processes("garbage\n\x01\x02\nzzz").empty());
}

TEST(PortRecords, ProcessFoldersFromLsofFields) {
  using Cwds = std::unordered_map<int32_t, std::string>;
  EXPECT_EQ(parse_process_cwds("p12\nfcwd\nn/srv/app\r\np13\nn/home/a b\n"),
            (Cwds{{12, "/srv/app"}, {13, "/home/a b"}}));
  // A bad p drops its folder; a second n of one process keeps the first.
  EXPECT_EQ(parse_process_cwds("px\nn/lost\np7\nn/first\nn/second\n"), (Cwds{{7, "/first"}}));
  EXPECT_TRUE(parse_process_cwds("n/no-process\n\x01").empty());
}

TEST(PortRecords, DockerPsLines) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const std::string link = (dir / "link").string();
  const std::string real = (dir / "real").string();
  const std::string out = "db\t" + link +
                          "\t0.0.0.0:5432->5432/tcp, [::]:5432->5432/tcp\n"
                          "web\t" +
                          link +
                          "\t127.0.0.1:8080->80/tcp, 5353/udp, 0.0.0.0:9000-9001->9000-9001/tcp, "
                          "[fe80::1]:81->81/tcp, 192.168.1.5:82->82/tcp, :83->83/tcp\n"
                          "loose\t\t0.0.0.0:1->1/tcp\nbroken line\n";
  ContainerPortMap map = parse_docker_ps(out);
  ASSERT_EQ(map.size(), 1u);
  const auto& list = map[real];
  ASSERT_EQ(hosts(list), (std::vector<std::string>{"81@[fe80::1]", "82@192.168.1.5", "83@",
                                                   "5432@localhost", "8080@localhost"}));
  EXPECT_EQ(list[3].container, "db");
  EXPECT_EQ(list[4].container, "web");
  std::optional<DockerMatch> match = find_docker_match(map, 8080);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->container, "web");
  EXPECT_EQ(match->working_dir, real);
  EXPECT_FALSE(find_docker_match(map, 9000));
}

// A separate process in its own group listening on an ephemeral port.
class Holder {
 public:
  explicit Holder(const std::string& family = "AF_INET", const std::string& address = "127.0.0.1")
      : child_({"/usr/bin/python3", "-c",
                "import socket,time\n"
                "s=socket.socket(socket." +
                    family +
                    ")\n"
                    "s.bind(('" +
                    address +
                    "',0))\n"
                    "s.listen()\n"
                    "print(s.getsockname()[1],flush=True)\n"
                    "time.sleep(120)\n"}) {
    std::optional<std::string> line = child_.read_line(10s);
    if (line) port_ = static_cast<uint16_t>(std::stoi(*line));
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

 private:
  Child child_;
  uint16_t port_ = 0;
};

TEST(PortProbe, RealListenersOfAPortAndOfGroups) {
  Holder holder;
  ASSERT_NE(holder.port(), 0);
  PortProbes probes;
  probes.docker = std::make_shared<DockerLocator>(
      DockerLocator::Settings{"/bin/false", {}, kProbeLimit});  // no docker here
  PortListeners found = probe_port_listeners(probes, holder.port());
  ASSERT_TRUE(found.listeners) << found.listeners.error();
  EXPECT_EQ(*found.listeners,
            (std::vector<ListenerProcess>{{holder.pid(), holder.pid(), "python3"}}));
  EXPECT_TRUE(found.containers.empty());

  // A group that has gone beside a listening one: lsof ends with 1 and
  // still names the live group's socket.
  pid_t gone = 0;
  {
    Child brief({"/bin/true"});
    gone = brief.pid();
    ASSERT_TRUE(brief.wait(10s));
  }
  Result<GroupListenerMap> groups = probe_group_listeners(probes, {gone, holder.pid()});
  ASSERT_TRUE(groups) << groups.error();
  ASSERT_EQ(groups->size(), 1u);
  const auto& list = groups->at(holder.pid());
  ASSERT_EQ(hosts(list), (std::vector<std::string>{std::to_string(holder.port()) + "@localhost"}));
  EXPECT_EQ(list[0].probe_addresses, (std::vector<std::string>{"127.0.0.1"}));

  // Nothing listening on the port: exit 1, no listeners, no failure.
  Result<GroupListenerMap> none = probe_group_listeners(probes, {gone});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// A helper program leads a session of its own (its group is what the limit
// kills), reads /dev/null, gets the default signals although this process
// ignores SIGPIPE, and no descriptor of ours: not even one left without
// close-on-exec.
TEST(BoundedRun, AHelperGetsItsSessionDefaultsAndOnlyItsStreams) {
  platform::UniqueFd inherited(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inherited.valid());
  Result<BoundedRunOutput> run = run_bounded(
      {"bash", "-c",
       "set -- $(cut -d' ' -f1,6 /proc/$$/stat); echo \"[session $(( $1 == $2 ))]\"; "
       "echo \"[in $(readlink /proc/$$/fd/0)]\"; "
       "yes | head -n 1 >/dev/null; echo \"[pipe ${PIPESTATUS[0]}]\"; "
       "echo \"[fds $(ls /proc/self/fd | tr '\\n' ' ')]\"; echo \"[env $HARBRINE_PROBE]\"; "
       "echo to-err >&2"},
      {{"HARBRINE_PROBE", "set"}}, 5s, CaptureErr::Yes);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "[session 1]\n[in /dev/null]\n[pipe 141]\n[fds 0 1 2 3 ]\n[env set]\n");
  EXPECT_EQ(run->err, "to-err\n");

  // Found but not startable: the exec's own error, and no child left over.
  TempDir dir;
  const auto broken = dir / "broken";
  write_file(broken, "#!/no/such/interpreter\n");
  chmod(broken.c_str(), 0755);
  Result<BoundedRunOutput> failed = run_bounded({broken.string()}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(live_descendants().empty());
}

class LsofStandIn : public ::testing::Test {
 protected:
  // An lsof that runs `body` (a shell script).
  PortProbes with_lsof(const std::string& body) {
    const auto path = dir_ / "lsof";
    write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    PortProbes probes;
    probes.lsof = path.string();
    probes.limit = 500ms;
    probes.docker =
        std::make_shared<DockerLocator>(DockerLocator::Settings{"/bin/false", {}, kProbeLimit});
    return probes;
  }
  TempDir dir_;
};

TEST_F(LsofStandIn, FailuresGiveTheirTexts) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: succeeds
    size_t listeners = 0;
  } cases[] = {
      {"exit 1", nullptr},
      {"echo 'p1'; echo 'zz'; printf '\\377\\376'; exit 0", nullptr, 1},
      {"echo 'lsof: bad' >&2; exit 1", "listener probe failed"},
      {"exit 2", "listener probe failed"},
      {"kill -9 $$", "listener probe failed"},
      {"exec sleep 30", "lsof timed out"},
  };
  for (const Case& c : cases) {
    PortProbes probes = with_lsof(c.body);
    const auto began = std::chrono::steady_clock::now();
    PortListeners found = probe_port_listeners(probes, 3000);
    Result<GroupListenerMap> groups = probe_group_listeners(probes, {1});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << c.body;
    if (c.error == nullptr) {
      ASSERT_TRUE(found.listeners) << c.body << ": " << found.listeners.error();
      EXPECT_EQ(found.listeners->size(), c.listeners) << c.body;
      ASSERT_TRUE(groups) << c.body;
      EXPECT_TRUE(groups->empty()) << c.body;
    } else {
      ASSERT_FALSE(found.listeners) << c.body;
      EXPECT_EQ(found.listeners.error(), c.error) << c.body;
      ASSERT_FALSE(groups) << c.body;
      EXPECT_EQ(groups.error(), c.error) << c.body;
    }
  }
  EXPECT_TRUE(live_descendants().empty());
}

TEST_F(LsofStandIn, MissingLsof) {
  PortProbes probes = with_lsof("exit 0");
  probes.lsof = (dir_ / "no-such-lsof").string();
  PortListeners found = probe_port_listeners(probes, 3000);
  ASSERT_FALSE(found.listeners);
  EXPECT_EQ(found.listeners.error().rfind("lsof: No such file or directory", 0), 0u)
      << found.listeners.error();
}

// A HOME whose login profile puts a folder of stubs first on PATH (and only
// that folder, so no installed docker is found).
class StubDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "bin");
    write_file(dir_ / ".bash_profile", "export PATH='" + (dir_ / "bin").string() + "'\n");
  }
  void docker(const std::string& body) {
    const auto path = dir_ / "bin" / "docker";
    write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
  }
  PortProbes probes(std::chrono::milliseconds limit = kProbeLimit) {
    PortProbes p;
    p.limit = limit;
    p.docker = std::make_shared<DockerLocator>(
        DockerLocator::Settings{"/bin/bash", {{"HOME", dir_.path().string()}}, kProbeLimit});
    return p;
  }
  TempDir dir_;
};

TEST_F(StubDocker, ContainersAppearWithTheirNames) {
  std::filesystem::create_directory(dir_ / "app");
  docker(
      "[ \"$1 $2\" = 'ps --no-trunc' ] || exit 3\n"
      "printf 'app-db-1\\t" +
      (dir_ / "app").string() + "/.\\t0.0.0.0:5432->5432/tcp, [::]:5432->5432/tcp\\n'");
  PortProbes p = probes();
  ContainerPortMap map = scan_docker_ports(p);
  ASSERT_EQ(map.size(), 1u);
  const auto& list = map[(dir_ / "app").string()];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].port, 5432);
  EXPECT_EQ(list[0].host, "localhost");
  EXPECT_EQ(list[0].container, "app-db-1");
  EXPECT_EQ(p.docker->docker_available(), (dir_ / "bin" / "docker").string());

  // The location is kept: the stub's removal does not bring a new lookup.
  std::filesystem::remove(dir_ / "bin" / "docker");
  EXPECT_EQ(p.docker->docker_available(), (dir_ / "bin" / "docker").string());
  EXPECT_TRUE(scan_docker_ports(p).empty());
}

TEST_F(StubDocker, MissingOrHangingDockerGivesNoPorts) {
  PortProbes missing = probes();
  EXPECT_EQ(missing.docker->docker_available(), std::nullopt);
  EXPECT_TRUE(scan_docker_ports(missing).empty());
  // "None" is kept too.
  docker("exit 0");
  EXPECT_EQ(missing.docker->docker_available(), std::nullopt);

  docker("exec sleep 30");
  PortProbes hanging = probes(300ms);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(scan_docker_ports(hanging).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_TRUE(live_descendants().empty());
}

TEST(DockerLookup, AnswersThatAreNotPaths) {
  TempDir dir;
  struct Case {
    const char* profile;
    std::optional<std::string> answer;
  } cases[] = {
      {"command() { echo \"alias docker='podman'\"; }", std::nullopt},
      {"command() { echo 'docker not found'; }", std::nullopt},
      {"command() { printf '  /opt/docker  \\n/other\\n'; }", "/opt/docker"},
  };
  for (const Case& c : cases) {
    write_file(dir / ".bash_profile", std::string(c.profile) + "\n");
    DockerLocator locator(
        DockerLocator::Settings{"/bin/bash", {{"HOME", dir.path().string()}}, kProbeLimit});
    EXPECT_EQ(locator.docker_available(), c.answer) << c.profile;
  }
  // A shell that cannot start keeps nothing: the next call asks again.
  DockerLocator broken(DockerLocator::Settings{(dir / "no-shell").string(), {}, kProbeLimit});
  EXPECT_EQ(broken.docker_available(), std::nullopt);
}

}  // namespace
}  // namespace harbrine::testing
