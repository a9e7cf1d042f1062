// Opening the journal is where one session meets the one before it: the
// folder is locked against a second instance, whatever does not belong in it
// goes, damage is repaired and counted, and an unclean end of the previous
// session is frozen into an incident exactly once.
#include "diagnostics/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/time.h"
#include "diagnostics/commands.h"
#include "diagnostics/incident.h"
#include "diagnostics/journal_file.h"
#include "diagnostics/metadata.h"
#include "diagnostics/panic.h"
#include "diagnostics/recorder.h"
#include "diagnostics/records.h"
#include "diagnostics/storage.h"
#include "diagnostics/writer.h"
#include "platform/fs.h"
#include "support/support.h"

namespace harbrine::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'800'000'000'000;

FolderJournal& backend(JournalWriter& w) { return dynamic_cast<FolderJournal&>(*w.storage); }

Metadata current_metadata(const std::string& folder) {
  auto content = read_journal_file(folder, Pool::Metadata);
  auto chosen = choose_metadata_record(*content);
  EXPECT_TRUE(chosen);
  return chosen ? chosen->metadata : Metadata{};
}

std::map<std::string, std::string> folder_state(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out[entry.path().filename().string()] =
        entry.is_regular_file() ? testing::read_file(entry.path()) : "<other>";
  }
  return out;
}

class JournalOpen : public ::testing::Test {
 protected:
  void TearDown() override { platform::clear_faults(); }
  std::string folder() const { return (dir_ / "diagnostics-v1").string(); }
  // One session: a fresh shared record (its own session id) on the test clock.
  JournalWriter open(std::shared_ptr<DiagnosticsShared>* out = nullptr) {
    auto shared = make_diagnostics_shared(&clock_);
    if (out) *out = shared;
    return open_diagnostics_journal(folder(), "0.1.8", shared);
  }
  // What a recorder would have stored during the session.
  void store(JournalWriter& w, Event e) {
    saturating_add(w.shared->sequence);
    e.session = w.shared->session;
    e.seq = e.last_seq = w.shared->sequence.load();
    e.at = e.last_at = wall_ms_u64(clock_);
    ASSERT_TRUE(store_event(w, e));
  }
  static void shut_down(JournalWriter w) {
    bool end = false;
    DiagnosticsCommand shutdown = ShutdownCommand{};
    handle_request(w, shutdown, end);
    EXPECT_TRUE(end);
  }
  static Event service_error() {
    Event e(EventKind::ServiceOperation, service_scopes("web", "api"));
    e.with_severity(Severity::Error).with_outcome(Outcome::Failed).with_run("run-1");
    e.fact("kind", "start").fact("ownership", "owned");
    return e;
  }
  testing::TempDir dir_;
  ManualClock clock_{kNow};
};

TEST_F(JournalOpen, FirstStartMakesAPrivateFolderAndAnnouncesTheSession) {
  testing::ScopedUmask umask(022);
  JournalWriter w = open();
  EXPECT_EQ(w.health, "healthy");
  EXPECT_FALSE(w.shared->halted.load());
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder() + "/owner").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 narrowed by the umask

  auto content = read_journal_file(folder(), Pool::Metadata);
  auto slot1 = parse_slot_header(std::string_view(*content).substr(kSlotSize), kSlotPayloadLimit);
  ASSERT_TRUE(slot1);
  EXPECT_EQ(slot1->sequence, 1u);
  Metadata m = *parse_metadata(slot1->payload);
  EXPECT_TRUE(m.active);
  EXPECT_EQ(m.epoch, 1u);
  EXPECT_EQ(m.session, w.shared->session);
  EXPECT_EQ(m.versions, (std::map<std::string, std::string>{{w.shared->session, "0.1.8"}}));

  auto ring = read_ring(folder(), Pool::Normal);
  ASSERT_EQ(ring->size(), 1u);
  const Event& started = ring->front();
  EXPECT_EQ(started.event, EventKind::AppSessionStarted);
  EXPECT_EQ(started.outcome, Outcome::Observed);
  EXPECT_EQ(started.facts.at("platform"), json::Value("other"));
  EXPECT_EQ(started.seq, 1u);
  EXPECT_EQ(w.shared->sequence.load(), 1u);
}

TEST_F(JournalOpen, ASecondOwnerGetsOwnershipAndTouchesNothing) {
  JournalWriter first = open();
  ASSERT_EQ(first.health, "healthy");
  const auto before = folder_state(folder());
  JournalWriter second = open();
  EXPECT_EQ(second.health, "ownership");
  EXPECT_TRUE(second.shared->halted.load());
  EXPECT_FALSE(second.storage);
  EXPECT_EQ(folder_state(folder()), before);
}

// A child started while the journal is open (a service, an update's
// relaunch) must not inherit the lock: once this process lets the folder go,
// the next owner takes it even though the child still runs.
TEST_F(JournalOpen, TheLockIsNotInheritedByChildren) {
  JournalWriter first = open();
  ASSERT_EQ(first.health, "healthy");
  testing::Child child({"sleep", "30"});
  shut_down(std::move(first));
  JournalWriter next = open();
  EXPECT_EQ(next.health, "healthy");
  child.kill(SIGKILL);
  EXPECT_TRUE(child.wait(std::chrono::milliseconds(5000)));
}

// An update's relaunch opens the folder the moment Shutdown has answered,
// while the old writer thread may still be winding down.
TEST_F(JournalOpen, TheFolderIsFreeAsSoonAsShutdownHasAnswered) {
  Diagnostics running = start_diagnostics(folder(), "0.1.8", &clock_);
  ASSERT_TRUE(std::holds_alternative<DiagnosticsStatus>(
      request_diagnostics(running, StatusCommand{}, std::chrono::milliseconds(5000))));
  ASSERT_TRUE(std::holds_alternative<ReplyDone>(
      request_diagnostics(running, ShutdownCommand{}, std::chrono::milliseconds(5000))));
  JournalWriter next = open();
  EXPECT_EQ(next.health, "healthy");
  EXPECT_EQ(backend(next).incident(), std::nullopt);  // the shutdown was clean
  EXPECT_TRUE(wait_for_writer_end(running, std::chrono::milliseconds(5000)));
}

TEST_F(JournalOpen, TheAuditKeepsOnlyJournalFilesWithinTheirCapacity) {
  shut_down(open());
  testing::write_file(fs::path(folder()) / "stray", "x");
  testing::write_file(fs::path(folder()) / "staging", "left by a crash");
  testing::write_file(fs::path(folder()) / "incident", std::string(262'145, '\0'));
  testing::write_file(dir_ / "target", "not ours");
  fs::create_symlink(dir_ / "target", fs::path(folder()) / "snapshot");
  JournalWriter w = open();
  ASSERT_EQ(w.health, "healthy");
  EXPECT_FALSE(fs::exists(fs::path(folder()) / "stray"));
  EXPECT_FALSE(fs::exists(fs::path(folder()) / "staging"));
  EXPECT_FALSE(fs::exists(fs::path(folder()) / "incident"));
  EXPECT_FALSE(fs::is_symlink(fs::path(folder()) / "snapshot"));
  EXPECT_EQ(testing::read_file(dir_ / "target"), "not ours");
  EXPECT_EQ(fs::file_size(fs::path(folder()) / "normal"), 196'608u);  // kept
  EXPECT_EQ(w.normal.size(), 3u);                                     // start, shutdown, start
  EXPECT_FALSE(backend(w).incident_incomplete());  // the oversized file went whole
}

TEST_F(JournalOpen, ASubfolderThatCannotBeRemovedHaltsWithDisk) {
  fs::create_directories(fs::path(folder()) / "junk");
  JournalWriter w = open();
  EXPECT_EQ(w.health, "disk");
  EXPECT_TRUE(w.shared->halted.load());
  EXPECT_FALSE(w.storage);
}

TEST_F(JournalOpen, UnreadableMetadataDiscardsTheWholeJournal) {
  { JournalWriter w = open(); }
  const fs::path meta = fs::path(folder()) / "metadata";
  std::string bytes = testing::read_file(meta);
  bytes[kSlotSize + 40] ^= 1;  // the only record, in slot 1
  testing::write_file(meta, bytes);
  std::shared_ptr<DiagnosticsShared> shared;
  JournalWriter w = open(&shared);
  ASSERT_EQ(w.health, "healthy");
  EXPECT_EQ(w.normal.size(), 1u);  // only this session's start
  EXPECT_EQ(w.normal.front().session, shared->session);
  EXPECT_EQ(current_metadata(folder()).versions.size(), 1u);
  EXPECT_EQ(w.metadata.versions.size(), 1u);
  EXPECT_FALSE(backend(w).incident());
}

TEST_F(JournalOpen, DamagedSlotsAreZeroedAndCountedOnTopOfThePrevious) {
  {
    std::shared_ptr<DiagnosticsShared> shared;
    JournalWriter w = open(&shared);
    shared->dropped.store(5);
    ASSERT_TRUE(w.storage->write_metadata(w.metadata));  // dropped 5 on record
    w.metadata.active = false;  // a clean end, so no incident takes the rings
    ASSERT_TRUE(w.storage->write_metadata(w.metadata));
  }
  const fs::path normal = fs::path(folder()) / "normal";
  std::string bytes = testing::read_file(normal);
  for (size_t i = 0; i < kSlotSize; ++i) bytes[3 * kSlotSize + i] = static_cast<char>(i * 7 + 1);
  testing::write_file(normal, bytes);

  {
    std::shared_ptr<DiagnosticsShared> shared;
    JournalWriter w = open(&shared);
    ASSERT_EQ(w.health, "healthy");
    EXPECT_EQ(shared->dropped.load(), 6u);
    bytes = testing::read_file(normal);
    EXPECT_EQ(bytes.substr(3 * kSlotSize, kSlotSize), std::string(kSlotSize, '\0'));
    EXPECT_EQ(w.normal.size(), 2u);
    w.metadata.active = false;
    ASSERT_TRUE(w.storage->write_metadata(w.metadata));
  }
  // Repaired once, counted once: the next start finds a free slot there.
  std::shared_ptr<DiagnosticsShared> shared;
  JournalWriter w = open(&shared);
  ASSERT_EQ(w.health, "healthy");
  EXPECT_EQ(shared->dropped.load(), 6u);
  EXPECT_EQ(w.normal.size(), 3u);
}

TEST_F(JournalOpen, AKilledSessionIsFrozenOnceAsAnUncleanExit) {
  std::string ended;
  uint64_t last = 0;
  {
    std::shared_ptr<DiagnosticsShared> shared;
    JournalWriter w = open(&shared);
    ended = shared->session;
    store(w, service_error());
    last = shared->sequence.load();
  }  // dropped without a shutdown: active stays true
  clock_.advance(std::chrono::seconds(5));
  std::shared_ptr<DiagnosticsShared> shared;
  JournalWriter w = open(&shared);
  ASSERT_EQ(w.health, "healthy");
  auto& inc = backend(w).incident();
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->kind, "unclean_exit");
  EXPECT_EQ(inc->at, static_cast<uint64_t>(kNow + 5000));
  ASSERT_EQ(inc->events.size(), 3u);  // its own, the error, the session start
  EXPECT_EQ(inc->events[0].event, EventKind::AppUncleanExit);
  EXPECT_EQ(inc->events[0].session, ended);
  EXPECT_EQ(inc->events[0].seq, last + 1);
  EXPECT_EQ(inc->events[0].facts.at("incident"), json::Value("unclean_exit"));
  EXPECT_EQ(inc->events[1].severity, Severity::Error);  // errors first
  EXPECT_EQ(inc->events[2].event, EventKind::AppSessionStarted);
  EXPECT_EQ(inc->versions.count(ended), 1u);

  // The rings start empty but for this session's start, numbered after the
  // incident's own event.
  ASSERT_EQ(w.normal.size(), 1u);
  EXPECT_TRUE(w.failure.empty());
  EXPECT_EQ(w.normal.front().seq, last + 2);
  EXPECT_EQ(read_ring(folder(), Pool::Failure)->size(), 0u);

  // The stored incident reads back equal and valid.
  auto blob = read_blob(folder(), Pool::Incident);
  ASSERT_TRUE(blob && blob->has_value());
  auto parsed = parse_incident((*blob)->payload);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(validate_incident(*parsed));
  EXPECT_EQ(*parsed, *inc);
}

TEST_F(JournalOpen, PanicMarkerOfTheEndedSessionAndEpochNamesAKnownPanic) {
  struct Case {
    const char* what;
    uint64_t epoch_delta;
    bool other_session;
    const char* kind;
  };
  const Case cases[] = {
      {"matching marker", 0, false, "known_panic"},
      {"marker of a later epoch", 1, false, "unclean_exit"},
      {"marker of another session", 0, true, "unclean_exit"},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder());
    std::string ended;
    {
      std::shared_ptr<DiagnosticsShared> shared;
      JournalWriter w = open(&shared);
      ended = shared->session;
      const std::string marker =
          panic_marker_image(c.other_session ? "r9-9" : ended, w.metadata.epoch + c.epoch_delta);
      std::string image = marker;
      // The image carries the sequence but the hook fills the checksum.
      put_u64_le(image.data() + 16, record_checksum(image.substr(0, 16),
                                                    c.other_session ? std::string("r9-9") : ended));
      ASSERT_TRUE(write_at(folder(), Pool::Metadata, kPanicMarkerOffset, image));
    }
    JournalWriter w = open();
    auto& inc = backend(w).incident();
    ASSERT_TRUE(inc) << c.what;
    EXPECT_EQ(inc->kind, c.kind) << c.what;
  }
}

TEST_F(JournalOpen, ACleanEndOrPausedRecordingFreezesNothing) {
  shut_down(open());
  {
    JournalWriter w = open();
    EXPECT_FALSE(backend(w).incident());
    EXPECT_EQ(w.normal.size(), 3u);  // start, shutdown, start: the rings survive
    DiagnosticsCommand pause = SetEnabledCommand{false};
    bool end = false;
    handle_request(w, pause, end);
  }  // killed while paused
  JournalWriter w = open();
  EXPECT_FALSE(backend(w).incident());
  EXPECT_FALSE(w.metadata.enabled);
  EXPECT_FALSE(w.shared->enabled.load());
  EXPECT_FALSE(current_metadata(folder()).active);
  EXPECT_EQ(w.normal.size(), 3u);  // no start event while paused
}

TEST_F(JournalOpen, NineSessionsKeepTheEightLargestVersionKeys) {
  std::set<std::string> sessions;
  for (int i = 0; i < 9; ++i) {
    std::shared_ptr<DiagnosticsShared> shared;
    JournalWriter w = open(&shared);
    sessions.insert(shared->session);
    clock_.advance(std::chrono::milliseconds(1));
  }
  const Metadata m = current_metadata(folder());
  ASSERT_EQ(m.versions.size(), 8u);
  EXPECT_EQ(m.versions.count(*sessions.begin()), 0u);
}

TEST_F(JournalOpen, AFailedWriteDuringTheOpenHaltsButKeepsTheFolder) {
  platform::inject_fault(platform::FsOp::Sync, EIO, 0, true);
  JournalWriter w = open();
  EXPECT_EQ(w.health, "disk");
  EXPECT_TRUE(w.shared->halted.load());
  ASSERT_TRUE(w.storage);
  EXPECT_TRUE(backend(w).owner_held());
  platform::clear_faults();
  JournalWriter second = open();
  EXPECT_EQ(second.health, "ownership");  // the lock is still held
}

// A full disk seen from the whole journal: a stray file pushes the folder
// past its budget while the writer runs, so the next store reports storage
// full. The journal turns "disk", halts, keeps answering Status, refuses the
// rest and counts what it can no longer record; nothing crashes.
TEST_F(JournalOpen, AFolderOverItsBudgetTurnsTheRunningJournalToDisk) {
  Diagnostics d = start_diagnostics(folder(), "0.1.8", &clock_);
  ASSERT_TRUE(diagnostics_status_reply(d).healthy);
  testing::write_file(fs::path(folder()) / "stray", std::string(800'000, 's'));
  record_event(d, service_error());  // lands in "failure", which grows past the budget
  const DiagnosticsStatus status = diagnostics_status_reply(d);
  EXPECT_FALSE(status.healthy);
  EXPECT_EQ(status.health, "disk");
  EXPECT_EQ(std::get<DiagnosticsError>(
                request_diagnostics(d, ClearCommand{}, std::chrono::milliseconds(5000))),
            DiagnosticsError::Degraded);
  EXPECT_TRUE(fs::exists(fs::path(folder()) / "normal"));  // the halted Clear removed nothing
  const uint64_t dropped = d.shared().dropped.load();
  record_event(d, service_error());
  EXPECT_EQ(d.shared().dropped.load(), dropped + 1);
  (void)request_diagnostics(d, ShutdownCommand{}, std::chrono::milliseconds(5000));
  EXPECT_TRUE(wait_for_writer_end(d, std::chrono::milliseconds(5000)));
}

TEST_F(JournalOpen, APreparedSnapshotSurvivesARestartAndADamagedOneIsRemoved) {
  std::optional<PreparedSnapshot> prepared;
  {
    JournalWriter w = open();
    Selection all;
    all.scope = Scope::app();
    auto first = w.storage->prepare_snapshot(w, all);
    ASSERT_TRUE(first);
    prepared = *first;
    auto second = w.storage->prepare_snapshot(w, all);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), DiagnosticsError::SnapshotExists);
    shut_down(std::move(w));
  }
  {
    JournalWriter w = open();
    ASSERT_TRUE(backend(w).held_snapshot());
    EXPECT_EQ(*backend(w).held_snapshot(), *prepared);
    shut_down(std::move(w));
  }
  const fs::path snap = fs::path(folder()) / "snapshot";
  std::string bytes = testing::read_file(snap);
  bytes[100] ^= 1;
  testing::write_file(snap, bytes);
  JournalWriter w = open();
  EXPECT_FALSE(backend(w).held_snapshot());
  EXPECT_FALSE(fs::exists(snap));
}

TEST_F(JournalOpen, AFailedSnapshotWriteHaltsWithDisk) {
  JournalWriter w = open();
  platform::inject_fault(platform::FsOp::Write, EIO, 0, true);
  Selection all;
  all.scope = Scope::app();
  auto r = w.storage->prepare_snapshot(w, all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DiagnosticsError::Degraded);
  EXPECT_EQ(w.health, "disk");
  EXPECT_TRUE(w.shared->halted.load());
  EXPECT_FALSE(backend(w).held_snapshot());
}

}  // namespace
}  // namespace harbrine::diagnostics
