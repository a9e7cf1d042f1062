// The creation tools create_project and add_services: a preview call
// validates the request and answers what would be created with a token; an
// apply call with the same arguments and that token commits it in one
// configuration write, together with the receipt that answers every retry.
#pragma once

#include <string>
#include <string_view>

#include "config/config_owner.h"
#include "core/json.h"
#include "core/result.h"
#include "mcp/dispatcher.h"
#include "mcp/pending_preview.h"
#include "mcp/registry.h"

namespace harbrine::mcp {

// Both tools, both modes. The dispatcher holds the service lock and the
// operation gate, and in mode "apply" a configuration-write permit.
ToolResult handle_creation_tool(const ToolContext& context);

// Whether the connection may make this creation: "unauthorized",
// "invalid-argument" or "not-found-or-not-authorized" when not.
Status authorize_creation(const Connection& connection, const OwnerState& config,
                          std::string_view tool, const json::Value& arguments);

// The digest of {"tool", "arguments"} without "mode" and "preview_token",
// create_project's left-out members filled with their defaults, so that a
// preview and its apply share it.
std::string creation_request_digest(std::string_view tool, const json::Value& arguments);

// The data of a preview call.
json::Value preview_view(const PendingPreview& preview);

// "unavailable" once the bridge on `fd` has hung up.
Status ensure_client_connected(int fd);

}  // namespace harbrine::mcp
