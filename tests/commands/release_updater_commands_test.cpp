// The updater's flow through the commands with ReleaseUpdater's own tasks
// and a scripted facility in place of the network: the percent rule on
// chunks the test chooses (a real socket merges reads), a window hidden
// while the download runs, the deferrals and a configuration save in
// flight, the revision's saturation, and the journal's version fact. No
// case ever relaunches: the scripted install fails, or the test program,
// which records no start-up command, has no relaunch target.
#include <asio/executor_work_guard.hpp>
#include <future>
#include <thread>

#include "commands/fixture.h"
#include "update/release_updater.h"

namespace harbrine {
namespace {

using Chunks = std::vector<std::pair<uint64_t, std::optional<uint64_t>>>;

// Plays the release server and the installer from fields the test sets. The fields are plain
// members without a lock, so a test sets them before the command that uses them, or after the
// state that ends the earlier task. The list of installs is the exception and has its mutex.
class ScriptedFacility : public UpdateFacility {
 public:
  Result<std::optional<ReleaseInfo>> found =
      std::optional<ReleaseInfo>(ReleaseInfo{"2.0.0", "https://h.example/p.tar.gz", 1000, "sig"});
  // Each pair is the size of one chunk, not a running total, and the full length if the server
  // named one.
  Chunks chunks;
  // False plays a body that was cut off: the completion call is left out, and with it the
  // verifying state.
  bool body_completes = true;
  // Returned after the chunks and the completion call, so a failure here can stand for a broken
  // transfer or for a bad signature, depending on body_completes.
  Result<std::string> outcome = std::string("package");
  // Set: the download waits after its first chunk until the test opens it.
  std::optional<std::shared_future<void>> hold;
  bool install_succeeds = false;
  // Guards `installed`, which install fills in the updater's task while the test reads it from its
  // own thread.
  std::mutex mutex;
  std::vector<std::string> installed;

  Result<std::optional<ReleaseInfo>> check() override { return found; }
  Result<std::string> download(const ReleaseInfo&, const DownloadProgress& progress,
                               const BodyComplete& body_complete) override {
    for (size_t i = 0; i < chunks.size(); ++i) {
      progress(chunks[i].first, chunks[i].second);
      // The first chunk has been reported by now, so its state can be awaited while the download
      // stands still. The wait is bounded: a test that forgets to open the hold gets a failed
      // download instead of hanging.
      if (i == 0 && hold && hold->wait_for(10s) != std::future_status::ready)
        return fail("download: the test never opened the hold");
    }
    if (body_completes) body_complete();
    return outcome;
  }
  Status install(const ReleaseInfo&, std::string_view package) override {
    std::lock_guard lock(mutex);
    // Recorded before the result is chosen, so failed installs count as well and a test can tell
    // how often the install was reached.
    installed.emplace_back(package);
    if (install_succeeds) return {};
    return fail("install: scripted");
  }
};

// The factory hands out the same object each time, which lets the test go on changing the script
// that the updater is using.
FacilityFactory scripted(std::shared_ptr<ScriptedFacility> facility) {
  return [facility]() -> Result<std::shared_ptr<UpdateFacility>> {
    return std::shared_ptr<UpdateFacility>(facility);
  };
}

// The using declaration makes seed_revision public, so a test can start near the upper limit
// instead of publishing its way there.
class TestReleaseUpdater : public ReleaseUpdater {
 public:
  using ReleaseUpdater::ReleaseUpdater;
  using Updater::seed_revision;
};

// Runs the io_context on a thread of its own and swaps the base fixture's idle updater for a real
// one. Tests send commands and then read the update-state events in order, with cursor_ marking
// how far they have read.
class ReleaseUpdaterCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    // The base comes first: it creates manager_, which use_updater hands to the new application.
    CommandsTest::SetUp();
    worker_ = std::thread([this] { io_.run(); });
    use_updater(scripted(facility_));
  }
  void TearDown() override {
    // The order matters. The blocking pool is joined while the io_context still runs, so its last
    // tasks can still post there. Then the guard is dropped, which lets run() return; without that
    // the join below would wait forever.
    CommandsTest::TearDown();
    guard_.reset();
    worker_.join();
  }

  // A fresh application whose updater builds its facility with `factory`.
  void use_updater(FacilityFactory factory) {
    updater_ = std::make_shared<TestReleaseUpdater>(std::move(factory));
    // A new application has an empty event log, so the cursor goes back to 0 with it. The process
    // manager and the diagnostics are kept, and what the journal recorded for an earlier
    // application stays.
    app_ = std::make_shared<HeadlessApp>();
    app_->manage(manager_);
    app_->manage(std::make_shared<Diagnostics>(diagnostics_.handle));
    app_->manage<Updater>(updater_);
    app_->set_dispatcher(make_command_dispatcher(app_));
    cursor_ = 0;
  }

  // Waits for the update state of `kind` at or after the cursor, moves the
  // cursor past it and returns its payload text.
  std::string until(std::string_view kind) {
    auto found = app_->wait_for_event(
        "update-state",
        [&](const json::Value& v) {
          const json::Value* k = v.find("kind");
          return k && k->is_string() && k->as_string() == kind;
        },
        10s, cursor_);
    if (!found) {
      ADD_FAILURE() << "no update-state " << kind;
      return {};
    }
    auto all = app_->events();
    // The event is looked up by its sequence number, because the cursor is an index into the whole
    // log, which also holds events of other names.
    for (size_t i = cursor_; i < all.size(); ++i)
      if (all[i].seq == found->seq) cursor_ = i + 1;
    return found->payload;
  }
  // The payloads from `from` up to the cursor.
  std::vector<std::string> states_between(size_t from) {
    std::vector<std::string> out;
    auto all = app_->events();
    for (size_t i = from; i < cursor_ && i < all.size(); ++i)
      if (all[i].name == "update-state") out.push_back(all[i].payload);
    return out;
  }
  // A reply says that the command was accepted. How the check, download or install went arrives
  // later as an update state.
  void call_ok(std::string_view name, std::string_view args = "{}") {
    RequestLogEntry answer = call(name, args);
    EXPECT_EQ(answer.kind, RequestLogEntry::Kind::Reply) << name << ": " << answer.json;
  }
  // Pasted together without escaping, so mode and reason must be plain words. finish("defer",
  // "editing") gives {"attemptId":"update-1","mode":"defer","reason":"editing"}. The id fits
  // because each updater here makes a single attempt, its first.
  static std::string finish(std::string_view mode, std::string_view reason = {}) {
    std::string args = R"({"attemptId":"update-1","mode":")" + std::string(mode) + "\"";
    if (!reason.empty()) args += R"(,"reason":")" + std::string(reason) + "\"";
    return args + "}";
  }
  // From idle to ready (or the download's end) of attempt update-1.
  void check_and_download() {
    call_ok("check_for_update");
    // The install needs the release that the check found, so it is not requested before that state
    // is out. The caller waits for the end of the download itself.
    until("available");
    call_ok("install_update");
  }
  // The journal's first updater operation of `stage` with a final outcome.
  std::optional<Event> journal_operation(std::string_view stage, Outcome outcome) {
    // Scans the whole journal again after each new event. Waiting for one more than the snapshot
    // held means that an event recorded between the scan and the wait is not missed. Gives up when
    // nothing new arrives for 5 seconds.
    for (;;) {
      auto events = diagnostics_.recorded->events();
      for (const Event& e : events) {
        auto s = e.facts.find("stage");
        if (e.event == EventKind::UpdaterOperation && e.outcome == outcome && s != e.facts.end() &&
            s->second == json::Value(stage))
          return e;
      }
      if (!diagnostics_.recorded->wait_for(events.size() + 1, 5s)) return std::nullopt;
    }
  }

  // Keeps run() from returning while the io_context has no work, as between two commands. TearDown
  // releases it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread worker_;
  std::shared_ptr<ScriptedFacility> facility_ = std::make_shared<ScriptedFacility>();
  std::shared_ptr<TestReleaseUpdater> updater_;
  size_t cursor_ = 0;
};

// Revisions 1 and 2 are checking and available, so each expected list starts at 3 with a percent
// of null, published before any chunk.
TEST_F(ReleaseUpdaterCommandsTest, DownloadProgressFollowsThePercentRule) {
  const std::string downloading = R"({"revision":3,"kind":"downloading","attempt_id":"update-1",)"
                                  R"("version":"2.0.0","percent":)";
  const std::string tail = R"("attempt_id":"update-1","version":"2.0.0")";
  auto percent = [&](int rev, std::string p) {
    std::string s = downloading + p + "}";
    // Swaps the revision in the template: the first ":3," is the one after "revision". `p` is JSON
    // text, so it can be null or a number.
    s.replace(s.find(":3,"), 3, ":" + std::to_string(rev) + ",");
    return s;
  };
  auto verifying = [&](int rev) {
    return R"({"revision":)" + std::to_string(rev) + R"(,"kind":"verifying",)" + tail + "}";
  };
  auto ready = [&](int rev) {
    return R"({"revision":)" + std::to_string(rev) + R"(,"kind":"ready",)" + tail +
           R"(,"manual_only":false,"blocked_by":[]})";
  };
  auto error = [&](int rev, std::string stage) {
    return R"({"revision":)" + std::to_string(rev) + R"(,"kind":"error","stage":")" + stage +
           R"(","version":"2.0.0","attempt_id":"update-1","retry":"download"})";
  };
  // Percents are rounded down and published when they change. With chunks of 1, 5 and 994 the sums
  // are 1, 6 and 1000 of 1000: 0.1 gives 0, 0.6 gives 0 again and adds no state, then comes 100.
  // Sums of 600 and 1200 give 60 and a capped 100. Without a length, or with a length of 0, the
  // percent stays null.
  struct Case {
    const char* what;
    Chunks chunks;
    bool body_completes;
    Result<std::string> outcome;
    std::vector<std::string> expected;  // from the first downloading on
  } cases[] = {
      {"chunks of 1, 5 and 994 of 1000",
       {{1, 1000}, {5, 1000}, {994, 1000}},
       true,
       std::string("package"),
       {percent(3, "null"), percent(4, "0"), percent(5, "100"), verifying(6), ready(7)}},
      {"no length",
       {{400, std::nullopt}, {600, std::nullopt}},
       true,
       std::string("package"),
       {percent(3, "null"), verifying(4), ready(5)}},
      {"a length of 0",
       {{1000, 0}},
       true,
       std::string("package"),
       {percent(3, "null"), verifying(4), ready(5)}},
      {"chunks past the length",
       {{600, 1000}, {600, 1000}},
       true,
       std::string("package"),
       {percent(3, "null"), percent(4, "60"), percent(5, "100"), verifying(6), ready(7)}},
      {"a cut body",
       {{10, 1000}},
       false,
       fail("download: cut"),
       {percent(3, "null"), percent(4, "1"), error(5, "download")}},
      {"a bad signature",
       {{1000, 1000}},
       true,
       fail("verify: bad"),
       {percent(3, "null"), percent(4, "100"), verifying(5), error(6, "verify")}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new facility and a new updater for each case, so that revisions start over and the attempt
    // is update-1 again.
    facility_ = std::make_shared<ScriptedFacility>();
    facility_->chunks = c.chunks;
    facility_->body_completes = c.body_completes;
    facility_->outcome = c.outcome;
    use_updater(scripted(facility_));
    check_and_download();
    until("downloading");
    // The cursor stands just past the first downloading state, so one back is that state's own
    // index.
    const size_t from = cursor_ - 1;
    until(c.outcome ? "ready" : "error");
    // The whole sequence is compared, which also catches a repeated percent or a verifying state
    // after a cut body.
    EXPECT_EQ(states_between(from), c.expected);
  }
}

// Hiding the window publishes no state of its own: 100 percent is revision 5, verifying 6 and
// ready 7. The mark shows first in the ready state, as manual_only and the reason in blocked_by.
TEST_F(ReleaseUpdaterCommandsTest, AWindowHiddenDuringTheDownloadLeavesOnlyAManualFinish) {
  std::promise<void> open;
  facility_->hold = open.get_future().share();
  facility_->chunks = {{500, 1000}, {500, 1000}};
  check_and_download();
  // This is the state with a percent of null; the next one carries the first chunk, 500 of 1000.
  // Once that is out, the download goes no further than the hold.
  until("downloading");
  EXPECT_EQ(until("downloading"), R"({"revision":4,"kind":"downloading","attempt_id":"update-1",)"
                                  R"("version":"2.0.0","percent":50})");
  // Must come before the hold opens, or the download could be ready before the window counts as
  // hidden.
  updater_->note_window_hidden(*app_);
  open.set_value();
  EXPECT_EQ(until("ready"),
            R"({"revision":7,"kind":"ready","attempt_id":"update-1",)"
            R"("version":"2.0.0","manual_only":true,"blocked_by":["window-hidden"]})");
  EXPECT_EQ(rejection("finish_update", finish("automatic")),
            "Restart to update requires an explicit click.");
  // A manual finish goes on to the install (which the script fails).
  call_ok("finish_update", finish("manual"));
  // Revision 8 directly after 7: the refused automatic finish published nothing.
  EXPECT_EQ(until("installing"),
            R"({"revision":8,"kind":"installing","attempt_id":"update-1","version":"2.0.0"})");
  // Waits for the scripted failure, so the install has run its course before the fixture is taken
  // down.
  until("error");
}

// The download ends in ready at revision 6. The deferral with an unaccepted reason leaves that as
// it is; the accepted one publishes ready again as 7, now for a manual finish alone.
TEST_F(ReleaseUpdaterCommandsTest, DeferralsAndASaveInFlightWaitForAClick) {
  facility_->chunks = {{1000, 1000}};
  check_and_download();
  until("ready");
  EXPECT_EQ(rejection("finish_update", finish("defer", "services")), "Invalid update deferral.");
  call_ok("finish_update", finish("defer", "editing"));
  EXPECT_EQ(until("ready"), R"({"revision":7,"kind":"ready","attempt_id":"update-1",)"
                            R"("version":"2.0.0","manual_only":true,"blocked_by":["editing"]})");
  EXPECT_EQ(rejection("finish_update", finish("automatic")),
            "Restart to update requires an explicit click.");
  {
    // Holding this permit plays a configuration save in flight, and the end of the block releases
    // it. The finish command still gets a reply; the refusal comes as an error state, at revision
    // 8, so no installing state went before it.
    auto permit = manager_->admission().admit(AdmissionKind::ConfigWrite);
    ASSERT_TRUE(permit);
    call_ok("finish_update", finish("manual"));
    EXPECT_EQ(until("error"), R"({"revision":8,"kind":"error","stage":"config-save",)"
                              R"("version":"2.0.0","attempt_id":"update-1","retry":"finish"})");
  }
  // Once the save is done the same attempt finishes; the failed install
  // keeps the bytes for the next click.
  call_ok("restart_for_update");
  until("installing");
  // Installing took revision 9. The retry is "finish", not "download", so the user is not sent
  // back to fetch the package again.
  EXPECT_EQ(until("error"), R"({"revision":10,"kind":"error","stage":"install",)"
                            R"("version":"2.0.0","attempt_id":"update-1","retry":"finish"})");
  call_ok("restart_for_update");
  until("error");
  std::lock_guard lock(facility_->mutex);
  // Three finishes but two installs: the one that met the save stopped before it reached the
  // facility.
  EXPECT_EQ(facility_->installed, (std::vector<std::string>{"package", "package"}));
}

// Once the install has succeeded, the attempt remembers it: a later finish goes straight to
// restarting and must not install the same package a second time.
TEST_F(ReleaseUpdaterCommandsTest, AfterAFailedRelaunchAFinishOnlyRelaunches) {
  facility_->chunks = {{1000, 1000}};
  facility_->install_succeeds = true;
  check_and_download();
  until("ready");
  call_ok("restart_for_update");
  until("installing");
  EXPECT_EQ(until("restarting"),
            R"({"revision":8,"kind":"restarting","attempt_id":"update-1","version":"2.0.0"})");
  // The restart stage is named, not install, and the attempt stays open for another finish.
  EXPECT_EQ(until("error"), R"({"revision":9,"kind":"error","stage":"restart",)"
                            R"("version":"2.0.0","attempt_id":"update-1","retry":"finish"})");
  // The failed relaunch must lift the finalizing mark, or the manager would stay in its shutdown
  // state while the application goes on running.
  EXPECT_FALSE(manager_->admission().finalizing());
  // After this failure too, a restart takes a click, although no window was hidden and nothing was
  // deferred.
  EXPECT_EQ(rejection("finish_update", finish("automatic")),
            "Restart to update requires an explicit click.");
  call_ok("finish_update", finish("manual"));
  until("restarting");
  until("error");
  std::lock_guard lock(facility_->mutex);
  EXPECT_EQ(facility_->installed.size(), 1u);  // the second finish only relaunched
}

TEST_F(ReleaseUpdaterCommandsTest, TheRevisionSaturates) {
  // Seeded before the first check, so the checking state already takes the last step to the
  // maximum and the five after it stay there.
  updater_->seed_revision(kMaxUpdateRevision - 1);
  facility_->chunks = {{1000, 1000}};
  check_and_download();
  until("ready");
  // The number is 2^53 - 1, the largest up to which a JavaScript number holds each integer
  // exactly. One step further could no longer be told apart reliably by a page.
  for (const std::string& state : states_between(0))
    EXPECT_EQ(state.rfind(R"({"revision":9007199254740991,)", 0), 0u) << state;
  // States keep coming when the revision stands still; saturation must not swallow them.
  EXPECT_EQ(states_between(0).size(),
            6u);  // checking, available, downloading, 100, verifying, ready
}

// The journal takes the version as a fact only in a plain form: a blank inside it, or a length of
// 65, turns it into "unknown". The state for the user is not filtered.
TEST_F(ReleaseUpdaterCommandsTest, TheJournalGetsOnlyAPlainVersion) {
  struct Case {
    std::string version;
    std::string fact;
  } cases[] = {{"2.0.0-rc.1+b7", "2.0.0-rc.1+b7"},
               {"2.0 beta", "unknown"},
               {std::string(65, '1'), "unknown"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    facility_ = std::make_shared<ScriptedFacility>();
    facility_->found = std::optional<ReleaseInfo>(ReleaseInfo{c.version, "https://h/p", 1, "s"});
    use_updater(scripted(facility_));
    // The recorder outlives the application of each case. Without clearing it, the search below
    // would return the check of the case before.
    diagnostics_.recorded->clear();
    call_ok("check_for_update");
    // The status shows the text as it came.
    EXPECT_EQ(until("available"), R"({"revision":2,"kind":"available","version":)" +
                                      json::write_compact(json::Value(c.version)) + "}");
    // The state and the journal entry are separate outputs, so the entry is awaited instead of
    // expected to be there already.
    auto op = journal_operation("check", Outcome::Succeeded);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->facts.at("version"), json::Value(c.fact));
  }
}

TEST_F(ReleaseUpdaterCommandsTest, AFacilityThatCannotBeBuiltIsAFailedCheck) {
  // The factory's failure surfaces when a check runs, as that check's error, with version and
  // attempt null because no release was found.
  use_updater([]() -> Result<std::shared_ptr<UpdateFacility>> { return fail("check: no key"); });
  call_ok("check_for_update");
  EXPECT_EQ(until("error"), R"({"revision":2,"kind":"error","stage":"check","version":null,)"
                            R"("attempt_id":null,"retry":"check"})");
  ASSERT_TRUE(updater_->start_update_check(app_, UpdateCheckOrigin::Startup));
  // A check at startup fails quietly: checking is revision 3, then idle follows, where the check
  // that the user asked for ended in an error.
  EXPECT_EQ(until("idle"), R"({"revision":4,"kind":"idle"})");
  // An unreachable release is the same; an equal version is up to date.
  facility_->found = fail("check: status 500");
  use_updater(scripted(facility_));
  call_ok("check_for_update");
  until("error");
  // An empty optional is the answer for no newer release. The script changes after the error
  // state, when the first check has finished with it, and the updater stays the same, so the
  // revisions run on to 4.
  facility_->found = std::optional<ReleaseInfo>();
  call_ok("check_for_update");
  EXPECT_EQ(until("up-to-date"), R"({"revision":4,"kind":"up-to-date"})");
}

}  // namespace
}  // namespace harbrine
