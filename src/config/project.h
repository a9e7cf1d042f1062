// Project records: the project itself, its actions, the groups the actions
// are sorted into, and its links. The store gives no field a meaning; the
// page and the action runs do.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace harbrine {

struct ProjectAction {
  std::string id;
  std::string name;
  std::string command;
  std::string path;
  std::string icon;
  bool confirm = false;
  std::string group_id;
  friend bool operator==(const ProjectAction&, const ProjectAction&) = default;
};

struct ActionGroup {
  std::string id;
  std::string name;
  friend bool operator==(const ActionGroup&, const ActionGroup&) = default;
};

struct ProjectLink {
  std::string id;
  std::string label;
  std::string url;
  friend bool operator==(const ProjectLink&, const ProjectLink&) = default;
};

struct Project {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> logo;
  std::vector<json::Value> checks;  // stored whole; the store never looks inside
  std::vector<ProjectAction> actions;
  std::vector<ActionGroup> action_groups;
  std::vector<ProjectLink> links;
  std::vector<std::string> collapsed;
  std::string banner;
  friend bool operator==(const Project&, const Project&) = default;
};

Result<Project> deserialize_project(const json::Value& v);
Result<ProjectAction> deserialize_project_action(const json::Value& v);
Result<ActionGroup> deserialize_action_group(const json::Value& v);
Result<ProjectLink> deserialize_project_link(const json::Value& v);
Result<std::vector<Project>> deserialize_projects(const json::Value& v);

// The "action" argument of run_action.
inline Result<ProjectAction> deserialize_project_action_arg(const json::Value& v) {
  return deserialize_project_action(v);
}

// Compact, declaration order, every member present (logo none as null);
// appended to `out`.
void serialize_project(std::string& out, const Project& p);
void serialize_project_action(std::string& out, const ProjectAction& a);
void serialize_action_group(std::string& out, const ActionGroup& g);
void serialize_project_link(std::string& out, const ProjectLink& l);

// Streams the record; `sorted` gives the byte order of keys (config.json and
// snapshots), otherwise declaration order.
void write_project(json::Writer& w, const Project& p, bool sorted);

json::Value project_to_value(const Project& p);

}  // namespace harbrine
