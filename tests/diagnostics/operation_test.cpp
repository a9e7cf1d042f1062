// Every begun operation must end in the journal exactly once, even when the
// code that began it returns early: these pin the records the guard makes
// and their severities and durations on the test clock.
#include "diagnostics/operation.h"

#include <gtest/gtest.h>

#include <chrono>

#include "diagnostics/support/test_diagnostics.h"

namespace harbrine {
namespace {

using std::chrono::milliseconds;

// Sets neither outcome nor severity: begin supplies Requested for the first record, and a test
// that cares about severity adds its own.
Event start_template() {
  return Event(EventKind::ServiceOperation, service_scopes("web", "api"))
      .fact("kind", "start")
      .fact("ownership", "owned");
}

class OperationTest : public ::testing::Test {
 protected:
  // Must stay above d, which holds its address: members are destroyed in reverse order, so the
  // clock outlives the diagnostics that read it.
  ManualClock clock{1700000000000};
  TestDiagnostics d = start_test_diagnostics(&clock);

  std::vector<Event> wait_events(size_t n) {
    // A timeout only marks the test as failed and still returns what has arrived, so callers
    // assert the size before they index.
    EXPECT_TRUE(d.recorded->wait_for(n, milliseconds(5000)));
    return d.recorded->events();
  }
};

TEST_F(OperationTest, RecordKeepsItOpenAndTheDropFinishesAsFailedUnknown) {
  std::string id;
  {
    // Begin records Requested at 0 ms, record follows at 5, and leaving the block ends the
    // operation at 5 + 7 = 12 ms. Durations count from begin, not from the previous record.
    Operation op = Operation::begin(d.handle, start_template().with_severity(Severity::Warn));
    id = op.id();
    clock.advance(milliseconds(5));
    // Applies to later records only: the Requested event was made before this and has no run,
    // while Accepted carries it.
    op.set_run("r9-9");
    op.record(Outcome::Accepted);
    EXPECT_FALSE(op.finished());
    clock.advance(milliseconds(7));
  }
  auto events = wait_events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].outcome, Outcome::Requested);
  EXPECT_EQ(events[0].severity, Severity::Warn);  // the template's own
  EXPECT_FALSE(events[0].duration_ms.has_value());
  EXPECT_FALSE(events[0].run.has_value());
  EXPECT_EQ(events[1].outcome, Outcome::Accepted);
  // The template's Warn is not inherited; Accepted gets Info and the failed end gets Error.
  EXPECT_EQ(events[1].severity, Severity::Info);
  EXPECT_EQ(events[1].duration_ms, std::optional<uint64_t>(5));
  EXPECT_EQ(events[1].run, std::optional<std::string>("r9-9"));
  EXPECT_EQ(events[2].outcome, Outcome::Failed);
  EXPECT_EQ(events[2].severity, Severity::Error);
  EXPECT_EQ(events[2].duration_ms, std::optional<uint64_t>(12));
  EXPECT_EQ(events[2].facts.at("category"), json::Value("unknown"));
  for (const auto& e : events) {
    EXPECT_EQ(e.operation, std::optional<std::string>(id));
    EXPECT_EQ(e.scope, service_scopes("web", "api"));
  }
  EXPECT_EQ(events[0].facts.count("category"), 0u);
}

TEST_F(OperationTest, FinishRecordsOnceAndNothingAfter) {
  {
    Operation op = Operation::begin(d.handle, start_template());
    // The first finish decides the outcome. The second is ignored, and neither the moved guard nor
    // the one it was moved from may add a record when the block ends.
    op.finish(Outcome::Cancelled);
    op.finish(Outcome::Succeeded);
    EXPECT_TRUE(op.finished());
    Operation moved = std::move(op);  // a moved guard carries its state
  }
  record_event(d.handle, Event(EventKind::AppUiReady, {Scope::app()}));  // a fence
  auto events = wait_events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].outcome, Outcome::Cancelled);
  EXPECT_EQ(events[1].severity, Severity::Info);
  // If a late record had slipped in after Cancelled, it would stand here in the fence's place.
  EXPECT_EQ(events[2].event, EventKind::AppUiReady);
}

TEST_F(OperationTest, WithoutAHandleNothingIsRecorded) {
  {
    Operation op = Operation::begin(std::nullopt, start_template());
    // An id is made even when there is nowhere to record, so callers can use it without checking
    // for a handle.
    EXPECT_EQ(op.id()[0], 'r');
    op.record(Outcome::Accepted);
    Operation other = Operation::begin(std::nullopt, start_template());
    other.finish(Outcome::Succeeded);
    // The first is dropped unfinished.
  }
  // Recorded last so that it must be the first event to arrive; anything written by the two guards
  // above would have come before it.
  record_event(d.handle, Event(EventKind::AppUiReady, {Scope::app()}));
  auto events = wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, EventKind::AppUiReady);
}

TEST_F(OperationTest, IdsOfOneMillisecondDifferInTheCounter) {
  // The clock does not move between the two calls, so the part before the dash is equal and only
  // the rest can tell the ids apart.
  Operation a = Operation::begin(d.handle, start_template());
  Operation b = Operation::begin(d.handle, start_template());
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.id().substr(0, a.id().find('-')), b.id().substr(0, b.id().find('-')));
  // Finishing both keeps their destructors from recording a failed end.
  a.finish(Outcome::Succeeded);
  b.finish(Outcome::Succeeded);
}

}  // namespace
}  // namespace harbrine
