// The port scan against real services listening on ephemeral ports, real
// lsof, lsof stand-ins that fail, and a stub docker through a login shell.
#include "runtime/port_scan.h"

#include <sys/stat.h>

#include "fixture.h"
#include "runtime/events.h"
#include "runtime/port_probe.h"
#include "runtime/socket_table.h"

namespace harbrine::testing {
namespace {

using PortScan = RuntimeTest;

// A command that listens on an ephemeral loopback port and prints it.
std::string listening_command(const TempDir& dir) {
  // The script is written into the given folder, which has to outlive the service that runs it.
  const auto script = dir / "listen.py";
  // Binding to port 0 lets the kernel pick a free port, so the number is known from the printed
  // line. The flush matters: Python buffers its output when stdout is not a terminal, and the line
  // would otherwise sit in the buffer through the sleep.
  write_file(script,
             "import socket,time\n"
             "s=socket.socket()\n"
             "s.bind(('127.0.0.1',0))\n"
             "s.listen()\n"
             "print('port=%d' % s.getsockname()[1],flush=True)\n"
             "time.sleep(120)\n");
  // With exec the interpreter takes the place of the shell that runs the command, so no shell
  // waits beside the listener.
  return "exec /usr/bin/python3 " + script.string();
}

// Gives 0 when no "port=" is there, a number no bound listener has. Output after the digits does
// no harm, since stoi stops at the first character that is not one: "port=41234\n" gives 41234.
uint16_t port_in_output(const std::string& output) {
  const auto at = output.find("port=");
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(output.substr(at + 5)));
}

// "absent" tells an id that is missing from the object from one listed with no ports, which reads
// "[]". The tests rely on that difference.
std::string ports_json(const json::Value& ports, const std::string& id) {
  const json::Value* list = ports.find(id);
  return list == nullptr ? "absent" : json::write_compact(*list);
}

// Waits for a "service-ports" event (from `from` on) that lists `id` with
// exactly `list`.
bool wait_ports_event(HeadlessApp& app, const std::string& id, const std::string& list,
                      size_t from = 0) {
  // The event may list other services too; the comparison is of the text of this id's list alone.
  // The member "ports" is dereferenced unchecked, so each event of this name must carry it.
  return app
      .wait_for_event(
          kServicePortsEvent,
          [&](const json::Value& v) { return ports_json(*v.find("ports"), id) == list; }, 10s, from)
      .has_value();
}

// A copy of one service's listener fields, made inside with_services, so that the assertions work
// on one snapshot while a scan loop may be running.
struct ListenerView {
  std::vector<uint16_t> ports;
  std::map<uint16_t, std::vector<std::string>> addresses;
  bool known = false;
  uint64_t scans = 0;
};
ListenerView listener_view(ProcessManager& manager, const std::string& id) {
  return manager.with_services([&](ServiceTable& services) {
    const ServiceRuntime& r = services.at(id);
    return ListenerView{r.listener_ports, r.listener_addresses, r.listeners_known,
                        r.listener_scan_count};
  });
}

// Marks a run as Running without starting a process. Without a pgid there is no process group to
// look up, which leaves container ports, matched by working_dir, as the way to a port.
ServiceRuntime running_record(std::optional<int32_t> pgid, std::string working_dir) {
  ServiceRuntime r = new_idle_runtime("proj");
  r.process_status = ProcessStatus::Running;
  r.pgid = pgid;
  r.working_dir = std::move(working_dir);
  return r;
}

TEST_F(PortScan, ListenerShowsUntilTheServiceStops) {
  ASSERT_TRUE(start_service(manager_, app_, service("web", listening_command(dir_))).ok());
  ASSERT_TRUE(wait_output("web", "port="));
  const uint16_t port = port_in_output(output("web"));
  ASSERT_NE(port, 0);
  const std::string expected =
      "[{\"port\":" + std::to_string(port) + ",\"host\":\"localhost\",\"container\":null}]";

  // The loop scans on its own every 50 ms, so from here the events are waited for instead of read
  // at once.
  PortScanLoop loop(manager_, app_, 50ms);
  ASSERT_TRUE(wait_ports_event(*app_, "web", expected));
  EXPECT_EQ(ports_json(get_ports(*manager_), "web"), expected);
  ListenerView view = listener_view(*manager_, "web");
  EXPECT_TRUE(view.known);
  EXPECT_EQ(view.ports, std::vector<uint16_t>{port});
  EXPECT_EQ(view.addresses[port], std::vector<std::string>{"127.0.0.1"});

  // Taken before the stop, so that the waits below look at events sent from here on and an earlier
  // one cannot satisfy them.
  const size_t mark = app_->event_count();
  ASSERT_TRUE(stop_service(manager_, app_, "web").ok());
  ASSERT_TRUE(wait_status("web", "stopped", 10s, mark));
  ASSERT_TRUE(wait_ports_event(*app_, "web", "[]", mark));
  // The event spells out the emptied list as "[]", while get_ports leaves out a service without
  // ports.
  EXPECT_EQ(json::write_compact(get_ports(*manager_)), "{}");
  // The loop ends before the events are counted; a scan of its own could otherwise fall between
  // the two counts.
  loop.stop();
  // An unchanged list sends nothing more.
  const size_t quiet = app_->events_named(kServicePortsEvent).size();
  PortScanner(manager_, app_).scan_once();
  EXPECT_EQ(app_->events_named(kServicePortsEvent).size(), quiet);
}

TEST_F(PortScan, VanishedGroupBesideAListeningOne) {
  ASSERT_TRUE(start_service(manager_, app_, service("web", listening_command(dir_))).ok());
  ASSERT_TRUE(wait_output("web", "port="));
  const uint16_t port = port_in_output(output("web"));
  // Once the child has ended and been waited for, its pid serves as the number of a process group
  // with no members left.
  pid_t gone = 0;
  {
    Child brief({"/bin/true"});
    gone = brief.pid();
    ASSERT_TRUE(brief.wait(10s));
  }
  seed_run("ghost", running_record(gone, ""));

  PortScanner(manager_, app_).scan_once();
  auto ports = get_ports(*manager_);
  EXPECT_EQ(ports_json(ports, "web"),
            "[{\"port\":" + std::to_string(port) + ",\"host\":\"localhost\",\"container\":null}]");
  EXPECT_EQ(ports_json(ports, "ghost"), "absent");
  // A group without members still counts as answered: known is true and the ports are empty,
  // unlike a failed probe, which leaves known false.
  EXPECT_TRUE(listener_view(*manager_, "ghost").known);
  EXPECT_TRUE(listener_view(*manager_, "ghost").ports.empty());
}

TEST_F(PortScan, AnUnreadableSocketTableKeepsTheListsAndSaysSoOnce) {
  ASSERT_TRUE(start_service(manager_, app_, service("web", listening_command(dir_))).ok());
  ASSERT_TRUE(wait_output("web", "port="));
  PortScanner scanner(manager_, app_);
  scanner.scan_once();
  const std::string before = json::write_compact(get_ports(*manager_));
  ASSERT_NE(before, "{}");
  const size_t events = app_->events_named(kServicePortsEvent).size();

  // Neither sock_diag nor the files beneath /proc/net answer.
  PortProbes& probes = manager_->port_probes();
  // Both sources have to be cut off, because the probe turns to the files in proc_net when
  // sock_diag fails. With one of them left, the scan would still succeed.
  auto unreadable = [&](bool on) {
    probes.proc_net = on ? (dir_ / "none").string() : "/proc/net";
    on ? inject_sock_diag_fault(EACCES, true) : clear_sock_diag_faults();
  };
  // Restores both sources even when an ASSERT returns early. The injected fault is set through a
  // free function, not on this fixture's objects, so it could otherwise reach the tests that run
  // after this one.
  struct Readable {
    std::function<void(bool)> set;
    ~Readable() { set(false); }
  } readable_at_the_end{unreadable};
  const std::string failure = "port probe failed: " + (dir_ / "none").string() +
                              "/tcp: No such file or directory (os error 2)\n";
  unreadable(true);
  const uint64_t scans = listener_view(*manager_, "web").scans;
  ::testing::internal::CaptureStderr();
  // Two failing scans in a row must give one line on stderr, although both are counted in scans
  // below.
  scanner.scan_once();
  scanner.scan_once();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), failure);
  ListenerView view = listener_view(*manager_, "web");
  // A failed probe withdraws the claim to know the listeners but keeps the last ports, so what
  // get_ports shows stays the same and no event goes out.
  EXPECT_FALSE(view.known);
  EXPECT_EQ(view.scans, scans + 2);
  EXPECT_FALSE(view.ports.empty());
  EXPECT_EQ(json::write_compact(get_ports(*manager_)), before);
  EXPECT_EQ(app_->events_named(kServicePortsEvent).size(), events);

  // A good scan ends the run of failures; the next failure is told again.
  unreadable(false);
  scanner.scan_once();
  EXPECT_TRUE(listener_view(*manager_, "web").known);
  unreadable(true);
  ::testing::internal::CaptureStderr();
  scanner.scan_once();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), failure);
}

TEST_F(PortScan, FindingsForARunReplacedMeanwhileAreNotStored) {
  ASSERT_TRUE(start_service(manager_, app_, service("web", listening_command(dir_))).ok());
  ASSERT_TRUE(wait_output("web", "port="));
  const std::optional<int32_t> pgid =
      manager_->with_services([](ServiceTable& services) { return services.at("web").pgid; });
  ASSERT_TRUE(pgid);
  PortScanner scanner(manager_, app_);
  // query and store are called apart here, which opens the gap between them in which the run can
  // be replaced.
  std::optional<PortScanFindings> found = scanner.query();
  ASSERT_TRUE(found && found->listeners);
  // Shows that there is something to store; with an empty finding the checks after the store would
  // prove little.
  ASSERT_FALSE(found->listeners->at(*pgid).empty());
  manager_->port_probes().proc_net = (dir_ / "none").string();
  inject_sock_diag_fault(EACCES, true);
  std::optional<PortScanFindings> failed = scanner.query();
  // The sources are put back before the ASSERT, so a failure there cannot leave the fault in
  // place.
  clear_sock_diag_faults();
  manager_->port_probes().proc_net = "/proc/net";
  ASSERT_TRUE(failed && !failed->listeners);

  // The run is replaced between the query and the store.
  seed_run("web", running_record(pgid, dir_.path().string()));
  const size_t events = app_->events_named(kServicePortsEvent).size();
  scanner.store(std::move(*found));
  ::testing::internal::CaptureStderr();
  // The failed finding goes the same way as the good one: it must not touch the new run either.
  // Its stderr is captured to keep it out of the test output and is not checked.
  scanner.store(std::move(*failed));
  (void)::testing::internal::GetCapturedStderr();
  ListenerView view = listener_view(*manager_, "web");
  // The new record still has its starting values, so neither of the two findings was counted or
  // stored.
  EXPECT_EQ(view.scans, 0u);
  EXPECT_FALSE(view.known);
  EXPECT_TRUE(view.ports.empty());
  EXPECT_EQ(ports_json(get_ports(*manager_), "web"), "absent");
  EXPECT_EQ(app_->events_named(kServicePortsEvent).size(), events);

  // The next scan is of the new run.
  scanner.scan_once();
  EXPECT_EQ(listener_view(*manager_, "web").scans, 1u);
  EXPECT_NE(ports_json(get_ports(*manager_), "web"), "absent");
}

TEST_F(PortScan, StubDockerContainersJoinTheServiceOfTheirFolder) {
  std::filesystem::create_directories(dir_ / "home" / "bin");
  std::filesystem::create_directory(dir_ / "app");
  std::filesystem::create_directory_symlink(dir_ / "app", dir_ / "app-link");
  write_file(dir_ / "home" / ".bash_profile",
             "export PATH='" + (dir_ / "home" / "bin").string() + "'\n");
  // The profile makes this folder the whole PATH, so the login shell finds this stub and no
  // installed docker.
  const auto docker = dir_ / "home" / "bin" / "docker";
  // docker prints the folder as compose saw it; the service names it
  // through a link.
  write_file(docker, "#!/bin/sh\nprintf 'app-db-1\\t" + (dir_ / "app").string() +
                         "\\t0.0.0.0:5432->5432/tcp, [::]:5432->5432/tcp\\n"
                         "other\\t/elsewhere\\t0.0.0.0:6000->6000/tcp\\n'\n");
  chmod(docker.c_str(), 0755);
  manager_->port_probes().docker = std::make_shared<DockerLocator>(
      DockerLocator::Settings{"/bin/bash", {{"HOME", (dir_ / "home").string()}}, kProbeLimit});

  // "db" has no process group, so its port can come from docker alone. "idle" is not running and
  // has no folder set, and must get no entry.
  seed_run("db", running_record(std::nullopt, (dir_ / "app-link").string()));
  seed_run("idle", new_idle_runtime("proj"));
  PortScanner(manager_, app_).scan_once();
  const std::string expected =
      "[{\"port\":5432,\"host\":\"localhost\",\"container\":\"app-db-1\"}]";
  EXPECT_EQ(ports_json(get_ports(*manager_), "db"), expected);
  EXPECT_TRUE(wait_ports_event(*app_, "db", expected));
  // Container ports are not the run's own listeners.
  EXPECT_TRUE(listener_view(*manager_, "db").ports.empty());
  EXPECT_EQ(ports_json(get_ports(*manager_), "idle"), "absent");
}

TEST_F(PortScan, DockerIsAskedLessOftenAfterFailuresAndNoPortOutlivesAnAnswer) {
  std::filesystem::create_directories(dir_ / "home" / "bin");
  std::filesystem::create_directory(dir_ / "app");
  write_file(dir_ / "home" / ".bash_profile",
             "export PATH='" + (dir_ / "home" / "bin").string() + "'\n");
  // Counts its calls; while "down" exists it fails as a client without a
  // daemon does, after printing what would otherwise be an answer.
  const auto docker = dir_ / "home" / "bin" / "docker";
  const auto calls = dir_ / "calls";
  const auto down = dir_ / "down";
  // Each call appends one empty line to the calls file. The port line is printed before the check
  // for "down", so a failing call differs from a good one in its exit status alone.
  write_file(docker, "#!/bin/sh\necho >> '" + calls.string() + "'\nprintf 'app-db-1\\t" +
                         (dir_ / "app").string() + "\\t0.0.0.0:5432->5432/tcp\\n'\n" + "[ -e '" +
                         down.string() + "' ] && exit 1\nexit 0\n");
  chmod(docker.c_str(), 0755);
  manager_->port_probes().docker = std::make_shared<DockerLocator>(
      DockerLocator::Settings{"/bin/bash", {{"HOME", (dir_ / "home").string()}}, kProbeLimit});
  seed_run("db", running_record(std::nullopt, (dir_ / "app").string()));
  // One newline stands for one call of the stub.
  auto call_count = [&] {
    const std::string text = read_file(calls);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  const std::string container =
      "[{\"port\":5432,\"host\":\"localhost\",\"container\":\"app-db-1\"}]";

  // One scanner serves all the steps, because the waiting time has to carry over from scan to
  // scan.
  PortScanner scanner(manager_, app_);
  // The time is handed to scan_once, so four minutes of waiting are played through without
  // sleeping.
  const auto t0 = std::chrono::steady_clock::now();
  // A client that answers is asked at every scan.
  scanner.scan_once(t0);
  scanner.scan_once(t0 + 1ms);
  EXPECT_EQ(call_count(), 2);
  EXPECT_EQ(ports_json(get_ports(*manager_), "db"), container);

  // Failing: the answer it printed is not taken, the port goes at once, and
  // each wait is twice the last (4 s at first), up to a minute.
  write_file(down, "");
  const std::chrono::milliseconds s(1000);
  // Failing at 2 s brings a wait of 4 s: the scan at 5 s does not ask, the one at 6 s does. Then
  // come 8 s (14), 16 s (30) and 32 s (62). Doubling again would give 64 s, so the limit of 60 s
  // applies: 122, then 182. Each pair of steps is one second before a wait ends and the moment it
  // ends.
  struct Step {
    std::chrono::milliseconds at;
    int calls;  // after the scan at `at`
  } steps[] = {{2 * s, 3},   {5 * s, 3},   {6 * s, 4},  {13 * s, 4}, {14 * s, 5},
               {29 * s, 5},  {30 * s, 6},  {61 * s, 6}, {62 * s, 7}, {121 * s, 7},
               {122 * s, 8}, {181 * s, 8}, {182 * s, 9}};
  for (const Step& step : steps) {
    scanner.scan_once(t0 + step.at);
    EXPECT_EQ(call_count(), step.calls) << step.at.count();
    // Checked after the scans that skip docker as well: the old port must not come back while the
    // scanner is waiting.
    EXPECT_EQ(ports_json(get_ports(*manager_), "db"), "absent") << step.at.count();
  }

  // An answer ends the waiting: the next scans ask again each time.
  std::filesystem::remove(down);
  // 242 s is when the last wait, 182 s plus 60 s, runs out. That call succeeds, so the scan one
  // second later asks again, which makes 9 + 2 = 11 calls.
  scanner.scan_once(t0 + 242 * s);
  scanner.scan_once(t0 + 243 * s);
  EXPECT_EQ(call_count(), 11);
  EXPECT_EQ(ports_json(get_ports(*manager_), "db"), container);
}

}  // namespace
}  // namespace harbrine::testing
