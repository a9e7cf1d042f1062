// Readiness: the probe against real listeners (separate processes) with the
// port scan's listener view written by the test, and the results on a test
// clock.
#include "runtime/readiness.h"

#include <thread>

#include "fixture.h"

namespace harbrine::testing {
namespace {

// A one-connection-at-a-time HTTP listener. Prints its port (or "NOBIND"),
// then "ACCEPT" per connection and "REQ path host peer" once the head is in.
// Modes: "answer" (the status, then close), "linger" (the status, then
// "CLOSED" once the client has closed), "stream" (the status, then a body
// that never ends), "hang" (never answers; prints "CLOSED" when the client
// goes).
constexpr const char* kServer = R"PY(
import socket, sys, time
host, status, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
try:
    s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET)
    s.bind((host, 0))
    s.listen(16)
except OSError:
    print("NOBIND", flush=True)
    time.sleep(60)
    sys.exit(0)
print(s.getsockname()[1], flush=True)
while True:
    c, peer = s.accept()
    print("ACCEPT", flush=True)
    data = b''
    while b'\r\n\r\n' not in data:
        d = c.recv(4096)
        if not d:
            break
        data += d
    lines = data.decode('latin-1').split('\r\n')
    first = lines[0].split(' ')
    hosts = [l[5:].strip() for l in lines if l.lower().startswith('host:')]
    print("REQ", first[1] if len(first) > 1 else '-', hosts[0] if hosts else '-', peer[0], flush=True)
    try:
        if mode == 'hang':
            while c.recv(4096):
                pass
            print("CLOSED", flush=True)
        else:
            c.sendall(("HTTP/1.1 %d X\r\nContent-Type: text/plain\r\n\r\n" % status).encode())
            if mode == 'linger':
                while c.recv(4096):
                    pass
                print("CLOSED", flush=True)
            while mode == 'stream':
                c.sendall(b'x' * 1024)
                time.sleep(0.01)
    except OSError:
        pass
    c.close()
)PY";

using Addresses = std::map<uint16_t, std::vector<std::string>>;

class ReadinessTest : public RuntimeTest {
 protected:
  explicit ReadinessTest(int workers = 2) : RuntimeTest(workers) {}

  struct Server {
    std::unique_ptr<Child> child;
    uint16_t port = 0;
  };

  // Nullopt when `host` cannot be bound here.
  std::optional<Server> server(const std::string& host, int status, const std::string& mode) {
    const auto script = dir_ / "server.py";
    if (!std::filesystem::exists(script)) write_file(script, kServer);
    Server s;
    s.child = std::make_unique<Child>(
        std::vector<std::string>{"python3", script.string(), host, std::to_string(status), mode});
    auto line = s.child->read_line(10s);
    if (!line || *line == "NOBIND") return std::nullopt;
    s.port = static_cast<uint16_t>(std::stoi(*line));
    return s;
  }

  // A running run whose readiness block waits on `url`. Records of runs the
  // test made up have no group: the teardown signals every recorded group.
  uint64_t seed(const std::string& url, std::optional<pid_t> pgid = std::nullopt) {
    ServiceRuntime r = new_idle_runtime("proj");
    r.process_status = ProcessStatus::Running;
    r.pgid = pgid;
    Service s = service("web", "true");
    s.readiness = Config{"http", url};
    r.launch_spec = s;
    r.readiness = ReadinessState{};
    r.readiness->url = url;
    r.started_at = std::chrono::steady_clock::now();
    return generation_ = seed_run("web", std::move(r));
  }

  // What the port scan stores for a run: one more result, and its view.
  void store_scan(bool known, Addresses addresses) {
    manager_->with_current_run("web", generation_, [&](ServiceRuntime& r) {
      r.listeners_known = known;
      r.listener_ports.clear();
      for (const auto& [port, hosts] : addresses) r.listener_ports.push_back(port);
      r.listener_addresses = std::move(addresses);
      ++r.listener_scan_count;
    });
  }

  std::optional<ReadinessState> readiness() {
    return manager_->with_current_run("web", generation_,
                                      [](ServiceRuntime& r) { return r.readiness; });
  }

  // Polls the record until `done` holds of its readiness block.
  bool wait_readiness(const std::function<bool(const ReadinessState&)>& done,
                      std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto block = readiness();
      if (block && done(*block)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Stores a scan with `addresses` every 20 ms, as the port scan keeps
  // doing, until `done` holds.
  bool scan_until(const std::function<bool(const ReadinessState&)>& done, Addresses addresses,
                  std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      store_scan(true, addresses);
      if (wait_readiness(done, 20ms)) return true;
    }
    return false;
  }

  static bool result_is(const ReadinessState& s, ReadinessResult r) { return s.last_result == r; }

  void probe(const std::string& url, ReadinessTiming timing = {100ms, 10ms, 2000ms}) {
    readiness_probe_loop(manager_, app_, "web", generation_, Config{"http", url}, timing);
  }

  void stop_run() {
    manager_->with_current_run("web", generation_,
                               [](ServiceRuntime& r) { r.stop_requested->store(true); });
  }

  uint64_t generation_ = 0;
};

// The test runs the probe's steps itself. The probe closes its connection
// in the step that reads the answer, the step that would also judge it: once
// the server has seen the close, any judgement made without a newer scan
// would be in the record.
class DrivenReadinessTest : public ReadinessTest {
 protected:
  DrivenReadinessTest() : ReadinessTest(0) {}
};

TEST_F(DrivenReadinessTest, ReadyOnlyOnceAScanAfterTheAnswerShowsTheRunListening) {
  auto srv = server("127.0.0.1", 200, "linger");
  ASSERT_TRUE(srv);
  const std::string port = std::to_string(srv->port);
  seed("http://127.0.0.1:" + port + "/health", srv->child->pid());
  store_scan(true, {{srv->port, {"127.0.0.1"}}});
  probe("http://127.0.0.1:" + port + "/health");

  std::vector<std::string> lines;
  ASSERT_TRUE(drive_until([&] {
    if (auto line = srv->child->read_line(10ms)) lines.push_back(*line);
    return !lines.empty() && lines.back() == "CLOSED";
  }));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ACCEPT");
  EXPECT_EQ(lines[1], "REQ /health 127.0.0.1:" + port + " 127.0.0.1");
  // The view from before the answer shows the run listening, but no scan
  // has been stored since: nothing is recorded yet.
  EXPECT_EQ(readiness()->kind, ReadinessKind::Waiting);
  EXPECT_EQ(readiness()->last_result, ReadinessResult::Pending);

  store_scan(true, {{srv->port, {"127.0.0.1"}}});
  ASSERT_TRUE(drive_until([&] { return readiness()->kind == ReadinessKind::Ready; }));
  EXPECT_EQ(readiness()->last_result, ReadinessResult::Ready);
  EXPECT_EQ(readiness()->http_status, 200);
  EXPECT_TRUE(wait_status("web", "running"));
}

TEST_F(ReadinessTest, ForeignListenerOnTheUrlPortGivesNoListenerAndNoRequest) {
  auto foreign = server("127.0.0.1", 200, "answer");
  ASSERT_TRUE(foreign);
  const std::string url = "http://127.0.0.1:" + std::to_string(foreign->port) + "/";
  seed(url);
  // The run itself listens elsewhere.
  store_scan(true, {{static_cast<uint16_t>(foreign->port == 65535 ? 1 : foreign->port + 1),
                     {"127.0.0.1"}}});
  probe(url);
  ASSERT_TRUE(wait_readiness(
      [](const ReadinessState& s) { return result_is(s, ReadinessResult::NoListener); }));
  EXPECT_EQ(readiness()->http_status, std::nullopt);
  // Several cycles later still no connection reached the foreign listener.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(foreign->child->read_line(100ms), std::nullopt);

  // Without listener data the word is "port-probe-unavailable".
  store_scan(false, {});
  ASSERT_TRUE(wait_readiness(
      [](const ReadinessState& s) { return result_is(s, ReadinessResult::PortProbeUnavailable); }));
  EXPECT_EQ(foreign->child->read_line(100ms), std::nullopt);
}

TEST_F(ReadinessTest, AnswersOutsideTwoHundredsAndStreamingBodies) {
  struct Case {
    int status;
    const char* mode;
    ReadinessResult want;
  };
  for (const Case& c : {Case{404, "answer", ReadinessResult::HttpStatus},
                        Case{301, "answer", ReadinessResult::HttpStatus},
                        Case{200, "stream", ReadinessResult::Ready}}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.mode);
    auto srv = server("127.0.0.1", c.status, c.mode);
    ASSERT_TRUE(srv);
    const std::string url = "http://localhost:" + std::to_string(srv->port) + "/";
    seed(url, srv->child->pid());
    store_scan(true, {{srv->port, {"127.0.0.1", "::1"}}});
    probe(url);
    ASSERT_EQ(srv->child->read_line(10s), "ACCEPT");
    ASSERT_TRUE(scan_until([&](const ReadinessState& s) { return result_is(s, c.want); },
                           {{srv->port, {"127.0.0.1", "::1"}}}));
    EXPECT_EQ(readiness()->http_status, c.status);
    stop_run();
  }
}

TEST_F(ReadinessTest, LocalhostGoesToIpv6LoopbackWithTheUrlsHost) {
  auto srv = server("::1", 200, "answer");
  if (!srv) GTEST_SKIP() << "IPv6 loopback cannot be bound here";
  const std::string port = std::to_string(srv->port);
  const std::string url = "http://localhost:" + port + "/health";
  seed(url, srv->child->pid());
  store_scan(true, {{srv->port, {"::1"}}});
  probe(url);
  ASSERT_EQ(srv->child->read_line(10s), "ACCEPT");
  EXPECT_EQ(srv->child->read_line(10s), "REQ /health localhost:" + port + " ::1");
  ASSERT_TRUE(scan_until([](const ReadinessState& s) { return s.kind == ReadinessKind::Ready; },
                         {{srv->port, {"::1"}}}));
}

TEST_F(ReadinessTest, StopDropsARequestInFlightAndRecordsNothing) {
  auto srv = server("127.0.0.1", 200, "hang");
  ASSERT_TRUE(srv);
  const std::string url = "http://127.0.0.1:" + std::to_string(srv->port) + "/";
  seed(url, srv->child->pid());
  store_scan(true, {{srv->port, {"127.0.0.1"}}});
  // The request's own limit is far away: only the stop can end it.
  probe(url, {100ms, 10ms, 60000ms});
  ASSERT_EQ(srv->child->read_line(10s), "ACCEPT");
  ASSERT_TRUE(srv->child->read_line(10s).has_value());  // REQ
  stop_run();
  EXPECT_EQ(srv->child->read_line(10s), "CLOSED");
  EXPECT_EQ(readiness()->last_result, ReadinessResult::Pending);
}

TEST_F(ReadinessTest, HangingListenerTimesOut) {
  auto srv = server("127.0.0.1", 200, "hang");
  ASSERT_TRUE(srv);
  const std::string url = "http://127.0.0.1:" + std::to_string(srv->port) + "/";
  seed(url, srv->child->pid());
  store_scan(true, {{srv->port, {"127.0.0.1"}}});
  probe(url, {100ms, 10ms, 300ms});
  ASSERT_TRUE(wait_readiness(
      [](const ReadinessState& s) { return result_is(s, ReadinessResult::Timeout); }));
}

TEST_F(ReadinessTest, RecordedReadyNeedsTheRunsOwnListener) {
  struct Case {
    const char* name;
    bool known;
    Addresses addresses;
    std::optional<ProbedUrl> probed;
    ReadinessResult want;
  };
  const std::vector<Case> cases = {
      {"attributed",
       true,
       {{3000, {"127.0.0.1"}}},
       ProbedUrl{"127.0.0.1", 3000},
       ReadinessResult::Ready},
      {"ipv6 attributed",
       true,
       {{3000, {"::1"}}},
       ProbedUrl{"[::1]", 3000},
       ReadinessResult::Ready},
      {"scan failed",
       false,
       {{3000, {"127.0.0.1"}}},
       ProbedUrl{"127.0.0.1", 3000},
       ReadinessResult::PortProbeUnavailable},
      {"other address",
       true,
       {{3000, {"127.0.0.1"}}},
       ProbedUrl{"[::1]", 3000},
       ReadinessResult::UnattributedListener},
      {"other port",
       true,
       {{3001, {"127.0.0.1"}}},
       ProbedUrl{"127.0.0.1", 3000},
       ReadinessResult::UnattributedListener},
      {"no probed url",
       true,
       {{3000, {"127.0.0.1"}}},
       std::nullopt,
       ReadinessResult::UnattributedListener},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed("http://localhost:3000/");
    store_scan(c.known, c.addresses);
    record_readiness_result(*manager_, *app_, "web", generation_, ReadinessResult::Ready, 204,
                            c.probed);
    EXPECT_EQ(readiness()->last_result, c.want);
    EXPECT_EQ(readiness()->http_status, 204);
    EXPECT_EQ(readiness()->kind,
              c.want == ReadinessResult::Ready ? ReadinessKind::Ready : ReadinessKind::Waiting);
  }
}

TEST_F(ReadinessTest, ResultsThatChangeNothingAreDropped) {
  const ProbedUrl probed{"127.0.0.1", 3000};
  const uint64_t first = seed("http://127.0.0.1:3000/");
  store_scan(true, {{3000, {"127.0.0.1"}}});
  record_readiness_result(*manager_, *app_, "web", first, ReadinessResult::Ready, 200, probed);
  // Once ready, a run stays ready.
  record_readiness_result(*manager_, *app_, "web", first, ReadinessResult::Timeout, std::nullopt,
                          probed);
  EXPECT_EQ(readiness()->last_result, ReadinessResult::Ready);
  EXPECT_FALSE(is_readiness_waiting(*manager_, "web", first));

  // An older generation, and a run being stopped.
  seed("http://127.0.0.1:3000/");
  record_readiness_result(*manager_, *app_, "web", first, ReadinessResult::Timeout, std::nullopt,
                          probed);
  EXPECT_EQ(readiness()->last_result, ReadinessResult::Pending);
  EXPECT_TRUE(is_readiness_waiting(*manager_, "web", generation_));
  stop_run();
  EXPECT_FALSE(is_readiness_waiting(*manager_, "web", generation_));
  record_readiness_result(*manager_, *app_, "web", generation_, ReadinessResult::Timeout,
                          std::nullopt, probed);
  EXPECT_EQ(readiness()->last_result, ReadinessResult::Pending);
}

TEST_F(ReadinessTest, SlowMarkFromThirtySecondsOnTheTestClock) {
  seed("http://127.0.0.1:3000/");
  const auto start = manager_->with_current_run("web", generation_,
                                                [](ServiceRuntime& r) { return r.started_at; });
  ASSERT_TRUE(start);
  const auto record_at = [&](std::chrono::milliseconds at) {
    record_readiness_result(*manager_, *app_, "web", generation_, ReadinessResult::ConnectionFailed,
                            std::nullopt, std::nullopt, *start + at);
  };
  const size_t before = statuses_of("web").size();
  record_at(1000ms);
  record_at(29999ms);  // the same word, not yet slow: no change
  EXPECT_FALSE(readiness()->slow);
  EXPECT_EQ(readiness()->elapsed_ms, 1000u);
  record_at(30000ms);
  EXPECT_TRUE(readiness()->slow);
  EXPECT_EQ(readiness()->elapsed_ms, 30000u);
  record_at(31500ms);
  EXPECT_EQ(readiness()->elapsed_ms, 30000u);
  EXPECT_EQ(statuses_of("web").size(), before + 2);
}

TEST(ReadinessHelpers, BracketsAndAttribution) {
  EXPECT_EQ(trim_brackets("[::1]"), "::1");
  EXPECT_EQ(trim_brackets("[[x]]"), "x");
  EXPECT_EQ(trim_brackets("127.0.0.1"), "127.0.0.1");
  const Addresses addresses{{8080, {"127.0.0.1"}}};
  EXPECT_TRUE(url_listener_attributed(8080, addresses, {"127.0.0.1", 8080}));
  EXPECT_FALSE(url_listener_attributed(8080, addresses, {"127.0.0.1", 8081}));
  EXPECT_FALSE(url_listener_attributed(8080, {}, {"127.0.0.1", 8080}));
}

}  // namespace
}  // namespace harbrine::testing
