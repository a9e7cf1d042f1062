// The headless AppHandle is what every subsystem test stands on, so its
// promises must hold exactly: emit never waits for the main loop and keeps
// order, listeners and posted tasks run only on the main thread and in order,
// and the managed-state registry keeps its first object.
#include "shell/headless_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace harbrine {
namespace {

using namespace std::chrono_literals;

// Letters, digits and - / : _ pass, and at least one character is needed. The two bytes of the
// accented letter fail as neither.
TEST(EventName, FrameworkRule) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  const Case cases[] = {
      {"service-status", true},
      {"a/b:c_d-9", true},
      {"X", true},
      {"", false},
      {"with space", false},
      {"dot.ted", false},
      {"caf\xc3\xa9", false},
      {"a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_event_name(c.name), c.valid) << c.name;
}

TEST(HeadlessApp, EmitCapturesAtOnceWithoutTheMainLoop) {
  HeadlessApp app;
  ASSERT_TRUE(app.emit("one", json::Value(json::Object{{"b", 1}, {"a", 2}})).ok());
  ASSERT_TRUE(app.emit_text("two", "[1]").ok());
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  // Compact, in the value's own member order (not sorted).
  EXPECT_EQ(events[0].name, "one");
  EXPECT_EQ(events[0].payload, R"({"b":1,"a":2})");
  EXPECT_EQ(events[1].seq, events[0].seq + 1);
  EXPECT_EQ(app.pending_tasks(), 0u);  // no listener, nothing queued

  Status bad = app.emit("bad name", json::Value(1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), kInvalidEventName);
  EXPECT_EQ(app.event_count(), 2u);
}

// Threads may interleave freely, but within one thread the order must hold. next[t] is the number
// expected from thread t: after [2,0] and [2,1] it is 2, so a lost, doubled or swapped event of
// that thread fails the comparison.
TEST(HeadlessApp, EmitsFromManyThreadsKeepEachThreadsOrder) {
  HeadlessApp app;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&app, t] {
      for (int i = 0; i < kPerThread; ++i) {
        (void)app.emit("e", json::Value(json::Array{t, i}));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto events = app.events();
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int64_t> next(kThreads, 0);
  for (size_t k = 0; k < events.size(); ++k) {
    // seq counts from 0 over all threads without gaps, so it equals the position in the record.
    EXPECT_EQ(events[k].seq, k);
    json::Value v = events[k].value();
    auto t = v.as_array()[0].as_unsigned();
    EXPECT_EQ(static_cast<int64_t>(v.as_array()[1].as_unsigned()), next[t]++);
  }
}

TEST(HeadlessApp, ListenersRunOnTheMainThreadInEmissionOrder) {
  HeadlessApp app;
  std::vector<std::string> seen;
  std::vector<bool> on_main;
  ListenerId id = app.listen("tick", [&](std::string_view name, const std::string& payload) {
    seen.push_back(std::string(name) + "=" + payload);
    on_main.push_back(app.on_main_thread());
  });
  app.listen("other", [&](std::string_view, const std::string&) { seen.push_back("other"); });

  std::thread worker([&] {
    (void)app.emit("tick", json::Value(1));
    (void)app.emit("tock", json::Value(2));  // no listener
    (void)app.emit("tick", json::Value(3));
  });
  worker.join();
  EXPECT_TRUE(seen.empty());  // nothing runs until the main loop turns
  // Two tasks for three emissions, as tock has no listener to deliver to.
  EXPECT_EQ(app.run_pending(), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"tick=1", "tick=3"}));
  EXPECT_EQ(on_main, (std::vector<bool>{true, true}));

  // An unlisten between emit and delivery wins.
  (void)app.emit("tick", json::Value(4));
  // The delivery is already queued here, so the listener must be looked up when the task runs, not
  // when the event is emitted.
  app.unlisten(id);
  app.run_pending();
  EXPECT_EQ(seen.size(), 2u);
}

TEST(HeadlessApp, PostedTasksRunInOrderOnlyWhenDriven) {
  HeadlessApp app;
  std::vector<int> order;
  // While task 1 runs, 2 is already waiting, so 3 goes behind it. run_pending also runs what is
  // posted meanwhile, hence its count of 3 for two tasks queued at the start.
  app.post_main([&] {
    order.push_back(1);
    app.post_main([&] { order.push_back(3); });  // queued behind 2, never inline
  });
  app.post_main([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(app.run_pending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(app.run_one());

  // A task posted by another thread wakes a main loop that waits for it.
  std::atomic<bool> ran{false};
  // The join comes after run_until, so the task may arrive while the loop is already waiting.
  std::thread poster([&] { app.post_main([&] { ran = true; }); });
  EXPECT_TRUE(app.run_until([&] { return ran.load(); }, 10s));
  poster.join();
  EXPECT_FALSE(app.run_until([] { return false; }, 20ms));  // bounded

  // After closing, post_main reports false and keeps nothing, so a caller must not count on the
  // task running.
  app.close_main_loop();
  EXPECT_FALSE(app.post_main([] {}));
  EXPECT_EQ(app.pending_tasks(), 0u);
}

TEST(HeadlessApp, MainThreadIsTheConstructingOneUntilAdopted) {
  HeadlessApp app;
  EXPECT_TRUE(app.on_main_thread());
  // Starts as the opposite of what is expected, so the check fails if the thread never writes it.
  bool other_is_main = true;
  std::thread([&] { other_is_main = app.on_main_thread(); }).join();
  EXPECT_FALSE(other_is_main);
  // The statement runs in a child process that must end with code 101; the thread is made inside
  // it, so the exit does not end the test program.
  EXPECT_EXIT(std::thread([&] { app.run_one(); }).join(), ::testing::ExitedWithCode(101),
              "off the main thread");

  // Adopting moves the role: the constructing thread loses it, even after the adopting thread has
  // ended.
  std::thread([&] {
    app.adopt_main_thread();
    other_is_main = app.on_main_thread();
  }).join();
  EXPECT_TRUE(other_is_main);
  EXPECT_FALSE(app.on_main_thread());
}

TEST(HeadlessApp, WaitForEventMatchesLaterEventsWithinItsBound) {
  HeadlessApp app;
  (void)app.emit("status", json::Value(json::Object{{"s", "starting"}}));
  // One event is recorded, so the cursor is 1 and the search skips it. The worker's two events get
  // seq 1 and 2, and the second is the match.
  size_t cursor = app.event_count();
  std::thread worker([&] {
    (void)app.emit("status", json::Value(json::Object{{"s", "starting"}}));
    (void)app.emit("status", json::Value(json::Object{{"s", "running"}}));
  });
  auto running = app.wait_for_event(
      "status", [](const json::Value& v) { return v.find("s")->as_string() == "running"; }, 10s,
      cursor);
  worker.join();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->seq, 2u);

  // Events before the cursor are not looked at; the wait ends at its bound.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(app.wait_for_event("status", nullptr, 30ms, app.event_count()).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // Without a cursor the recorded events count too, and with no time to wait the record is still
  // searched once.
  EXPECT_TRUE(app.wait_for_event("status", nullptr, 0ms).has_value());
}

TEST(HeadlessApp, EmitFailureIsReturnedAndNothingIsCaptured) {
  HeadlessApp app;
  int delivered = 0;
  app.listen("x", [&](std::string_view, const std::string&) { ++delivered; });
  app.set_emit_failure("web view gone");
  Status s = app.emit("x", json::Value(1));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "web view gone");
  app.set_emit_failure(std::nullopt);
  EXPECT_TRUE(app.emit("x", json::Value(2)).ok());
  app.run_pending();
  // The failed emit left neither a record nor a queued delivery, so both counts come from the
  // second one alone.
  EXPECT_EQ(app.event_count(), 1u);
  EXPECT_EQ(delivered, 1);
}

struct Counter {
  int value = 0;
};
struct Missing {};

TEST(HeadlessApp, ManagedStateKeepsTheFirstObjectPerType) {
  HeadlessApp app;
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  auto first = std::make_shared<Counter>();
  first->value = 1;
  EXPECT_TRUE(app.manage(first));
  auto second = std::make_shared<Counter>();
  second->value = 2;
  EXPECT_FALSE(app.manage(second));
  EXPECT_EQ(app.state<Counter>().value, 1);
  // The registry holds the very object passed in, not a copy.
  EXPECT_EQ(app.try_state<Counter>().get(), first.get());
  // state has no way to say that nothing is there and ends the process; try_state returns null
  // instead.
  EXPECT_EXIT((void)app.state<Missing>(), ::testing::ExitedWithCode(101),
              "managed state is not registered");
}

TEST(HeadlessApp, WindowActionsChangeTheSettableState) {
  HeadlessApp app;
  EXPECT_FALSE(app.main_window().has_value());
  EXPECT_FALSE(app.show_main_window().ok());  // no window yet

  app.set_main_window(MainWindowState{true, true, false});
  ASSERT_TRUE(app.unminimize_main_window().ok());
  ASSERT_TRUE(app.focus_main_window().ok());
  auto w = app.main_window();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->minimized, false);
  EXPECT_EQ(w->focused, true);
  ASSERT_TRUE(app.hide_main_window().ok());
  EXPECT_EQ(app.main_window()->visible, false);
  // Hiding also takes the focus away.
  EXPECT_EQ(app.main_window()->focused, false);
  // The show that failed for want of a window is listed too: the record holds requests, not
  // successes.
  EXPECT_EQ(app.window_actions(),
            (std::vector<std::string>{"show", "unminimize", "focus", "hide"}));
}

TEST(HeadlessApp, NotifyExitAndPathsAreCaptured) {
  HeadlessApp app("/cfg", "");
  app.notify("Service crashed", "api exited");
  EXPECT_EQ(app.notifications().size(), 1u);
  EXPECT_EQ(app.notifications()[0].body, "api exited");
  EXPECT_FALSE(app.exit_code().has_value());
  app.exit(3);
  app.exit(0);
  // The first exit code stands, and exit returns to its caller here.
  EXPECT_EQ(app.exit_code(), 3);
  EXPECT_EQ(app.app_config_dir().value(), "/cfg");
  EXPECT_FALSE(app.app_data_dir().ok());
}

TEST(HeadlessApp, TeardownDropsQueuedTasksUnrun) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool ran = false;
  {
    HeadlessApp app;
    // The task is the sole owner of the int, so watch expires only if the queued task is
    // destroyed, captures and all, with the app.
    app.post_main([keep = std::move(alive), &ran] { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace harbrine
