// The journal's memory across starts: one small JSON record kept in two
// alternating checksummed slots of "metadata", so a write torn by a crash
// always leaves the previous copy readable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "diagnostics/storage.h"

namespace harbrine::diagnostics {

// The application version of each recent session, by session id; kept here
// and frozen into every incident.
using SessionVersions = std::map<std::string, std::string>;

// Strict reading of a stored `versions` object: every value a text, no key
// twice.
Status read_versions(const json::Value& value, SessionVersions& versions);
// An object of the versions in byte order of keys.
void write_versions(json::Writer& w, const SessionVersions& versions);
// At most 8 versions, each a valid version text.
bool versions_usable(const SessionVersions& versions);

struct Metadata {
  uint64_t v = 1;  // stored as 0 to 255
  bool enabled = true;
  bool active = true;
  std::string session;
  uint64_t at = 0;
  std::string version;
  uint64_t epoch = 1;
  SessionVersions versions;  // ordered by key bytes
  std::optional<uint64_t> last_paused_at;
  std::optional<uint64_t> last_resumed_at;
  std::optional<uint64_t> last_cleared_at;
  uint64_t dropped = 0;
  uint64_t invalid = 0;
  std::string interval = "active";

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The starting point of every open: enabled, active, epoch 1, interval "active".
Metadata default_metadata(std::string version, uint64_t now_ms);

// Strict reading of one stored record (the error names what was wrong).
Result<Metadata, std::string> parse_metadata(std::string_view payload);

// Compact JSON, keys in their fixed order, absent times as null.
std::string metadata_json(const Metadata& m);

struct ChosenMetadata {
  Metadata metadata;
  uint64_t sequence = 0;
};
// The current record of a metadata file's content: the valid slot with the
// larger sequence, slot 1 on a tie; none when neither slot passes.
std::optional<ChosenMetadata> choose_metadata_record(std::string_view content);

// A parsed record the open may build on.
bool metadata_usable(const Metadata& m);

// write_metadata: stamps `at` and the counters, raises `sequence` (kept even
// when the write fails), writes slot (sequence & 1) and syncs the file.
IoStatus store_metadata(const std::string& folder, Metadata& m, uint64_t& sequence, uint64_t now_ms,
                        uint64_t dropped, uint64_t invalid);

}  // namespace harbrine::diagnostics
