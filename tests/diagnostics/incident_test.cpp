// Freezing decides which of the ended session's events survive: only its
// own, only the last 24 hours, errors before everything else, each event
// once, and a record that always fits its file.
#include "diagnostics/incident.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "diagnostics/storage.h"

namespace harbrine::diagnostics {
namespace {

// Hand-built rings of events are frozen into an incident at this fixed moment, and the tests check
// which events remain, in what order, and what happens to the two counters passed by reference.
// The result then goes through its JSON text and back. The last test edits that text to separate
// what the parser tolerates from what it refuses, and alters incidents in memory to try
// validation.
constexpr uint64_t kNow = 1'800'000'000'000;

Event at(uint64_t seq, uint64_t when, Severity severity = Severity::Info,
         std::string session = "r1-0") {
  Event e(EventKind::ServiceProcessState, service_scopes("web", "api"));
  e.with_severity(severity).with_outcome(Outcome::Observed);
  e.fact("state", "running").fact("ownership", "owned").generation(1);
  e.session = std::move(session);
  // Both sequence numbers and both times are set alike, as for an event that happened once and was
  // never folded.
  e.seq = e.last_seq = seq;
  e.at = e.last_at = when;
  return e;
}

std::vector<uint64_t> seqs(const Incident& inc) {
  std::vector<uint64_t> out;
  for (const Event& e : inc.events) out.push_back(e.seq);
  return out;
}

TEST(IncidentFreeze, ChoosesTheEndedSessionsLastDayErrorsFirst) {
  // The expected order is 7, 5, 6, 2: the incident's own event first, then the error, then the
  // others from newest to oldest. Number 5 is in both rings but appears once.
  const std::vector<Event> normal = {
      at(1, kNow - 86'400'000),                  // exactly a day old: out
      at(2, kNow - 86'399'999),                  // just inside
      at(3, kNow + 1),                           // stamped after now: out
      at(4, kNow - 10, Severity::Info, "r2-0"),  // another session: out
      at(5, kNow - 5, Severity::Error),          // also in the failure ring
      at(6, kNow - 4, Severity::Warn),
  };
  const std::vector<Event> failure = {at(5, kNow - 5, Severity::Error)};
  // The counter holds the last number used, so the incident's own event takes 7 and leaves the
  // counter there.
  std::atomic<uint64_t> sequence{6}, dropped{0};
  const Incident inc = freeze_incident(kUncleanExit, "r1-0", {{"r1-0", "0.1.8"}}, normal, failure,
                                       kNow, sequence, dropped);
  EXPECT_EQ(seqs(inc), (std::vector<uint64_t>{7, 5, 6, 2}));
  EXPECT_EQ(sequence.load(), 7u);
  // Events 1, 3 and 4 were filtered out, not lost for lack of space, so they do not count as
  // dropped.
  EXPECT_EQ(dropped.load(), 0u);
  const Event& own = inc.events.front();
  EXPECT_EQ(own.event, EventKind::AppUncleanExit);
  EXPECT_EQ(own.session, "r1-0");
  EXPECT_EQ(own.at, kNow);
  EXPECT_EQ(own.last_at, kNow);
  EXPECT_EQ(own.last_seq, 7u);
  EXPECT_EQ(own.outcome, Outcome::Observed);
  EXPECT_TRUE(own.is_valid());
  EXPECT_TRUE(validate_incident(inc));

  auto back = parse_incident(incident_json(inc));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, inc);
}

TEST(IncidentFreeze, AnOversizedRecordLosesItsOldestNonErrorsFirst) {
  std::vector<Event> normal;
  for (uint64_t s = 1; s <= 500; ++s) {
    // The three errors are also the oldest events, so trimming by age alone would lose them first.
    // All the times lie within the last second, which leaves size as the only reason to drop
    // anything.
    Event e = at(s, kNow - 1000 + s, s <= 3 ? Severity::Error : Severity::Info);
    // The two 128-byte ids add 256 bytes to each event, so 500 of them outgrow the payload limit.
    e.with_run(std::string(128, 'r'));
    e.with_operation(std::string(128, 'o'));
    normal.push_back(e);
  }
  std::atomic<uint64_t> sequence{500}, dropped{0};
  const Incident inc =
      freeze_incident(kKnownPanic, "r1-0", {}, normal, {}, kNow, sequence, dropped);
  EXPECT_LE(incident_json(inc).size(), kBlobPayloadLimit);
  // Only as many went as had to: one more event would not have fitted.
  EXPECT_GT(incident_json(inc).size() + write_event_json(normal[0]).size() + 1, kBlobPayloadLimit);
  EXPECT_GT(dropped.load(), 0u);
  // 501 is the 500 given events plus the incident's own; each must be either kept or counted as
  // dropped.
  EXPECT_EQ(inc.events.size() + dropped.load(), 501u);
  EXPECT_EQ(inc.events[0].event, EventKind::AppKnownPanic);
  EXPECT_EQ((std::vector<uint64_t>{inc.events[1].seq, inc.events[2].seq, inc.events[3].seq}),
            (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(inc.events[4].seq, 500u);  // then the newest non-errors
}

TEST(IncidentRead, StoredFormRules) {
  Incident inc;
  inc.at = 5;
  inc.kind = "unclean_exit";
  inc.events = {at(1, 1)};
  const std::string text = incident_json(inc);
  EXPECT_EQ(text.rfind(R"({"v":1,"at":5,"kind":"unclean_exit","versions":{},"events":[{)", 0), 0u);
  // Each call edits a fresh copy of the text, so the cases do not build on each other.
  auto withdrawn = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  EXPECT_TRUE(parse_incident(withdrawn(R"("versions":{},)", "")));         // optional
  EXPECT_TRUE(parse_incident(withdrawn(R"("v":1,)", R"("v":1,"x":2,)")));  // ignored
  EXPECT_FALSE(parse_incident(withdrawn(R"("at":5,)", R"("at":5,"at":6,)")));
  EXPECT_FALSE(parse_incident(withdrawn(R"("at":5,)", "")));
  // 4294967296 is 2^32, one more than an unsigned 32-bit version can hold.
  EXPECT_FALSE(parse_incident(withdrawn(R"("v":1,)", R"("v":4294967296,)")));

  Incident bad = inc;
  bad.v = 2;
  EXPECT_FALSE(validate_incident(bad));
  // Starting again from inc leaves one defect at a time, so each refusal has a single cause.
  bad = inc;
  bad.versions["s"] = "not a version";
  EXPECT_FALSE(validate_incident(bad));
  bad = inc;
  bad.events[0].scope.clear();
  EXPECT_FALSE(validate_incident(bad));
}

}  // namespace
}  // namespace harbrine::diagnostics
