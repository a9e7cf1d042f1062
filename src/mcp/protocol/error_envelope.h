// The error form of the response envelope, built from one error code. The
// bridge answers every failure it reports as a tool result with it; the
// application uses it for refusals on the socket and in the tool dispatcher.
#pragma once

#include <string_view>

#include "core/json.h"
#include "core/time.h"

namespace harbrine::mcp {

// {app_instance_id: null, config_revision: null, error: {code, message,
// retryable}, observed_at, ok: false, schema_version: 1, store_epoch: null},
// members in that (ascending byte) order. Any text is accepted as the code.
// `observed_at` is the wall clock in whole seconds, "YYYY-MM-DDTHH:MM:SSZ";
// a clock set before 1970 reads as the epoch.
json::Value error(std::string_view code, const Clock& clock = system_clock());

// The parts of the envelope that depend on the code alone.
std::string_view error_message(std::string_view code);
bool error_retryable(std::string_view code);

}  // namespace harbrine::mcp
