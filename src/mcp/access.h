// What a connection may see of a project: project read (it exists for the
// connection at all), runtime read (its services' life) and definitions read
// (descriptions, paths and commands). Identifiers compare as exact bytes.
#pragma once

#include <string_view>

#include "config/config_owner.h"
#include "core/json.h"
#include "core/result.h"
#include "mcp/registry.h"

namespace harbrine::mcp {

// Trusted local; a grant for the project with metadata; or a project this
// connection created while it may still create projects.
bool can_read_project(const Connection& connection, const OwnerState& config,
                      std::string_view project_id);
// The same with the grant's runtime flag.
bool can_read_runtime(const Connection& connection, const OwnerState& config,
                      std::string_view project_id);
// Trusted local, or a grant with definitions; creating a project never
// gives this.
bool can_read_definitions(const Connection& connection, std::string_view project_id);

// The project, or "not-found-or-not-authorized" both when it is missing and
// when the connection may not read it, so the two cannot be told apart.
Result<const Project*> authorize_project_read(const Connection& connection,
                                              const OwnerState& config,
                                              std::string_view project_id);

// The same, and then "not-found-or-not-authorized" without runtime read.
Result<const Project*> authorize_runtime_read(const Connection& connection,
                                              const OwnerState& config,
                                              std::string_view project_id);

// The service of the project named by the arguments' "service_id", or null.
const Service* project_service(const OwnerState& config, std::string_view project_id,
                               const json::Value& arguments);

// {add_services, definitions, metadata, project_id, runtime}.
json::Value serialize_grant_view(const Grant& grant);

}  // namespace harbrine::mcp
