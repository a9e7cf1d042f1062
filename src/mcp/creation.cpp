/*
 * Carries out a creation in two calls, a preview that reserves ids and hands out a token, and an
 * apply that commits what was previewed. handle_creation_tool runs the shared checks, answers a
 * known request from its receipt, and otherwise passes the pending preview, if one is found, to
 * preview_mode or apply_mode. Previews live in the service state under connection and request key,
 * while receipts are written into the configuration with the creation itself. Permissions and
 * service inputs are checked before the commit and again inside it, on the state being written
 * over.
 */
#include "mcp/creation.h"

#include <optional>
#include <utility>
#include <vector>

#include "config/native_record.h"
#include "core/sha256.h"
#include "core/time.h"
#include "core/uuid.h"
#include "mcp/access.h"
#include "mcp/creation_receipts.h"
#include "mcp/protocol/canonical_json.h"
#include "mcp/service_input.h"
#include "runtime/admission_gate.h"
#include "runtime/process_manager.h"

namespace harbrine::mcp {

namespace {

constexpr std::string_view kCreateProject = "create_project";

// Null stands for both a missing member and one that is not a string.
const std::string* string_argument(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

const json::Array* service_items(const json::Value& arguments) {
  const json::Value* v = arguments.find("services");
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

// The trimmed "name" of each item, in order.
std::vector<std::string> item_names(const json::Value& arguments) {
  // A missing or non-string name still adds an empty entry, so that index i here stays in step
  // with service_ids[i].
  std::vector<std::string> names;
  if (const json::Array* items = service_items(arguments)) {
    for (const json::Value& item : *items) {
      const std::string* name = item.is_object() ? string_argument(item, "name") : nullptr;
      names.emplace_back(name != nullptr ? trim_name(*name) : std::string_view());
    }
  }
  return names;
}

// The creation change itself, on the commit's copies.
struct Creation {
  // Mostly references, so the object must not outlive the apply_mode call whose locals it points
  // to.
  const Connection& connection;
  std::string_view tool;
  const json::Value& arguments;
  const PendingPreview& preview;
  int64_t now;
  const std::string& digest;
  const json::Value& result;

  std::optional<std::string> apply(AppConfig& config, Native& native) const {
    // The checks of the call again, on the state the commit writes over.
    const OwnerState current{config, native, std::nullopt, false};
    if (auto allowed = authorize_creation(connection, current, tool, arguments); !allowed) {
      return allowed.error();
    }
    if (auto valid = validate_service_inputs(config.services, preview.project_id, arguments);
        !valid) {
      return valid.error();
    }
    // Expired receipts go first, otherwise they would count against the limits below and block new
    // creations.
    prune_by_created_at(native.creation_receipts, now);
    if (count_connection_receipts(native.creation_receipts, connection.id) >=
        kMaxReceiptsPerConnection) {
      return "capacity-exceeded";
    }
    native.creation_receipts.push_back(
        creation_receipt(connection.id, arguments, digest, now, result));
    // Measured after the append, so the limit covers the new receipt too.
    if (encode_json_values(native.creation_receipts).size() > kMaxReceiptsBytes) {
      return "capacity-exceeded";
    }
    if (tool == kCreateProject) {
      Project project;
      project.id = preview.project_id;
      project.name = preview.project_name;
      const std::string* description = string_argument(arguments, "description");
      project.description = description != nullptr ? *description : "";
      project.action_groups = {ActionGroup{"default", "Actions"}};
      config.projects.push_back(std::move(project));
      // Records which connection made the project; authorize_creation reads this when
      // extend_created_projects is to allow later additions.
      native.created_projects[preview.project_id] = connection.id;
    }
    if (const json::Array* items = service_items(arguments)) {
      // Both lists have the same length when the digests match, since the digest covers the
      // services; the second bound keeps the index inside service_ids regardless.
      for (size_t i = 0; i < items->size() && i < preview.service_ids.size(); ++i) {
        const json::Value& item = (*items)[i];
        Service service;
        service.id = preview.service_ids[i];
        service.project_id = preview.project_id;
        // The dereferences here need name, path and command to be strings, so
        // validate_service_inputs has to run before this loop.
        service.name = std::string(trim_name(*string_argument(item, "name")));
        // Stored as sent: a link or a trailing slash stays, blanks too.
        service.path = *string_argument(item, "path");
        service.command = *string_argument(item, "command");
        config.services.push_back(std::move(service));
      }
    }
    return std::nullopt;
  }
};

// Validates a new request and stores it as a pending preview, with the ids the later apply will
// use. Nothing is written to the configuration.
ToolResult preview_mode(const ToolContext& c, int64_t now, const std::string& digest,
                        const PendingPreview* found) {
  const json::Value& arguments = c.request.arguments;
  // The same request again: the same answer, without another check.
  if (found != nullptr) return preview_view(*found);

  std::vector<PendingPreview>& previews = c.state.pending_previews;
  // Two limits, one over all connections and one for this connection. Expired previews were
  // dropped by the caller, so they take up no room here.
  if (previews.size() >= kMaxPendingPreviews ||
      count_connection_previews(previews, c.connection.id) >= kMaxConnectionPreviews) {
    return fail("capacity-exceeded");
  }

  std::string project_id;
  std::string project_name;
  if (c.request.method == kCreateProject) {
    const std::string* name = string_argument(arguments, "name");
    if (name == nullptr) return fail("invalid-argument");
    const std::string_view trimmed = trim_name(*name);
    // validate_project_name yields something only when it objects, so a true value means refusal.
    if (trimmed.empty() || validate_project_name(trimmed)) return fail("invalid-argument");
    const json::Value* duplicate = arguments.find("allow_duplicate_name");
    // Only a literal true permits a duplicate; a missing or non-boolean value counts as false.
    const bool allow_duplicate =
        duplicate != nullptr && duplicate->is_bool() && duplicate->as_bool();
    if (!allow_duplicate && project_name_taken(c.connection, c.config, trimmed)) {
      return fail("name-conflict");
    }
    project_id = new_uuid_v4();
    project_name = std::string(trimmed);
  } else {
    const std::string* expected = string_argument(arguments, "expected_revision");
    // An addition must name the revision the caller last saw, compared as text. create_project has
    // no such check, as it does not build on an existing project.
    if (expected == nullptr || *expected != c.config.native.revision) return fail("state-changed");
    const std::string* target = string_argument(arguments, "project_id");
    if (target == nullptr) return fail("invalid-argument");
    auto project = authorize_project_read(c.connection, c.config, *target);
    if (!project) return fail(std::move(project).error());
    project_id = *target;
    project_name = project.value()->name;
  }

  auto warnings = validate_service_inputs(c.config.config.services, project_id, arguments);
  if (!warnings) return fail(std::move(warnings).error());

  PendingPreview preview;
  preview.connection_id = c.connection.id;
  // Safe to dereference: handle_creation_tool refuses a call without a string request_key before
  // it gets here.
  preview.request_key = *string_argument(arguments, "request_key");
  preview.digest = digest;
  preview.preview_token = generate_token();
  // Revision and permission revision are noted so that apply_mode can refuse once either has moved
  // on.
  preview.expected_revision = c.config.native.revision;
  preview.project_id = std::move(project_id);
  preview.project_name = std::move(project_name);
  if (const json::Array* items = service_items(arguments)) {
    // One id per item, drawn now and kept, so the apply creates services under the ids reserved
    // here. The preview's answer lists only the names.
    for (size_t i = 0; i < items->size(); ++i) preview.service_ids.push_back(new_uuid_v4());
  }
  preview.warnings = std::move(warnings).value();
  preview.arguments = arguments;
  preview.expires_at = now + kPreviewLifeSeconds;
  preview.permission_revision = c.connection.permission_revision;
  // Built before the push, which moves the preview away.
  json::Value data = preview_view(preview);
  push_preview(previews, std::move(preview));
  return data;
}

// Commits a pending preview. Every refusal before commit_config leaves the preview in place, so
// the client may call again until it expires.
ToolResult apply_mode(const ToolContext& c, int64_t now, const std::string& digest,
                      const PendingPreview* found) {
  const json::Value& arguments = c.request.arguments;
  if (found == nullptr) return fail("preview-expired");
  const std::string* token = string_argument(arguments, "preview_token");
  // Compared in constant time, so that the duration does not tell how much of the token matched. A
  // wrong token gets the same answer as a missing preview.
  if (token == nullptr || !constant_time_equal(*token, found->preview_token)) {
    return fail("preview-expired");
  }
  // The preview described a creation on one exact state; after any other commit or a change of
  // permissions it no longer holds, and a new one is needed.
  if (found->expected_revision != c.config.native.revision ||
      found->permission_revision != c.connection.permission_revision) {
    return fail("state-changed");
  }
  if (auto valid = validate_service_inputs(c.config.config.services, found->project_id, arguments);
      !valid) {
    return fail(std::move(valid).error());
  }
  const std::optional<uint64_t> revision = parse_canonical_revision(found->expected_revision);
  // The next revision is this one plus one, which at UINT64_MAX would wrap to 0.
  if (!revision || *revision == UINT64_MAX) return fail("capacity-exceeded");

  // Copied: the store of previews is not touched by the commit, but the
  // record is removed after it.
  const PendingPreview preview = *found;
  json::Array services;
  const std::vector<std::string> names = item_names(arguments);
  for (size_t i = 0; i < names.size() && i < preview.service_ids.size(); ++i) {
    services.push_back(json::Object{{"id", preview.service_ids[i]}, {"name", names[i]}});
  }
  // Built before the commit because the receipt stores it. The revision can be foretold, as the
  // commit is tied to the expected one: from "41" the result says "42". "replayed" is false here
  // and turned to true only in the answer to a retry.
  const json::Value result = json::Object{{"commit_revision", std::to_string(*revision + 1)},
                                          {"project_id", preview.project_id},
                                          {"project_name", preview.project_name},
                                          {"replayed", false},
                                          {"services", std::move(services)},
                                          {"started", false}};

  // The epochs were compared in canonical form; the store compares its own
  // text byte for byte, so it gets that text back.
  const ExpectedState expected{c.config.native.store_epoch, preview.expected_revision};
  const Creation creation{c.connection, c.request.method, arguments, preview, now, digest, result};
  const int fd = c.socket_fd;
  // Both callbacks return nothing to let the commit go on and an error text to refuse it. The
  // first changes the copies, the second refuses when the client has hung up and could not receive
  // the answer.
  auto committed = commit_config(
      c.owner, expected, /*recovery_check=*/true,
      [&](AppConfig& config, Native& native) { return creation.apply(config, native); },
      [fd]() -> std::optional<std::string> {
        if (auto connected = ensure_client_connected(fd); !connected) return connected.error();
        return std::nullopt;
      });

  AdmissionGate& gate = c.manager.admission();
  // Without an application handle there is nobody to tell, and publishing is skipped.
  const auto publish = [&](const ConfigSnapshot& snapshot) {
    if (c.app != nullptr) c.service.options().publish(*c.app, snapshot, "mcp");
  };
  if (committed) {
    gate.set_config_health(true);
    publish(committed.value());
    // Dropped only after success. A retry no longer needs it, because the receipt is looked up
    // before the previews.
    remove_preview(c.state.pending_previews, preview.connection_id, preview.request_key);
    return result;
  }
  const CommitError& failure = committed.error();
  // Only the commit's own outcome speaks for the file's health; a refusal
  // left the file and the owner as they were.
  if (failure.code == CommitFailure::OutcomeUnknown) {
    gate.set_config_health(false);
    // The owner's present snapshot is published here, as there is no committed one to pass on. A
    // failed save below publishes nothing.
    publish(config_snapshot(c.owner));
  } else if (failure.code == CommitFailure::SaveFailed) {
    gate.set_config_health(false);
  }
  return fail(failure.message);
}

}  // namespace

Status ensure_client_connected(int fd) {
  if (!peer_connected(fd)) return fail("unavailable");
  return {};
}

// A trusted local connection passes without further checks. Creating a project needs
// create_projects, and with services in the same call extend_created_projects as well. Adding
// services needs read access to the project first, then either add_services on it or
// extend_created_projects together with a record that this connection created it.
Status authorize_creation(const Connection& connection, const OwnerState& config,
                          std::string_view tool, const json::Value& arguments) {
  if (connection.trusted_local) return {};
  if (tool == kCreateProject) {
    if (!connection.grants.create_projects) return fail("unauthorized");
    const json::Array* items = service_items(arguments);
    // An empty list asks for no more than a missing one, so it does not need the second grant.
    if (items != nullptr && !items->empty() && !connection.grants.extend_created_projects) {
      return fail("unauthorized");
    }
    return {};
  }
  const std::string* project_id = string_argument(arguments, "project_id");
  if (project_id == nullptr) return fail("invalid-argument");
  if (auto project = authorize_project_read(connection, config, *project_id); !project) {
    return fail(std::move(project).error());
  }
  for (const Grant& grant : connection.grants.projects) {
    if (grant.project_id == *project_id && grant.add_services) return {};
  }
  if (connection.grants.extend_created_projects) {
    // The grant reaches only projects this same connection created: one recorded for connection A
    // stays closed to B, even if B holds extend_created_projects.
    const auto it = config.native.created_projects.find(*project_id);
    if (it != config.native.created_projects.end() && it->second == connection.id) return {};
  }
  return fail("unauthorized");
}

std::string creation_request_digest(std::string_view tool, const json::Value& arguments) {
  json::Value request = arguments;
  // These two members differ between a preview and its apply, so leaving them in would make each
  // apply a conflict.
  request.erase("mode");
  request.erase("preview_token");
  if (tool == kCreateProject) {
    // A preview without "description" and an apply with "description": "" thus give the same
    // digest. add_services gets no defaults, so there a left-out member and an explicit one
    // differ.
    if (request.find("description") == nullptr) request.put("description", "");
    if (request.find("services") == nullptr) request.put("services", json::Value::array());
    if (request.find("allow_duplicate_name") == nullptr) request.put("allow_duplicate_name", false);
  }
  return json_digest(json::Object{{"arguments", std::move(request)}, {"tool", tool}});
}

json::Value preview_view(const PendingPreview& preview) {
  json::Array names;
  for (std::string& name : item_names(preview.arguments)) names.emplace_back(std::move(name));
  // Null for a request that names no project: the reserved id of a project yet to be created is
  // not given out in the preview.
  json::Value project_id = nullptr;
  if (preview.arguments.find("project_id") != nullptr) project_id = preview.project_id;
  // expires_at is held in seconds and the formatter takes milliseconds, hence the factor of 1000.
  return json::Object{{"expected_revision", preview.expected_revision},
                      {"expires_at", format_rfc3339(preview.expires_at * 1000, 0)},
                      {"persisted", false},
                      {"preview_token", preview.preview_token},
                      {"project_id", std::move(project_id)},
                      {"project_name", preview.project_name},
                      {"service_names", std::move(names)},
                      {"warnings", json::Array(preview.warnings.begin(), preview.warnings.end())}};
}

// The order matters: time, store epoch, recovery state and permission are checked before a receipt
// is looked up, and the receipt before any preview. A finished creation is therefore answered from
// its receipt, in either mode, even though its preview is gone.
ToolResult handle_creation_tool(const ToolContext& c) {
  const json::Value& arguments = c.request.arguments;
  const std::string& tool = c.request.method;
  const int64_t now = now_seconds(c.clock);
  if (auto time = parse_request_created_at(arguments, now); !time) {
    return fail(std::move(time).error());
  }
  const OwnerState& state = c.config;
  // The connection must belong to the store now loaded; the canonical form keeps a mere difference
  // in spelling from counting.
  if (canonical_epoch(c.connection.store_epoch) != canonical_epoch(state.native.store_epoch)) {
    return fail("unauthorized");
  }
  if (state.recovery_required) return fail("config-recovery-required");
  if (auto allowed = authorize_creation(c.connection, state, tool, arguments); !allowed) {
    return fail(std::move(allowed).error());
  }
  const std::string digest = creation_request_digest(tool, arguments);
  auto receipt = find_creation_receipt(c.connection, state, arguments, &digest);
  if (!receipt) return fail(std::move(receipt).error());
  if (receipt.value()) return std::move(*receipt.value());

  // Must come before find_preview: an expired preview is then not found and an apply answers
  // "preview-expired", and the pointer found below is not upset by erasing from the list.
  prune_expired_previews(c.state.pending_previews, now);
  const std::string* key = string_argument(arguments, "request_key");
  if (key == nullptr) return fail("invalid-argument");
  const PendingPreview* found = find_preview(c.state.pending_previews, c.connection.id, *key);
  // A request key stands for one set of arguments; reusing it with others is refused and leaves
  // the pending preview as it was.
  if (found != nullptr && found->digest != digest) return fail("request-conflict");
  if (is_apply_mode(arguments)) return apply_mode(c, now, digest, found);
  return preview_mode(c, now, digest, found);
}

}  // namespace harbrine::mcp
