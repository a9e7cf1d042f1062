// The listener probes against real lsof and real listening processes, the
// socket-table query beside lsof's answer for the same groups, lsof
// stand-ins that fail, hang or print garbage, and a stub docker reached
// through the login shell of a temporary HOME.
#include "runtime/port_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform/unique_fd.h"
#include "runtime/bounded_run.h"
#include "runtime/port_records.h"
#include "runtime/proc_stat.h"
#include "runtime/socket_table.h"
#include "support/support.h"

namespace harbrine::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> hosts(const std::vector<PortRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(std::to_string(r.port) + "@" + r.host);
  return out;
}

// The periodic scan's answer as lsof gave it before the socket table took
// its place (`lsof -Fpgtn` of a group query): the reference the new query
// is held to.
GroupListenerMap parse_lsof_group_listeners(std::string_view output) {
  GroupListenerMap out;
  std::optional<int32_t> pgid;
  std::string type;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string value(line.substr(1));
    if (line[0] == 'p') {
      pgid.reset();
      type.clear();
    } else if (line[0] == 'g') {
      pgid.reset();
      if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
          value.size() < 10) {
        pgid = std::stoi(value);
      }
    } else if (line[0] == 'f') {
      type.clear();
    } else if (line[0] == 't') {
      type = value;
    } else if (line[0] == 'n' && pgid) {
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos) continue;
      const std::string port = value.substr(colon + 1);
      if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos ||
          std::stoi(port) > 65535) {
        continue;
      }
      out[*pgid].push_back(
          listener_record(value.substr(0, colon), type, static_cast<uint16_t>(std::stoi(port))));
    }
  }
  for (auto& [group, list] : out) merge_port_records(list);
  return out;
}

Result<GroupListenerMap> lsof_group_listeners(const std::vector<int32_t>& pgids) {
  std::string groups;
  for (int32_t g : pgids) groups += (groups.empty() ? "" : ",") + std::to_string(g);
  Result<LsofRun> run =
      run_lsof(PortProbes{}, {"-nP", "-w", "-a", "-g", groups, "-iTCP", "-sTCP:LISTEN", "-Fpgtn"});
  if (!run) return fail(run.error());
  if (run->exit_code != 0 && !(run->exit_code == 1 && run->err.empty())) {
    return fail("lsof: " + run->err);
  }
  return parse_lsof_group_listeners(run->out);
}

// Every record of every group, in one comparable text.
std::string groups_text(const GroupListenerMap& groups) {
  std::map<int32_t, std::string> sorted;
  for (const auto& [group, list] : groups) {
    std::string& text = sorted[group];
    for (const PortRecord& r : list) {
      text += " " + std::to_string(r.port) + "@" + r.host + "[";
      for (const std::string& a : r.probe_addresses) text += a + ";";
      text += "]";
    }
  }
  std::string out;
  for (const auto& [group, text] : sorted) out += std::to_string(group) + ":" + text + "\n";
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
  GroupListenerMap groups = parse_lsof_group_listeners(out);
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

TEST(PortProbe, RealListenersOfAPort) {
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
}

// Listeners in process groups of their own, as the scan meets them. Each
// argument opens one: FAMILY:ADDRESS with FAMILY 4, 6 (also serving IPv4)
// or 6only; "both" opens the IPv4 and the IPv6-only wildcard on one port;
// "fork" starts a second process of the group that listens on 127.0.0.1
// and keeps every socket opened before it.
constexpr const char* kListeners = R"(
import os, socket, sys, time
socks = []
def listen(family, address, port=0, v6only=None):
    s = socket.socket(socket.AF_INET if family == '4' else socket.AF_INET6)
    if v6only is not None:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)
    s.bind((address, port))
    s.listen()
    socks.append(s)
    return s.getsockname()[1]
for arg in sys.argv[1:]:
    if arg == 'both':
        listen('6', '::', listen('4', '0.0.0.0'), 1)
    elif arg == 'fork':
        r, w = os.pipe()
        if os.fork() == 0:
            listen('4', '127.0.0.1')
            os.write(w, b'x')
            time.sleep(120)
            os._exit(0)
        os.read(r, 1)
    else:
        family, address = arg.split(':', 1)
        listen(family[0], address, 0, 1 if family == '6only' else (0 if family == '6' else None))
print('ready', len(set(s.getsockname()[1] for s in socks)), flush=True)
time.sleep(120)
)";

// A forked listener is left to this process when its group is killed: it
// is reaped before the test ends.
struct ReapOrphans {
  ~ReapOrphans() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!live_descendants().empty() && std::chrono::steady_clock::now() < deadline) {
      reap_orphan_zombies({});
      std::this_thread::sleep_for(10ms);
    }
  }
};

TEST(SocketTable, SameRecordsAsLsofForRealListeners) {
  ReapOrphans reap_orphans;
  Child many({"/usr/bin/python3", "-c", kListeners, "4:0.0.0.0", "6:::", "6only:::", "4:127.0.0.1",
              "4:127.0.0.2", "6:::1", "6:::ffff:127.0.0.1", "6:::ffff:0.0.0.0", "both"});
  Child forked({"/usr/bin/python3", "-c", kListeners, "4:127.0.0.1", "fork"});
  Child quiet({"/bin/sleep", "120"});
  // "ready" and the number of ports (two addresses may share one).
  const std::optional<std::string> many_ready = many.read_line(10s);
  ASSERT_TRUE(many_ready && many_ready->starts_with("ready "));
  ASSERT_EQ(forked.read_line(10s), "ready 1");
  pid_t gone = 0;
  {
    Child brief({"/bin/true"});
    gone = brief.pid();
    ASSERT_TRUE(brief.wait(10s));
  }
  const std::vector<int32_t> pgids{many.pid(), forked.pid(), quiet.pid(), gone};
  Result<GroupListenerMap> lsof = lsof_group_listeners(pgids);
  ASSERT_TRUE(lsof) << lsof.error();
  // What lsof gives, so the comparison below is not between two empty maps.
  ASSERT_EQ(lsof->size(), 2u) << groups_text(*lsof);
  EXPECT_EQ(std::to_string(lsof->at(many.pid()).size()), many_ready->substr(6))
      << groups_text(*lsof);
  EXPECT_EQ(lsof->at(forked.pid()).size(), 2u) << groups_text(*lsof);

  // The walk as the scan took it, with a member of a listening group that
  // has gone before its descriptors are read.
  std::vector<ProcEntry> walk = walk_processes();
  ProcEntry vanished{gone, {}};
  vanished.stat.state = 'S';
  vanished.stat.pgrp = many.pid();
  walk.insert(walk.begin(), vanished);

  PortProbes probes;
  probes.proc_net = "/no/such/folder";  // the kernel's table, or nothing
  Result<GroupListenerMap> kernel = probe_group_listeners(probes, pgids, walk);
  ASSERT_TRUE(kernel) << kernel.error();
  EXPECT_EQ(groups_text(*kernel), groups_text(*lsof));

  // The same from /proc/net/tcp and tcp6 when sock_diag fails.
  probes.proc_net = "/proc/net";
  inject_sock_diag_fault(EPERM, true);
  Result<GroupListenerMap> files = probe_group_listeners(probes, pgids, walk);
  clear_sock_diag_faults();
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(groups_text(*files), groups_text(*lsof));

  // Neither table: the failure names the file.
  probes.proc_net = "/no/such/folder";
  inject_sock_diag_fault(EPERM, true);
  Result<GroupListenerMap> none = probe_group_listeners(probes, pgids, walk);
  clear_sock_diag_faults();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "/no/such/folder/tcp: No such file or directory (os error 2)");
  // No group, no query.
  inject_sock_diag_fault(EPERM, true);
  Result<GroupListenerMap> nothing = probe_group_listeners(probes, {}, walk);
  clear_sock_diag_faults();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

// A listener driven line by line through a FIFO: "listen" opens one on
// 127.0.0.1 and prints its port; "fork" starts a child of its group that
// keeps every socket and opens one more, whose port it prints ("fork quiet":
// one that opens none, and "ok"; "fork GROUP": one that moves to process
// group GROUP of this session, and "ok"); "receive
// PATH" takes a socket handed over on the Unix socket PATH and says "ok";
// "exit" leaves the child behind.
constexpr const char* kDriven = R"(
import array, os, socket, sys, time
socks = []
print('ready', flush=True)
for line in open(sys.argv[1]):
    cmd = line.split()
    if cmd[0] == 'listen':
        s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(); socks.append(s)
        print(s.getsockname()[1], flush=True)
        continue
    if cmd[0] == 'fork':
        r, w = os.pipe()
        if os.fork() == 0:
            if len(cmd) > 1:
                if cmd[1] != 'quiet': os.setpgid(0, int(cmd[1]))
                os.write(w, b'ok\n')
            else:
                s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(); socks.append(s)
                os.write(w, b'%d\n' % s.getsockname()[1])
            time.sleep(120)
            os._exit(0)
        port = os.read(r, 16).decode().strip()
        os.close(r); os.close(w)
        print(port, flush=True)
        continue
    if cmd[0] == 'receive':
        u = socket.socket(socket.AF_UNIX); u.connect(cmd[1])
        anc = u.recvmsg(1, socket.CMSG_SPACE(4))[1]
        socks.append(socket.socket(fileno=array.array('i', anc[0][2][:4])[0])); u.close()
    if cmd[0] == 'exit':
        os._exit(0)
    print('ok', flush=True)
)";

// Hands its listening socket, once, to whoever connects to the Unix socket
// argv[1], and then closes its own copies.
constexpr const char* kHandOver = R"(
import array, socket, sys
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()
u = socket.socket(socket.AF_UNIX); u.bind(sys.argv[1]); u.listen()
print(s.getsockname()[1], flush=True)
c = u.accept()[0]
c.sendmsg([b'x'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', [s.fileno()]))])
c.close(); u.close(); s.close()
print('sent', flush=True)
import time; time.sleep(120)
)";

// What a scan keeps of the members' descriptors must give what reading all
// of them gives, as a group's processes fork, take sockets from outside the
// group and leave.
TEST(SocketTable, KeptDescriptorsFollowTheMembers) {
  ReapOrphans reap_orphans;
  TempDir dir;
  const std::string fifo = (dir / "commands").string();
  const std::string unix_path = (dir / "hand-over").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Child driven({"/usr/bin/python3", "-c", kDriven, fifo});
  Child giver({"/usr/bin/python3", "-c", kHandOver, unix_path});
  ASSERT_EQ(driven.read_line(10s), "ready");
  const std::optional<std::string> given = giver.read_line(10s);
  ASSERT_TRUE(given);
  platform::UniqueFd commands(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(commands.valid());
  auto tell = [&](const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(commands.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return line == "exit" ? std::optional<std::string>("") : driven.read_line(10s);
  };
  const std::vector<int32_t> pgids{driven.pid(), giver.pid()};
  // No full scan but the first, so each rule shows.
  SocketOwners owners(1000);
  // The groups' ports, as the kept descriptors give them, once they equal
  // what reading every member's gives.
  auto scan = [&] {
    Result<std::vector<ListeningSocket>> sockets = listening_tcp_sockets("/proc/net");
    EXPECT_TRUE(sockets);
    if (!sockets) return std::string();
    const std::vector<ProcEntry> walk = walk_processes();
    const std::string kept = groups_text(owners.group_listeners(*sockets, walk, pgids));
    EXPECT_EQ(kept, groups_text(group_listeners(*sockets, walk, pgids)));
    return kept;
  };
  auto sorted = [](std::vector<std::string> numbers) {
    std::sort(numbers.begin(), numbers.end(), [](const std::string& a, const std::string& b) {
      return std::stoi(a) < std::stoi(b);
    });
    return numbers;
  };
  auto ports = [&](int32_t group, const std::vector<std::string>& numbers) {
    std::string text = std::to_string(group) + ":";
    for (const std::string& p : numbers) text += " " + p + "@localhost[127.0.0.1;]";
    return text + "\n";
  };

  EXPECT_EQ(scan(), ports(giver.pid(), {*given}));
  const std::optional<std::string> own = tell("listen");
  ASSERT_TRUE(own);
  EXPECT_EQ(scan(), ports(driven.pid(), {*own}) + ports(giver.pid(), {*given}));
  // The child's own socket is new: every member is read.
  const std::optional<std::string> childs = tell("fork");
  ASSERT_TRUE(childs);
  EXPECT_EQ(scan(), ports(driven.pid(), sorted({*own, *childs})) + ports(giver.pid(), {*given}));
  // Taken from the other group, which no longer holds it.
  ASSERT_EQ(tell("receive " + unix_path), "ok");
  ASSERT_EQ(giver.read_line(10s), "sent");
  EXPECT_EQ(scan(), ports(driven.pid(), sorted({*own, *childs, *given})));
  // A child that moves to the other group brings its parent's sockets there.
  ASSERT_EQ(tell("fork " + std::to_string(giver.pid())), "ok");
  const std::string joined = ports(giver.pid(), sorted({*own, *given}));
  EXPECT_EQ(scan(), ports(driven.pid(), sorted({*own, *childs, *given})) + joined);
  // A child never read is the only other holder, in the group, of the socket
  // taken; the leader ends (its group stays, its zombie unreaped).
  ASSERT_EQ(tell("fork quiet"), "ok");
  EXPECT_EQ(scan(), ports(driven.pid(), sorted({*own, *childs, *given})) + joined);
  tell("exit");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<ProcStat> leader;
  while ((leader = proc_stat_of(driven.pid())) && !leader->ended() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(leader && leader->ended());
  EXPECT_EQ(scan(), ports(driven.pid(), sorted({*own, *childs, *given})) + joined);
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
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << c.body;
    if (c.error == nullptr) {
      ASSERT_TRUE(found.listeners) << c.body << ": " << found.listeners.error();
      EXPECT_EQ(found.listeners->size(), c.listeners) << c.body;
    } else {
      ASSERT_FALSE(found.listeners) << c.body;
      EXPECT_EQ(found.listeners.error(), c.error) << c.body;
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
