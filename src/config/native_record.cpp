/*
 * Turns the stored record into a Native and back, refusing the whole record when one part of it is
 * wrong. Loading runs from load_config_document through read_native_record, where read_field
 * checks each field's JSON type and validate_native_record then checks the values. Writing has two
 * forms that list the fields by hand: one streams through a writer, the other builds a value tree.
 * No state is kept between calls.
 */
#include "config/native_record.h"

#include <charconv>
#include <limits>
#include <set>
#include <unordered_map>

#include "config/record_reader.h"
#include "core/hex.h"
#include "core/uuid.h"

namespace harbrine {
namespace {

using json::Value;

// Position here is the field's index: read_field's cases, the seen flags and the array form all
// rely on it, so a reordering must change them together.
constexpr std::string_view kNativeKeys[] = {"schema_version", "store_epoch", "revision",
                                            "creation_receipts", "created_projects"};

bool string_uuid(const Value* v) { return v && v->is_string() && parses_as_uuid(v->as_string()); }

// Measures the encoded size before looking at any receipt, then stops at the first broken rule. An
// empty list passes.
bool valid_receipts(const std::vector<Value>& receipts) {
  if (encode_json_values(receipts).size() > kMaxReceiptsBytes) return false;
  std::set<std::pair<std::string, std::string>> pairs;
  std::unordered_map<std::string, size_t> per_connection;
  for (const Value& r : receipts) {
    const Value* connection = r.find("connection_id");
    const Value* request = r.find("request_key");
    if (!connection || !connection->is_string() || !request || !request->is_string()) return false;
    if (!parses_as_uuid(connection->as_string()) || !parses_as_uuid(request->as_string())) {
      return false;
    }
    // The pair must be new, compared as text; the same request key under another connection is
    // fine.
    if (!pairs.emplace(connection->as_string(), request->as_string()).second) return false;
    // Counts this receipt before comparing, so a connection's 256th passes and its 257th fails.
    if (++per_connection[connection->as_string()] > kMaxReceiptsPerConnection) return false;
    const Value* created_at = r.find("created_at");
    if (!created_at || !created_at->is_integer()) return false;
    // Keeps the time within a signed 64-bit integer: 2^63 - 1 passes, 2^63 is refused.
    if (created_at->kind() == json::Kind::Unsigned &&
        created_at->as_unsigned() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    const Value* digest = r.find("digest");
    if (!digest || !digest->is_string() || digest->as_string().size() != 64) return false;
    for (char c : digest->as_string()) {
      if (!is_hex_digit(c)) return false;
    }
    const Value* result = r.find("result");
    if (!result || !result->is_object()) return false;
    if (!string_uuid(result->find("project_id"))) return false;
    const Value* services = result->find("services");
    if (!services || !services->is_array()) return false;
    for (const Value& s : services->as_array()) {
      if (!string_uuid(s.find("id"))) return false;
    }
  }
  return true;
}

bool read_field(Native& n, size_t index, const Value& v) {
  switch (index) {
    case 0:
      // The range is checked before the cast, which would otherwise wrap 4294967297 to 1 and let
      // it pass as schema 1.
      if (v.kind() != json::Kind::Unsigned || v.as_unsigned() > std::numeric_limits<uint32_t>::max()) {
        return false;
      }
      n.schema_version = static_cast<uint32_t>(v.as_unsigned());
      return true;
    case 1:
      if (!v.is_string()) return false;
      n.store_epoch = v.as_string();
      return true;
    case 2:
      if (!v.is_string()) return false;
      n.revision = v.as_string();
      return true;
    case 3:
      if (!v.is_array()) return false;
      n.creation_receipts = v.as_array();
      for (auto& r : n.creation_receipts) config_read::normalize_stored(r);
      return true;
    case 4: {
      if (!v.is_object()) return false;
      n.created_projects.clear();
      for (const json::Member* m : json::sorted_members(v.as_object())) {
        if (!m->value.is_string()) return false;
        n.created_projects[m->key] = m->value.as_string();
      }
      return true;
    }
  }
  return false;
}

}  // namespace

Native mint_native_record() {
  Native n;
  n.store_epoch = new_uuid_v4();
  return n;
}

std::string encode_json_values(const std::vector<Value>& values) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& v : values) w.value(v, true);
  w.end_array();
  return out;
}

bool validate_created_projects(const std::map<std::string, std::string>& created) {
  for (const auto& [project, connection] : created) {
    if (!parses_as_uuid(project) || !parses_as_uuid(connection)) return false;
  }
  return true;
}

std::optional<size_t> native_field_index(std::string_view key) {
  for (size_t i = 0; i < std::size(kNativeKeys); ++i) {
    if (kNativeKeys[i] == key) return i;
  }
  return std::nullopt;
}

// Parses the digits, then renders the number again and compares it with the input. "+7" and "07"
// both parse as 7 but differ from "7", so they are refused.
std::optional<uint64_t> parse_canonical_revision(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow such as 2^64 shows in ec; trailing text, as in "12a", shows in end stopping early.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Only the plain rendering is canonical: no sign, no leading zero.
  if (std::to_string(value) != text) return std::nullopt;
  return value;
}

std::optional<Native> read_native_record(const Value& v) {
  Native n;
  if (v.is_object()) {
    // A missing field would otherwise go unnoticed, because Native's defaults would stand in:
    // without "revision" the record would read as revision "0".
    bool seen[5] = {};
    for (const json::Member* m : json::sorted_members(v.as_object())) {
      auto index = native_field_index(m->key);
      if (!index) return std::nullopt;
      seen[*index] = true;
      if (!read_field(n, *index, m->value)) return std::nullopt;
    }
    for (bool s : seen) {
      if (!s) return std::nullopt;
    }
  } else if (v.is_array()) {
    const auto& items = v.as_array();
    // The array form has no keys, so an exact length is what proves each field is present.
    if (items.size() != std::size(kNativeKeys)) return std::nullopt;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!read_field(n, i, items[i])) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!validate_native_record(n)) return std::nullopt;
  return n;
}

bool validate_native_record(const Native& n) {
  return n.schema_version == 1 && parses_as_uuid(n.store_epoch) &&
         parse_canonical_revision(n.revision).has_value() && valid_receipts(n.creation_receipts) &&
         validate_created_projects(n.created_projects);
}

// Keys are written in byte order by hand, so a new field must go in at its sorted place. The map
// already iterates in that order.
void write_native_record(json::Writer& w, const Native& n) {
  w.begin_object();
  w.key("created_projects");
  w.begin_object();
  for (const auto& [project, connection] : n.created_projects) {
    w.key(project);
    w.string(connection);
  }
  w.end_object();
  w.key("creation_receipts");
  w.begin_array();
  for (const auto& r : n.creation_receipts) w.value(r, true);
  w.end_array();
  w.key("revision"); w.string(n.revision);
  w.key("schema_version"); w.number(static_cast<uint64_t>(n.schema_version));
  w.key("store_epoch"); w.string(n.store_epoch);
  w.end_object();
}

Value native_record_to_value(const Native& n) {
  Value o = Value::object();
  o.put("schema_version", static_cast<uint64_t>(n.schema_version));
  o.put("store_epoch", n.store_epoch);
  o.put("revision", n.revision);
  o.put("creation_receipts", Value(json::Array(n.creation_receipts)));
  Value created = Value::object();
  for (const auto& [project, connection] : n.created_projects) created.put(project, connection);
  o.put("created_projects", std::move(created));
  return o;
}

// A record that is present but invalid fails the load and is not replaced by a minted one, which
// would change the store's identity.
std::optional<std::pair<AppConfig, Native>> load_config_document(Value document) {
  if (!document.is_object()) return std::nullopt;
  std::optional<Value> stored;
  // Copied out before the erase, which would leave the found pointer dangling.
  if (const Value* found = document.find("_harbrine_native")) stored = *found;
  document.erase("_harbrine_native");
  auto config = read_app_config(document);
  if (!config) return std::nullopt;
  std::optional<Native> native;
  if (stored) {
    native = read_native_record(*stored);
  } else {
    // Nothing is saved here, so loading the same document again mints a different epoch.
    Native minted = mint_native_record();
    if (validate_native_record(minted)) native = std::move(minted);
  }
  if (!native) return std::nullopt;
  return std::pair<AppConfig, Native>(std::move(config).value(), std::move(*native));
}

}  // namespace harbrine
