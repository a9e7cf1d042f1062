/*
 * Reads service records and their optional readiness setting through field tables, and writes them
 * as text or as a value tree. deserialize_service hands its table to read_struct, whose readiness
 * row calls on to deserialize_config. The writers emit readiness even when it is not set, as null,
 * and the reader takes both null and a missing member as none.
 */
#include "config/service.h"

#include "config/struct_reader.h"

namespace harbrine {
namespace {

using config_read::assign;
using config_read::Field;
using config_read::read_string;

constexpr Field<Config> kConfigFields[] = {
    {"mode", {}, true, [](Config& c, const json::Value& v) { return assign(c.mode, v, read_string); }},
    {"url", {}, true, [](Config& c, const json::Value& v) { return assign(c.url, v, read_string); }},
};

// Handles null itself and leaves the rest to deserialize_config; an empty return means success. An
// inner error passes through unchanged, so a readiness of {"mode":"http"} is reported as missing
// field `url`, with no mention of readiness.
std::string read_readiness(Service& s, const json::Value& v) {
  if (v.is_null()) {
    s.readiness.reset();
    return {};
  }
  auto c = deserialize_config(v);
  if (!c) return std::move(c).error();
  s.readiness = std::move(c).value();
  return {};
}

// project_id may also arrive as group_id. Both names share one row, so an object holding the two
// fails with duplicate field `project_id`. Only readiness is optional and it comes last, so an
// array of five elements is accepted and one of four gives invalid length 4.
constexpr Field<Service> kServiceFields[] = {
    {"id", {}, true, [](Service& s, const json::Value& v) { return assign(s.id, v, read_string); }},
    {"project_id", "group_id", true,
     [](Service& s, const json::Value& v) { return assign(s.project_id, v, read_string); }},
    {"name", {}, true, [](Service& s, const json::Value& v) { return assign(s.name, v, read_string); }},
    {"path", {}, true, [](Service& s, const json::Value& v) { return assign(s.path, v, read_string); }},
    {"command", {}, true,
     [](Service& s, const json::Value& v) { return assign(s.command, v, read_string); }},
    {"readiness", {}, false, read_readiness},
};

// Reading a long list reserves at most this many records up front.
constexpr size_t kServiceReserveCap = 6241;

// Needs no sorted flag, as mode comes before url in both orders.
void write_readiness(json::Writer& w, const std::optional<Config>& r) {
  if (!r) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("mode");
  w.string(r->mode);
  w.key("url");
  w.string(r->url);
  w.end_object();
}

}  // namespace

// id, project_id and name are left out, so a renamed service still matches. Two unset readiness
// settings are equal; a set and an unset one differ.
bool same_launch_settings(const Service& a, const Service& b) {
  return a.path == b.path && a.command == b.command && a.readiness == b.readiness;
}

Result<Config> deserialize_config(const json::Value& v) {
  return config_read::read_struct<Config>(v, kConfigFields, "struct Config",
                                          "struct Config with 2 elements");
}

Result<Service> deserialize_service(const json::Value& v) {
  return config_read::read_struct<Service>(v, kServiceFields, "struct Service",
                                           "struct Service with 6 elements");
}

// The cap limits only the first reservation: a list of 7000 is still read in full, with the vector
// growing past 6241.
Result<std::vector<Service>> deserialize_services(const json::Value& v) {
  return config_read::read_record_list<Service>(v, deserialize_service, kServiceReserveCap);
}

void write_service(json::Writer& w, const Service& s, bool sorted) {
  w.begin_object();
  if (sorted) {
    w.key("command"); w.string(s.command);
    w.key("id"); w.string(s.id);
    w.key("name"); w.string(s.name);
    w.key("path"); w.string(s.path);
    w.key("project_id"); w.string(s.project_id);
    w.key("readiness"); write_readiness(w, s.readiness);
  } else {
    w.key("id"); w.string(s.id);
    w.key("project_id"); w.string(s.project_id);
    w.key("name"); w.string(s.name);
    w.key("path"); w.string(s.path);
    w.key("command"); w.string(s.command);
    w.key("readiness"); write_readiness(w, s.readiness);
  }
  w.end_object();
}

std::string serialize_service(const Service& s) {
  std::string out;
  json::Writer w(out);
  write_service(w, s, false);
  return out;
}

json::Value service_to_value(const Service& s) {
  json::Value o = json::Value::object();
  o.put("id", s.id);
  o.put("project_id", s.project_id);
  o.put("name", s.name);
  o.put("path", s.path);
  o.put("command", s.command);
  if (s.readiness) {
    json::Value r = json::Value::object();
    r.put("mode", s.readiness->mode);
    r.put("url", s.readiness->url);
    o.put("readiness", std::move(r));
  } else {
    o.put("readiness", nullptr);
  }
  return o;
}

}  // namespace harbrine
