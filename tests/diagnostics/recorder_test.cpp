// Recording runs on every subsystem's threads, often under their locks: it
// must never wait, and everything it refuses must show in a counter. These
// tests drive the handle against a channel nobody drains (so the queue
// limits are exact) and against the collecting test writer.
#include "diagnostics/recorder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <limits>
#include <thread>

#include "diagnostics/channel.h"
#include "diagnostics/commands.h"
#include "diagnostics/memory_backend.h"
#include "diagnostics/support/test_diagnostics.h"
#include "diagnostics/writer.h"
#include "support/support.h"

namespace harbrine {
namespace {

using std::chrono::milliseconds;

// A valid event as it stands. Tests pass the same kind with an empty scope list when they need one
// that validation refuses.
Event info_event() { return Event(EventKind::AppUiReady, {Scope::app()}); }
// Error events may still enter the queue after info events have been turned away, so tests use
// these to fill it to its full 128.
Event error_event() {
  return Event(EventKind::FrontendError, {Scope::app()})
      .fact("category", "render")
      .with_severity(Severity::Error)
      .with_outcome(Outcome::Failed);
}

// A handle whose channel has no writer: what is queued stays queued.
struct Undrained {
  // Declared first because shared keeps its address and must be destroyed before it.
  ManualClock clock{1700000000000};
  std::shared_ptr<DiagnosticsShared> shared = make_diagnostics_shared(&clock);
  // The capacity equals the recorder's own limit of 128 events, so the counters, not a full
  // channel, can be seen refusing the last one.
  std::shared_ptr<WriterChannel> channel = std::make_shared<WriterChannel>(128);
  Diagnostics handle{shared, channel};
};

TEST(Recorder, DisabledHaltedAndInvalidEvents) {
  Undrained u;
  // Recording that is switched off is not a loss: neither the valid nor the malformed event may
  // touch a counter.
  u.shared->enabled = false;
  record_event(u.handle, info_event());
  record_event(u.handle, Event(EventKind::AppUiReady, {}));
  EXPECT_EQ(u.shared->queued_count.load(), 0u);
  EXPECT_EQ(u.shared->dropped.load(), 0u);
  EXPECT_EQ(u.shared->invalid.load(), 0u);

  u.shared->enabled = true;
  record_event(u.handle, Event(EventKind::AppUiReady, {}));
  EXPECT_EQ(u.shared->invalid.load(), 1u);
  record_event(u.handle, info_event());
  EXPECT_EQ(u.shared->queued_count.load(), 1u);

  // With the journal halted the event is lost, so it counts as dropped, and what was already
  // queued stays counted.
  u.shared->halted = true;
  record_event(u.handle, info_event());
  record_event(u.handle, Event(EventKind::AppUiReady, {}));  // halted counts before validating
  EXPECT_EQ(u.shared->dropped.load(), 2u);
  EXPECT_EQ(u.shared->invalid.load(), 1u);
  EXPECT_EQ(u.shared->queued_count.load(), 1u);
}

TEST(Recorder, StampsTheEventAndMeasuresItAsStored) {
  Undrained u;
  u.clock.advance(milliseconds(42));
  Event e = info_event();
  // The caller's session, seq and at are all overwritten by the recorder, so a caller cannot forge
  // them.
  e.session = "caller";
  e.seq = 5;
  e.at = 1;
  record_event(u.handle, e);
  std::optional<WriterMessage> m;
  // The message is already queued, so a deadline of now is enough and the test does not wait.
  ASSERT_EQ(u.channel->recv_until(m, std::chrono::steady_clock::now()),
            WriterChannel::Recv::Message);
  auto& em = std::get<EventMessage>(*m);
  EXPECT_EQ(em.event.session, u.shared->session);
  // The largest 64-bit value has twenty digits, so a smaller number in its place could only
  // shorten the text, and the size measured here would still cover it.
  EXPECT_EQ(em.event.seq, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(em.event.last_seq, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(em.event.at, 1700000000042u);
  EXPECT_EQ(em.event.last_at, 1700000000042u);
  EXPECT_EQ(em.event.elapsed_ms, 42u);
  EXPECT_EQ(em.epoch, 1u);
  EXPECT_EQ(em.size, write_event_json(em.event).size() + 24);
  // Taking a message off the channel does not lower the byte count; whoever consumes it has to do
  // that, or the queue would appear to fill up for good.
  EXPECT_EQ(u.shared->queued_bytes.load(), em.size);
}

TEST(Recorder, QueueLimitsLeaveRoomForErrors) {
  Undrained u;
  // Info events stop at 96, which leaves 128 - 96 = 32 places that only error events can take.
  for (int i = 0; i < 96; ++i) record_event(u.handle, info_event());
  EXPECT_EQ(u.shared->queued_count.load(), 96u);
  record_event(u.handle, info_event());
  EXPECT_EQ(u.shared->dropped.load(), 1u);
  for (int i = 0; i < 32; ++i) record_event(u.handle, error_event());
  EXPECT_EQ(u.shared->queued_count.load(), 128u);
  // Severity helps only up to the full 128: the next error is dropped like any other event, and
  // the count does not move.
  record_event(u.handle, error_event());
  EXPECT_EQ(u.shared->dropped.load(), 2u);
  EXPECT_EQ(u.shared->queued_count.load(), 128u);
}

TEST(Recorder, QueuedBytesMayReachTheLimitExactly) {
  Undrained u;
  // The size of one stamped info event, measured through a first record.
  record_event(u.handle, info_event());
  const uint64_t size = u.shared->queued_bytes.load();
  // Sets the counter directly instead of queueing many events. The clock stands still, so the next
  // event has the same size and lands exactly on 131,072, while the one after would pass it and is
  // dropped without changing the bytes.
  u.shared->queued_bytes = 131072 - size;  // room for exactly one more
  record_event(u.handle, info_event());
  EXPECT_EQ(u.shared->queued_bytes.load(), 131072u);
  EXPECT_EQ(u.shared->dropped.load(), 0u);
  record_event(u.handle, info_event());
  EXPECT_EQ(u.shared->dropped.load(), 1u);
  EXPECT_EQ(u.shared->queued_bytes.load(), 131072u);
  EXPECT_EQ(u.shared->queued_count.load(), 2u);
}

TEST(Recorder, LimitsHoldUnderConcurrentRecording) {
  Undrained u;
  std::vector<std::thread> threads;
  // Eight threads of 50 make 400 attempts for 128 places. A limit checked and then raised in two
  // separate steps could let in more, and a lost increment would spoil the 272 drops expected.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) record_event(u.handle, error_event());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(u.shared->queued_count.load(), 128u);
  EXPECT_EQ(u.shared->dropped.load(), 400u - 128u);
}

TEST(Recorder, CountersStopAtTheirLargestValue) {
  Undrained u;
  // One more ordinary increment would wrap this to zero and hide every loss so far.
  u.shared->dropped = std::numeric_limits<uint64_t>::max();
  // Starts one below the largest value: the first invalid event reaches it, the second must leave
  // it there.
  u.shared->invalid = std::numeric_limits<uint64_t>::max() - 1;
  u.shared->halted = true;
  record_event(u.handle, info_event());
  // Halted is checked before validation, so it has to be cleared for the malformed events to reach
  // the invalid counter.
  u.shared->halted = false;
  record_event(u.handle, Event(EventKind::AppUiReady, {}));
  record_event(u.handle, Event(EventKind::AppUiReady, {}));
  EXPECT_EQ(u.shared->dropped.load(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(u.shared->invalid.load(), std::numeric_limits<uint64_t>::max());
}

TEST(Recorder, RequestsWaitAtMostTheirDeadlineIncludingTheSend) {
  Undrained u;
  auto t0 = std::chrono::steady_clock::now();
  // Nobody answers, so this runs into its deadline. The request stays in the channel and takes one
  // of the 128 places, which is why 127 events fill it afterwards.
  auto reply = request_diagnostics(u.handle, StatusCommand{}, milliseconds(50));
  EXPECT_EQ(std::get<DiagnosticsError>(reply), DiagnosticsError::Degraded);
  // A full channel: the send itself waits and gives up at the deadline.
  for (int i = 0; i < 127; ++i) {
    (void)u.channel->try_send(EventMessage{info_event(), 0, 1});
  }
  reply = request_diagnostics(u.handle, StatusCommand{}, milliseconds(50));
  EXPECT_EQ(std::get<DiagnosticsError>(reply), DiagnosticsError::Degraded);
  // Two waits of 50 ms should take about a tenth of a second; the wide bound allows for a slow
  // machine and still catches a wait without end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // With no writer to ask, the status is put together from the shared state, so enabled is still
  // reported truthfully while health names the missing writer.
  DiagnosticsStatus fallback = diagnostics_status_reply(u.handle);
  EXPECT_FALSE(fallback.healthy);
  EXPECT_EQ(fallback.health, "unavailable_writer");
  EXPECT_TRUE(fallback.enabled);
}

TEST(Recorder, AfterShutdownEverythingIsDroppedOrDegraded) {
  TestDiagnostics d = start_test_diagnostics();
  auto reply = request_diagnostics(d.handle, ShutdownCommand{}, kShutdownDeadline * 20);
  EXPECT_TRUE(std::holds_alternative<ReplyDone>(reply));
  // The reply to the shutdown can come before the writer has ended, so the checks below wait for
  // the end itself.
  ASSERT_TRUE(wait_for_writer_end(d.handle, milliseconds(5000)));
  record_event(d.handle, info_event());
  // The event is refused and not queued: with no writer left, a queued one would hold its place in
  // the counters for good.
  EXPECT_EQ(d.handle.shared().dropped.load(), 1u);
  EXPECT_EQ(d.handle.shared().queued_count.load(), 0u);
  auto t0 = std::chrono::steady_clock::now();
  reply = request_diagnostics(d.handle, StatusCommand{}, milliseconds(2000));
  EXPECT_EQ(std::get<DiagnosticsError>(reply), DiagnosticsError::Degraded);
  EXPECT_LT(std::chrono::steady_clock::now() - t0,
            milliseconds(1000));  // at once, not at the deadline
}

// Events that reached the channel behind the Shutdown are never stored;
// they are lost, so they count as dropped rather than vanishing.
TEST(Recorder, EventsQueuedBehindShutdownCountAsDropped) {
  // The factory runs on the writer's thread, so blocking in it holds the writer back while this
  // thread goes on filling the queue.
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  Diagnostics d = start_diagnostics_with([started](const std::shared_ptr<DiagnosticsShared>& s) {
    started.wait();  // the writer holds off until the queue is laid out
    return JournalWriter(s);
  });
  auto slot = std::make_shared<ReplySlot>();
  // Sent first, so that the events below are certain to be behind it in the channel.
  ASSERT_EQ(d.channel().try_send(RequestMessage{ShutdownCommand{}, ReplySender(slot)}),
            WriterChannel::Send::Sent);
  for (int i = 0; i < 3; ++i) record_event(d, info_event());
  // Four messages are waiting but the count is 3: requests are not included in it.
  EXPECT_EQ(d.shared().queued_count.load(), 3u);
  go.set_value();
  ASSERT_TRUE(slot->wait(std::chrono::steady_clock::now() + milliseconds(5000)));
  ASSERT_TRUE(wait_for_writer_end(d, milliseconds(5000)));
  // Each leftover event moves from the queue counters to dropped, and both its place and its bytes
  // are given back.
  EXPECT_EQ(d.shared().dropped.load(), 3u);
  EXPECT_EQ(d.shared().queued_count.load(), 0u);
  EXPECT_EQ(d.shared().queued_bytes.load(), 0u);
}

// An update's relaunch shuts the journal down before the exit sequence does
// it again: the second request must not wait its deadline on a writer that
// has ended, whether it queued behind the first or came after the end.
TEST(Recorder, ASecondShutdownDoesNotWaitOnAnEndedWriter) {
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  Diagnostics d = start_diagnostics_with([started](const std::shared_ptr<DiagnosticsShared>& s) {
    started.wait();
    return JournalWriter(s);
  });
  auto first = std::make_shared<ReplySlot>();
  auto second = std::make_shared<ReplySlot>();
  // Both requests are queued before the writer starts, so the second is certain to be behind the
  // first when the writer ends.
  ASSERT_EQ(d.channel().try_send(RequestMessage{ShutdownCommand{}, ReplySender(first)}),
            WriterChannel::Send::Sent);
  ASSERT_EQ(d.channel().try_send(RequestMessage{ShutdownCommand{}, ReplySender(second)}),
            WriterChannel::Send::Sent);
  go.set_value();
  const auto long_wait = std::chrono::steady_clock::now() + milliseconds(60000);
  EXPECT_TRUE(first->wait(long_wait)) << "the first is answered";
  // False here has to mean that the slot was closed, not that time ran out; the check on the clock
  // below tells the two apart.
  EXPECT_FALSE(second->wait(long_wait)) << "closed unanswered with the writer";
  EXPECT_LT(std::chrono::steady_clock::now(), long_wait - milliseconds(30000));

  ASSERT_TRUE(wait_for_writer_end(d, milliseconds(5000)));
  const auto t0 = std::chrono::steady_clock::now();
  // The other way to be late: this request is made after the end and must be refused at once, far
  // short of its 60 seconds.
  EXPECT_EQ(
      std::get<DiagnosticsError>(request_diagnostics(d, ShutdownCommand{}, milliseconds(60000))),
      DiagnosticsError::Degraded);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(30000));
}

TEST(Recorder, WriterEndsWhenTheLastHandleGoes) {
  std::shared_ptr<DiagnosticsShared> shared;
  {
    TestDiagnostics d = start_test_diagnostics();
    // Kept so the end can be observed after the handles are gone. Holding the shared state alone
    // must not keep the writer running.
    shared = d.handle.shared_ptr();
    Diagnostics copy = d.handle;
    Diagnostics another = copy;
    // Assigning over a live handle must release the old reference as well as take the new one; a
    // miscount would leave the writer running after the block.
    another = d.handle;
  }
  EXPECT_TRUE(wait_for_writer_end(*shared, milliseconds(5000)));
}

TEST(Recorder, WithoutStorageEveryEventIsDroppedAndEveryRequestDegraded) {
  Diagnostics d = diagnostics_without_storage();
  EXPECT_TRUE(d.shared().halted.load());
  record_event(d, info_event());
  EXPECT_EQ(d.shared().dropped.load(), 1u);
  EXPECT_EQ(std::get<DiagnosticsError>(request_diagnostics(d, ClearCommand{}, milliseconds(100))),
            DiagnosticsError::Degraded);
  // A zero wait succeeds because no writer was ever started, so an exit sequence is not held up by
  // it.
  EXPECT_TRUE(wait_for_writer_end(d, milliseconds(0)));
}

// The one thread whose creation may fail without ending the program: the
// start-up goes on with a halted journal. The child gives up root and gets
// a process limit of zero, so creating the writer thread really fails.
int start_without_a_thread() {
  // Value initialisation makes both the soft and the hard limit zero. The group is changed before
  // the user, because a process that has given up root may no longer change its group.
  rlimit none{};
  if (::setgid(testing::unprivileged_gid()) != 0 || ::setuid(testing::unprivileged_uid()) != 0 ||
      ::setrlimit(RLIMIT_NPROC, &none) != 0) {
    return 2;
  }
  bool opened = false;
  Diagnostics d = start_diagnostics_with([&](const std::shared_ptr<DiagnosticsShared>& s) {
    opened = true;
    return JournalWriter(s);
  });
  // The factory must not have run at all. Each later check returns its own code, so the child's
  // exit status shows which step failed.
  if (opened || !d.shared().halted.load()) return 3;
  record_event(d, info_event());
  if (d.shared().dropped.load() != 1) return 4;
  const DiagnosticsStatus status = diagnostics_status_reply(d);
  if (status.healthy || status.health != "unavailable_writer") return 5;
  if (!wait_for_writer_end(d, milliseconds(0))) return 6;
  return 0;
}

TEST(Recorder, AWriterThreadThatCannotBeCreatedLeavesTheJournalHalted) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // Dropping root and the process limit cannot be undone, so it happens in a forked child. Leaving
  // through _exit skips the exit handlers inherited from the test process.
  EXPECT_EXIT(::_exit(start_without_a_thread()), ::testing::ExitedWithCode(0), "");
}

TEST(ScopeLabels, ActionsLabelledWithTheirProjectUpTo64) {
  Undrained u;
  std::vector<ScopeLabel> labels;
  // Labels a0 to a63 fill the 64 places, and a64 to a69 are left out without being counted.
  for (int i = 0; i < 70; ++i) labels.push_back({"a" + std::to_string(i), ScopeKind::Action, "p1"});
  labels.push_back({std::string(129, 'x'), ScopeKind::Action, "p2"});
  set_scope_labels(u.handle, labels);
  EXPECT_EQ(u.shared->labels.size(), 64u);
  // Overflow is not a lost event; an id too long to be a scope is.
  EXPECT_EQ(u.shared->dropped.load(), 1u);
  EXPECT_EQ(scope_label_project(u.handle, "a3"), std::optional<std::string>("p1"));
  EXPECT_EQ(scope_label_project(u.handle, "a65"), std::nullopt);

  // Busy labels: nothing changes and the lookup skips.
  std::lock_guard<std::mutex> busy(u.shared->labels_mutex);
  // The check needs a second thread because this one already owns the mutex, and trying to lock a
  // std::mutex again from its owner is undefined behaviour.
  std::thread other([&] {
    // An empty list would clear the labels if it got through, so the 64 still present afterwards
    // show that the call gave up.
    set_scope_labels(u.handle, {});
    EXPECT_EQ(scope_label_project(u.handle, "a3"), std::nullopt);
  });
  other.join();
  EXPECT_EQ(u.shared->labels.size(), 64u);
}

TEST(FrontendIntake, SizeShapeAndRegistry) {
  TestDiagnostics d = start_test_diagnostics();
  auto word = [&](std::string_view input) -> std::string {
    auto r = frontend_event(d.handle, input);
    return r.ok() ? "ok" : std::string(diagnostics_error_word(r.error()));
  };
  std::string padded = R"({"event":"app.ui_ready"})";
  // Pads with spaces to exactly 2,048 bytes, which keeps the JSON valid, so size is the only
  // ground for refusing it.
  padded += std::string(2048 - padded.size(), ' ');
  // The second input gives the event and its facts by position in an array, and this is accepted
  // as well as the object form. An unknown kind, a known one the frontend may not send and
  // malformed JSON all get the same word.
  struct Case {
    std::string input;
    std::string word;
  } cases[] = {
      {R"({"event":"app.ui_ready"})", "ok"},
      {R"(["frontend.error",{"category":"render","frames":["app_root"]}])", "ok"},
      {R"({"event":"frontend.error"})", "invalid_selection"},
      {R"({"event":"mcp.operation","facts":{"category":"read"}})", "invalid_selection"},
      {R"({"event":"app.session_started"})", "invalid_selection"},
      {R"({"event":"app.ui_ready","facts":{},"extra":1})", "invalid_selection"},
      {R"({"event":"app.ui_ready","event":"app.ui_ready"})", "invalid_selection"},
      {R"({"event":"app.ui_ready","facts":null})", "invalid_selection"},
      {R"({"event":"app.nope"})", "invalid_selection"},
      {R"([])", "invalid_selection"},
      {R"({"event":"app.ui_ready"} x)", "invalid_selection"},
      {padded, "too_large"},  // fits 2,048 but not once wrapped
      {padded + " ", "too_large"},
  };
  uint64_t refused = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(word(c.input), c.word) << c.input;
    if (c.word != "ok") ++refused;
  }
  // All eleven refusals count as invalid, the two for size included.
  EXPECT_EQ(d.handle.shared().invalid.load(), refused);
  ASSERT_TRUE(d.recorded->wait_for(2, milliseconds(5000)));
  auto events = d.recorded->events();
  EXPECT_EQ(events[0].event, EventKind::AppUiReady);
  EXPECT_EQ(events[0].severity, Severity::Info);
  EXPECT_EQ(events[0].outcome, Outcome::Observed);
  EXPECT_EQ(events[0].scope, std::vector<Scope>{Scope::app()});
  EXPECT_TRUE(events[0].facts.empty());
  EXPECT_EQ(events[1].severity, Severity::Error);
  EXPECT_EQ(events[1].outcome, Outcome::Failed);

  // The switches are tested before the input is read, with disabled ahead of halted: the text that
  // is not JSON gets disabled, and neither call raises the invalid counter.
  d.handle.shared().halted = true;
  EXPECT_EQ(word(R"({"event":"app.ui_ready"})"), "degraded");
  d.handle.shared().enabled = false;
  EXPECT_EQ(word("not even json"), "disabled");
  EXPECT_EQ(d.handle.shared().invalid.load(), refused);
}

TEST(FrontendIntake, RateBucketOfTwentyRefillingTenPerSecond) {
  // Declared outside the block so that it outlives the diagnostics, and thread-safe because the
  // test moves it while the writer's thread is running.
  testing::ThreadSafeManualClock clock(1700000000000);
  {
    TestDiagnostics d = start_test_diagnostics(&clock);
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(frontend_event(d.handle, R"({"event":"app.ui_ready"})").ok());
    // The clock has not moved, so the twenty calls emptied the bucket. This one is well formed, so
    // it counts as dropped and not as invalid.
    auto r = frontend_event(d.handle, R"({"event":"app.ui_ready"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), DiagnosticsError::Degraded);
    EXPECT_EQ(d.handle.shared().dropped.load(), 1u);
    // At ten per second, 100 ms gives back exactly one token: the next call passes and the one
    // after it is refused.
    clock.advance(milliseconds(100));
    EXPECT_TRUE(frontend_event(d.handle, R"({"event":"app.ui_ready"})").ok());
    EXPECT_FALSE(frontend_event(d.handle, R"({"event":"app.ui_ready"})").ok());
    // The twenty from the full bucket and the one after the refill make 21 events.
    EXPECT_TRUE(d.recorded->wait_for(21, milliseconds(5000)));
    (void)request_diagnostics(d.handle, ShutdownCommand{}, milliseconds(5000));
    // The writer has to be finished before the block ends and the clock goes out of scope.
    EXPECT_TRUE(wait_for_writer_end(d.handle, milliseconds(5000)));
  }
}

}  // namespace
}  // namespace harbrine
