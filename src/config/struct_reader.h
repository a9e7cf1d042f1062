// The record reader behind every configuration struct: a table of fields in
// declaration order, read from an object (members in byte order of keys,
// unknown ones skipped, an alias beside its canonical name a duplicate) or
// from an array of field values in declaration order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/record_reader.h"

namespace harbrine::config_read {

template <class R>
struct Field {
  std::string_view key;
  std::string_view alias;  // empty: none
  bool required;
  // Reads the member into the record; returns the error message, or empty.
  std::string (*read)(R& record, const json::Value& value);
};

template <class R>
Result<R> read_struct(const json::Value& v, std::span<const Field<R>> fields,
                      std::string_view name, std::string_view positional_name) {
  R record{};
  bool seen[16] = {};
  if (v.is_object()) {
    for (const json::Member* m : json::sorted_members(v.as_object())) {
      for (size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        if (m->key != f.key && (f.alias.empty() || m->key != f.alias)) continue;
        if (seen[i]) return fail(duplicate_field(f.key));
        seen[i] = true;
        std::string err = f.read(record, m->value);
        if (!err.empty()) return fail(std::move(err));
        break;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].key));
    }
    return record;
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    const size_t n = items.size() < fields.size() ? items.size() : fields.size();
    for (size_t i = 0; i < n; ++i) {
      std::string err = fields[i].read(record, items[i]);
      if (!err.empty()) return fail(std::move(err));
    }
    for (size_t i = n; i < fields.size(); ++i) {
      if (fields[i].required) return fail(invalid_length(i, positional_name));
    }
    if (items.size() > fields.size()) {
      return fail(invalid_length(items.size(), "fewer elements in array"));
    }
    return record;
  }
  return fail(invalid_type(v, name));
}

// Adapts a Result-returning reader to a Field's error-string form.
template <class T, class Reader>
std::string assign(T& slot, const json::Value& v, Reader&& reader) {
  auto r = reader(v);
  if (!r) return std::move(r).error();
  slot = std::move(r).value();
  return {};
}

}  // namespace harbrine::config_read
