// The small pieces every start relies on: the pty pair, the shell choice,
// the readiness URL rule, the launch comparison, log lines and their ring.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include "core/json.h"
#include "fixture.h"
#include "runtime/logs.h"
#include "runtime/pty.h"
#include "runtime/shell.h"

namespace harbrine::testing {
namespace {

// Close-on-exec belongs to the descriptor, so it is read with F_GETFD and not with the file status
// flags.
bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A descriptor without close-on-exec would leak into every child started
// on another thread meanwhile.
TEST(PtyPair, EveryEndIsCloseOnExecAndSizedThirtyByHundred) {
  auto pair = open_pty_pair();
  ASSERT_TRUE(pair.ok()) << pair.error();
  for (int fd : {pair->master.get(), pair->child_stdin.get(), pair->child_stdout.get(),
                 pair->child_stderr.get()}) {
    EXPECT_TRUE(cloexec(fd)) << fd;
  }
  // 0 to 2 are the standard streams a child's ends are moved onto. An end already sitting there
  // could be overwritten by another, or keep its close-on-exec flag when duplicated onto itself.
  EXPECT_GE(pair->child_stdout.get(), 3);
  EXPECT_GE(pair->child_stderr.get(), 3);
  // Zeroed first, so the 30 and 100 can only come from the terminal.
  winsize size{};
  ASSERT_EQ(ioctl(pair->child_stdin.get(), TIOCGWINSZ, &size), 0);
  EXPECT_EQ(size.ws_row, 30);
  EXPECT_EQ(size.ws_col, 100);
  // The slave really is the master's other end.
  ASSERT_EQ(::write(pair->child_stdout.get(), "x", 1), 1);
  // What the slave writes reaches the master at once, without a newline; a terminal holds back
  // lines only in the other direction.
  char c = 0;
  ASSERT_EQ(::read(pair->master.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(ExpandTilde, OnlyALeadingTildeAloneOrBeforeASlash) {
  struct Case {
    // No value means that HOME is not set at all.
    std::optional<std::string> home;
    std::string in, out;
  };
  // A "~" alone gives HOME untouched, trailing slash included. Before a path, the join yields a
  // single slash: "/home/a/" with "~/x" gives "/home/a/x", and "/" gives "/x", not "//x". Without
  // HOME the input comes back unchanged.
  const std::vector<Case> cases = {
      {"/home/a", "~", "/home/a"},
      {"/home/a/", "~", "/home/a/"},
      {"/home/a/", "~/x", "/home/a/x"},
      {"/home/a", "~/", "/home/a/"},
      {"/", "~/x", "/x"},
      {"/home/a", "~user/x", "~user/x"},
      {"/home/a", "~x", "~x"},
      {"/home/a", "a/~", "a/~"},
      {"/home/a", " ~/x", " ~/x"},
      {std::nullopt, "~/x", "~/x"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("HOME", c.home);
    EXPECT_EQ(expand_tilde(c.in), c.out) << c.in;
  }
}

TEST(UserShell, TakesShellOnlyWhenItNamesARegularFile) {
  TempDir dir;
  write_file(dir / "myshell", "#!/bin/sh\n");
  std::filesystem::create_directory(dir / "folder");
  // The fallback depends on the machine, so it is taken from a call with SHELL unset and not
  // written out. Every rejected value below must lead to the same shell.
  const std::string fallback = [] {
    ScopedEnv unset("SHELL", std::nullopt);
    return user_shell();
  }();
  EXPECT_FALSE(fallback.empty());
  {
    ScopedEnv env("SHELL", (dir / "myshell").string());
    EXPECT_EQ(user_shell(), (dir / "myshell").string());
  }
  // A path that does not exist, a directory, a name that is not valid UTF-8 and an empty value.
  for (const std::string& bad : {(dir / "missing").string(), (dir / "folder").string(),
                                 std::string("/bin/\xff"), std::string()}) {
    ScopedEnv env("SHELL", bad);
    EXPECT_EQ(user_shell(), fallback) << bad;
  }
  // Here the login shell path stays empty for an empty SHELL, whereas `user_shell` falls back for
  // the same value.
  ScopedEnv empty("SHELL", "");
  EXPECT_EQ(login_shell_path(), "");
}

// The page refuses what the runtime would refuse before it saves, so both
// read one table of cases.
TEST(ReadinessUrl, AcceptsOnlyLocalHttpWithAnExplicitPort) {
  auto cases = json::parse(read_file(HARBRINE_READINESS_CASES), 8);
  ASSERT_TRUE(cases.ok()) << HARBRINE_READINESS_CASES;
  ASSERT_TRUE(cases->is_array());
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(cases->as_array().empty());
  for (const auto& c : cases->as_array()) {
    const auto* mode = c.find("mode");
    const auto* url = c.find("url");
    const auto* ok = c.find("ok");
    // Each pointer is tested before it is used, so a row that lacks a key fails here and does not
    // crash the test.
    ASSERT_TRUE(mode && mode->is_string() && url && url->is_string() && ok && ok->is_bool());
    auto r = validate_readiness_url(Config{mode->as_string(), url->as_string()});
    EXPECT_EQ(r.ok(), ok->as_bool()) << mode->as_string() << " " << url->as_string();
    // Whatever the reason, a refusal carries this one error word.
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "invalid-readiness");
    }
  }
  auto parsed = validate_readiness_url(Config{"http", "http://[::1]:8080/health"});
  ASSERT_TRUE(parsed.ok());
  // The host of an IPv6 address keeps its brackets, which separate its colons from the one before
  // the port.
  EXPECT_EQ(parsed->host, "[::1]");
  EXPECT_EQ(parsed->port, 8080);
  EXPECT_EQ(parsed->path, "/health");
  // The probe asks for the path as a URL parser gives it: encoded, with its
  // dot segments resolved, never a raw space that would break the request.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"http://localhost:80", "/"},
      {"http://localhost:80/", "/"},
      {"http://localhost:80/a/", "/a/"},
      {"http://localhost:80/my page/\xc3\xa9", "/my%20page/%C3%A9"},
      {"http://localhost:80/a/./b/../c", "/a/c"},
      {"http://localhost:80/a/%2E%2e/b", "/b"},
      {"http://localhost:80/a/..", "/"},
      {"http://localhost:80/x\x01", "/x"},
      {"http://localhost:80/x\ty", "/xy"},
      {"http://localhost:80/%zz{}", "/%zz%7B%7D"},
  };
  // How the less obvious rows come about: in "/a/./b/../c" the "." vanishes and ".." takes "b"
  // with it, leaving "/a/c". "%2E%2e" counts as ".." although it is encoded. A control character
  // at the end is stripped and a tab inside is removed, not encoded. "%zz" is no valid escape but
  // stays as written, while the braces after it are encoded.
  for (const auto& [url, path] : paths) {
    auto r = validate_readiness_url(Config{"http", url});
    ASSERT_TRUE(r.ok()) << url;
    EXPECT_EQ(r->path, path) << url;
  }
}

TEST(LaunchSpec, MatchesOnPathCommandAndReadinessOnly) {
  Service a;
  a.id = "a";
  a.name = "one";
  a.path = "/srv";
  a.command = "run";
  // A copy, so each later comparison differs only in what the test changes.
  Service b = a;
  b.name = "renamed";
  EXPECT_TRUE(launch_spec_matches(a, b));
  // A missing side never matches a real service, whichever side it is.
  EXPECT_FALSE(launch_spec_matches(std::nullopt, b));
  EXPECT_FALSE(launch_spec_matches(a, std::nullopt));
  // A readiness check on one side only already counts as a difference; the pair matches again once
  // both have the same one.
  b.readiness = Config{"http", "http://localhost:1"};
  EXPECT_FALSE(launch_spec_matches(a, b));
  a.readiness = Config{"http", "http://localhost:1"};
  EXPECT_TRUE(launch_spec_matches(a, b));
  b.command = "run2";
  EXPECT_FALSE(launch_spec_matches(a, b));
}

TEST(StartHelpers, LineEndingsRefusalsAndRecoveryOperations) {
  // At most one ending goes, either "\n" or "\r\n". A lone "\r" is kept, and of two newlines the
  // first remains.
  EXPECT_EQ(trim_line_ending("code\n"), "code");
  EXPECT_EQ(trim_line_ending("code\r\n"), "code");
  EXPECT_EQ(trim_line_ending("code\r"), "code\r");
  EXPECT_EQ(trim_line_ending("code\n\n"), "code\n");
  EXPECT_EQ(format_would_not_start("VS Code", "No such file or directory (os error 2)"),
            "VS Code would not start: No such file or directory (os error 2)");

  Service s;
  s.id = "svc";
  s.project_id = "proj";
  struct Case {
    RecoveryAction action;
    std::string kind, ownership;
  };
  // A replacement is reported as a restart and a retry as an ordinary start, both of a process the
  // app owns. Only adopting yields the ownership "adopted".
  for (const Case& c : std::vector<Case>{{RecoveryAction::Replace, "restart", "owned"},
                                         {RecoveryAction::Adopt, "adopt", "adopted"},
                                         {RecoveryAction::Retry, "start", "owned"}}) {
    SCOPED_TRACE(recovery_action_word(c.action));
    // The run id passed in must come back in the event, together with the scopes of both project
    // and service.
    Operation op = begin_recovery_operation(std::nullopt, s, "r1-2", c.action);
    EXPECT_EQ(op.event().event, EventKind::ServiceOperation);
    EXPECT_EQ(op.event().facts.at("kind"), json::Value(c.kind));
    EXPECT_EQ(op.event().facts.at("ownership"), json::Value(c.ownership));
    EXPECT_EQ(op.event().run, "r1-2");
    EXPECT_EQ(op.event().scope, service_scopes("proj", "svc"));
  }
}

// The page reads every state of a status by its word; each block carries
// states other than its defaults here, so a wrong word in any table shows.
TEST(ServiceStatusJson, StatesAreWrittenAsTheirWords) {
  // Starts from the idle defaults, so a field left unset below shows how its default is written,
  // such as the null exit code.
  ServiceRuntime r = new_idle_runtime("proj");
  r.generation = 4;
  r.revision = 9;
  r.process_status = ProcessStatus::Running;
  r.readiness = ReadinessState{ReadinessKind::Waiting,
                               "http://localhost:3000/",
                               true,
                               31000,
                               ReadinessResult::UnattributedListener,
                               503};
  r.failure = ServiceFailure{FailureKind::Terminal, "Failed to open terminal: x"};
  // Identity, cwd, container and workdir stay unset and must appear as null, not be left out.
  PortHolder holder;
  holder.pid = 7;
  holder.pgid = 7;
  holder.name = "docker-proxy";
  holder.kind = HolderKind::DockerInfra;
  r.conflict = PortConflict{3000, {holder}, MatchKind::Partial, ConflictAction::Adopt, 8, true};
  r.recovery = RecoveryInfo{"op-1", RecoveryAction::Replace, RecoveryPhase::Error, "port-busy"};
  // Compared as one string, so the order of the keys is fixed as well. The process is "running"
  // but the status reads "starting", because readiness is still waiting. The outer
  // `config_matches` is false while the one in the conflict is true: they are separate values.
  EXPECT_EQ(
      write_service_status_json(build_service_status("api", r)),
      R"({"service_id":"api","generation":4,"revision":9,"process_status":"running",)"
      R"("config_matches":false,"status":"starting","exit_code":null,)"
      R"("readiness":{"kind":"waiting","url":"http://localhost:3000/","slow":true,)"
      R"("elapsed_ms":31000,"last_result":"unattributed-listener","http_status":503},)"
      R"("failure":{"kind":"terminal","message":"Failed to open terminal: x"},)"
      R"("conflict":{"port":3000,"holders":[{"identity":null,"pid":7,"pgid":7,)"
      R"("name":"docker-proxy","cwd":null,"container":null,"workdir":null,)"
      R"("kind":"docker-infra"}],"match_kind":"partial","default_action":"adopt",)"
      R"("issue_revision":8,"config_matches":true},)"
      R"("recovery":{"operation_id":"op-1","action":"replace","phase":"error","error":"port-busy"}})");
}

TEST(LogLines, SpansKeyOnlyWhenThereAreSpans) {
  // With no spans the key is missing altogether, not written as an empty list.
  LogLine plain{"system", "harbrine: hi", {}, 12};
  EXPECT_EQ(json::write_compact(to_json(plain)),
            R"({"stream":"system","text":"harbrine: hi","ts":12})");
  StyledSpan red;
  red.text = "err";
  red.style.fg = 1;
  red.style.bold = true;
  // Only attributes that are set get written: the span has "fg" and "bold" but no mention of a
  // background or of dim.
  LogLine styled{"stderr", "err", {red}, 5};
  EXPECT_EQ(
      json::write_compact(to_json(styled)),
      R"({"stream":"stderr","text":"err","spans":[{"text":"err","fg":1,"bold":true}],"ts":5})");
}

TEST(LogLines, RingKeepsTheNewestTwoThousand) {
  LogStore logs;
  // Writes "0" to "2000", one line more than the ring holds, so exactly the oldest must go and "1"
  // becomes the first.
  for (int i = 0; i < 2001; ++i) logs.append("k", LogLine{"system", std::to_string(i), {}, 0});
  auto lines = logs.lines("k");
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front().text, "1");
  EXPECT_EQ(lines.back().text, "2000");
  // Reading an unknown key gives an empty list and no error.
  EXPECT_TRUE(logs.lines("other").empty());
  logs.clear("k");
  EXPECT_TRUE(logs.lines("k").empty());
}

TEST(LogLines, SystemLineIsPrefixedStoredAndEmittedAtOnce) {
  LogStore logs;
  HeadlessApp app;
  append_system_log_line(logs, app, "svc", "started");
  auto lines = logs.lines("svc");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "harbrine: started");
  EXPECT_EQ(lines[0].stream, "system");
  // The helper stamps the line itself, as the caller passes no time.
  EXPECT_GT(lines[0].ts, 0u);
  auto events = app.events_named("service-log");
  ASSERT_EQ(events.size(), 1u);
  json::Value v = events[0].value();
  EXPECT_EQ(text_of(v, "service_id"), "svc");
  ASSERT_EQ(v.find("lines")->as_array().size(), 1u);
  EXPECT_EQ(v.find("lines")->as_array()[0].find("spans"), nullptr);
  // An empty batch emits nothing, so the count stays at the one event from before.
  emit_service_log(app, "svc", {});
  EXPECT_EQ(app.events_named("service-log").size(), 1u);
}

// A task waiting on a run's end (an escalation, a restart) is handed a
// receiver that its spawner drops at once; the end must still read as an
// end. Read as a closed watch, the escalation would SIGKILL a group whose
// leader may already be reaped.
TEST(Watch, AWaiterStillSeesTheSignalWhenItsReceiverWasATemporary) {
  asio::io_context io;
  // Stays empty if the handler never runs, which keeps that failure apart from a wrong end.
  std::optional<WatchEnd> got;
  {
    WatchSender sender;
    // The receiver is a temporary and dies at the end of this statement, so the pending wait
    // itself must keep alive what it needs.
    sender.subscribe().async_wait(io.get_executor(), 5s, [&](WatchEnd end) { got = end; });
    sender.signal();
  }  // the sender goes too, as the exit watcher drops it after signalling
  // Handlers run only from here on, when receiver and sender are both gone. The 2 seconds are
  // shorter than the wait's 5, so a timeout cannot be what the handler reports.
  io.run_for(2s);
  EXPECT_EQ(got, WatchEnd::True);
}

}  // namespace
}  // namespace harbrine::testing
