/*
 * Turns JSON bytes into the four protocol records and back. A constant table per record lists its
 * keys and types; read_fields checks the parsed document against that table and fills an array of
 * values in table order, which the parse functions then unpack by fixed index. A failure comes
 * back as descriptive text before anything is unpacked. The serialize overloads don't use the
 * tables: they write the keys by hand, so a change to a record has to be made in both places.
 */
#include "mcp/protocol/records.h"

#include <array>
#include <limits>
#include <span>
#include <utility>

namespace harbrine::mcp {

namespace {

enum class FieldType { String, U32, Any };

struct FieldSpec {
  std::string_view key;
  FieldType type;
};

// An entry's position is also its index in the array that parse_request unpacks and its place in
// the positional form. Moving a row therefore means changing the v[...] indexes too, and it
// changes which arrays are accepted.
constexpr std::array<FieldSpec, 7> kRequestFields{{{"api_major", FieldType::U32},
                                                   {"id", FieldType::String},
                                                   {"connection_id", FieldType::String},
                                                   {"token", FieldType::String},
                                                   {"store_epoch", FieldType::String},
                                                   {"method", FieldType::String},
                                                   {"arguments", FieldType::Any}}};
constexpr std::array<FieldSpec, 3> kReplyFields{
    {{"api_major", FieldType::U32}, {"id", FieldType::String}, {"result", FieldType::Any}}};
constexpr std::array<FieldSpec, 5> kProfileFields{{{"connection_id", FieldType::String},
                                                   {"token", FieldType::String},
                                                   {"identity", FieldType::String},
                                                   {"store_epoch", FieldType::String},
                                                   {"descriptor", FieldType::String}}};
constexpr std::array<FieldSpec, 4> kDescriptorFields{{{"api_major", FieldType::U32},
                                                      {"identity", FieldType::String},
                                                      {"app_instance_id", FieldType::String},
                                                      {"socket", FieldType::String}}};

// Scalars are shown with their value, so an error text can repeat content from the input; arrays
// and objects are named by kind alone.
std::string describe(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::Unsigned:
      return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case json::Kind::Signed:
      return "integer `" + std::to_string(v.as_signed()) + "`";
    case json::Kind::Float:
      return "floating point `" + json::format_double(v.as_float().value) + "`";
    case json::Kind::String: {
      std::string out = "string ";
      json::append_string(out, v.as_string());
      return out;
    }
    case json::Kind::Array:
      return "sequence";
    case json::Kind::Object:
      return "map";
  }
  return "value";
}

// An empty result means the value is accepted. Any lets every kind through, including null, so
// `arguments` and `result` need not be objects as far as this check goes.
std::string check_type(const FieldSpec& f, const json::Value& v) {
  switch (f.type) {
    case FieldType::String:
      if (!v.is_string()) return "invalid type: " + describe(v) + ", expected a string";
      return {};
    case FieldType::U32:
      // Only an integer written as one: 1.0, -1 and "1" are all refused.
      if (v.kind() != json::Kind::Unsigned ||
          v.as_unsigned() > std::numeric_limits<uint32_t>::max()) {
        // The range check is what makes the later narrowing in u32() lossless: 4294967295 passes,
        // 4294967296 ends here.
        return "invalid value: " + describe(v) + ", expected u32";
      }
      return {};
    case FieldType::Any:
      return {};
  }
  return {};
}

std::string expected_keys(std::span<const FieldSpec> fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(fields[i].key) + "`";
  }
  return out;
}

// Parses `bytes` and moves each field's value into `out` (indexed like
// `fields`), applying the strict rules common to all four records.
Status read_fields(std::string_view bytes, std::span<const FieldSpec> fields,
                   std::string_view name, std::span<json::Value> out) {
  // The depth limit is handed to the parser, so too deep a document fails here, before any field
  // is looked at.
  auto parsed = json::parse(bytes, kMaxRecordDepth);
  if (!parsed) return fail(parsed.error().message);
  json::Value& root = parsed.value();
  if (root.is_object()) {
    // Indexed like `fields`. The longest table has seven entries, so eight slots are enough; a
    // table with more than eight fields needs a larger array.
    std::array<bool, 8> seen{};
    for (json::Member& m : root.as_object()) {
      size_t index = fields.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == m.key) index = i;
      }
      // The index still equals the table size when no key matched. For the reply table that is 3,
      // one past its last entry.
      if (index == fields.size()) {
        return fail("unknown field `" + m.key + "`, expected one of " + expected_keys(fields) +
                    " (" + std::string(name) + ")");
      }
      // Tested before the value is moved, so a repeated key can't overwrite the first one. This
      // works only because the parsed object still holds repeated members at this point.
      if (seen[index]) return fail("duplicate field `" + m.key + "` (" + std::string(name) + ")");
      seen[index] = true;
      if (auto err = check_type(fields[index], m.value); !err.empty()) {
        return fail(err + " for `" + m.key + "` (" + std::string(name) + ")");
      }
      out[index] = std::move(m.value);
    }
    // Absence can be judged only after the whole object has been walked. An input of {"id": 5}
    // therefore fails on the type of `id`, not on the other fields that are missing.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i]) {
        return fail("missing field `" + std::string(fields[i].key) + "` (" + std::string(name) +
                    ")");
      }
    }
    return {};
  }
  if (root.is_array()) {
    json::Array& items = root.as_array();
    // The positional form carries no names, so the length has to match exactly: a reply takes
    // three elements, such as [1, "x", null], and neither two nor four.
    if (items.size() != fields.size()) {
      return fail("invalid length " + std::to_string(items.size()) + ", expected " +
                  std::string(name) + " with " + std::to_string(fields.size()) + " elements");
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (auto err = check_type(fields[i], items[i]); !err.empty()) {
        return fail(err + " at position " + std::to_string(i) + " (" + std::string(name) + ")");
      }
      // Values are moved out one by one, so after a failure `out` may be partly filled. The
      // callers return the error without reading it.
      out[i] = std::move(items[i]);
    }
    return {};
  }
  return fail("invalid type: " + describe(root) + ", expected " + std::string(name));
}

// These three helpers do no checks of their own. They rely on read_fields having succeeded, which
// guarantees the kind at the index; str and any also leave the source value moved from.
uint32_t u32(const json::Value& v) { return static_cast<uint32_t>(v.as_unsigned()); }
std::string str(json::Value& v) { return std::move(v.as_string()); }
json::Value any(json::Value& v) {
  // read_fields refuses repeated keys at the record's own level only. Inside a free-form value
  // they are let in and reduced here, so {"a":1,"a":2} becomes {"a":2}.
  json::dedupe_last_wins(v);
  return std::move(v);
}

// Sorting makes the output independent of the order in which the members of a free-form value were
// added.
void write_any(json::Writer& w, const json::Value& v) { w.value(v, /*sorted=*/true); }

}  // namespace

Result<Request> parse_request(std::string_view bytes) {
  std::array<json::Value, 7> v;
  if (auto st = read_fields(bytes, kRequestFields, "struct Request", v); !st) {
    return fail(std::move(st).error());
  }
  Request r;
  // Any u32 is accepted as the version here; comparing it with kApiMajor is left to the caller.
  r.api_major = u32(v[0]);
  r.id = str(v[1]);
  r.connection_id = str(v[2]);
  r.token = str(v[3]);
  r.store_epoch = str(v[4]);
  r.method = str(v[5]);
  r.arguments = any(v[6]);
  return r;
}

Result<Reply> parse_reply(std::string_view bytes) {
  std::array<json::Value, 3> v;
  if (auto st = read_fields(bytes, kReplyFields, "struct Reply", v); !st) {
    return fail(std::move(st).error());
  }
  Reply r;
  r.api_major = u32(v[0]);
  r.id = str(v[1]);
  r.result = any(v[2]);
  return r;
}

Result<Profile> parse_profile(std::string_view bytes) {
  std::array<json::Value, 5> v;
  if (auto st = read_fields(bytes, kProfileFields, "struct Profile", v); !st) {
    return fail(std::move(st).error());
  }
  Profile r;
  r.connection_id = str(v[0]);
  r.token = str(v[1]);
  r.identity = str(v[2]);
  r.store_epoch = str(v[3]);
  r.descriptor = str(v[4]);
  return r;
}

Result<Descriptor> parse_descriptor(std::string_view bytes) {
  std::array<json::Value, 4> v;
  if (auto st = read_fields(bytes, kDescriptorFields, "struct Descriptor", v); !st) {
    return fail(std::move(st).error());
  }
  Descriptor r;
  r.api_major = u32(v[0]);
  r.identity = str(v[1]);
  r.app_instance_id = str(v[2]);
  r.socket = str(v[3]);
  return r;
}

std::string serialize(const Request& r) {
  std::string out;
  json::Writer w(out);
  // The keys follow the order of kRequestFields. read_fields finds members by name and would
  // accept another order, but the header promises field order.
  w.begin_object();
  w.key("api_major");
  w.number(static_cast<uint64_t>(r.api_major));
  w.key("id");
  w.string(r.id);
  w.key("connection_id");
  w.string(r.connection_id);
  w.key("token");
  w.string(r.token);
  w.key("store_epoch");
  w.string(r.store_epoch);
  w.key("method");
  w.string(r.method);
  w.key("arguments");
  write_any(w, r.arguments);
  w.end_object();
  return out;
}

std::string serialize(const Reply& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("api_major");
  w.number(static_cast<uint64_t>(r.api_major));
  w.key("id");
  w.string(r.id);
  w.key("result");
  write_any(w, r.result);
  w.end_object();
  return out;
}

// A profile carries no api_major, unlike the other three records, so its text starts with
// `connection_id`.
std::string serialize(const Profile& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("connection_id");
  w.string(r.connection_id);
  w.key("token");
  w.string(r.token);
  w.key("identity");
  w.string(r.identity);
  w.key("store_epoch");
  w.string(r.store_epoch);
  w.key("descriptor");
  w.string(r.descriptor);
  w.end_object();
  return out;
}

std::string serialize(const Descriptor& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("api_major");
  w.number(static_cast<uint64_t>(r.api_major));
  w.key("identity");
  w.string(r.identity);
  w.key("app_instance_id");
  w.string(r.app_instance_id);
  w.key("socket");
  w.string(r.socket);
  w.end_object();
  return out;
}

}  // namespace harbrine::mcp
