/*
 * Turns single JSON values into C++ values, or into a message saying what was found and what was
 * wanted. The readers check the kind first and do not convert: the number 7 where a string belongs
 * gives "invalid type: integer `7`, expected a string". Lists of strings go through
 * read_record_list, while raw values are copied whole and then normalized in place.
 */
#include "config/record_reader.h"

#include <charconv>
#include <cstdio>

namespace harbrine::config_read {
namespace {

// The found text quotes a string the way people read it in a message: a
// double-quoted literal with backslash escapes for quotes, backslashes and
// control characters.
std::string quoted_literal(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up are not negative and do not pass for control characters below;
  // multi-byte UTF-8 text goes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::Unsigned: return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case json::Kind::Signed: return "integer `" + std::to_string(v.as_signed()) + "`";
    case json::Kind::Float: return "floating point `" + json::format_double(v.as_float().value) + "`";
    case json::Kind::String: return "string " + quoted_literal(v.as_string());
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  // Reached only if the kind is none of those listed; without it control would run off the end of
  // the function.
  return "value";
}

std::string invalid_type(const json::Value& found, std::string_view wanted) {
  std::string out = "invalid type: " + describe(found) + ", expected ";
  out += wanted;
  return out;
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string invalid_length(size_t n, std::string_view wanted) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(wanted);
}

Result<std::string> read_string(const json::Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.as_string();
}

Result<std::optional<std::string>> read_optional_string(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return std::optional<std::string>{v.as_string()};
}

Result<bool> read_bool(const json::Value& v) {
  if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::vector<std::string>> read_string_list(const json::Value& v) {
  return read_record_list<std::string>(v, read_string);
}

void normalize_stored(json::Value& v) {
  if (v.is_array()) {
    for (auto& item : v.as_array()) normalize_stored(item);
  } else if (v.is_object()) {
    json::Object sorted;
    // The pointers refer to members of v itself, so the members are copied out and v is replaced
    // only after both loops are done. {"b":1,"a":2} ends as a, then b, and the recursion does the
    // same at each depth.
    for (const json::Member* m : json::sorted_members(v.as_object())) sorted.push_back(*m);
    for (auto& m : sorted) normalize_stored(m.value);
    v.as_object() = std::move(sorted);
  }
}

Result<std::vector<json::Value>> read_value_list(const json::Value& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<json::Value> out = v.as_array();
  for (auto& item : out) normalize_stored(item);
  return out;
}

}  // namespace harbrine::config_read
