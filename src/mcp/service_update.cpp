/*
 * Edits a saved service's definition and holds the checks that starting and stopping share with
 * it. An update works on copies: the saved service is copied, the changes are applied to a second
 * copy, and that one is validated beside the project's other services. Only a real difference is
 * committed, against the store epoch and revision the request was checked with. The reply is then
 * built from the edited copy, the runtime status and a fresh configuration snapshot, with path,
 * command and readiness URL passed through redaction.
 */
#include "mcp/service_update.h"

#include <optional>
#include <string>

#include "core/utf8.h"
#include "mcp/access.h"
#include "mcp/creation.h"
#include "mcp/redaction.h"
#include "mcp/service_input.h"
#include "runtime/process_manager.h"
#include "runtime/records.h"
#include "runtime/shell.h"

namespace harbrine::mcp {

namespace {

// A missing key or a value that is not a string counts as different, so a request that leaves out
// an expectation is refused like a stale one.
bool string_equals(const json::Value& arguments, std::string_view key, std::string_view expected) {
  const json::Value* value = arguments.find(key);
  return value != nullptr && value->is_string() && value->as_string() == expected;
}

// The saved definition with `changes` applied, or "invalid-argument".
Result<Service> edited(const Service& saved, const json::Value& changes) {
  Service out = saved;
  if (const json::Value* name = changes.find("name")) {
    if (!name->is_string()) return fail("invalid-argument");
    out.name = std::string(trim_unicode_white_space(name->as_string()));
  }
  // The pairs hold pointers into `out`, so writing through `field` changes the copy, while `saved`
  // stays intact for the caller's later comparison.
  for (auto [key, field] : {std::pair{"path", &out.path}, std::pair{"command", &out.command}}) {
    if (const json::Value* value = changes.find(key)) {
      if (!value->is_string()) return fail("invalid-argument");
      *field = value->as_string();
    }
  }
  // Three cases: an absent key keeps the saved setting, null clears it, and anything else must
  // bring both mode and url, since nothing is merged from the old setting.
  if (const json::Value* readiness = changes.find("readiness")) {
    if (readiness->is_null()) {
      out.readiness.reset();
    } else {
      const json::Value* mode = readiness->find("mode");
      const json::Value* url = readiness->find("url");
      if (mode == nullptr || !mode->is_string() || url == nullptr || !url->is_string()) {
        return fail("invalid-argument");
      }
      Config setting{mode->as_string(), url->as_string()};
      if (!validate_readiness_url(setting)) return fail("invalid-argument");
      out.readiness = std::move(setting);
    }
  }
  return out;
}

}  // namespace

std::pair<json::Value, bool> readiness_definition_view(const Config& readiness) {
  RedactedText url = redact_text(readiness.url);
  return {json::Object{{"mode", readiness.mode}, {"url", std::move(url.text)}}, url.redacted};
}

Result<Service> checked_saved_service(const ToolContext& c) {
  const json::Value& args = c.request.arguments;
  if (!c.connection.trusted_local) return fail("unauthorized");
  if (!string_equals(args, "expected_app_instance_id", c.state.app_instance_id) ||
      !string_equals(args, "expected_revision", c.config.native.revision)) {
    return fail("state-changed");
  }
  if (c.config.recovery_required) return fail("config-recovery-required");

  const json::Value* project_arg = args.find("project_id");
  const std::string project_id =
      project_arg != nullptr && project_arg->is_string() ? project_arg->as_string() : "";
  const Service* saved = project_service(c.config, project_id, args);
  bool project_exists = false;
  for (const Project& project : c.config.config.projects) {
    // The project must be listed too: a service whose project entry is gone gets the same answer
    // as an unknown one.
    project_exists = project_exists || project.id == project_id;
  }
  if (saved == nullptr || !project_exists) return fail("not-found-or-not-authorized");
  return *saved;
}

ToolResult handle_update_service(const ToolContext& c) {
  const json::Value& args = c.request.arguments;
  auto found = checked_saved_service(c);
  if (!found) return fail(found.error());
  const Service& saved_copy = found.value();
  const Service* saved = &saved_copy;

  const json::Value* changes = args.find("changes");
  // Without `changes` an empty object is applied, which gives an equal copy: the input checks
  // still run, but nothing is committed.
  auto next = edited(*saved, changes != nullptr ? *changes : json::Value::object());
  if (!next) return fail(next.error());
  const Service service = std::move(next).value();

  // The service may keep its own name: the others of its project only.
  std::vector<Service> others;
  for (const Service& s : c.config.config.services) {
    if (!(s.project_id == saved->project_id && s.id == saved->id)) others.push_back(s);
  }
  // The edited service is wrapped as a one-item "services" list, the shape validate_service_inputs
  // reads. Its warnings are not passed on; only an error counts here.
  const json::Value input =
      json::Object{{"services", json::Array{json::Object{{"command", service.command},
                                                         {"name", service.name},
                                                         {"path", service.path}}}}};
  if (auto valid = validate_service_inputs(others, saved->project_id, input); !valid) {
    return fail(valid.error());
  }

  // Compared by value after the edit, so sending " api " for a service saved as "api" is no
  // change, because the name has been trimmed.
  const bool changed = service != *saved;
  if (auto connected = ensure_client_connected(c.socket_fd); !connected) {
    return fail(connected.error());
  }

  if (changed) {
    const int fd = c.socket_fd;
    auto committed = commit_config(
        c.owner, ExpectedState{c.config.native.store_epoch, c.config.native.revision},
        /*recovery_check=*/true,
        [&](AppConfig& config, Native&) -> std::optional<std::string> {
          // Searched again by both ids, because `config` is the state being committed and pointers
          // into the earlier snapshot do not lead into it. If the service is not there, the
          // returned text reports the state as changed.
          for (Service& s : config.services) {
            if (s.project_id == service.project_id && s.id == service.id) {
              s = service;
              return std::nullopt;
            }
          }
          return "state-changed";
        },
        [fd]() -> std::optional<std::string> {
          // The client may have gone since the check before the commit, so it is asked again from
          // within commit_config.
          if (auto connected = ensure_client_connected(fd); !connected) return connected.error();
          return std::nullopt;
        });
    c.manager.admission().set_config_health(committed.ok());
    // With an unknown outcome the new definition may already be stored, so it is published as
    // well, although the caller still gets the error below. The snapshot is taken anew because
    // `c.config` predates the commit.
    const bool written = committed.ok() || committed.error().code == CommitFailure::OutcomeUnknown;
    if (written && c.app != nullptr) {
      c.service.options().publish(*c.app, config_snapshot(c.owner), "mcp");
    }
    if (!committed) return fail(committed.error().message);
  }

  const ServiceStatus status = service_status_of(c.manager, service.id);
  RedactedText path = redact_text(service.path);
  RedactedText command = redact_text(service.command);
  json::Value readiness;
  bool readiness_redacted = false;
  if (service.readiness) {
    std::tie(readiness, readiness_redacted) = readiness_definition_view(*service.readiness);
  }
  // A restart is asked for only when the service is active and its run does not match the saved
  // definition; a stopped one picks up the edit at its next start. The revision comes from the
  // owner, not from `c.config`, so it includes the commit made above.
  return json::Value(
      json::Object{{"changed", changed},
                   {"command", std::move(command.text)},
                   {"commit_revision", config_snapshot(c.owner).revision},
                   {"definition_redacted", path.redacted || command.redacted || readiness_redacted},
                   {"name", service.name},
                   {"path", std::move(path.text)},
                   {"project_id", service.project_id},
                   {"readiness", std::move(readiness)},
                   {"restart_required", is_active(status.status) && !status.config_matches},
                   {"service_id", service.id},
                   {"started", false}});
}

}  // namespace harbrine::mcp
