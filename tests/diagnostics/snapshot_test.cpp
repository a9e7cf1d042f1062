// A snapshot is what leaves the machine: it must take exactly the selected
// scope's events and their related ones in the window, hide every id behind
// a pseudonym numbered in priority order, and shrink rather than fail.
#include "diagnostics/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "diagnostics/storage.h"

namespace harbrine::diagnostics {
namespace {

// Both the manual clock and now_ms in the inputs take this value, so the window edges and the ages
// below can be worked out from it by hand.
constexpr uint64_t kNow = 1'800'000'000'000;

// Builds an unfolded event: seq equals last_seq and at equals last_at. Without a given time it
// lies one minute before kNow, which the window of kNow - 10 to kNow further down misses on
// purpose.
Event ev(uint64_t seq, std::vector<Scope> scopes, std::optional<std::string> op,
         std::optional<std::string> run, Severity severity = Severity::Info,
         uint64_t when = kNow - 60'000) {
  Event e(EventKind::ServiceOperation, std::move(scopes));
  e.with_severity(severity);
  if (op) e.with_operation(*op);
  if (run) e.with_run(*run);
  e.session = "r1-0";
  e.seq = e.last_seq = seq;
  e.at = e.last_at = when;
  return e;
}

class Snapshots : public ::testing::Test {
 protected:
  Result<BuiltSnapshot, DiagnosticsError> build(const Selection& sel) {
    SnapshotInputs in;
    in.normal = &normal_;
    in.failure = &failure_;
    // A null pointer stands for no held incident. Nothing here fills incident_, and the "no
    // incident held" case depends on that.
    in.incident = incident_ ? &*incident_ : nullptr;
    in.enabled = true;
    in.versions = &versions_;
    in.now_ms = kNow;
    // This count comes back unchanged as summary.omissions, 9 in the first test. It is separate
    // from events left out by truncation.
    in.dropped = 9;
    return build_snapshot(sel, in, clock_);
  }
  static Selection of(Scope scope) {
    Selection s;
    s.scope = std::move(scope);
    return s;
  }
  // Reads the sequence numbers back out of the payload text, so the tests check what would really
  // be sent. The order is that of the events array, and the payload must parse because doc is used
  // unchecked.
  static std::vector<uint64_t> seqs(const BuiltSnapshot& b) {
    auto doc = json::parse(b.prepared.payload, 128);
    std::vector<uint64_t> out;
    for (const auto& e : doc->find("events")->as_array())
      out.push_back(e.find("seq")->as_unsigned());
    return out;
  }
  ManualClock clock_{static_cast<int64_t>(kNow)};
  std::vector<Event> normal_ = {
      ev(1, service_scopes("web", "api"), "op-1", "run-1"),
      ev(3, service_scopes("web", "db"), "op-2", std::nullopt),
      // Related through op-1 but about a scope no direct match carries.
      ev(4,
         {Scope(ScopeKind::Project, "web"), Scope(ScopeKind::Service, "api"),
          Scope(ScopeKind::Service, "other")},
         "op-1", std::nullopt),
      ev(5, {Scope::app()}, std::nullopt, std::nullopt),
      // Same run, no operation: chosen through the run.
      ev(6, service_scopes("web", "api"), std::nullopt, "run-1"),
  };
  // Seq 1 sits in both rings, as an error's context does, so a build that merged the rings without
  // removing duplicates would list it twice.
  std::vector<Event> failure_ = {
      ev(1, service_scopes("web", "api"), "op-1", "run-1"),
      ev(2, service_scopes("web", "api"), "op-1", "run-1", Severity::Error),
  };
  std::map<std::string, std::string> versions_ = {{"r1-0", "0.1.8"}};
  std::optional<Incident> incident_;
};

TEST_F(Snapshots, ScopeSelectsItsEventsAndTheirRelatedOnesOnce) {
  auto b = build(of(Scope(ScopeKind::Service, "api")));
  ASSERT_TRUE(b);
  // 4 carries api, so it is a direct match; 3 (db) and 5 (app only) are not.
  EXPECT_EQ(seqs(*b), (std::vector<uint64_t>{1, 2, 4, 6}));
  EXPECT_EQ(b->prepared.summary.count, 4u);
  EXPECT_FALSE(b->prepared.summary.truncated);
  EXPECT_EQ(b->prepared.summary.omissions, 9u);
  EXPECT_EQ(b->prepared.summary.from, kNow - 60'000);

  // Event 3 is the only one about db, and no other event shares its operation op-2, so nothing
  // related joins it.
  auto db = build(of(Scope(ScopeKind::Service, "db")));
  ASSERT_TRUE(db);
  EXPECT_EQ(seqs(*db), (std::vector<uint64_t>{3}));

  // An operation-related event with an extra scope stays out.
  auto run = build([] {
    Selection s = of(Scope(ScopeKind::Service, "api"));
    // With the run chosen, the direct matches are 1, 2 and 6. Event 4 has no run and could join
    // only through op-1, but its scope "other" is on none of those three, so it is left out.
    s.run = "run-1";
    return s;
  }());
  ASSERT_TRUE(run);
  EXPECT_EQ(seqs(*run), (std::vector<uint64_t>{1, 2, 6}));

  // The app scope selects the whole journal, not only event 5, which alone carries it.
  auto all = build(of(Scope::app()));
  ASSERT_TRUE(all);
  EXPECT_EQ(seqs(*all), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(Snapshots, PseudonymsFollowPriorityOrderAndHideEveryId) {
  auto b = build(of(Scope(ScopeKind::Service, "api")));
  ASSERT_TRUE(b);
  const std::string& text = b->prepared.payload;
  // The scope ids are searched with their quotes, so they match only as whole JSON strings. The
  // search for "run-1" works because one counter serves all kinds of id: the run becomes run-4 and
  // can't collide with its original.
  for (const char* id : {"r1-0", "op-1", "run-1", "\"web\"", "\"api\""}) {
    EXPECT_EQ(text.find(id), std::string::npos) << id;
  }
  auto doc = json::parse(text, 128);
  ASSERT_TRUE(doc);
  // The error (seq 2) comes first in priority: its session, scopes, run and
  // operation take numbers 1 to 5.
  const json::Value* second = nullptr;
  // Looked up by seq, because the array is ordered by seq while the pseudonyms are numbered by
  // priority: event 1 stands first in the text, but event 2 got the first numbers.
  for (const auto& e : doc->find("events")->as_array()) {
    if (e.find("seq")->as_unsigned() == 2) second = &e;
  }
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->find("session")->as_string(), "session-1");
  EXPECT_EQ(json::write_compact(*second->find("scope")),
            R"([{"id":"Project-2","kind":"project"},{"id":"Service-3","kind":"service"}])");
  EXPECT_EQ(second->find("run")->as_string(), "run-4");
  EXPECT_EQ(second->find("operation")->as_string(), "operation-5");
  // The selected scope reuses the pseudonym it has in the events, so a reader can match the two
  // without learning the id.
  EXPECT_EQ(json::write_compact(*doc->find("selection")),
            R"({"incident":false,"run":null,"scope":{"id":"Service-3","kind":"service"}})");
  EXPECT_EQ(json::write_compact(*doc->find("sessions")), R"({"session-1":"0.1.8"})");
  // Keys in byte order, the payload a string inside the stored record.
  EXPECT_EQ(text.rfind(R"({"events":[{"at":)", 0), 0u);
  // The stored record must read back to an equal snapshot, payload and summary included.
  auto frozen = parse_frozen(b->record);
  ASSERT_TRUE(frozen);
  EXPECT_EQ(*frozen, b->prepared);
}

TEST_F(Snapshots, SelectionAndWindowErrors) {
  struct Case {
    const char* what;
    Selection sel;
    DiagnosticsError code;
  };
  auto sel = [](Scope s, std::optional<uint64_t> from, std::optional<uint64_t> to,
                bool incident = false, std::optional<std::string> run = std::nullopt) {
    Selection x;
    x.scope = std::move(s);
    x.from = from;
    x.to = to;
    x.incident = incident;
    x.run = std::move(run);
    return x;
  };
  const Scope api(ScopeKind::Service, "api");
  // Each length limit is tried on both sides. An id of 128 bytes passes the check and fails only
  // because no event carries it, while 129 bytes is refused outright. In the last case api does
  // have events, but they are a minute old and the window covers 10 ms, so the range is at fault
  // and not the scope.
  const Case cases[] = {
      {"app with another id", sel(Scope(ScopeKind::App, "App"), {}, {}),
       DiagnosticsError::InvalidSelection},
      {"id of 129 bytes", sel(Scope(ScopeKind::Service, std::string(129, 'a')), {}, {}),
       DiagnosticsError::InvalidSelection},
      {"id of 128 bytes", sel(Scope(ScopeKind::Service, std::string(128, 'a')), {}, {}),
       DiagnosticsError::UnavailableScope},
      {"run of 129 bytes", sel(api, {}, {}, false, std::string(129, 'r')),
       DiagnosticsError::InvalidSelection},
      {"from after to", sel(api, kNow - 10, kNow - 20), DiagnosticsError::InvalidSelection},
      {"to in the future", sel(api, {}, kNow + 1), DiagnosticsError::InvalidSelection},
      {"no incident held", sel(api, {}, {}, true), DiagnosticsError::UnavailableRange},
      {"scope only outside the window", sel(api, kNow - 10, kNow),
       DiagnosticsError::UnavailableRange},
  };
  for (const Case& c : cases) {
    auto b = build(c.sel);
    ASSERT_FALSE(b) << c.what;
    EXPECT_EQ(b.error(), c.code) << c.what;
  }
}

TEST_F(Snapshots, ACoalescedRepeatReachingIntoTheWindowMatches) {
  normal_ = {ev(1, service_scopes("web", "api"), std::nullopt, std::nullopt, Severity::Info,
                kNow - 2'000'000)};
  // The record now spans from 2,000 s before kNow to 100 ms before it. The summary reports that
  // whole span from at to last_at, without cutting it to the window.
  normal_[0].last_at = kNow - 100;
  // The failure ring's own api events would match too and raise the count above 1.
  failure_.clear();
  auto b = build(of(Scope(ScopeKind::Service, "api")));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->prepared.summary.count, 1u);
  EXPECT_EQ(b->prepared.summary.from, kNow - 2'000'000);
  EXPECT_EQ(b->prepared.summary.to, kNow - 100);
}

TEST_F(Snapshots, TooManyEventsAreTruncatedKeepingTheNewestErrors) {
  normal_.clear();
  failure_.clear();
  // Every tenth event is an error: 40 go to the failure ring and 360 to the normal one. The
  // 600-byte note makes each event large enough that 400 of them can't fit.
  for (uint64_t s = 1; s <= 400; ++s) {
    Event e = ev(s, {Scope::app()}, std::string(128, 'o'), std::nullopt,
                 s % 10 == 0 ? Severity::Error : Severity::Info);
    e.fact("note", std::string(600, 'n'));
    (s % 10 == 0 ? failure_ : normal_).push_back(e);
  }
  auto b = build(of(Scope::app()));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->prepared.summary.truncated);
  EXPECT_LT(b->prepared.summary.count, 400u);
  EXPECT_LE(b->record.size(), kBlobPayloadLimit);
  // No more was left out than needed: one more event (about 900 bytes of
  // text) would not have fitted.
  EXPECT_GT(b->record.size(), kBlobPayloadLimit - 1'100);
  const auto kept = seqs(*b);
  // What is kept is a prefix of the priority order: every error, then the
  // newest of the others without a gap.
  const uint64_t oldest = *std::min_element(kept.begin(), kept.end(), [](uint64_t a, uint64_t c) {
    return (a % 10 == 0 ? 1000 : a) < (c % 10 == 0 ? 1000 : c);
  });
  for (uint64_t s = oldest; s <= 400; ++s) {
    EXPECT_NE(std::find(kept.begin(), kept.end(), s), kept.end()) << "gap at " << s;
  }
  for (uint64_t s = 10; s <= 400; s += 10) {
    EXPECT_NE(std::find(kept.begin(), kept.end(), s), kept.end()) << "error " << s;
  }
  // Event 400 is an error, so 399 is the newest ordinary event and 1 the oldest, the first to be
  // given up.
  EXPECT_NE(std::find(kept.begin(), kept.end(), 399u), kept.end());
  EXPECT_EQ(std::find(kept.begin(), kept.end(), 1u), kept.end());
}

}  // namespace
}  // namespace harbrine::diagnostics
