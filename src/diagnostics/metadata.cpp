/*
 * Converts the journal's metadata between its struct, its JSON text and the two slots on disk.
 * Storing raises the sequence and overwrites the slot that its lowest bit selects, so consecutive
 * stores alternate. Reading parses both slots strictly and keeps the one with the higher sequence.
 * Parsing checks form and types, while metadata_usable separately checks whether the values can be
 * built on, so a chosen record still has to pass it.
 */
#include "diagnostics/metadata.h"

#include <algorithm>
#include <limits>
#include <set>

#include "core/json.h"
#include "diagnostics/records.h"
#include "diagnostics/registry.h"

namespace harbrine::diagnostics {

namespace {

using json::Kind;
using json::Value;

Result<uint64_t, std::string> read_u64(const Value& v, std::string_view key) {
  if (v.kind() != Kind::Unsigned) return fail("invalid type for `" + std::string(key) + "`");
  return v.as_unsigned();
}

// Null is a successful read of an absent time; any other kind that is not an unsigned number is an
// error.
Result<std::optional<uint64_t>, std::string> read_opt_u64(const Value& v, std::string_view key) {
  if (v.is_null()) return std::optional<uint64_t>();
  auto r = read_u64(v, key);
  if (!r) return make_err(r.error());
  return std::optional<uint64_t>(*r);
}

Result<std::string, std::string> read_text(const Value& v, std::string_view key) {
  if (!v.is_string()) return fail("invalid type for `" + std::string(key) + "`");
  return v.as_string();
}

Result<bool, std::string> read_bool(const Value& v, std::string_view key) {
  if (!v.is_bool()) return fail("invalid type for `" + std::string(key) + "`");
  return v.as_bool();
}

void write_opt(json::Writer& w, const std::optional<uint64_t>& v) {
  if (v) {
    w.number(*v);
  } else {
    w.null();
  }
}

}  // namespace

// Entries are added as they are read, so after a failure `versions` may hold those that came
// before the bad one.
Status read_versions(const Value& value, SessionVersions& versions) {
  if (!value.is_object()) return fail("invalid type for `versions`");
  for (const auto& [key, text] : value.as_object()) {
    if (!text.is_string()) return fail("invalid type for `versions`");
    if (!versions.emplace(key, text.as_string()).second) {
      return fail("duplicate field `" + key + "` in `versions`");
    }
  }
  return {};
}

void write_versions(json::Writer& w, const SessionVersions& versions) {
  w.begin_object();
  for (const auto& [session, version] : versions) {
    w.key(session);
    w.string(version);
  }
  w.end_object();
}

// Only the count and the version texts are checked, not the session ids used as keys.
bool versions_usable(const SessionVersions& versions) {
  return versions.size() <= 8 &&
         std::all_of(versions.begin(), versions.end(),
                     [](const auto& entry) { return valid_version(entry.second); });
}

Metadata default_metadata(std::string version, uint64_t now_ms) {
  Metadata m;
  m.at = now_ms;
  m.version = std::move(version);
  return m;
}

Result<Metadata, std::string> parse_metadata(std::string_view payload) {
  auto parsed = json::parse(payload, 128);
  if (!parsed) return fail(parsed.error().message);
  const Value& doc = *parsed;
  if (!doc.is_object()) return fail("metadata is not an object");
  Metadata m;
  // The struct starts at epoch 1, but a record without the key must read as 0, so the default is
  // cleared first.
  m.epoch = 0;
  std::set<std::string> seen;
  for (const auto& [key, value] : doc.as_object()) {
    // `seen` serves twice: it refuses a repeated key here and shows below which required keys
    // never came.
    if (!seen.insert(key).second) return fail("duplicate field `" + key + "`");
    if (key == "v") {
      auto r = read_u64(value, key);
      if (!r) return make_err(r.error());
      // This bounds the stored range only. A record with `v` 2 parses, and metadata_usable then
      // refuses it.
      if (*r > 255) return fail("invalid value for `v`");
      m.v = *r;
    } else if (key == "enabled" || key == "active") {
      auto r = read_bool(value, key);
      if (!r) return make_err(r.error());
      (key == "enabled" ? m.enabled : m.active) = *r;
    } else if (key == "session" || key == "version" || key == "interval") {
      auto r = read_text(value, key);
      if (!r) return make_err(r.error());
      (key == "session" ? m.session : key == "version" ? m.version : m.interval) = *r;
    } else if (key == "at" || key == "epoch" || key == "dropped" || key == "invalid") {
      auto r = read_u64(value, key);
      if (!r) return make_err(r.error());
      (key == "at"        ? m.at
       : key == "epoch"   ? m.epoch
       : key == "dropped" ? m.dropped
                          : m.invalid) = *r;
    } else if (key == "last_paused_at" || key == "last_resumed_at" || key == "last_cleared_at") {
      auto r = read_opt_u64(value, key);
      if (!r) return make_err(r.error());
      (key == "last_paused_at"    ? m.last_paused_at
       : key == "last_resumed_at" ? m.last_resumed_at
                                  : m.last_cleared_at) = *r;
    } else if (key == "versions") {
      if (auto r = read_versions(value, m.versions); !r) return make_err(r.error());
    } else {
      return fail("unknown field `" + key + "`");
    }
  }
  // `epoch`, `versions` and the three `last_` times are not required; when missing they stay 0,
  // empty and unset.
  for (const char* required :
       {"v", "enabled", "active", "session", "at", "version", "dropped", "invalid", "interval"}) {
    if (seen.count(required) == 0) return fail(std::string("missing field `") + required + "`");
  }
  return m;
}

// Each key written here must also be known to parse_metadata, which refuses unknown fields: a key
// added on this side alone would make every newly stored record unreadable.
std::string metadata_json(const Metadata& m) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("v");
  w.number(m.v);
  w.key("enabled");
  w.boolean(m.enabled);
  w.key("active");
  w.boolean(m.active);
  w.key("session");
  w.string(m.session);
  w.key("at");
  w.number(m.at);
  w.key("version");
  w.string(m.version);
  w.key("epoch");
  w.number(m.epoch);
  w.key("versions");
  write_versions(w, m.versions);
  w.key("last_paused_at");
  write_opt(w, m.last_paused_at);
  w.key("last_resumed_at");
  write_opt(w, m.last_resumed_at);
  w.key("last_cleared_at");
  write_opt(w, m.last_cleared_at);
  w.key("dropped");
  w.number(m.dropped);
  w.key("invalid");
  w.number(m.invalid);
  w.key("interval");
  w.string(m.interval);
  w.end_object();
  return out;
}

// With sequence 8 in slot 0 and 7 in slot 1, slot 0 wins; if slot 0 fails its header check or its
// parse, the record with 7 is returned instead.
std::optional<ChosenMetadata> choose_metadata_record(std::string_view content) {
  std::optional<ChosenMetadata> best;
  for (size_t slot = 0; slot < 2; ++slot) {
    const size_t start = slot * kSlotSize;
    // A file that ends before the second slot is normal input; without this stop, substr would
    // throw for a start beyond the end.
    if (start >= content.size()) break;
    const std::string_view piece = content.substr(start, kSlotSize);
    auto rec = parse_slot_header(piece, kSlotPayloadLimit);
    if (!rec) continue;
    auto m = parse_metadata(rec->payload);
    if (!m) continue;
    // `>=` so that slot 1 wins a tie.
    if (!best || rec->sequence >= best->sequence) {
      best = ChosenMetadata{std::move(*m), rec->sequence};
    }
  }
  return best;
}

bool metadata_usable(const Metadata& m) {
  return m.v == 1 && m.session.size() <= 128 && valid_version(m.version) &&
         versions_usable(m.versions);
}

// Going from sequence 6 to 7 writes slot 1 and leaves the record with 6 untouched in slot 0. `m`
// is stamped before the write, so it keeps the new time and counters even when an error is
// returned.
IoStatus store_metadata(const std::string& folder, Metadata& m, uint64_t& sequence, uint64_t now_ms,
                        uint64_t dropped, uint64_t invalid) {
  m.at = now_ms;
  m.dropped = dropped;
  m.invalid = invalid;
  const std::string text = metadata_json(m);
  // At the maximum the number stays instead of wrapping to 0, which would lose to the older
  // record. That maximum is odd, so further stores all go to slot 1, which also wins a tie.
  if (sequence != std::numeric_limits<uint64_t>::max()) ++sequence;
  if (auto s = write_slot(folder, Pool::Metadata, sequence & 1, text, sequence); !s) return s;
  return sync_file(folder, Pool::Metadata);
}

}  // namespace harbrine::diagnostics
