// Ring placement keeps a ring bounded without losing track of which slot
// holds which event: a repeat rewrites its own slot, evictions zero the slot
// they free and are counted, and one noisy failure cannot fill the ring.
#include "diagnostics/placement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/journal_file.h"
#include "diagnostics/records.h"
#include "support/support.h"

namespace harbrine::diagnostics {
namespace {

Event failure_event(uint64_t seq, std::string run = "run-1", std::string service = "api") {
  Event e(EventKind::ServiceOperation, service_scopes("web", std::move(service)));
  e.with_severity(Severity::Error).with_outcome(Outcome::Failed).with_run(std::move(run));
  e.fact("kind", "start").fact("ownership", "owned");
  e.session = "r1-0";
  e.seq = e.last_seq = seq;
  e.at = e.last_at = 1000 + seq;
  return e;
}

class Placement : public ::testing::Test {
 protected:
  std::string folder() const { return dir_.path().string(); }
  IoStatus place(Ring ring, const Event& e) {
    return write_pool_event(folder(), slots_, ring, ring == Ring::Normal ? normal_ : failure_, e,
                            dropped_);
  }
  // The seqs the file itself holds, read slot by slot.
  std::vector<uint64_t> seqs_on_disk(Pool pool) {
    auto events = read_ring(folder(), pool);
    std::vector<uint64_t> out;
    for (const Event& e : *events) out.push_back(e.seq);
    return out;
  }
  testing::TempDir dir_;
  SlotIndex slots_;
  std::vector<Event> normal_, failure_;
  std::atomic<uint64_t> dropped_{0};
};

TEST_F(Placement, StoringAgainRewritesItsOwnSlot) {
  for (uint64_t s = 1; s <= 3; ++s) ASSERT_TRUE(place(Ring::Normal, failure_event(s)));
  Event grown = failure_event(2);
  grown.repeat = 5;
  grown.last_seq = 9;
  ASSERT_TRUE(place(Ring::Normal, grown));
  EXPECT_EQ(normal_.size(), 3u);
  EXPECT_EQ(dropped_.load(), 0u);
  EXPECT_EQ((slots_[{Ring::Normal, 2}]), 1u);
  auto content = read_journal_file(folder(), Pool::Normal);
  auto slot1 = parse_ring_slot(std::string_view(*content).substr(kSlotSize, kSlotSize));
  ASSERT_TRUE(slot1);
  EXPECT_EQ(slot1->repeat, 5u);
  EXPECT_EQ(seqs_on_disk(Pool::Normal), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(Placement, OneKeyHoldsAtMost24FailureEvents) {
  for (uint64_t s = 1; s <= 24; ++s) ASSERT_TRUE(place(Ring::Failure, failure_event(s)));
  // Same scopes, another run; same run, other scopes: other keys.
  ASSERT_TRUE(place(Ring::Failure, failure_event(25, "run-2")));
  ASSERT_TRUE(place(Ring::Failure, failure_event(26, "run-1", "db")));
  EXPECT_EQ(dropped_.load(), 0u);
  ASSERT_TRUE(place(Ring::Failure, failure_event(27)));
  EXPECT_EQ(dropped_.load(), 1u);
  EXPECT_EQ(failure_.size(), 26u);
  EXPECT_EQ(failure_.front().seq, 2u);
  // The evicted event's slot (0) was zeroed and then reused for the newcomer.
  EXPECT_EQ((slots_[{Ring::Failure, 27}]), 0u);
  auto on_disk = seqs_on_disk(Pool::Failure);
  EXPECT_EQ(on_disk.size(), 26u);
  EXPECT_EQ(std::set<uint64_t>(on_disk.begin(), on_disk.end()).count(1), 0u);
}

// With a lower slot free (one repaired at the open), the newcomer goes there
// and the evicted slot stays empty: every byte of it, so that the next open
// does not take it for a damaged slot and count the drop a second time.
TEST_F(Placement, AnEvictedSlotLeftEmptyIsBlankThroughout) {
  ASSERT_TRUE(place(Ring::Failure, failure_event(1, "run-other")));
  for (uint64_t s = 2; s <= 25; ++s) ASSERT_TRUE(place(Ring::Failure, failure_event(s)));
  slots_.erase({Ring::Failure, 1});
  failure_.erase(failure_.begin());
  ASSERT_TRUE(write_at(folder(), Pool::Failure, 0, std::string(kSlotSize, '\0')));

  ASSERT_TRUE(place(Ring::Failure, failure_event(26)));
  EXPECT_EQ(dropped_.load(), 1u);
  EXPECT_EQ((slots_[{Ring::Failure, 26}]), 0u);
  auto content = read_journal_file(folder(), Pool::Failure);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->substr(kSlotSize, kSlotSize), std::string(kSlotSize, '\0'));
}

TEST_F(Placement, The97thEventEvictsTheOldestAndTheNormalRingHasNoKeyLimit) {
  for (uint64_t s = 1; s <= 96; ++s) ASSERT_TRUE(place(Ring::Normal, failure_event(s)));
  EXPECT_EQ(dropped_.load(), 0u);  // 96 of one key are fine here
  ASSERT_TRUE(place(Ring::Normal, failure_event(97)));
  EXPECT_EQ(dropped_.load(), 1u);
  EXPECT_EQ(normal_.size(), 96u);
  EXPECT_EQ(normal_.front().seq, 2u);
  EXPECT_EQ(normal_.back().seq, 97u);
  EXPECT_EQ((slots_[{Ring::Normal, 97}]), 0u);
  EXPECT_EQ(seqs_on_disk(Pool::Normal).size(), 96u);
}

TEST_F(Placement, TextOf2024BytesFitsAndOneMoreIsRefused) {
  Event e = failure_event(1);
  e.fact("category", "io");
  const size_t base = write_event_json(e).size();
  // Placement does not validate, so a long fact value sizes the text.
  auto sized = [&](size_t total) {
    Event x = failure_event(1);
    x.fact("category", std::string(total - base + 2, 'i'));
    return x;
  };
  ASSERT_EQ(write_event_json(sized(2024)).size(), 2024u);
  ASSERT_TRUE(place(Ring::Normal, sized(2024)));
  auto refused = place(Ring::Normal, [&] {
    Event x = sized(2025);
    x.seq = x.last_seq = 2;
    return x;
  }());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoError::Kind::InvalidInput);
  EXPECT_EQ(slots_.count({Ring::Normal, 2}), 0u);
  auto content = read_journal_file(folder(), Pool::Normal);
  EXPECT_TRUE(slot_is_blank(std::string_view(*content).substr(kSlotSize, kSlotSize)));
}

}  // namespace
}  // namespace harbrine::diagnostics
