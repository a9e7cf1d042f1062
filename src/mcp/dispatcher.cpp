/*
 * Turns one request into one reply envelope, with the route table deciding what the call needs on
 * the way. A route pairs a handler with an admission; the admission, together with the "mode"
 * argument, settles whether a permit is taken and later whether the call counts as a change.
 * Refusals before the operation gate are plain error envelopes, while a handler's data or error is
 * wrapped with the instance id, revision and store epoch. The reply is measured and checked only
 * after the gate and the permit have been released.
 */
#include "mcp/dispatcher.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "mcp/catalog/tool_catalog.h"
#include "mcp/creation.h"
#include "mcp/protocol/canonical_json.h"
#include "mcp/protocol/error_envelope.h"
#include "mcp/protocol/tool_contract.h"
#include "mcp/read_tools.h"
#include "mcp/service_control.h"
#include "mcp/service_update.h"
#include "runtime/admission_gate.h"
#include "runtime/process_manager.h"

namespace harbrine::mcp {

namespace {

constexpr size_t kMaxMessageChars = 500;

// No value means that the call runs without a permit, not that it is refused. For
// ConfigWriteOnApply the arguments decide: mode "apply" takes a ConfigWrite permit, another mode
// or none at all takes nothing.
std::optional<AdmissionKind> permit_kind(ToolAdmission admission, const json::Value& arguments) {
  switch (admission) {
    case ToolAdmission::None:
      return std::nullopt;
    case ToolAdmission::Launch:
      return AdmissionKind::Launch;
    case ToolAdmission::ConfigWrite:
      return AdmissionKind::ConfigWrite;
    case ToolAdmission::ConfigWriteOnApply:
      if (is_apply_mode(arguments)) return AdmissionKind::ConfigWrite;
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators. Without a default label the compiler can
  // still warn about an enumerator that has no case.
  return std::nullopt;
}

// The caller passes a snapshot read after the handler, so the revision already reflects a write
// made by this very call.
json::Value success_envelope(std::string_view instance_id, const ConfigSnapshot& snapshot,
                             json::Value data, const Clock& clock) {
  return json::Object{{"app_instance_id", instance_id},
                      {"config_revision", snapshot.revision},
                      {"data", std::move(data)},
                      {"observed_at", rfc3339_now(clock)},
                      {"ok", true},
                      {"schema_version", 1},
                      {"store_epoch", canonical_epoch(snapshot.store_epoch)}};
}

// Adds to the plain error envelope the same three members by which success_envelope ties a reply
// to an application instance and a configuration state.
json::Value handler_error_envelope(std::string_view code, std::string_view instance_id,
                                   const ConfigSnapshot& snapshot, const Clock& clock) {
  json::Value envelope = error(code, clock);
  envelope.put("app_instance_id", instance_id);
  envelope.put("config_revision", snapshot.revision);
  envelope.put("store_epoch", canonical_epoch(snapshot.store_epoch));
  return envelope;
}

// Runs before the schema check, so the key may be missing or of any type; such a call leaves the
// previews as they are.
void drop_previews_of_request(McpState& state, const Connection& connection,
                              const json::Value& arguments) {
  const json::Value* key = arguments.find("request_key");
  if (key == nullptr || !key->is_string()) return;
  remove_preview(state.pending_previews, connection.id, key->as_string());
}

// "a" and "b" give "a, b"; an empty list gives an empty string, which the message shows as [].
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

// The match is exact: "Apply", a missing mode and a mode that is not a string all count as not
// applying, and permit_kind then asks for no permit.
bool is_apply_mode(const json::Value& arguments) {
  const json::Value* mode = arguments.find("mode");
  return mode != nullptr && mode->is_string() && mode->as_string() == "apply";
}

// Allowed fields come out sorted, required ones in the order of the schema. Properties b and a
// with "b" required give "Allowed fields: [a, b]. Required: [b]." A tool the contract does not
// know gets two empty lists.
std::string invalid_arguments_message(std::string_view tool) {
  std::vector<std::string> allowed;
  std::vector<std::string> required;
  if (const ContractTool* entry = find_contract_tool(tool)) {
    const json::Value* properties = entry->input_schema.find("properties");
    if (properties != nullptr && properties->is_object()) {
      for (const json::Member* m : json::sorted_members(properties->as_object())) {
        allowed.push_back(m->key);
      }
    }
    const json::Value* names = entry->input_schema.find("required");
    if (names != nullptr && names->is_array()) {
      for (const json::Value& name : names->as_array()) {
        if (name.is_string()) required.push_back(name.as_string());
      }
    }
  }
  const bool creation = tool == "create_project" || tool == "add_services";
  const std::string message =
      "Invalid " + std::string(tool) + " arguments. Allowed fields: [" + joined(allowed) +
      "]. Required: [" + joined(required) + "]." +
      (creation ? " Preview omits preview_token; apply requires its matching token."
                : " Read the tool schema for nested values and limits.");
  // The cut takes the end of the text, so with long field lists the closing hint is lost first.
  return cut_code_points(message, kMaxMessageChars);
}

json::Value dispatch_tool_call(DispatchCall& call, const Clock& clock, const ToolRoutes& routes) {
  const Request& request = call.request;

  // 1. A client that hung up gets nothing done, and the preview it may have
  // been waiting for is of no use to anyone.
  if (!peer_connected(call.socket_fd)) {
    drop_previews_of_request(call.state, call.connection, request.arguments);
    return error("unavailable", clock);
  }

  // 2. and 3. The tool and its arguments.
  const ToolCatalog& catalog = load_tool_catalog();
  const auto tool = catalog.find(request.method);
  if (tool == catalog.end()) return error("invalid-argument", clock);
  if (!matches_input_schema(tool->second, request.arguments)) {
    json::Value envelope = error("invalid-argument", clock);
    json::Value* err = envelope.find("error");
    err->put("message", invalid_arguments_message(request.method));
    return envelope;
  }
  // A catalogue tool without a route counts as ToolAdmission::None and still passes the gate and
  // the epoch check before it ends as "unavailable".
  const auto route = routes.find(request.method);
  const ToolAdmission admission =
      route != routes.end() ? route->second.admission : ToolAdmission::None;

  // Tested after the arguments, so a malformed call is told so even while the runtime is absent.
  if (call.manager == nullptr || call.owner == nullptr) return error("unavailable", clock);

  // 4. Admission. The permit outlives the operation gate below, so the gate
  // is released first.
  std::optional<AdmissionPermit> permit;
  const std::optional<AdmissionKind> kind = permit_kind(admission, request.arguments);
  if (kind) {
    auto admitted = call.manager->admission().admit(*kind);
    if (!admitted) return error("unavailable", clock);
    permit.emplace(std::move(admitted).value());
  }

  // Declared outside the block because the bounds below are checked once the gate is free.
  json::Value envelope;
  bool changed = false;
  {
    // 5. The runtime's operation gate for the rest of the call, and the
    // configuration the handler decides on.
    auto gate = call.manager->lock_operation_gate();
    const OwnerState state = snapshot_owner_state(*call.owner);
    // Both sides are brought to canonical form, so two spellings of one epoch do not count as
    // different stores. Returning here releases the gate first and then the permit.
    if (canonical_epoch(call.connection.store_epoch) != canonical_epoch(state.native.store_epoch)) {
      return error("unauthorized", clock);
    }

    // 6. The handler.
    ToolResult result = fail("unavailable");
    if (route != routes.end() && route->second.handler) {
      const ToolContext context{call.service,  call.state, call.connection, request, *call.owner,
                                *call.manager, call.app,   call.socket_fd,  state,   clock};
      result = route->second.handler(context);
    }
    // A start or stop accepted, an update or a creation applied: the change
    // has happened whatever becomes of its reply.
    changed = result.ok() &&
              (admission == ToolAdmission::Launch || admission == ToolAdmission::ConfigWrite ||
               (admission == ToolAdmission::ConfigWriteOnApply && kind.has_value()));

    // 8. and 9. The envelope, from the state after the handler.
    const ConfigSnapshot fresh = config_snapshot(*call.owner);
    const std::string& instance_id = call.state.app_instance_id;
    // This moves the value out of `result`, so `changed` has to be worked out before it.
    envelope = result.ok() ? success_envelope(instance_id, fresh, std::move(result).value(), clock)
                           : handler_error_envelope(result.error(), instance_id, fresh, clock);
  }
  permit.reset();

  // 10. and 11. The bounds of the reply.
  if (to_json_bytes(envelope).size() > kMaxEnvelopeBytes) {
    // An envelope of exactly 261632 bytes passes. One byte more turns an accepted start_service
    // into "outcome-unknown", as a plain failure would invite a second start, and a list_projects
    // into "capacity-exceeded".
    return error(changed ? "outcome-unknown" : "capacity-exceeded", clock);
  }
  // Error envelopes built after the handler go through this check too; the plain error returned in
  // their place does not.
  if (!matches_output_schema(tool->second, envelope)) {
    return error(changed ? "outcome-unknown" : "unavailable", clock);
  }
  return envelope;
}

// A name has to be in the catalogue as well, or the call is refused before its route is looked up.
// Tools that share a handler are told apart by context.request.method.
ToolRoutes default_tool_routes() {
  ToolRoutes routes;
  for (const char* name :
       {"get_capabilities", "list_projects", "get_project", "list_services", "get_service_status",
        "list_actions", "get_action_run", "get_creation_result", "get_service_logs"}) {
    routes[name] = ToolRoute{ToolAdmission::None, handle_read_tool};
  }
  routes["create_project"] = ToolRoute{ToolAdmission::ConfigWriteOnApply, handle_creation_tool};
  routes["add_services"] = ToolRoute{ToolAdmission::ConfigWriteOnApply, handle_creation_tool};
  routes["start_service"] = ToolRoute{ToolAdmission::Launch, handle_service_control};
  routes["stop_service"] = ToolRoute{ToolAdmission::Launch, handle_service_control};
  routes["update_service"] = ToolRoute{ToolAdmission::ConfigWrite, handle_update_service};
  return routes;
}

// The clock is captured by reference and must outlive the returned dispatcher; the routes are
// moved into it.
ToolDispatcher make_tool_dispatcher(const Clock& clock, ToolRoutes routes) {
  return [&clock, routes = std::move(routes)](DispatchCall& call) {
    return dispatch_tool_call(call, clock, routes);
  };
}

}  // namespace harbrine::mcp
