/*
 * Answers what a connection may see of a project and looks up projects and services in the
 * configuration. Access comes from the trusted-local flag, from a grant with the right flag or,
 * except for definitions, from having created the project. The authorize functions turn these
 * tests into a result that holds either the project or one fixed error.
 */
#include "mcp/access.h"

#include <string>

namespace harbrine::mcp {

namespace {

// A grant whose flag is false does not end the search: a later grant for the
// same project may carry it.
template <class Flag>
bool granted(const Connection& connection, std::string_view project_id, Flag flag) {
  for (const Grant& grant : connection.grants.projects) {
    if (grant.project_id == project_id && flag(grant)) return true;
  }
  return false;
}

// Both conditions count now, not at creation: once create_projects is withdrawn, the connection
// also loses this way into projects it created earlier.
bool created_by(const Connection& connection, const OwnerState& config,
                std::string_view project_id) {
  if (!connection.grants.create_projects) return false;
  const auto& created = config.native.created_projects;
  const auto it = created.find(std::string(project_id));
  return it != created.end() && it->second == connection.id;
}

}  // namespace

bool can_read_project(const Connection& connection, const OwnerState& config,
                      std::string_view project_id) {
  return connection.trusted_local ||
         granted(connection, project_id, [](const Grant& g) { return g.metadata; }) ||
         created_by(connection, config, project_id);
}

bool can_read_runtime(const Connection& connection, const OwnerState& config,
                      std::string_view project_id) {
  return connection.trusted_local ||
         granted(connection, project_id, [](const Grant& g) { return g.runtime; }) ||
         created_by(connection, config, project_id);
}

bool can_read_definitions(const Connection& connection, std::string_view project_id) {
  return connection.trusted_local ||
         granted(connection, project_id, [](const Grant& g) { return g.definitions; });
}

Result<const Project*> authorize_project_read(const Connection& connection,
                                              const OwnerState& config,
                                              std::string_view project_id) {
  if (!can_read_project(connection, config, project_id)) {
    return fail("not-found-or-not-authorized");
  }
  // Passing the check does not prove that the project exists: a trusted local connection passes
  // for any id, and a grant may name a project the configuration lacks. The pointer returned
  // refers into config, so it holds only while that project list is unchanged.
  for (const Project& project : config.config.projects) {
    if (project.id == project_id) return &project;
  }
  return fail("not-found-or-not-authorized");
}

Result<const Project*> authorize_runtime_read(const Connection& connection,
                                              const OwnerState& config,
                                              std::string_view project_id) {
  auto project = authorize_project_read(connection, config, project_id);
  // Runtime read comes on top of project read. A grant with runtime but without metadata satisfies
  // can_read_runtime, yet has already failed above.
  if (project && !can_read_runtime(connection, config, project_id)) {
    return fail("not-found-or-not-authorized");
  }
  return project;
}

// Both ids must match, so a service of another project gives null just like an unknown one. The
// connection plays no part here; access has to be settled before the call.
const Service* project_service(const OwnerState& config, std::string_view project_id,
                               const json::Value& arguments) {
  const json::Value* id = arguments.find("service_id");
  if (id == nullptr || !id->is_string()) return nullptr;
  for (const Service& service : config.config.services) {
    if (service.project_id == project_id && service.id == id->as_string()) return &service;
  }
  return nullptr;
}

json::Value serialize_grant_view(const Grant& grant) {
  return json::Object{{"add_services", grant.add_services},
                      {"definitions", grant.definitions},
                      {"metadata", grant.metadata},
                      {"project_id", grant.project_id},
                      {"runtime", grant.runtime}};
}

}  // namespace harbrine::mcp
