// An in-memory stand-in for the journal folder, so the writer's decisions
// (intake, folding, ring choice, pruning, requests) can be tested on the
// test clock without files. It keeps the slot index the way ring placement
// does and logs what the writer asked of it; `fail_writes` makes every
// writing call fail, as a full disk would.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/writer.h"

namespace harbrine::testing {

// The writer calls this through the JournalBackend interface, and it answers from plain members
// that a test can set beforehand and inspect afterwards. Placing or rewriting events updates the
// slot index, and successful writing calls are recorded in the public lists. Evictions are counted
// in the shared state, from which written metadata takes its counters. The optional trace keeps
// the order of placements, rewrites, metadata writes and the owner's release.
class MemoryBackend final : public JournalBackend {
 public:
  explicit MemoryBackend(std::shared_ptr<DiagnosticsShared> shared) : shared_(std::move(shared)) {}

  Status place_event(Ring ring, std::vector<Event>& events, const Event& event) override {
    // Refusing before any change leaves the caller's events, the slot index and the logs as they
    // were.
    if (fail_writes) return fail("write refused");
    // Placing a known sequence number again replaces the event. Its slot entry is kept, so the new
    // version goes to the same slot.
    std::erase_if(events, [&](const Event& e) { return e.seq == event.seq; });
    auto evict = [&](std::vector<Event>::iterator it) {
      // The slot goes first because its key is read through the iterator, which the next erase
      // invalidates.
      slots.erase({ring, it->seq});
      events.erase(it);
      saturating_add(shared_->dropped);
    };
    bool evicted = false;
    if (ring == Ring::Failure) {
      auto same_key = [&](const Event& e) { return e.scope == event.scope && e.run == event.run; };
      // At most 24 events of one scope list and run stay in the failure ring, so one failing run
      // cannot push out all the others. The first match is the oldest, since events are sorted by
      // seq.
      if (std::count_if(events.begin(), events.end(), same_key) >= 24) {
        evict(std::find_if(events.begin(), events.end(), same_key));
        evicted = true;
      }
    }
    // An eviction for the key has already made room, so a second one would lose an event
    // needlessly.
    if (!evicted && events.size() >= kRingCapacity) evict(events.begin());
    auto key = std::make_pair(ring, event.seq);
    if (slots.find(key) == slots.end()) {
      size_t slot = 0;
      // Takes the lowest slot number this ring is not using: with 0, 1 and 3 taken, the new event
      // gets 2.
      while (std::any_of(slots.begin(), slots.end(), [&](const auto& s) {
        return s.first.first == ring && s.second == slot;
      })) {
        ++slot;
      }
      slots[key] = slot;
    }
    events.push_back(event);
    // Evictions rely on the front being the oldest. If 4 is placed again while 6 is held, the
    // append gives 6, 4 and the sort restores 4, 6.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.seq < b.seq; });
    placements.emplace_back(ring, event);
    note("place:" + std::string(event_kind_name(event.event)));
    return {};
  }

  Status rewrite_ring(Ring ring, const std::vector<Event>& kept) override {
    if (fail_writes) return fail("write refused");
    // Only this ring's entries are replaced; the kept events are numbered from 0 without gaps, in
    // the order given.
    std::erase_if(slots, [&](const auto& s) { return s.first.first == ring; });
    for (size_t i = 0; i < kept.size(); ++i) slots[{ring, kept[i].seq}] = i;
    rewrites.push_back(ring);
    note(ring == Ring::Normal ? "rewrite:normal" : "rewrite:failure");
    return {};
  }

  void forget_slots() override { slots.clear(); }

  Status remove_file(std::string_view name) override {
    if (fail_writes) return fail("remove refused");
    // Only the name is recorded: sizes, slots and the held incident do not change.
    removed.emplace_back(name);
    return {};
  }

  Status sync_if_present(std::string_view name) override {
    if (fail_writes) return fail("sync refused");
    synced.emplace_back(name);
    return {};
  }

  Status write_metadata(diagnostics::Metadata& metadata) override {
    if (fail_writes) return fail("write refused");
    // The caller's object is updated too, so it carries the same counters as the recorded copy.
    metadata.dropped = shared_->dropped.load();
    metadata.invalid = shared_->invalid.load();
    written_metadata.push_back(metadata);
    note(metadata.active ? "metadata:active" : "metadata:inactive");
    return {};
  }

  Result<uint64_t> folder_total_bytes() override { return total_bytes; }
  uint64_t file_size(std::string_view name) override {
    auto it = sizes.find(std::string(name));
    return it == sizes.end() ? 0 : it->second;
  }

  std::optional<uint64_t> incident_at() const override {
    return incident ? std::optional<uint64_t>(incident->at) : std::nullopt;
  }
  std::string incident_kind() const override { return incident ? incident->kind : std::string(); }
  const std::vector<Event>* incident_events() const override {
    return incident ? &incident->events : nullptr;
  }
  bool incident_incomplete() const override { return incomplete; }
  void forget_incident() override {
    // The incomplete mark belongs to the held incident, so both are cleared together.
    incident.reset();
    incomplete = false;
  }

  const PreparedSnapshot* snapshot() const override { return held ? &*held : nullptr; }
  void forget_snapshot() override { held.reset(); }
  // Preparation is always refused here; a test that needs a snapshot puts one into `held`.
  Result<PreparedSnapshot, DiagnosticsError> prepare_snapshot(JournalWriter&,
                                                              const Selection&) override {
    return make_err(DiagnosticsError::UnavailableRange);
  }

  // This succeeds even with fail_writes set, and the trace shows whether it came after the last
  // metadata write.
  void release_owner() override {
    owner_released = true;
    note("release");
  }

  struct HeldIncident {
    uint64_t at = 0;
    std::string kind;
    std::vector<Event> events;
  };

  bool fail_writes = false;
  // The ring is part of the key because the same sequence number can be held in both rings, each
  // with its own slot.
  std::map<std::pair<Ring, uint64_t>, size_t> slots;
  std::vector<std::pair<Ring, Event>> placements;
  std::vector<Ring> rewrites;
  std::vector<std::string> removed;
  std::vector<std::string> synced;
  std::vector<diagnostics::Metadata> written_metadata;
  std::map<std::string, uint64_t> sizes;
  uint64_t total_bytes = 0;
  std::optional<HeldIncident> incident;
  bool incomplete = false;
  std::optional<PreparedSnapshot> held;
  bool owner_released = false;
  // A copy of what happened that outlives the backend (the writer thread
  // destroys it); read it only after the writer has ended.
  std::shared_ptr<std::vector<std::string>> trace;

 private:
  void note(std::string what) {
    if (trace) trace->push_back(std::move(what));
  }

  std::shared_ptr<DiagnosticsShared> shared_;
};

// A test clock that a writer thread may read while the test moves it.
class ThreadSafeManualClock final : public Clock {
 public:
  explicit ThreadSafeManualClock(int64_t wall_ms = 0) : wall_(wall_ms) {}
  int64_t wall_ms() const override { return wall_.load(); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_ns_.load()));
  }
  // Both clocks move by the same amount in their own units: 1500 ms adds 1500 to the wall time and
  // 1,500,000,000 to the monotonic nanoseconds.
  void advance(std::chrono::milliseconds d) {
    wall_ += d.count();
    mono_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_ns_{0};
};

// A writer state over a MemoryBackend; `backend` stays valid while the
// writer lives.
inline JournalWriter memory_writer(const std::shared_ptr<DiagnosticsShared>& shared,
                                   MemoryBackend*& backend) {
  JournalWriter w(shared);
  auto b = std::make_unique<MemoryBackend>(shared);
  // The raw pointer is taken before the move, which leaves `b` null. The writer owns the backend,
  // so the caller must not delete it.
  backend = b.get();
  w.storage = std::move(b);
  return w;
}

}  // namespace harbrine::testing
