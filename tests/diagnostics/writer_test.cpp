// The writer's decisions on the test clock, over an in-memory folder: what
// is folded, rate-limited, numbered, placed with its failure context,
// pruned and expired, and how each request changes the journal. A wrong
// decision here loses the very events the journal exists to keep.
#include "diagnostics/writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "diagnostics/memory_backend.h"

namespace harbrine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::MemoryBackend;

// Drives the writer's functions directly on the test's own thread, so time moves only when the
// clock is advanced. The member order matters: shared takes the clock's address, and w is built
// from shared.
class WriterTest : public ::testing::Test {
 protected:
  ManualClock clock{1700000000000};
  std::shared_ptr<DiagnosticsShared> shared = make_diagnostics_shared(&clock);
  // Filled in while w is constructed. It must stay declared before w, or its own null initializer
  // would run afterwards and wipe the pointer.
  MemoryBackend* backend = nullptr;
  JournalWriter w = testing::memory_writer(shared, backend);

  // What record_event would have stamped, handed to the writer directly.
  void take(Event e, std::optional<uint64_t> epoch = std::nullopt) {
    e.session = shared->session;
    e.at = wall_ms_u64(clock);
    e.last_at = e.at;
    // Mirrors the accounting of a queued event, with the same 100 bytes as in the message, so that
    // the counters return to zero once the writer has taken it.
    shared->queued_count += 1;
    shared->queued_bytes += 100;
    // Without an explicit epoch the event carries the writer's current one and is accepted; an
    // older epoch makes it stale.
    ASSERT_TRUE(
        take_event(w, EventMessage{std::move(e), 100, epoch.value_or(w.metadata.epoch)}).ok());
  }
  // Throws away the end flag, so the shutdown tests call handle_request themselves to see it.
  DiagnosticsReply request(DiagnosticsCommand c) {
    bool end = false;
    return handle_request(w, c, end);
  }
};

// Two calls with the same service give events that fold together, while another service gives
// another scope list and so another rate bucket. As a warning it belongs in the normal ring.
Event warn_event(std::string service = "api") {
  return Event(EventKind::ServiceStopEscalation, service_scopes("web", std::move(service)))
      .fact("stage", "graceful")
      .fact("result", "timeout")
      .with_severity(Severity::Warn);
}

// A different operation id keeps events from folding, yet they all share one scope list and
// therefore one bucket.
Event op_event(std::string op, Severity s = Severity::Info) {
  return Event(EventKind::ServiceOperation, service_scopes("web", "api"))
      .fact("kind", "start")
      .fact("ownership", "owned")
      .with_operation(std::move(op))
      .with_severity(s);
}

TEST_F(WriterTest, IdenticalEventsFoldIntoOneRecordWithItsCount) {
  const uint64_t first_at = wall_ms_u64(clock);
  for (int i = 0; i < 10; ++i) {
    take(warn_event());
    clock.advance(milliseconds(100));
  }
  ASSERT_EQ(w.normal.size(), 1u);
  EXPECT_EQ(w.normal[0].repeat, 1u);  // stored at once, the count comes later
  // The nine folded events have left the queue as well, although they made no record of their own.
  EXPECT_EQ(shared->queued_count.load(), 0u);
  EXPECT_EQ(shared->queued_bytes.load(), 0u);
  ASSERT_TRUE(flush_repeats(w, false).ok());
  EXPECT_EQ(w.normal[0].repeat, 1u);  // not yet 10 s old
  // The loop already moved the clock by 10 times 100 ms, so nine more seconds make the entry
  // exactly 10 s old, which is enough for an unforced flush.
  clock.advance(seconds(9));
  ASSERT_TRUE(flush_repeats(w, false).ok());
  ASSERT_EQ(w.normal.size(), 1u);
  const Event& e = w.normal[0];
  EXPECT_EQ(e.repeat, 10u);
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.at, first_at);
  // The tenth event came after nine steps of 100 ms, hence 900; the last advance followed it.
  EXPECT_EQ(e.last_at, first_at + 900);
  // Each folded event still uses up a sequence number, so one record covers seq 1 to 10.
  EXPECT_EQ(e.last_seq, 10u);
  EXPECT_EQ(backend->slots.size(), 1u);  // the same slot, rewritten
  EXPECT_TRUE(w.pending.empty());
}

TEST_F(WriterTest, FoldingWindowFingerprintAndSequenceGaps) {
  take(warn_event());
  // Half a second more than the 10 s folding window.
  clock.advance(milliseconds(10500));
  take(warn_event());  // past the window: a new record beside the old one
  ASSERT_EQ(w.normal.size(), 2u);
  EXPECT_EQ(w.normal[1].repeat, 1u);

  Event with_duration = warn_event("db");
  take(with_duration);
  with_duration.duration_ms = 99;
  take(with_duration);                                 // differs only in durationMs: folded
  take(warn_event("db").fact("result", "completed"));  // another fact value: not folded
  EXPECT_EQ(w.normal.size(), 4u);
  EXPECT_EQ(w.normal.back().seq, 5u);  // seq 4 went into the fold
  // A forced flush stores the counts without waiting for the entries to reach 10 s.
  ASSERT_TRUE(flush_repeats(w, true).ok());
  // Index 2 holds the first db event, seq 3, which absorbed seq 4. The two before it are the
  // warnings for api.
  EXPECT_EQ(w.normal[2].repeat, 2u);
  EXPECT_EQ(w.normal[2].last_seq, 4u);
}

TEST_F(WriterTest, TheOldestPendingEntryIsPushedOutAndStoredWithItsCount) {
  // Errors, so that no scope bucket gets in the way.
  take(op_event("r1-0", Severity::Error));
  take(op_event("r1-0", Severity::Error));  // folded: repeat 2
  // The two r1-0 events share one pending entry, and these 127 fill the list to its limit of 128.
  for (int i = 1; i < 128; ++i) take(op_event("r2-" + std::to_string(i), Severity::Error));
  ASSERT_EQ(w.pending.size(), 128u);
  size_t placed = backend->placements.size();
  take(op_event("r3-0", Severity::Error));
  EXPECT_EQ(w.pending.size(), 128u);
  EXPECT_EQ(w.pending.front().event.operation, std::optional<std::string>("r2-1"));
  // Two writes: first the entry that was pushed out, now with its count, then the new event.
  // Without the first write the repeat would be lost.
  ASSERT_EQ(backend->placements.size(), placed + 2);
  const Event& again = backend->placements[placed].second;
  EXPECT_EQ(again.operation, std::optional<std::string>("r1-0"));
  EXPECT_EQ(again.repeat, 2u);
  // The stored copy keeps its original seq, so it updates the old record and is not a new one.
  EXPECT_EQ(again.seq, 1u);
}

TEST_F(WriterTest, ScopeBucketsLimitNonErrorsPerScopeList) {
  // The clock stands still, so nothing refills: the bucket lets 40 through and the 41st counts as
  // dropped.
  for (int i = 0; i < 41; ++i) take(op_event("r-" + std::to_string(i)));
  EXPECT_EQ(w.normal.size(), 40u);
  EXPECT_EQ(shared->dropped.load(), 1u);
  // Errors skip the buckets entirely.
  for (int i = 0; i < 5; ++i) take(op_event("e-" + std::to_string(i), Severity::Error));
  EXPECT_EQ(w.failure.size(), 5u);
  EXPECT_EQ(shared->dropped.load(), 1u);
  clock.advance(seconds(1));
  // One second brings back 20 tokens, so one of these 21 is dropped and the total goes from 1 to
  // 2.
  for (int i = 0; i < 21; ++i) take(op_event("s-" + std::to_string(i)));
  EXPECT_EQ(shared->dropped.load(), 2u);  // 20 refilled in the second
}

TEST_F(WriterTest, BeyondSixtyThreeScopeListsEventsShareOneOverflowBucket) {
  // Each service makes a new scope list, and each list gets a bucket of its own up to 63.
  for (int i = 0; i < 63; ++i) take(warn_event("s" + std::to_string(i)));
  EXPECT_EQ(w.buckets.size(), 63u);
  // These 41 lists are all new, yet they add a single bucket between them. It has the usual 40
  // tokens, so the lists compete with each other and the last event is refused.
  for (int i = 0; i < 41; ++i) take(warn_event("extra" + std::to_string(i)));
  EXPECT_EQ(w.buckets.size(), 64u);
  EXPECT_EQ(w.buckets.back().key, "overflow");
  EXPECT_EQ(backend->placements.size(), 63u + 40u);  // the 41st extra was refused
  clock.advance(seconds(60));
  take(warn_event("fresh"));  // every idle bucket went; a bucket of its own
  EXPECT_EQ(w.buckets.size(), 1u);
  EXPECT_NE(w.buckets[0].key, "overflow");
}

TEST_F(WriterTest, FrontendBucketStaleEpochsAndDisabledJournal) {
  // Frontend errors are limited although errors skip the scope buckets: of 21 distinct ones at the
  // same instant, 20 are stored and one is dropped.
  for (int i = 0; i < 21; ++i) {
    take(Event(EventKind::FrontendError, {Scope::app()})
             .fact("category", "render")
             .with_operation("r" + std::to_string(i))
             .with_severity(Severity::Error));
  }
  EXPECT_EQ(w.failure.size(), 20u);
  EXPECT_EQ(shared->dropped.load(), 1u);

  // Saved to show that neither a stale event nor one for a disabled journal takes a number. They
  // aren't counted as dropped either, but both leave the queue.
  uint64_t seq = shared->sequence.load();
  take(warn_event(), w.metadata.epoch - 1);  // recorded before an enable, pause or clear
  w.metadata.enabled = false;
  take(warn_event());
  EXPECT_EQ(shared->sequence.load(), seq);
  EXPECT_EQ(shared->dropped.load(), 1u);
  EXPECT_TRUE(w.normal.empty());
  EXPECT_EQ(shared->queued_count.load(), 0u);
}

TEST_F(WriterTest, AnErrorBringsItsNewestSixteenRelatedEvents) {
  take(warn_event());  // unrelated
  for (int i = 0; i < 20; ++i) {
    clock.advance(seconds(11));  // past the folding window, so each is its own record
    take(op_event("r7-7"));
  }
  ASSERT_EQ(w.normal.size(), 21u);
  take(op_event("r7-7", Severity::Error).fact("category", "spawn").with_outcome(Outcome::Failed));
  ASSERT_EQ(w.failure.size(), 17u);
  // Index 0 is the unrelated warning and 1 to 20 are the operation's events, so the newest 16
  // begin at index 5. With the error itself that makes 17 records.
  EXPECT_EQ(w.failure.front().seq, w.normal[5].seq);  // the newest 16 of 20, oldest first
  EXPECT_EQ(w.failure.back().severity, Severity::Error);
  EXPECT_EQ(w.normal.size(), 21u);  // the context stays in the normal ring too

  // It has the same scopes as the events before it but an operation of its own, so it brings no
  // context and adds just one record.
  take(op_event("lonely", Severity::Error));
  EXPECT_EQ(w.failure.size(), 18u);
  // Only an error pulls related events into the failure ring; a warning of the same operation
  // leaves that ring as it was.
  take(op_event("r7-7", Severity::Warn).fact("kind", "restart"));  // a warning: normal ring
  EXPECT_EQ(w.normal.size(), 22u);
  EXPECT_EQ(w.failure.size(), 18u);
}

TEST_F(WriterTest, PruningKeepsTwentyFourHoursOnBothClocks) {
  // Puts records straight into the ring, past stamping, folding and rate limits, so each can have
  // a time and session that take() would overwrite. Their seq is their position, 1 to 5.
  auto stored = [&](uint64_t last_at, std::string session, uint64_t elapsed) {
    Event e = warn_event();
    e.seq = w.normal.size() + 1;
    e.session = std::move(session);
    e.at = e.last_at = last_at;
    e.elapsed_ms = elapsed;
    w.normal.push_back(e);
  };
  const uint64_t now = wall_ms_u64(clock);
  // Advancing and then setting the wall clock back separates the two clocks: the session is 30 h
  // old while the wall time has not moved.
  clock.advance(std::chrono::hours(30));  // session age 30 h; wall clock set back below
  clock.set_wall_ms(static_cast<int64_t>(now));
  stored(now - 86'400'000, "old", 0);                      // dropped: exactly 24 h
  stored(now - 86'399'999, "old", 0);                      // kept
  stored(now + 1, "old", 0);                               // dropped: in the future
  // By wall time this is one second old, but it was recorded at the start of a session now 30 h
  // long. An event of the running session has to pass on both clocks, so a wall clock set back
  // can't keep it alive.
  stored(now - 1000, shared->session, 0);                  // dropped: 30 h into this session
  // 30 h minus 6 h and 1 ms leaves an age 1 ms short of the limit.
  stored(now - 1000, shared->session, 6 * 3'600'000 + 1);  // kept: 23:59:59.999 ago
  ASSERT_TRUE(prune_journal(w).ok());
  ASSERT_EQ(w.normal.size(), 2u);
  EXPECT_EQ(w.normal[0].seq, 2u);
  EXPECT_EQ(w.normal[1].seq, 5u);
  EXPECT_EQ(backend->rewrites, std::vector<Ring>{Ring::Normal});  // the failure ring lost nothing
  EXPECT_EQ(backend->slots.at({Ring::Normal, 5}), 1u);
}

TEST_F(WriterTest, IncidentsExpireAfterSevenDaysOrFromTheFuture) {
  const uint64_t now = wall_ms_u64(clock);
  // Seven days are 604,800,000 ms. An incident of exactly that age is gone and one 1 ms younger
  // stays, the same edge as for events; one from the future goes as well.
  for (auto [at, expires] : {std::pair<uint64_t, bool>{now - 604'799'999, false},
                             {now - 604'800'000, true},
                             {now + 1, true}}) {
    backend->incident = MemoryBackend::HeldIncident{at, "unclean_exit", {}};
    // Emptied each round, so the list shows only what this prune removed.
    backend->removed.clear();
    ASSERT_TRUE(prune_journal(w).ok());
    EXPECT_EQ(backend->incident.has_value(), !expires) << at;
    EXPECT_EQ(backend->removed,
              expires ? std::vector<std::string>{"incident"} : std::vector<std::string>{});
  }
  // A failed removal keeps it held and fails the step.
  backend->incident = MemoryBackend::HeldIncident{now + 5, "known_panic", {}};
  backend->fail_writes = true;
  EXPECT_FALSE(prune_journal(w).ok());
  EXPECT_TRUE(backend->incident.has_value());
}

TEST_F(WriterTest, SetEnabledAndClear) {
  take(warn_event());
  backend->incident = MemoryBackend::HeldIncident{wall_ms_u64(clock), "unclean_exit", {}};
  backend->held = PreparedSnapshot{"r5-5", "{}", {}};
  // The count of invalid events has to survive the clear and be written with the metadata, as
  // checked at the end.
  shared->invalid = 3;
  clock.advance(milliseconds(5));
  EXPECT_TRUE(std::holds_alternative<ReplyDone>(request(SetEnabledCommand{false})));
  // The epoch starts at 1 and moves with every one of these requests: pause 2, pause again 3,
  // resume 4, clear 5. Events queued before any of them become stale.
  EXPECT_EQ(w.metadata.epoch, 2u);
  EXPECT_EQ(shared->epoch.load(), 2u);
  EXPECT_FALSE(w.metadata.enabled);
  EXPECT_FALSE(w.metadata.active);
  EXPECT_FALSE(shared->enabled.load());
  EXPECT_EQ(w.metadata.interval, "paused");
  EXPECT_EQ(w.metadata.last_paused_at, std::optional<uint64_t>(1700000000005));
  clock.advance(milliseconds(5));
  (void)request(SetEnabledCommand{false});  // again: epoch and stamp move again
  EXPECT_EQ(w.metadata.epoch, 3u);
  EXPECT_EQ(w.metadata.last_paused_at, std::optional<uint64_t>(1700000000010));
  (void)request(SetEnabledCommand{true});
  EXPECT_EQ(w.metadata.interval, "active");
  // The clock has not moved since the second pause, so both stamps are the same.
  EXPECT_EQ(w.metadata.last_resumed_at, std::optional<uint64_t>(1700000000010));

  EXPECT_TRUE(std::holds_alternative<ReplyDone>(request(ClearCommand{})));
  // The list is compared in order: the rings go first, then the incident, the held snapshot and
  // the staging data.
  EXPECT_EQ(backend->removed,
            (std::vector<std::string>{"normal", "failure", "incident", "snapshot", "staging"}));
  EXPECT_TRUE(w.normal.empty());
  EXPECT_TRUE(backend->slots.empty());
  EXPECT_FALSE(backend->incident.has_value());
  EXPECT_FALSE(backend->held.has_value());
  EXPECT_EQ(w.metadata.interval, "cleared");
  EXPECT_EQ(w.metadata.epoch, 5u);
  EXPECT_EQ(w.metadata.last_cleared_at, std::optional<uint64_t>(1700000000010));
  // The last metadata written carries the count, so it is on record and not only in memory.
  EXPECT_EQ(backend->written_metadata.back().invalid, 3u);
  DiagnosticsStatus s = std::get<DiagnosticsStatus>(request(StatusCommand{}));
  EXPECT_EQ(s.incident, "none");
  EXPECT_EQ(s.snapshot_id, std::nullopt);
  EXPECT_EQ(s.invalid, 3u);
}

TEST_F(WriterTest, AFailedWriteHaltsAndOnlyStatusIsAnswered) {
  backend->fail_writes = true;
  // take_event reports the failure; the loop turns it into "disk".
  shared->queued_count += 1;
  // Called directly because take() asserts success. The size is 0, so only the queue count had to
  // be raised beforehand.
  EXPECT_FALSE(take_event(w, EventMessage{warn_event(), 0, w.metadata.epoch}).ok());
  fail_write(w);
  // With writes working again, the refusals below can come only from the halted state, which does
  // not heal by itself.
  backend->fail_writes = false;
  DiagnosticsStatus s = std::get<DiagnosticsStatus>(request(StatusCommand{}));
  EXPECT_FALSE(s.healthy);
  EXPECT_EQ(s.health, "disk");
  EXPECT_EQ(std::get<DiagnosticsError>(request(ClearCommand{})), DiagnosticsError::Degraded);
  // The clear was refused before it touched the folder.
  EXPECT_TRUE(backend->removed.empty());
  // A halted writer's periodic step writes no metadata.
  periodic_step(w);
  EXPECT_TRUE(backend->written_metadata.empty());
}

TEST_F(WriterTest, SnapshotReadAndDiscardByExactId) {
  EXPECT_EQ(std::get<DiagnosticsError>(request(ReadCommand{"r1-1"})),
            DiagnosticsError::UnavailableRange);
  backend->held = PreparedSnapshot{"r1-1", "{\"v\":1}", {1, false, 2, 3, 4}};
  EXPECT_EQ(std::get<PreparedSnapshot>(request(ReadCommand{"r1-1"})), *backend->held);
  // Ids are compared exactly, so a change of case is enough to miss.
  EXPECT_EQ(std::get<DiagnosticsError>(request(ReadCommand{"R1-1"})),
            DiagnosticsError::UnavailableRange);
  EXPECT_EQ(std::get<DiagnosticsError>(request(DiscardCommand{"r1-2"})),
            DiagnosticsError::UnavailableRange);
  // A wrong id is only a refusal, but a removal that fails is a disk failure and halts the
  // journal.
  backend->fail_writes = true;
  EXPECT_EQ(std::get<DiagnosticsError>(request(DiscardCommand{"r1-1"})),
            DiagnosticsError::Degraded);
  EXPECT_TRUE(backend->held.has_value());  // stays held
  EXPECT_EQ(w.health, "disk");
}

TEST_F(WriterTest, DiscardRemovesTheHeldSnapshot) {
  backend->held = PreparedSnapshot{"r1-1", "{}", {}};
  // The id has to name the held snapshot; nothing but that snapshot is removed.
  EXPECT_TRUE(std::holds_alternative<ReplyDone>(request(DiscardCommand{"r1-1"})));
  EXPECT_FALSE(backend->held.has_value());
  EXPECT_EQ(backend->removed, std::vector<std::string>{"snapshot"});
}

TEST_F(WriterTest, ShutdownStoresItsEventSyncsAndReleasesTheOwner) {
  take(warn_event());
  take(warn_event());  // folded; the shutdown's forced flush stores the count
  bool end = false;
  DiagnosticsCommand c = ShutdownCommand{};
  EXPECT_TRUE(std::holds_alternative<ReplyDone>(handle_request(w, c, end)));
  EXPECT_TRUE(end);
  EXPECT_TRUE(backend->owner_released);
  // One record for the two folded warnings and one for the shutdown itself.
  ASSERT_EQ(w.normal.size(), 2u);
  EXPECT_EQ(w.normal[0].repeat, 2u);
  const Event& last = w.normal[1];
  EXPECT_EQ(last.event, EventKind::AppShutdownCompleted);
  EXPECT_EQ(last.outcome, Outcome::Succeeded);
  // The clock never moved, so the session is 0 ms old.
  EXPECT_EQ(last.elapsed_ms, 0u);
  // The warnings used numbers 1 and 2, the second of them inside the fold.
  EXPECT_EQ(last.seq, 3u);
  EXPECT_TRUE(last.is_valid());
  // Both rings are synced, including the failure ring, which received nothing here.
  EXPECT_EQ(backend->synced, (std::vector<std::string>{"normal", "failure"}));
  EXPECT_FALSE(w.metadata.active);
  // The inactive state has to reach the stored metadata, not just the copy in memory.
  EXPECT_FALSE(backend->written_metadata.back().active);
}

TEST_F(WriterTest, ShutdownOfADisabledOrHaltedJournal) {
  w.metadata.enabled = false;
  bool end = false;
  DiagnosticsCommand c = ShutdownCommand{};
  EXPECT_TRUE(std::holds_alternative<ReplyDone>(handle_request(w, c, end)));
  // A disabled journal records no shutdown event, but its metadata is still written once.
  EXPECT_TRUE(w.normal.empty());
  EXPECT_EQ(backend->written_metadata.size(), 1u);

  // Reset because the first shutdown already released the owner.
  backend->owner_released = false;
  fail_write(w);
  end = false;
  // A halted journal answers Degraded and still ends and releases the owner; otherwise a disk
  // failure would keep the thread and the lock alive.
  EXPECT_EQ(std::get<DiagnosticsError>(handle_request(w, c, end)), DiagnosticsError::Degraded);
  EXPECT_TRUE(end);
  EXPECT_TRUE(backend->owner_released);
}

TEST_F(WriterTest, StatusFromMemoryAndTheFolder) {
  // With no records there is no range to report, so both ends are absent rather than zero.
  DiagnosticsStatus empty = std::get<DiagnosticsStatus>(request(StatusCommand{}));
  EXPECT_EQ(empty.retained_from, std::nullopt);
  EXPECT_EQ(empty.retained_to, std::nullopt);
  backend->incident = MemoryBackend::HeldIncident{1, "known_panic", {}};
  backend->sizes["normal"] = 196608;
  // Differs from the size of the normal pool, which shows that persisted_bytes comes from the
  // folder's total and not from that pool alone.
  backend->total_bytes = 200000;
  take(warn_event());
  clock.advance(milliseconds(300));
  take(warn_event());  // folded: moves lastAt once flushed
  (void)flush_repeats(w, true);
  clock.advance(milliseconds(300));
  take(op_event("x", Severity::Error));
  DiagnosticsStatus s = std::get<DiagnosticsStatus>(request(StatusCommand{}));
  EXPECT_EQ(s.retained_from, std::optional<uint64_t>(1700000000000));
  // The range runs over both rings: it starts with the warning in the normal ring and ends with
  // the error in the failure ring, 300 + 300 ms later.
  EXPECT_EQ(s.retained_to, std::optional<uint64_t>(1700000000600));
  EXPECT_EQ(s.incident, "known_panic");
  EXPECT_EQ(s.persisted_bytes, 200000u);
  ASSERT_EQ(s.pools.size(), 6u);
  EXPECT_EQ(s.pools[0].first, "failure");
  EXPECT_EQ(s.pools[3], (std::pair<std::string, uint64_t>("normal", 196608)));
  EXPECT_EQ(s.replacement_policy, kReplacementPolicy);
  // The incident has to go first, so that the incomplete state is what the status reports.
  backend->incident.reset();
  backend->incomplete = true;
  EXPECT_EQ(std::get<DiagnosticsStatus>(request(StatusCommand{})).incident, "incomplete");
}

TEST_F(WriterTest, ScopeRowsStopAtSixtyFourScopesAndRuns) {
  // Placed directly in the ring, since 70 services would overflow the rate buckets. Together they
  // name 71 scopes: the project web and s100 to s169.
  for (int i = 0; i < 70; ++i) {
    Event e = warn_event("s" + std::to_string(100 + i));
    e.seq = static_cast<uint64_t>(i + 1);
    e.run = "run" + std::to_string(i % 3);
    w.normal.push_back(e);
  }
  // These add 70 runs to s100 and to web. With run0 to run2, web has 73 runs and s100 has 71, and
  // both are cut to 64.
  for (int i = 0; i < 70; ++i) {
    Event e = warn_event("s100");
    e.seq = static_cast<uint64_t>(100 + i);
    e.run = "x" + std::to_string(100 + i);
    w.failure.push_back(e);
  }
  backend->incident = MemoryBackend::HeldIncident{
      1,
      "unclean_exit",
      {Event(EventKind::AppUncleanExit, {Scope::app()}).incident("unclean_exit")}};
  auto rows = compute_scopes(w);
  ASSERT_EQ(rows.size(), 64u);  // project web + 63 services; s163.. and the incident's app are out
  EXPECT_EQ(rows[0].scope, Scope(ScopeKind::Project, "web"));
  EXPECT_EQ(rows[0].runs.size(), 64u);
  EXPECT_EQ(rows[1].scope, Scope(ScopeKind::Service, "s100"));
  EXPECT_EQ(rows[1].runs.size(), 64u);
  EXPECT_EQ(rows[1].runs[0], "run0");  // byte order: "run0" < "x100"
  EXPECT_EQ(rows.back().scope, Scope(ScopeKind::Service, "s162"));
  // Three records leave web and three services, far below the limit, so the incident's app scope
  // now fits. It then comes first, which shows that rows are sorted separately from the order in
  // which scopes are admitted.
  w.normal.resize(3);
  w.failure.clear();
  rows = compute_scopes(w);
  EXPECT_EQ(rows[0].scope, Scope::app());  // the incident's scopes count after the rings'
}

// A writer thread over an in-memory folder whose trace the test reads once
// the thread has ended.
struct LoopFixture {
  // The test advances the clock while the writer thread reads it, so the plain manual clock would
  // not do.
  testing::ThreadSafeManualClock clock{1700000000000};
  // Shared with the backend, so the trace can still be read after the writer and its backend are
  // gone.
  std::shared_ptr<std::vector<std::string>> trace = std::make_shared<std::vector<std::string>>();
  std::vector<Event> preload;

  // The factory captures this and the handle gets the clock's address, so the fixture must outlive
  // the writer. The tests declare it before the handle and wait for the thread to end.
  Diagnostics start() {
    return start_diagnostics_with(
        [this](const std::shared_ptr<DiagnosticsShared>& s) {
          MemoryBackend* b = nullptr;
          JournalWriter w = testing::memory_writer(s, b);
          b->trace = trace;
          w.normal = preload;
          return w;
        },
        &clock);
  }
};

TEST(WriterLoop, ServesInOrderAndEndsWithoutShutdownWhenTheLastHandleGoes) {
  LoopFixture f;
  // Kept outside the block, because waiting for the writer needs the shared state after the last
  // handle has gone.
  std::shared_ptr<DiagnosticsShared> shared;
  {
    Diagnostics d = f.start();
    shared = d.shared_ptr();
    for (int i = 0; i < 5; ++i) record_event(d, op_event("r" + std::to_string(i)));
    // A request sees every event recorded before it.
    auto status = std::get<DiagnosticsStatus>(request_diagnostics(d, StatusCommand{}, seconds(5)));
    EXPECT_TRUE(status.healthy);
    EXPECT_EQ(status.retained_from, std::optional<uint64_t>(1700000000000));
    EXPECT_EQ(shared->sequence.load(), 5u);
    record_event(d, warn_event());
    record_event(d, warn_event());  // folded, and never flushed: no request follows
  }
  ASSERT_TRUE(wait_for_writer_end(*shared, seconds(5)));
  EXPECT_EQ(std::count(f.trace->begin(), f.trace->end(), "place:service.operation"), 5);
  // The second warning was only counted in memory. Without a shutdown no forced flush runs, so the
  // record is not placed again with its count.
  EXPECT_EQ(std::count(f.trace->begin(), f.trace->end(), "place:service.stop_escalation"), 1);
  EXPECT_EQ(std::count(f.trace->begin(), f.trace->end(), "place:app.shutdown_completed"), 0);
  // Releasing the owner belongs to the Shutdown request; a thread that ends because its handles
  // are gone leaves that step out.
  EXPECT_EQ(std::count(f.trace->begin(), f.trace->end(), "release"), 0);
}

TEST(WriterLoop, ShutdownEndsTheThreadAndLaterRequestsAreDegraded) {
  LoopFixture f;
  Diagnostics d = f.start();
  EXPECT_TRUE(
      std::holds_alternative<ReplyDone>(request_diagnostics(d, ShutdownCommand{}, seconds(5))));
  ASSERT_TRUE(wait_for_writer_end(d, seconds(5)));
  // The ended thread can't answer any more, and the caller gets Degraded instead of waiting for a
  // reply.
  EXPECT_EQ(std::get<DiagnosticsError>(request_diagnostics(d, ShutdownCommand{}, seconds(5))),
            DiagnosticsError::Degraded);
  // The owner lock goes after the last write and before the reply.
  EXPECT_EQ(*f.trace, (std::vector<std::string>{"place:app.shutdown_completed", "metadata:inactive",
                                                "release"}));
}

TEST(WriterLoop, MaintenancePrunesAndWritesMetadataEveryMinuteWithoutTraffic) {
  LoopFixture f;
  Event old = warn_event();
  old.seq = 1;
  // Exactly 24 h before the starting time, so the record is already due for pruning when the
  // thread starts.
  old.at = old.last_at = 1700000000000 - 86'400'000;
  f.preload = {old};
  Diagnostics d = f.start();
  (void)request_diagnostics(d, StatusCommand{}, seconds(5));
  // Just over the one-minute interval, so the next periodic step has maintenance to do.
  f.clock.advance(seconds(61));
  // The periodic step follows every reply, so after two round trips the
  // step after the first has run.
  (void)request_diagnostics(d, StatusCommand{}, seconds(5));
  (void)request_diagnostics(d, StatusCommand{}, seconds(5));
  (void)request_diagnostics(d, ShutdownCommand{}, seconds(5));
  ASSERT_TRUE(wait_for_writer_end(d, seconds(5)));
  ASSERT_GE(f.trace->size(), 2u);
  // Pruning comes before the metadata in the same step. The shutdown adds entries of its own
  // later, so only the first two are compared.
  EXPECT_EQ((*f.trace)[0], "rewrite:normal");
  EXPECT_EQ((*f.trace)[1], "metadata:active");
}

}  // namespace
}  // namespace harbrine
