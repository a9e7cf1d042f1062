// The admission gate decides whether finishing an update may stop every
// process and relaunch. A wrong answer either kills the user's work
// mid-operation or leaves the update stuck, so the blocker list, the
// decision and the "no permit after finalizing" rule are pinned here.
#include "runtime/admission_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/headless_app.h"

namespace harbrine {
namespace {

using namespace std::chrono_literals;
using B = UpdateBlocker;

// The gate's five questions, answered from plain flags that a test sets beforehand. It also counts
// how often it was asked, so a test can tell whether the gate has begun probing at all.
struct FakeProbe : FinalizationProbe {
  bool services = false, recovery = false, actions = false, project_start = false, runners = false;
  std::function<void()> during;  // runs inside the first probe call
  int calls = 0;
  // The counter moves on before `during` runs, so only the very first question triggers it. The
  // empty check matters because most tests leave `during` unset, and calling an empty
  // std::function throws. The answer `v` was read by the caller already, so a `during` that
  // changes flags affects only the questions after this one.
  bool hit(bool v) {
    if (calls++ == 0 && during) during();
    return v;
  }
  bool any_service_active() override { return hit(services); }
  bool any_recovery_pending() override { return hit(recovery); }
  bool any_action_running() override { return hit(actions); }
  bool any_project_start_unfinished() override { return hit(project_start); }
  bool any_live_runner_session() override { return hit(runners); }
};

// Visible, not minimised, focused: a window that raises no blocker in automatic mode.
const MainWindowState kShown{true, false, true};

TEST(AdmissionGate, PermitsCountUntilDroppedExactlyOnce) {
  auto gate = AdmissionGate::create();
  {
    // Whatever this block still holds is released at its end, which the two zero checks after it
    // rely on.
    auto launch = gate->admit(AdmissionKind::Launch);
    auto write = gate->admit(AdmissionKind::ConfigWrite);
    ASSERT_TRUE(launch.ok() && write.ok());
    EXPECT_EQ(launch->kind(), AdmissionKind::Launch);
    EXPECT_EQ(gate->launches_in_flight(), 1u);
    EXPECT_EQ(gate->config_writes_in_flight(), 1u);

    // Moved into a task and dropped there: counted once, released once.
    AdmissionPermit moved = std::move(launch).value();
    // The closure owns the permit, so the count falls from 1 to 0 on another thread. The emptied
    // permits left behind in `launch` and `moved` must give back nothing when they are destroyed
    // later.
    std::thread([p = std::move(moved)] {}).join();
    EXPECT_EQ(gate->launches_in_flight(), 0u);

    auto again = gate->admit(AdmissionKind::ConfigWrite);
    ASSERT_TRUE(again.ok());
    // Two writes are counted at this point, one held by `write` and one by `again`. Move
    // assignment has to release the old permit before taking the new one: 2 becomes 1, where a
    // plain overwrite would leave the count at 2 for good.
    AdmissionPermit target = std::move(write).value();
    target = std::move(again).value();  // the overwritten permit is released
    EXPECT_EQ(gate->config_writes_in_flight(), 1u);
  }
  EXPECT_EQ(gate->launches_in_flight(), 0u);
  EXPECT_EQ(gate->config_writes_in_flight(), 0u);
}

TEST(AdmissionGate, PermitKeepsTheGateAlive) {
  std::optional<AdmissionPermit> permit;
  std::weak_ptr<AdmissionGate> weak;
  {
    auto gate = AdmissionGate::create();
    // A weak pointer watches the gate without owning it, so it cannot be what keeps the gate
    // alive.
    weak = gate;
    permit.emplace(gate->admit(AdmissionKind::Launch).value());
  }
  // The last named shared_ptr went with the block. A permit writes to the gate's counter when it
  // is dropped, so it must own a share of the gate; otherwise this reset would touch freed memory.
  EXPECT_FALSE(weak.expired());
  permit.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(AdmissionGate, FinalizingRefusesEveryNewPermitButReleasesOldOnes) {
  auto gate = AdmissionGate::create();
  HeadlessApp app;
  FakeProbe probe;
  // Taken before finalizing starts, to show that a permit already granted stays valid and can
  // still be released afterwards.
  auto earlier = gate->admit(AdmissionKind::Launch);
  ASSERT_TRUE(earlier.ok());

  // Manual mode drops the project-operations blocker of the live permit.
  auto begun = gate->begin_update_finalization(FinalizationMode::Manual, probe, app);
  // An ok result with an empty list is the go-ahead, and the same call has then already set the
  // finalizing state. A result with blockers is ok too but changes nothing; an error means that
  // finalizing was already under way.
  ASSERT_TRUE(begun.ok());
  EXPECT_TRUE(begun->empty());
  EXPECT_TRUE(gate->finalizing());

  for (AdmissionKind kind : {AdmissionKind::Launch, AdmissionKind::ConfigWrite}) {
    auto refused = gate->admit(kind);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kFinalizationInProgress);
  }
  auto second = gate->begin_update_finalization(FinalizationMode::Manual, probe, app);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kFinalizationInProgress);
  // Code that wants to keep finalizing from starting gets the same refusal as a permit request,
  // not a lock it would have to wait for.
  auto hold = gate->lock_unless_finalizing();
  ASSERT_FALSE(hold.ok());
  EXPECT_EQ(hold.error(), kFinalizationInProgress);

  { AdmissionPermit drop = std::move(earlier).value(); }
  EXPECT_EQ(gate->launches_in_flight(), 0u);  // refusals counted nothing

  // Ending the finalization, as after an update that did not go through, opens the gate to permits
  // and holds again.
  gate->end_update_finalization();
  EXPECT_FALSE(gate->finalizing());
  EXPECT_TRUE(gate->admit(AdmissionKind::Launch).ok());
  EXPECT_TRUE(gate->lock_unless_finalizing().ok());
}

// One row of the decision table. A row finalizes exactly when its expected list is empty.
struct BlockerCase {
  const char* name;
  FinalizationMode mode;
  FakeProbe probe;
  // No value stands for an app without a main window; a field without a value inside the state
  // stands for something that could not be read.
  std::optional<MainWindowState> window;
  int launch_permits = 0;
  int write_permits = 0;
  bool unhealthy = false;
  // Compared as a vector, so the order of the blockers counts as well as their presence.
  std::vector<B> expected;
  bool finalizes;
};

TEST(AdmissionGate, BlockerListAndDecision) {
  using M = FinalizationMode;
  // The arguments follow the order of the flags: services, recovery, actions, project start,
  // runners.
  auto probe = [](bool s, bool r, bool a, bool p, bool t) {
    FakeProbe f;
    f.services = s;
    f.recovery = r;
    f.actions = a;
    f.project_start = p;
    f.runners = t;
    return f;
  };
  const FakeProbe none;
  // Manual mode lets running work go when nothing else blocks, but names it again beside a config
  // blocker: a service alone gives an empty list, a service plus one write gives Services and
  // ConfigSave. Several causes can share a blocker, so a recovery, an unfinished project start and
  // a launch permit together yield one ProjectOperations. In automatic mode a visibility or
  // minimised state that cannot be read blocks just like a hidden window.
  const std::vector<BlockerCase> cases = {
      {"manual: running work is dropped",
       M::Manual,
       probe(true, false, true, false, true),
       std::nullopt,
       0,
       0,
       false,
       {},
       true},
      {"manual: a write in flight", M::Manual, none, kShown, 0, 1, false, {B::ConfigSave}, false},
      {"manual: write and service",
       M::Manual,
       probe(true, false, false, false, false),
       kShown,
       0,
       1,
       false,
       {B::Services, B::ConfigSave},
       false},
      {"manual: unhealthy store", M::Manual, none, kShown, 0, 0, true, {B::ConfigSave}, false},
      {"automatic: service and minimised window",
       M::Automatic,
       probe(true, false, false, false, false),
       MainWindowState{true, true, false},
       0,
       0,
       false,
       {B::Services, B::WindowHidden},
       false},
      {"automatic: project operations once",
       M::Automatic,
       probe(false, true, false, true, false),
       kShown,
       1,
       0,
       false,
       {B::ProjectOperations},
       false},
      {"automatic: every source, code order",
       M::Automatic,
       probe(true, true, true, true, true),
       MainWindowState{false, false, false},
       2,
       1,
       true,
       {B::Services, B::Actions, B::Terminals, B::ProjectOperations, B::ConfigSave,
        B::WindowHidden},
       false},
      {"automatic: nothing, window shown", M::Automatic, none, kShown, 0, 0, false, {}, true},
      {"automatic: no window",
       M::Automatic,
       none,
       std::nullopt,
       0,
       0,
       false,
       {B::WindowHidden},
       false},
      {"automatic: visibility unreadable",
       M::Automatic,
       none,
       MainWindowState{std::nullopt, false, true},
       0,
       0,
       false,
       {B::WindowHidden},
       false},
      {"automatic: minimised state unreadable",
       M::Automatic,
       none,
       MainWindowState{true, std::nullopt, true},
       0,
       0,
       false,
       {B::WindowHidden},
       false},
      {"automatic: focus does not matter",
       M::Automatic,
       none,
       MainWindowState{true, false, std::nullopt},
       0,
       0,
       false,
       {},
       true},
  };
  // Copied on purpose: the table is const, while the gate needs a probe it can call and that
  // counts its calls.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own gate, because a row that finalizes would make the next one's permits
    // fail.
    auto gate = AdmissionGate::create();
    HeadlessApp app;
    app.set_main_window(c.window);
    // Holds the permits until the row ends. Dropped earlier, they would no longer count when the
    // decision is made.
    std::vector<AdmissionPermit> permits;
    for (int i = 0; i < c.launch_permits; ++i) {
      permits.push_back(gate->admit(AdmissionKind::Launch).value());
    }
    for (int i = 0; i < c.write_permits; ++i) {
      permits.push_back(gate->admit(AdmissionKind::ConfigWrite).value());
    }
    gate->set_config_health(!c.unhealthy);
    auto result = gate->begin_update_finalization(c.mode, c.probe, app);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(gate->finalizing(), c.finalizes);
  }
}

TEST(AdmissionGate, ConfigHealthAndWritesDecideSettled) {
  auto gate = AdmissionGate::create();
  HeadlessApp app;
  FakeProbe probe;
  EXPECT_TRUE(gate->config_writes_settled());
  {
    auto write = gate->admit(AdmissionKind::ConfigWrite);
    EXPECT_FALSE(gate->config_writes_settled());
  }
  gate->set_config_health(false);
  EXPECT_FALSE(gate->config_writes_settled());
  // Unhealthy keeps blocking until a later write reports healthy.
  for (int i = 0; i < 2; ++i) {
    // Asked twice because a blocked attempt must leave the gate as it was. Had the first one set
    // finalizing, the second would return an error; had it cleared the bad health, the second list
    // would be empty.
    auto r = gate->begin_update_finalization(FinalizationMode::Manual, probe, app);
    EXPECT_EQ(r.value(), std::vector<B>{B::ConfigSave});
  }
  gate->set_config_health(true);
  EXPECT_TRUE(gate->config_writes_settled());
  EXPECT_TRUE(gate->begin_update_finalization(FinalizationMode::Manual, probe, app)->empty());
}

// The gate's mutex is held while the runtime is probed: an admit that races
// with the check waits for the decision and is then refused, so no permit is
// granted once finalizing has been set.
TEST(AdmissionGate, AdmitRacingTheCheckIsRefused) {
  auto gate = AdmissionGate::create();
  HeadlessApp app;
  FakeProbe probe;
  std::mutex m;
  std::condition_variable cv;
  bool admit_returned = false;
  std::optional<Result<AdmissionPermit>> raced;
  std::thread racer;
  // Runs on the test's own thread, in the middle of the gate's check.
  probe.during = [&] {
    racer = std::thread([&] {
      auto r = gate->admit(AdmissionKind::Launch);
      // Taken only after `admit` has returned, so the racer never holds `m` while it waits for the
      // gate.
      std::lock_guard<std::mutex> lock(m);
      raced.emplace(std::move(r));
      admit_returned = true;
      cv.notify_all();
    });
    // Give a gate that wrongly left its mutex free the chance to admit.
    std::unique_lock<std::mutex> lock(m);
    // Running into the timeout is the expected outcome. Waiting without a limit would deadlock:
    // the racer needs the gate's mutex, and this thread holds it until the callback returns.
    cv.wait_for(lock, 100ms, [&] { return admit_returned; });
  };
  // Without a shown window the check would end in WindowHidden, finalizing would stay off and the
  // racing admit would rightly succeed.
  app.set_main_window(kShown);
  auto result = gate->begin_update_finalization(FinalizationMode::Automatic, probe, app);
  // The racer can finish only once the decision has released the gate. After the join, `raced` can
  // be read without locking `m`.
  racer.join();
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->empty());
  ASSERT_TRUE(raced.has_value());
  ASSERT_FALSE(raced->ok());
  EXPECT_EQ(raced->error(), kFinalizationInProgress);
  // Each of the five sources was asked once.
  EXPECT_EQ(probe.calls, 5);
}

TEST(AdmissionGate, HoldUnlessFinalizingDelaysTheCheck) {
  auto gate = AdmissionGate::create();
  HeadlessApp app;
  FakeProbe probe;
  std::atomic<bool> checked{false};
  std::thread checker;
  {
    auto hold = gate->lock_unless_finalizing();
    ASSERT_TRUE(hold.ok());
    checker = std::thread([&] {
      (void)gate->begin_update_finalization(FinalizationMode::Manual, probe, app);
      checked = true;
    });
    // While held, the check cannot have begun probing.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(checked.load());
    EXPECT_EQ(probe.calls, 0);
  }
  // Must come after the block that owns the hold; joining inside it would wait for a thread that
  // is itself waiting for the hold.
  checker.join();
  EXPECT_TRUE(checked.load());
  EXPECT_TRUE(gate->finalizing());
}

TEST(UpdateBlockerWords, RoundTripInCodeOrder) {
  // Listed by enum value, so the index ties three things together: the list of all blockers, the
  // numeric value and the word in both directions.
  const char* words[] = {"services", "actions",     "terminals",     "project-operations",
                         "editing",  "config-save", "window-hidden", "state-unavailable"};
  ASSERT_EQ(all_update_blockers().size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    B b = all_update_blockers()[i];
    EXPECT_EQ(static_cast<size_t>(b), i);
    EXPECT_EQ(update_blocker_word(b), words[i]);
    EXPECT_EQ(update_blocker_from_word(words[i]), b);
  }
  // Matching is exact: a capital letter or an empty word gives no blocker and no fallback.
  EXPECT_FALSE(update_blocker_from_word("Services").has_value());
  EXPECT_FALSE(update_blocker_from_word("").has_value());
}

}  // namespace
}  // namespace harbrine
