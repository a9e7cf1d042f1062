// The journal's record readers take whatever a previous process, a crash or
// another program left in the folder. Every input is tried both as raw file
// bytes and wrapped in a valid record header, so the JSON readers behind the
// checksums (events, metadata, incidents, snapshots) are reached as well, and
// as a payload straight into the strict event reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostics/event.h"
#include "diagnostics/incident.h"
#include "diagnostics/journal_file.h"
#include "diagnostics/metadata.h"
#include "diagnostics/records.h"
#include "diagnostics/session.h"
#include "diagnostics/snapshot.h"
#include "diagnostics/storage.h"

using namespace harbrine::diagnostics;

namespace {

void read_as_files(std::string_view bytes) {
  (void)parse_slot_header(bytes, kSlotPayloadLimit);
  (void)parse_slot_header(bytes, kBlobPayloadLimit);
  std::string slot(bytes.substr(0, kSlotSize));
  slot.resize(kSlotSize, '\0');
  (void)parse_ring_slot(slot);
  (void)choose_metadata_record(bytes);
  (void)panic_marker_matches(bytes, 1, "r1-0");
}

void read_as_payload(std::string_view payload) {
  if (auto e = harbrine::parse_event(payload)) {
    (void)e->is_valid();
    // An event that reads writes back to a text that reads as the same event.
    auto again = harbrine::parse_event(harbrine::write_event_json(*e));
    if (!again || !(*again == *e)) __builtin_trap();
  }
  if (auto m = parse_metadata(payload)) {
    (void)metadata_usable(*m);
    // What was read writes back and reads again the same.
    auto again = parse_metadata(metadata_json(*m));
    if (!again || !(*again == *m)) __builtin_trap();
  }
  if (auto inc = parse_incident(payload)) (void)validate_incident(*inc);
  (void)parse_frozen(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_as_files(input);
  read_as_payload(input);
  if (input.size() <= kSlotPayloadLimit) {
    // A well-formed record around the input, sequence taken from its length.
    const std::string rec = encode_record(input, input.size());
    auto back = parse_slot_header(rec, kSlotPayloadLimit);
    if (!back || back->payload != input) __builtin_trap();
    read_as_files(rec);
  }
  return 0;
}
