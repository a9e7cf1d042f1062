/*
 * Turns the raw bytes of a ring file back into events. read_ring cuts the content into slots and
 * passes each to parse_ring_slot, whose empty result simply leaves that slot out.
 */
#include "diagnostics/journal_file.h"

#include <algorithm>

#include "diagnostics/records.h"

namespace harbrine::diagnostics {

std::optional<Event> parse_ring_slot(std::string_view slot) {
  auto rec = parse_slot_header(slot, kSlotPayloadLimit);
  if (!rec) return std::nullopt;
  auto event = parse_event(rec->payload);
  if (!event || event->seq != rec->sequence || !event->is_valid()) return std::nullopt;
  return std::move(*event);
}

bool slot_is_blank(std::string_view slot) {
  return std::all_of(slot.begin(), slot.end(), [](char c) { return c == '\0'; });
}

IoResult<std::vector<Event>> read_ring(const std::string& folder, Pool pool) {
  auto content = read_journal_file(folder, pool);
  if (!content) return make_err(std::move(content).error());
  std::vector<Event> events;
  // Whole slots only: 5,000 bytes give slots at 0 and 2,048, and the rest is ignored.
  for (size_t at = 0; at + kSlotSize <= content->size(); at += kSlotSize) {
    if (auto e = parse_ring_slot(std::string_view(*content).substr(at, kSlotSize))) {
      events.push_back(std::move(*e));
    }
  }
  // Freed slots are reused, so file order says nothing about age.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.seq < b.seq; });
  return events;
}

}  // namespace harbrine::diagnostics
