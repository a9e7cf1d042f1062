#include "diagnostics/placement.h"

#include <algorithm>

#include "diagnostics/recorder.h"
#include "diagnostics/records.h"

namespace harbrine::diagnostics {

Pool ring_pool(Ring ring) { return ring == Ring::Normal ? Pool::Normal : Pool::Failure; }

bool same_placement_key(const Event& a, const Event& b) {
  return a.scope == b.scope && a.run == b.run;
}

IoStatus write_event_slot(const std::string& folder, Ring ring, size_t slot, const Event& event) {
  const std::string text = write_event_json(event);
  if (text.size() > kSlotPayloadLimit) {
    return make_err(IoError{IoError::Kind::InvalidInput, 0, "event too large for a slot"});
  }
  return write_slot(folder, ring_pool(ring), slot, text, event.seq);
}

IoStatus write_pool_event(const std::string& folder, SlotIndex& slots, Ring ring,
                          std::vector<Event>& list, const Event& event,
                          std::atomic<uint64_t>& dropped) {
  // 1. The same event stored again keeps its slot entry.
  std::erase_if(list, [&](const Event& e) { return e.seq == event.seq; });

  auto evict = [&](size_t index) -> IoStatus {
    const uint64_t seq = list[index].seq;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    auto it = slots.find({ring, seq});
    if (it != slots.end()) {
      const size_t slot = it->second;
      slots.erase(it);
      // The whole slot: when the newcomer goes to a lower free slot this one
      // stays empty, and stale bytes behind a zero header would be counted
      // as a damaged slot (a second drop) at the next open.
      if (auto s = write_at(folder, ring_pool(ring), slot * kSlotSize,
                            std::string(kSlotSize, '\0'));
          !s) {
        return s;
      }
    }
    saturating_add(dropped);
    return {};
  };

  // 2. One key may hold at most 24 failure-ring events; 3. 96 events a ring.
  bool evicted_by_key = false;
  if (ring == Ring::Failure) {
    size_t count = 0;
    size_t first = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      if (same_placement_key(list[i], event)) {
        if (first == list.size()) first = i;
        ++count;
      }
    }
    if (count >= kFailureKeyLimit) {
      if (auto s = evict(first); !s) return s;
      evicted_by_key = true;
    }
  }
  if (!evicted_by_key && list.size() >= kRingSlots) {
    if (auto s = evict(0); !s) return s;
  }

  // 5. Its own slot, else the lowest one this ring does not use.
  size_t slot = kRingSlots;
  if (auto it = slots.find({ring, event.seq}); it != slots.end()) {
    slot = it->second;
  } else {
    std::vector<bool> used(kRingSlots, false);
    for (const auto& [key, s] : slots) {
      if (key.first == ring && s < kRingSlots) used[s] = true;
    }
    for (size_t s = 0; s < kRingSlots; ++s) {
      if (!used[s]) {
        slot = s;
        break;
      }
    }
    // Only a slot index out of step with the list could leave no free slot.
    if (slot == kRingSlots) return make_err(IoError{IoError::Kind::InvalidData, 0, "no free slot"});
  }

  if (auto s = write_event_slot(folder, ring, slot, event); !s) return s;
  slots[{ring, event.seq}] = slot;
  list.push_back(event);
  std::stable_sort(list.begin(), list.end(),
                   [](const Event& a, const Event& b) { return a.seq < b.seq; });
  return {};
}

}  // namespace harbrine::diagnostics
