// The reading rules shared by every configuration record: members taken in
// ascending byte order of their keys (a repeated key keeps its last value),
// unknown members skipped, the positional (array) form, and the message forms
// the web interface and the MCP tools show to people:
//   missing field `id`
//   duplicate field `projects`
//   invalid type: null, expected a string
//   invalid length 4, expected struct Service with 6 elements
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace harbrine::config_read {

// What a found value is called in "invalid type: {found}, expected {wanted}":
// null; boolean `true`; integer `7`; floating point `1.5`; string "text";
// sequence; map.
std::string describe(const json::Value& v);

std::string invalid_type(const json::Value& found, std::string_view wanted);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(size_t n, std::string_view wanted);

// Field readers; each returns the message of the first error.
Result<std::string> read_string(const json::Value& v);
Result<std::optional<std::string>> read_optional_string(const json::Value& v);  // null = none
Result<bool> read_bool(const json::Value& v);
Result<std::vector<std::string>> read_string_list(const json::Value& v);
// A JSON value as the store keeps it: each key once (its last value) and the
// members of every object in byte order, so stored copies compare equal
// whatever order the text had.
void normalize_stored(json::Value& v);

// Any elements, each stored normalized.
Result<std::vector<json::Value>> read_value_list(const json::Value& v);

// A list of records: must be an array; the first failing element fails all.
// `reserve_cap` bounds what is reserved up front, whatever the array's size.
template <class T, class F>
Result<std::vector<T>> read_record_list(const json::Value& v, F&& read_one,
                                        size_t reserve_cap = 1024) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  const auto& items = v.as_array();
  std::vector<T> out;
  out.reserve(items.size() < reserve_cap ? items.size() : reserve_cap);
  for (const auto& item : items) {
    auto r = read_one(item);
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace harbrine::config_read
