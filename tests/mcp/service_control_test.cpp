// start_service and stop_service on a real service: refused unless every
// expected value is current, the generation read only once the service is
// known, runs the application does not own alone refused, and a
// configuration left unhealthy by a failed save refusing until a write
// succeeds.
#include "mcp/service_control.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "core/uuid.h"
#include "platform/fs.h"
#include "runtime/control.h"
#include "runtime/hooks.h"
#include "runtime/port_scan.h"
#include "runtime/readiness.h"
#include "runtime/stop.h"
#include "tool_host.h"

// The spawn in Sleeper passes on this process's environment; POSIX leaves it to the program to
// declare the variable.
extern char** environ;

namespace harbrine::mcp {
namespace {

using namespace std::chrono_literals;
using testing::data_of;
using testing::envelope_code;
using testing::kProjectA;
using testing::kProjectB;
using testing::make_service;
using testing::ToolHost;

TEST(ParseDecimalU64, Table) {
  const struct {
    const char* text;
    // nullopt means the text is refused as a whole; nothing is wrapped or cut off.
    // 18446744073709551616, one past UINT64_MAX, gives nullopt and not 0, while a leading plus or
    // leading zeros are accepted.
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-0", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal_u64(c.text), c.value);
  }
}

// A process of the test's own, for a record marked adopted.
class Sleeper {
 public:
  Sleeper() {
    const char* argv[] = {"sleep", "60", nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  // Waits after the kill so that no zombie is left behind.
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Keeps two services in two projects and builds requests whose expected values are all current. A
// test then makes one value stale and knows what the refusal is about.
class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    web = make_service(kProjectA, "web");
    web.path = t.host.root.path().string();
    web.command = "sleep 60";
    api = make_service(kProjectB, "api");
    api.path = web.path;
    // web comes first, and a test below relies on finding it as services[0].
    t.edit([&](AppConfig& config, Native&) { config.services = {web, api}; });
    auto service = t.host.service();
    auto lock = service->lock();
    instance = service->state().app_instance_id;
  }
  void TearDown() override {
    // Faults are set through free functions and not on the host, so one left over could reach the
    // stops below or the next test.
    platform::clear_faults();
    stop_all_processes(t.host.manager);
  }
  // The revision is read when the arguments are built. Arguments made before a configuration
  // change are therefore stale after it.
  json::Value args(const Service& s, const std::string& generation) const {
    return json::Object{{"project_id", s.project_id},
                        {"service_id", s.id},
                        {"expected_app_instance_id", instance},
                        {"expected_revision", t.host.config_revision()},
                        {"expected_generation", generation}};
  }
  json::Value control(const std::string& tool, const std::string& generation) {
    return t.call(t.local, tool, args(web, generation));
  }
  // Asks the manager, not the tools. It is "0" for a service that has never run.
  std::string generation() const {
    return std::to_string(service_status_of(*t.host.manager, web.id).generation);
  }
  // Start and stop are answered before the process has changed state, so tests poll here, for up
  // to 10 s.
  bool wait_for(ProcessStatus wanted) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (service_status_of(*t.host.manager, web.id).process_status != wanted) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Reads the revision anew for each call, so several updates in a row are all current.
  json::Value update(json::Value changes) {
    return t.call(t.local, "update_service",
                  json::Object{{"project_id", web.project_id},
                               {"service_id", web.id},
                               {"expected_app_instance_id", instance},
                               {"expected_revision", t.host.config_revision()},
                               {"changes", std::move(changes)}});
  }

  ToolHost t;
  std::string instance;
  // The definitions as first saved. Later edits do not reach these copies, so tests use them for
  // their ids and not for the current command.
  Service web, api;
};

TEST_F(ServiceControl, RefusalsInTheirOrder) {
  Grants all;
  // Everything is granted for the project, so the refusal of this profile shows that grants alone
  // do not open these tools.
  all.projects = {{kProjectA, true, true, true, true}};
  const Profile limited = t.pair(all);
  json::Value stale = args(web, "0");
  stale.put("expected_revision", std::to_string(std::stoull(t.host.config_revision()) - 1));
  json::Value restarted = args(web, "0");
  restarted.put("expected_app_instance_id", new_uuid_v4());
  json::Value elsewhere = args(api, "0");
  elsewhere.put("project_id", kProjectA);
  // Wrong in two ways: an unknown service and a generation that does not fit 64 bits. The answer
  // names the service, which shows that it is looked up before the generation is parsed. With a
  // known service, the same number gives invalid-argument.
  json::Value unknown_past_range = args(web, "18446744073709551616");
  unknown_past_range.put("service_id", new_uuid_v4());
  struct Case {
    const char* name;
    const Profile* who;
    const char* tool;
    json::Value arguments;
    std::string code;
  } cases[] = {
      {"not the local connection", &limited, "start_service", args(web, "0"), "unauthorized"},
      {"a revision behind", &t.local, "start_service", stale, "state-changed"},
      {"another instance", &t.local, "stop_service", restarted, "state-changed"},
      {"a service of another project", &t.local, "start_service", elsewhere,
       "not-found-or-not-authorized"},
      {"an unknown service past the range", &t.local, "start_service", unknown_past_range,
       "not-found-or-not-authorized"},
      {"a generation past the range", &t.local, "start_service", args(web, "18446744073709551616"),
       "invalid-argument"},
      {"never ran, generation 1", &t.local, "start_service", args(web, "1"), "state-changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envelope_code(t.call(*c.who, c.tool, c.arguments)), c.code);
  }
  // None of the refusals started a run.
  EXPECT_EQ(service_status_of(*t.host.manager, web.id).generation, 0u);
}

TEST_F(ServiceControl, StartsAndStopsOnTheGenerationItRead) {
  const json::Value started = control("start_service", "0");
  ASSERT_EQ(envelope_code(started), "");
  const json::Value& data = data_of(started);
  EXPECT_EQ(data.find("generation")->as_string(), "1");
  // The call answers once the start is accepted; the process may not be up yet, hence the wait
  // below.
  EXPECT_EQ(data.find("process_status")->as_string(), "starting");
  EXPECT_EQ(data.find("operation")->as_string(), "start");
  EXPECT_TRUE(data.find("accepted")->as_bool());
  EXPECT_EQ(data.find("service_id")->as_string(), web.id);
  ASSERT_TRUE(wait_for(ProcessStatus::Running));

  // The picture before the start is stale now.
  EXPECT_EQ(envelope_code(control("start_service", "0")), "state-changed");
  EXPECT_EQ(envelope_code(control("stop_service", "0")), "state-changed");
  // Running and ours: a start on its generation is accepted and starts nothing.
  const json::Value again = control("start_service", "1");
  ASSERT_EQ(envelope_code(again), "");
  // Still 1: a second start of the process would have raised it.
  EXPECT_EQ(data_of(again).find("generation")->as_string(), "1");

  const json::Value stopped = control("stop_service", "1");
  ASSERT_EQ(envelope_code(stopped), "");
  EXPECT_EQ(data_of(stopped).find("operation")->as_string(), "stop");
  EXPECT_TRUE(wait_for(ProcessStatus::Stopped));
}

TEST_F(ServiceControl, AnAdoptedRunIsNotOwned) {
  Sleeper holder;
  // The generation comes from marking the run itself, so every expected value is current and
  // ownership is the only ground for refusing.
  const std::string adopted =
      std::to_string(mark_adopted_for_tests(*t.host.manager, web.id, web.project_id, holder.pid()));
  EXPECT_EQ(envelope_code(control("stop_service", adopted)), "not-owned");
  EXPECT_EQ(envelope_code(control("start_service", adopted)), "not-owned");
  // Signal 0 delivers nothing; it only asks whether the process exists.
  EXPECT_EQ(::kill(holder.pid(), 0), 0);
}

TEST_F(ServiceControl, AStartRunsTheSavedDefinition) {
  ASSERT_EQ(envelope_code(control("start_service", "0")), "");
  ASSERT_TRUE(wait_for(ProcessStatus::Running));
  const json::Value edited = update(json::Object{{"command", "sleep 61"}});
  ASSERT_EQ(envelope_code(edited), "");
  // "sleep 60" is still running while "sleep 61" is saved.
  EXPECT_TRUE(data_of(edited).find("restart_required")->as_bool());

  // Reads the generation again, as a fixed number would tie the test to how starts and stops
  // count.
  ASSERT_EQ(envelope_code(control("stop_service", generation())), "");
  ASSERT_TRUE(wait_for(ProcessStatus::Stopped));
  const json::Value restarted = control("start_service", generation());
  ASSERT_EQ(envelope_code(restarted), "");
  EXPECT_TRUE(data_of(restarted).find("config_matches")->as_bool());
  ASSERT_TRUE(wait_for(ProcessStatus::Running));
  // Saves the same command once more to get the comparison again. No restart is needed now, so the
  // running process was started from the saved "sleep 61".
  const json::Value unchanged = update(json::Object{{"command", "sleep 61"}});
  ASSERT_EQ(envelope_code(unchanged), "");
  EXPECT_FALSE(data_of(unchanged).find("restart_required")->as_bool());
}

TEST_F(ServiceControl, AFailedSaveRefusesControlUntilAWriteSucceeds) {
  // Makes the rename of the next save fail. The second update below succeeds without clearing the
  // fault, so it strikes once.
  platform::inject_fault(platform::FsOp::Rename, EIO);
  ASSERT_EQ(envelope_code(update(json::Object{{"name", "renamed"}})), "save-failed");
  // Every expected value is right here; the failed save alone is the reason for the refusal.
  EXPECT_EQ(envelope_code(control("start_service", "0")), "unavailable");
  EXPECT_EQ(service_status_of(*t.host.manager, web.id).generation, 0u);
  ASSERT_EQ(envelope_code(update(json::Object{{"name", "renamed"}})), "");
  EXPECT_EQ(envelope_code(control("start_service", "0")), "");
}

// The real readiness probe, as the application starts it.
class ProbingHooks : public RuntimeHooks {
 public:
  // Runs the probe loop directly on the thread that calls the hook.
  void start_readiness_probe(const ManagerPtr& manager, const AppPtr& app,
                             const std::string& service_id, uint64_t generation,
                             const Config& readiness) override {
    readiness_probe_loop(manager, app, service_id, generation, readiness);
  }
  // This hook and the next two do nothing, so the probe is the only one of them with an effect.
  void diagnose_port_conflict(const ManagerPtr&, const AppPtr&, uint64_t, const std::string&,
                              const std::string&, uint64_t, std::optional<Event>) override {}
  void start_crash_notification(const AppPtr&) override {}
  PortClassification classify_port_holders(const std::string&,
                                           const std::vector<PortHolder>&) override {
    return {};
  }
};

// A port nothing listens on just now.
uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which makes the kernel choose a free one; getsockname() then tells which.
  // The socket is closed before returning so that the script can bind the port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A web server whose status line carries a number no HTTP status has: the
// probe takes it as no answer, so the status and the stop keep within the
// contract.
TEST_F(ServiceControl, AStatusOutsideTheHttpRangeIsNoAnswer) {
  // In place before the first start, which is what sets the probe going.
  t.host.manager->set_hooks(std::make_shared<ProbingHooks>());
  PortScanLoop scan(t.host.manager, t.host.app, 200ms);
  const auto script = t.host.root.path() / "weird.py";
  // Answers each connection with a status line built from its second argument, such as "HTTP/1.1
  // 999 Weird", and closes it.
  testing::write_file(script, R"PY(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(8)
while True:
    c, _ = s.accept()
    c.recv(4096)
    c.sendall(('HTTP/1.1 %s Weird\r\n\r\n' % sys.argv[2]).encode())
    c.close()
)PY");
  // One number above the range of HTTP statuses and one below. Both have three digits, so only the
  // range can rule them out.
  for (const char* status : {"999", "000"}) {
    SCOPED_TRACE(status);
    // A new port for each round, so the socket of the previous round cannot get in the way.
    const uint16_t port = unused_port();
    t.edit([&](AppConfig& config, Native&) {
      Service& s = config.services[0];
      // With exec the shell is replaced by Python, so the process being tracked is the web server
      // itself. The port here and in the readiness address must be the same.
      s.command = "exec python3 " + script.string() + " " + std::to_string(port) + " " + status;
      s.readiness = Config{"http", "http://127.0.0.1:" + std::to_string(port) + "/"};
    });
    ASSERT_EQ(envelope_code(control("start_service", generation())), "");
    ASSERT_TRUE(wait_for(ProcessStatus::Running));
    // Until the probe has judged an answer.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    ReadinessResult result = ReadinessResult::Pending;
    // Any other result is treated as unfinished, and the loop goes on until the deadline.
    while (result != ReadinessResult::ConnectionFailed && result != ReadinessResult::HttpStatus) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no answer was judged";
      std::this_thread::sleep_for(20ms);
      result = t.host.manager->with_services([&](ServiceTable& table) {
        // Read inside the callback, while the manager gives access to the table. A service without
        // readiness data yet counts as pending.
        const auto& r = table.at(web.id).readiness;
        return r ? r->last_result : ReadinessResult::Pending;
      });
    }
    // HttpStatus would mean that the probe had taken the number for a real answer.
    EXPECT_EQ(result, ReadinessResult::ConnectionFailed);

    const json::Value read =
        t.call(t.local, "get_service_status",
               json::Object{{"project_id", web.project_id}, {"service_id", web.id}});
    EXPECT_EQ(envelope_code(read), "") << "the status fails its own contract";
    // A refused read has no data to look into.
    if (envelope_code(read).empty()) {
      EXPECT_EQ(json::write_compact(*data_of(read).find("readiness")->find("http_status")), "null");
      // The process runs, but readiness was never reached, so the status remains "starting".
      EXPECT_EQ(data_of(read).find("status")->as_string(), "starting");
    }

    EXPECT_EQ(envelope_code(control("stop_service", generation())), "");
    // The next round changes the command and starts again, so this run has to be over first.
    ASSERT_TRUE(wait_for(ProcessStatus::Stopped));
  }
  scan.stop();
}

}  // namespace
}  // namespace harbrine::mcp
