// A service definition: one long-running shell command of a project, and its
// optional readiness probe setting.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace harbrine {

// The readiness setting of a service.
struct Config {
  std::string mode;  // a start accepts only "http"
  std::string url;
  friend bool operator==(const Config&, const Config&) = default;
};

struct Service {
  std::string id;
  std::string project_id;  // also read under "group_id"
  std::string name;
  std::string path;     // working directory
  std::string command;  // run through the login shell
  std::optional<Config> readiness;
  friend bool operator==(const Service&, const Service&) = default;
};

// Same path, command and readiness: a running service still matches its saved
// definition.
bool same_launch_settings(const Service& a, const Service& b);

Result<Config> deserialize_config(const json::Value& v);
Result<Service> deserialize_service(const json::Value& v);
Result<std::vector<Service>> deserialize_services(const json::Value& v);

// The command-argument readers ("service", "services"): the same rules; the
// command layer frames the message.
inline Result<Service> deserialize_service_arg(const json::Value& v) {
  return deserialize_service(v);
}
inline Result<std::vector<Service>> deserialize_service_list(const json::Value& v) {
  return deserialize_services(v);
}

// Compact, declaration order: id, project_id, name, path, command, readiness.
std::string serialize_service(const Service& s);
void write_service(json::Writer& w, const Service& s, bool sorted);
json::Value service_to_value(const Service& s);

}  // namespace harbrine
