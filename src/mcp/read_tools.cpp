/*
 * Answers the tools that only read: capabilities, projects, services, actions, the last run of an
 * action and service logs. handle_read_tool picks a handler by method name; a handler for one
 * project first authorises the call, then builds JSON from the configuration and from snapshots
 * taken from the manager. Definition texts and log lines pass through redaction before they enter
 * a result. List items the contract can't carry are dropped, and paginate then cuts the page.
 */
#include "mcp/read_tools.h"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/access.h"
#include "mcp/catalog/schema_formats.h"
#include "mcp/contract_records.h"
#include "mcp/creation_receipts.h"
#include "mcp/paging.h"
#include "mcp/protocol/canonical_json.h"
#include "mcp/protocol/protocol_versions.h"
#include "mcp/redaction.h"
#include "mcp/service_status.h"
#include "runtime/actions.h"
#include "runtime/records.h"
#include "runtime/service_logs.h"

namespace harbrine::mcp {

namespace {

constexpr size_t kMaxReadableProjects = 1000;
constexpr size_t kDefaultLogLines = 100;
constexpr size_t kMaxLogLineObjectBytes = 65536;

// What the contract lets each redacted text be long, in code points.
struct OutputLimits {
  size_t description = contract_max_length(
      "get_project", {"oneOf", "0", "properties", "data", "properties", "description"});
  size_t service_path =
      contract_max_length("list_services", {"$defs", "ServiceSummary", "properties", "path"});
  size_t service_command =
      contract_max_length("list_services", {"$defs", "ServiceSummary", "properties", "command"});
  size_t action_path =
      contract_max_length("list_actions", {"$defs", "ActionSummary", "properties", "path"});
  size_t action_command =
      contract_max_length("list_actions", {"$defs", "ActionSummary", "properties", "command"});
};

const OutputLimits& output_limits() {
  // The contract lookups run once, on first use, and later calls share the result.
  static const OutputLimits limits;
  return limits;
}

// A definition text through redaction, within its field's limit.
RedactedText redacted_within(std::string_view text, size_t limit) {
  // Redaction comes first so that it sees the whole text; a cut made earlier could leave part of a
  // secret that is no longer recognisable as one.
  return fit_output_limit(redact_text(text), limit);
}

json::Value readable_projects(const Connection& connection, const OwnerState& config) {
  json::Array out;
  // The local connection needs no stored grants: a view with all four permissions set is made up
  // for each project, in configuration order.
  if (connection.trusted_local) {
    for (const Project& project : config.config.projects) {
      // The cap counts the views accepted so far, not the projects looked at, so one that doesn't
      // fit the contract uses up no place.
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
    // A grant can outlive its project. One whose project is no longer configured is left out, so
    // the caller isn't pointed at an id that can't be read.
    if (!exists) continue;
    json::Value view = serialize_grant_view(grant);
    if (fits_contract_record(ContractRecord::GrantView, view)) out.push_back(std::move(view));
  }
  return out;
}

std::string_view project_id_argument(const json::Value& arguments) {
  const json::Value* id = arguments.find("project_id");
  // The view points into `arguments`, which must outlive it. A missing id and one that isn't a
  // string both come back empty, so the handlers can't tell them apart.
  return id != nullptr && id->is_string() ? std::string_view(id->as_string()) : std::string_view();
}

// The items of a list the contract can carry; the others are left out.
json::Array carried(ContractRecord record, json::Array items) {
  // Filtering happens before paginate, so pages are cut from the items that can really be sent,
  // and one unfit entry doesn't spoil the rest of the list.
  std::erase_if(items,
                [&](const json::Value& item) { return !fits_contract_record(record, item); });
  return items;
}

ToolResult list_projects(const ToolContext& c) {
  json::Array items;
  for (const Project& project : c.config.config.projects) {
    // Projects the connection may not read are skipped without a trace in the result.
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
    // An id that isn't a UUID is left out here, while project_summary still counts its service.
    // `service_count` can therefore be larger than the number of entries in `service_ids`.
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
  // Without this permission the two members are absent, not empty, so a caller can tell a withheld
  // description from a blank one.
  if (can_read_definitions(c.connection, project_id)) {
    RedactedText description =
        redacted_within(project.value()->description, output_limits().description);
    data.put("definition_redacted", description.redacted);
    data.put("description", std::move(description.text));
  }
  return data;
}

ToolResult list_services(const ToolContext& c, std::string_view project_id) {
  auto project = authorize_project_read(c.connection, c.config, project_id);
  if (!project) return fail(project.error());
  const std::map<std::string, ServiceStatus> statuses = service_statuses(c.manager);
  // Runtime state and definitions are separate permissions, asked once per call. An item always
  // has its id, name and project, and gains the other members according to these two answers.
  const bool runtime = can_read_runtime(c.connection, c.config, project_id);
  const bool definitions = can_read_definitions(c.connection, project_id);
  json::Array items;
  for (const Service& service : c.config.config.services) {
    if (service.project_id != project_id) continue;
    json::Value item =
        json::Object{{"id", service.id}, {"name", service.name}, {"project_id", project_id}};
    if (runtime) {
      // A service without an entry in the snapshot gets no status member, the same shape as when
      // the permission is lacking.
      if (auto status = statuses.find(service.id); status != statuses.end()) {
        item.put("status", process_status_word(status->second.status));
      }
    }
    if (definitions) {
      RedactedText path = redacted_within(service.path, output_limits().service_path);
      RedactedText command = redacted_within(service.command, output_limits().service_command);
      item.put("command", std::move(command.text));
      // One flag covers both texts. Only command.text has been moved from by now, so reading
      // command.redacted is still valid; the same holds for path.
      item.put("definition_redacted", path.redacted || command.redacted);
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
      RedactedText path = redacted_within(action.path, output_limits().action_path);
      RedactedText command = redacted_within(action.command, output_limits().action_command);
      // An empty path is omitted for an action, whereas list_services writes the path even when it
      // is empty.
      if (!path.text.empty()) item.put("path", std::move(path.text));
      item.put("command", std::move(command.text));
      item.put("definition_redacted", path.redacted || command.redacted);
    }
    items.push_back(std::move(item));
  }
  return paginate(c, carried(ContractRecord::ActionSummary, std::move(items)));
}

ToolResult get_action_run(const ToolContext& c, std::string_view project_id) {
  // Asks for runtime access, not just the project read that list_actions needs, since a run is
  // live state and not configuration.
  auto project = authorize_runtime_read(c.connection, c.config, project_id);
  if (!project) return fail(project.error());
  const json::Value* action_id = c.request.arguments.find("action_id");
  const ProjectAction* found = nullptr;
  if (action_id != nullptr && action_id->is_string()) {
    for (const ProjectAction& action : project.value()->actions) {
      if (action.id == action_id->as_string()) {
        found = &action;
        break;
      }
    }
  }
  // A missing id, one of the wrong type and one unknown to this project share this code, so the
  // answer doesn't reveal which case applied.
  if (found == nullptr) return fail("not-found-or-not-authorized");
  const std::map<std::string, ActionRun> runs = action_runs_snapshot(c.manager);
  const auto run = runs.find(found->id);
  // An action without an entry in the snapshot is a success with an empty `run`, not an error.
  return json::Value(
      json::Object{{"run", run == runs.end() ? json::Value() : to_json(run->second)}});
}

ToolResult get_service_logs(const ToolContext& c) {
  // Output can carry anything a service printed: only the user's own local
  // connection reads it, whatever else the call names.
  if (!c.connection.trusted_local) return fail("unauthorized");
  // The id is read again here instead of through project_id_argument, which lets a missing or
  // non-string id be refused as "invalid-argument" before authorisation.
  const json::Value* project = c.request.arguments.find("project_id");
  if (project == nullptr || !project->is_string()) return fail("invalid-argument");
  const std::string& project_id = project->as_string();
  auto readable = authorize_project_read(c.connection, c.config, project_id);
  if (!readable) return fail(readable.error());
  const Service* service = project_service(c.config, project_id, c.request.arguments);
  if (service == nullptr) return fail("not-found-or-not-authorized");
  // A limit that is absent or not an unsigned integer, such as -5 or "20", leaves the default of
  // 100. An unsigned one is passed on without a bound at this point.
  size_t limit = kDefaultLogLines;
  if (const json::Value* l = c.request.arguments.find("limit");
      l != nullptr && l->kind() == json::Kind::Unsigned) {
    limit = static_cast<size_t>(l->as_unsigned());
  }

  ServiceLogSnapshot snapshot = service_log_snapshot(c.manager, service->id, limit);
  // These are views into snapshot.lines, so the snapshot must stay alive and unchanged until
  // redaction is done.
  std::vector<std::string_view> texts;
  texts.reserve(snapshot.lines.size());
  for (const LogLine& line : snapshot.lines) texts.emplace_back(line.text);
  std::vector<RedactedText> redacted = redact_log_lines(texts);

  bool any_redacted = false;
  std::vector<json::Value> objects;
  objects.reserve(redacted.size());
  // Result i is paired with line i, so redact_log_lines has to return one entry per input line, in
  // the same order.
  for (size_t i = 0; i < redacted.size(); ++i) {
    any_redacted = any_redacted || redacted[i].redacted;
    const LogLine& line = snapshot.lines[i];
    objects.push_back(json::Object{
        {"stream", line.stream},
        {"text", std::move(redacted[i].text)},
        {"timestamp_ms", line.stream == "terminal" ? json::Value() : json::Value(line.ts)}});
  }
  // The newest lines are kept within the byte budget of the line objects.
  size_t first = objects.size();
  size_t bytes = 0;
  while (first > 0) {
    // Counts from the newest line back, with one extra byte per line, as a separating comma would
    // take. With three objects of 30000 bytes the sums are 30001, 60002 and 90003; the last
    // exceeds 65536, so `first` stays 1 and the two newest remain. A newest line that is over the
    // budget by itself leaves the list empty.
    bytes += to_json_bytes(objects[first - 1]).size() + 1;
    if (bytes > kMaxLogLineObjectBytes) break;
    --first;
  }
  const bool dropped = first > 0;
  // The kept objects are moved, still oldest first; `objects` must not be read after this.
  json::Array lines(std::make_move_iterator(objects.begin() + static_cast<ptrdiff_t>(first)),
                    std::make_move_iterator(objects.end()));

  // Stays empty while output is available. Otherwise an adopted process gets its own reason, which
  // sets it apart from the other cases without capture.
  json::Value reason;
  if (!snapshot.available) {
    reason = snapshot.status.status == ProcessStatus::Adopted ? "external-output-not-captured"
                                                              : "not-captured";
  }
  // `truncated` covers both causes: lines the snapshot had already cut and lines dropped for the
  // byte budget. `redacted` was gathered over all lines before that budget applied, so it can be
  // true even if the line concerned was dropped.
  return json::Value(json::Object{{"available", snapshot.available},
                                  {"generation", std::to_string(snapshot.status.generation)},
                                  {"includes_previous_runs", true},
                                  {"lines", std::move(lines)},
                                  {"ordering", "system-context-then-terminal-output"},
                                  {"project_id", project_id},
                                  {"redacted", any_redacted},
                                  {"scope", "retained-service-output"},
                                  {"service_id", service->id},
                                  {"truncated", snapshot.truncated || dropped},
                                  {"unavailable_reason", std::move(reason)},
                                  {"untrusted_content", true}});
}

}  // namespace

json::Value project_summary(const std::vector<Service>& services, const Project& project) {
  uint64_t count = 0;
  // Scans the full service list for one project, so list_projects costs projects times services.
  // The caller must have authorised the project already; nothing is checked here.
  for (const Service& service : services) {
    if (service.project_id == project.id) ++count;
  }
  return json::Object{{"id", project.id}, {"name", project.name}, {"service_count", count}};
}

json::Value capabilities_data(const Connection& connection, const OwnerState& config) {
  json::Array versions;
  for (std::string_view v : supported_protocol_versions) versions.emplace_back(v);
  // Control, output and service editing depend on this flag alone. The two creation abilities can
  // also come from the connection's grants.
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
  // Extracted once for the handlers that take it. It views the request's arguments, which stay in
  // place for the whole call.
  const std::string_view project_id = project_id_argument(context.request.arguments);
  if (method == "get_capabilities") return capabilities_data(context.connection, context.config);
  if (method == "get_creation_result") return handle_get_creation_result(context);
  if (method == "list_projects") return list_projects(context);
  if (method == "get_project") return get_project(context, project_id);
  if (method == "list_services") return list_services(context, project_id);
  if (method == "list_actions") return list_actions(context, project_id);
  if (method == "get_action_run") return get_action_run(context, project_id);
  if (method == "get_service_status") return service_status_view(context);
  if (method == "get_service_logs") return get_service_logs(context);
  // Reached for a method name that none of the lines above handles.
  return fail("invalid-argument");
}

}  // namespace harbrine::mcp
