/*
 * Reads project records, with their nested actions, groups and links, from parsed JSON and writes
 * them back as streamed text or as a value tree. Reading is driven by field tables: each
 * deserializer hands its table to read_struct, which runs one small lambda per member, and the
 * project table reaches the nested deserializers through list_of. Writing is spelled out by hand,
 * so a new field has to be added to its table, to each key order its writer has and to
 * project_to_value.
 */
#include "config/project.h"

#include "config/struct_reader.h"

namespace harbrine {
namespace {

using config_read::assign;
using config_read::Field;
using config_read::read_bool;
using config_read::read_optional_string;
using config_read::read_string;
using config_read::read_string_list;
using config_read::read_value_list;
using json::Value;

// Turns a reader of one record into a reader of a whole list, the shape assign expects. read_one
// is captured by value, so the returned lambda does not depend on this call's parameter.
template <class T, class F>
auto list_of(F read_one) {
  return [read_one](const Value& v) { return config_read::read_record_list<T>(v, read_one); };
}

// The order of rows is part of the format: read_struct matches an array element to the row with
// the same index. With id, name and command required, ["a", "b"] fails with "invalid length 2,
// expected struct ProjectAction with 7 elements", while three elements are enough and the rest
// keep their defaults.
constexpr Field<ProjectAction> kActionFields[] = {
    {"id", {}, true, [](ProjectAction& a, const Value& v) { return assign(a.id, v, read_string); }},
    {"name", {}, true, [](ProjectAction& a, const Value& v) { return assign(a.name, v, read_string); }},
    {"command", {}, true,
     [](ProjectAction& a, const Value& v) { return assign(a.command, v, read_string); }},
    {"path", {}, false, [](ProjectAction& a, const Value& v) { return assign(a.path, v, read_string); }},
    {"icon", {}, false, [](ProjectAction& a, const Value& v) { return assign(a.icon, v, read_string); }},
    {"confirm", {}, false,
     [](ProjectAction& a, const Value& v) { return assign(a.confirm, v, read_bool); }},
    {"group_id", {}, false,
     [](ProjectAction& a, const Value& v) { return assign(a.group_id, v, read_string); }},
};

constexpr Field<ActionGroup> kGroupFields[] = {
    {"id", {}, true, [](ActionGroup& g, const Value& v) { return assign(g.id, v, read_string); }},
    {"name", {}, true, [](ActionGroup& g, const Value& v) { return assign(g.name, v, read_string); }},
};

// url is required but comes after the optional label, so the array form needs all three elements,
// while the object form may leave label out.
constexpr Field<ProjectLink> kLinkFields[] = {
    {"id", {}, true, [](ProjectLink& l, const Value& v) { return assign(l.id, v, read_string); }},
    {"label", {}, false, [](ProjectLink& l, const Value& v) { return assign(l.label, v, read_string); }},
    {"url", {}, true, [](ProjectLink& l, const Value& v) { return assign(l.url, v, read_string); }},
};

// read_struct marks the rows it has seen in a 16-entry array, so a table must not grow past 16
// rows; this one has 10. An optional member may be absent, but one that is present as null is
// refused, except for logo, whose reader takes null as none.
constexpr Field<Project> kProjectFields[] = {
    {"id", {}, true, [](Project& p, const Value& v) { return assign(p.id, v, read_string); }},
    {"name", {}, true, [](Project& p, const Value& v) { return assign(p.name, v, read_string); }},
    {"description", {}, false,
     [](Project& p, const Value& v) { return assign(p.description, v, read_string); }},
    {"logo", {}, false,
     [](Project& p, const Value& v) { return assign(p.logo, v, read_optional_string); }},
    {"checks", {}, false, [](Project& p, const Value& v) { return assign(p.checks, v, read_value_list); }},
    {"actions", {}, false,
     [](Project& p, const Value& v) {
       // One bad action fails the list and with it the whole project. Its message comes back
       // through assign and read_struct unchanged, without an index or the name of the list.
       return assign(p.actions, v, list_of<ProjectAction>(deserialize_project_action));
     }},
    {"action_groups", {}, false,
     [](Project& p, const Value& v) {
       return assign(p.action_groups, v, list_of<ActionGroup>(deserialize_action_group));
     }},
    {"links", {}, false,
     [](Project& p, const Value& v) {
       return assign(p.links, v, list_of<ProjectLink>(deserialize_project_link));
     }},
    {"collapsed", {}, false,
     [](Project& p, const Value& v) { return assign(p.collapsed, v, read_string_list); }},
    {"banner", {}, false, [](Project& p, const Value& v) { return assign(p.banner, v, read_string); }},
};

// The reader matches members by key, so text written by either branch reads back to the same
// action.
void write_action(json::Writer& w, const ProjectAction& a, bool sorted) {
  w.begin_object();
  if (sorted) {
    w.key("command"); w.string(a.command);
    w.key("confirm"); w.boolean(a.confirm);
    w.key("group_id"); w.string(a.group_id);
    w.key("icon"); w.string(a.icon);
    w.key("id"); w.string(a.id);
    w.key("name"); w.string(a.name);
    w.key("path"); w.string(a.path);
  } else {
    w.key("id"); w.string(a.id);
    w.key("name"); w.string(a.name);
    w.key("command"); w.string(a.command);
    w.key("path"); w.string(a.path);
    w.key("icon"); w.string(a.icon);
    w.key("confirm"); w.boolean(a.confirm);
    w.key("group_id"); w.string(a.group_id);
  }
  w.end_object();
}

// id and name already sort before their siblings in both orders.
void write_group(json::Writer& w, const ActionGroup& g) {
  w.begin_object();
  w.key("id"); w.string(g.id);
  w.key("name"); w.string(g.name);
  w.end_object();
}

void write_link(json::Writer& w, const ProjectLink& l) {
  w.begin_object();
  w.key("id"); w.string(l.id);
  w.key("label"); w.string(l.label);
  w.key("url"); w.string(l.url);
  w.end_object();
}

// The callback lets one loop serve records, raw JSON values and plain strings. An empty vector
// still yields an empty array, so the key before it is not left without a value.
template <class T, class F>
void write_list(json::Writer& w, const std::vector<T>& items, F&& one) {
  w.begin_array();
  for (const auto& item : items) one(item);
  w.end_array();
}

}  // namespace

// The first text is used when the value is neither an object nor an array, the second when an
// array ends before a required field. The count in it is plain text and must be kept in step with
// kActionFields by hand.
Result<ProjectAction> deserialize_project_action(const Value& v) {
  return config_read::read_struct<ProjectAction>(v, kActionFields, "struct ProjectAction",
                                                 "struct ProjectAction with 7 elements");
}

Result<ActionGroup> deserialize_action_group(const Value& v) {
  return config_read::read_struct<ActionGroup>(v, kGroupFields, "struct ActionGroup",
                                               "struct ActionGroup with 2 elements");
}

Result<ProjectLink> deserialize_project_link(const Value& v) {
  return config_read::read_struct<ProjectLink>(v, kLinkFields, "struct ProjectLink",
                                               "struct ProjectLink with 3 elements");
}

Result<Project> deserialize_project(const Value& v) {
  return config_read::read_struct<Project>(v, kProjectFields, "struct Project",
                                           "struct Project with 10 elements");
}

Result<std::vector<Project>> deserialize_projects(const Value& v) {
  return config_read::read_record_list<Project>(v, deserialize_project);
}

void write_project(json::Writer& w, const Project& p, bool sorted) {
  // These lambdas write only a value, so both key orders below can share them; each call must
  // directly follow its key. Only actions passes sorted on, since groups and links have one order
  // for both.
  auto actions = [&] { write_list(w, p.actions, [&](const ProjectAction& a) { write_action(w, a, sorted); }); };
  auto groups = [&] { write_list(w, p.action_groups, [&](const ActionGroup& g) { write_group(w, g); }); };
  auto links = [&] { write_list(w, p.links, [&](const ProjectLink& l) { write_link(w, l); }); };
  auto checks = [&] { write_list(w, p.checks, [&](const Value& c) { w.value(c, true); }); };
  auto collapsed = [&] { write_list(w, p.collapsed, [&](const std::string& s) { w.string(s); }); };
  // None is written as null rather than left out, and read_optional_string turns that null back
  // into none.
  auto logo = [&] {
    if (p.logo) w.string(*p.logo); else w.null();
  };
  w.begin_object();
  if (sorted) {
    // Byte order puts action_groups before actions, because at the first difference '_' (0x5f) is
    // lower than 's' (0x73).
    w.key("action_groups"); groups();
    w.key("actions"); actions();
    w.key("banner"); w.string(p.banner);
    w.key("checks"); checks();
    w.key("collapsed"); collapsed();
    w.key("description"); w.string(p.description);
    w.key("id"); w.string(p.id);
    w.key("links"); links();
    w.key("logo"); logo();
    w.key("name"); w.string(p.name);
  } else {
    w.key("id"); w.string(p.id);
    w.key("name"); w.string(p.name);
    w.key("description"); w.string(p.description);
    w.key("logo"); logo();
    w.key("checks"); checks();
    w.key("actions"); actions();
    w.key("action_groups"); groups();
    w.key("links"); links();
    w.key("collapsed"); collapsed();
    w.key("banner"); w.string(p.banner);
  }
  w.end_object();
}

void serialize_project(std::string& out, const Project& p) {
  json::Writer w(out);
  write_project(w, p, false);
}

void serialize_project_action(std::string& out, const ProjectAction& a) {
  json::Writer w(out);
  write_action(w, a, false);
}

void serialize_action_group(std::string& out, const ActionGroup& g) {
  json::Writer w(out);
  write_group(w, g);
}

void serialize_project_link(std::string& out, const ProjectLink& l) {
  json::Writer w(out);
  write_link(w, l);
}

json::Value project_to_value(const Project& p) {
  Value o = Value::object();
  o.put("id", p.id);
  o.put("name", p.name);
  o.put("description", p.description);
  o.put("logo", p.logo ? Value(*p.logo) : Value());
  // p is const, so the checks are copied here; the arrays built below are locals and can be moved
  // into the object.
  o.put("checks", Value(json::Array(p.checks)));
  json::Array actions;
  for (const auto& a : p.actions) {
    Value av = Value::object();
    av.put("id", a.id);
    av.put("name", a.name);
    av.put("command", a.command);
    av.put("path", a.path);
    av.put("icon", a.icon);
    av.put("confirm", a.confirm);
    av.put("group_id", a.group_id);
    actions.push_back(std::move(av));
  }
  o.put("actions", Value(std::move(actions)));
  json::Array groups;
  for (const auto& g : p.action_groups) {
    Value gv = Value::object();
    gv.put("id", g.id);
    gv.put("name", g.name);
    groups.push_back(std::move(gv));
  }
  o.put("action_groups", Value(std::move(groups)));
  json::Array links;
  for (const auto& l : p.links) {
    Value lv = Value::object();
    lv.put("id", l.id);
    lv.put("label", l.label);
    lv.put("url", l.url);
    links.push_back(std::move(lv));
  }
  o.put("links", Value(std::move(links)));
  json::Array collapsed;
  for (const auto& c : p.collapsed) collapsed.emplace_back(c);
  o.put("collapsed", Value(std::move(collapsed)));
  o.put("banner", p.banner);
  return o;
}

}  // namespace harbrine
