#include "mcp/read_tools.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/access.h"
#include "mcp/catalog/schema_formats.h"
#include "mcp/contract_records.h"
#include "mcp/paging.h"
#include "mcp/protocol/protocol_versions.h"
#include "runtime/records.h"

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

// A definition text as it leaves the application.
// TODO(redaction): call redact_text here once it has landed; until then
// definitions leave unchanged and unflagged.
struct RedactedText {
  std::string text;
  bool changed = false;
};
RedactedText redact_definition(std::string_view text) { return {std::string(text), false}; }

std::string_view project_id_argument(const json::Value& arguments) {
  const json::Value* id = arguments.find("project_id");
  return id != nullptr && id->is_string() ? std::string_view(id->as_string()) : std::string_view();
}

// The items of a list the contract can carry; the others are left out.
json::Array carried(ContractRecord record, json::Array items) {
  std::erase_if(items,
                [&](const json::Value& item) { return !fits_contract_record(record, item); });
  return items;
}

ToolResult list_projects(const ToolContext& c) {
  json::Array items;
  for (const Project& project : c.config.config.projects) {
    if (can_read_project(c.connection, c.config, project.id)) {
      items.push_back(project_summary(c.config.config.services, project));
    }
  }
  return paginate(c, carried(ContractRecord::ProjectSummary, std::move(items)));
}

ToolResult get_project(const ToolContext& c, std::string_view project_id) {
  auto project = authorize_project_read(c.connection, c.config, project_id);
  if (!project) return fail(project.error());
  json::Array service_ids;
  for (const Service& service : c.config.config.services) {
    if (service.project_id == project_id && is_uuid_format(service.id)) {
      service_ids.emplace_back(service.id);
    }
  }
  json::Array action_ids;
  for (const ProjectAction& action : project.value()->actions) {
    if (is_uuid_format(action.id)) action_ids.emplace_back(action.id);
  }
  json::Value data =
      json::Object{{"action_ids", std::move(action_ids)},
                   {"project", project_summary(c.config.config.services, *project.value())},
                   {"service_ids", std::move(service_ids)}};
  if (can_read_definitions(c.connection, project_id)) {
    RedactedText description = redact_definition(project.value()->description);
    data.put("definition_redacted", description.changed);
    data.put("description", std::move(description.text));
  }
  return data;
}

ToolResult list_services(const ToolContext& c, std::string_view project_id) {
  auto project = authorize_project_read(c.connection, c.config, project_id);
  if (!project) return fail(project.error());
  const std::map<std::string, ServiceStatus> statuses = service_statuses(c.manager);
  const bool runtime = can_read_runtime(c.connection, c.config, project_id);
  const bool definitions = can_read_definitions(c.connection, project_id);
  json::Array items;
  for (const Service& service : c.config.config.services) {
    if (service.project_id != project_id) continue;
    json::Value item =
        json::Object{{"id", service.id}, {"name", service.name}, {"project_id", project_id}};
    if (runtime) {
      if (auto status = statuses.find(service.id); status != statuses.end()) {
        item.put("status", process_status_word(status->second.status));
      }
    }
    if (definitions) {
      RedactedText path = redact_definition(service.path);
      RedactedText command = redact_definition(service.command);
      item.put("command", std::move(command.text));
      item.put("definition_redacted", path.changed || command.changed);
      item.put("path", std::move(path.text));
    }
    items.push_back(std::move(item));
  }
  return paginate(c, carried(ContractRecord::ServiceSummary, std::move(items)));
}

ToolResult list_actions(const ToolContext& c, std::string_view project_id) {
  auto project = authorize_project_read(c.connection, c.config, project_id);
  if (!project) return fail(project.error());
  const bool definitions = can_read_definitions(c.connection, project_id);
  json::Array items;
  for (const ProjectAction& action : project.value()->actions) {
    json::Value item =
        json::Object{{"id", action.id}, {"name", action.name}, {"project_id", project_id}};
    if (definitions) {
      RedactedText path = redact_definition(action.path);
      RedactedText command = redact_definition(action.command);
      if (!path.text.empty()) item.put("path", std::move(path.text));
      item.put("command", std::move(command.text));
      item.put("definition_redacted", path.changed || command.changed);
    }
    items.push_back(std::move(item));
  }
  return paginate(c, carried(ContractRecord::ActionSummary, std::move(items)));
}

}  // namespace

json::Value project_summary(const std::vector<Service>& services, const Project& project) {
  uint64_t count = 0;
  for (const Service& service : services) {
    if (service.project_id == project.id) ++count;
  }
  return json::Object{{"id", project.id}, {"name", project.name}, {"service_count", count}};
}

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
  const std::string_view project_id = project_id_argument(context.request.arguments);
  if (method == "get_capabilities") return capabilities_data(context.connection, context.config);
  if (method == "list_projects") return list_projects(context);
  if (method == "get_project") return get_project(context, project_id);
  if (method == "list_services") return list_services(context, project_id);
  if (method == "list_actions") return list_actions(context, project_id);
  if (method == "get_service_status" || method == "get_action_run" ||
      method == "get_creation_result" || method == "get_service_logs") {
    return fail("unavailable");
  }
  return fail("invalid-argument");
}

}  // namespace harbrine::mcp
