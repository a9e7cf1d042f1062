// update_service: the trusted local connection edits a saved service's
// definition. It saves only; a running process keeps its definition until
// its next explicit start, which the reply's restart_required tells.
#pragma once

#include <utility>

#include "config/service.h"
#include "core/json.h"
#include "mcp/dispatcher.h"

namespace harbrine::mcp {

// {mode, url} with the URL through redact_text, and whether it was redacted.
std::pair<json::Value, bool> readiness_definition_view(const Config& readiness);

// The checks update, start and stop share, in their order (trusted local,
// instance, revision, recovery, the service in its project); a copy of the
// saved service.
Result<Service> checked_saved_service(const ToolContext& context);

// The checks in their order (trusted local, instance, revision, recovery,
// the service, the changes, input validation, the client), then the commit
// when anything changed, its health and its "config-changed".
ToolResult handle_update_service(const ToolContext& context);

}  // namespace harbrine::mcp
