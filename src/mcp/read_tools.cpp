#include "mcp/read_tools.h"

#include <string>
#include <string_view>

#include "mcp/access.h"
#include "mcp/contract_records.h"
#include "mcp/protocol/protocol_versions.h"

namespace harbrine::mcp {

namespace {

constexpr size_t kMaxReadableProjects = 1000;

json::Value readable_projects(const Connection& connection, const OwnerState& config) {
  json::Array out;
  if (connection.trusted_local) {
    for (const Project& project : config.config.projects) {
      if (out.size() == kMaxReadableProjects) break;
      json::Value view = serialize_grant_view(Grant{project.id, true, true, true, true});
      if (fits_contract_record(ContractRecord::GrantView, view)) out.push_back(std::move(view));
    }
    return out;
  }
  for (const Grant& grant : connection.grants.projects) {
    bool exists = false;
    for (const Project& project : config.config.projects) {
      if (project.id == grant.project_id) {
        exists = true;
        break;
      }
    }
    if (!exists) continue;
    json::Value view = serialize_grant_view(grant);
    if (fits_contract_record(ContractRecord::GrantView, view)) out.push_back(std::move(view));
  }
  return out;
}

}  // namespace

json::Value capabilities_data(const Connection& connection, const OwnerState& config) {
  json::Array versions;
  for (std::string_view v : supported_protocol_versions) versions.emplace_back(v);
  const bool trusted = connection.trusted_local;
  return json::Object{
      {"all_projects", trusted},
      {"api_major", 1},
      {"control_available", trusted},
      {"create_projects", trusted || connection.grants.create_projects},
      {"extend_created_projects", trusted || connection.grants.extend_created_projects},
      {"output_available", trusted},
      {"platform", "linux"},
      {"readable_projects", readable_projects(connection, config)},
      {"service_edit_available", trusted},
      {"supported_protocol_versions", std::move(versions)},
  };
}

ToolResult handle_read_tool(const ToolContext& context) {
  const std::string& method = context.request.method;
  if (method == "get_capabilities") return capabilities_data(context.connection, context.config);
  if (method == "list_projects" || method == "get_project" || method == "list_services" ||
      method == "get_service_status" || method == "list_actions" || method == "get_action_run" ||
      method == "get_creation_result" || method == "get_service_logs") {
    return fail("unavailable");
  }
  return fail("invalid-argument");
}

}  // namespace harbrine::mcp
