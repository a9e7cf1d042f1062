// start_service and stop_service: the trusted local connection starts or
// stops a saved service, naming the application instance, the revision and
// the run it last read, so that a request made against stale state is
// refused instead of acting on a newer run.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mcp/dispatcher.h"

namespace harbrine::mcp {

// An optional "+", then one or more decimal digits, at most
// 18446744073709551615; anything else gives nothing.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// The checks in their order (trusted local, instance, revision, recovery,
// the service, the generation, the client and the application), then the
// runtime's control_service; the reply is the status view read right after,
// with `operation` and `accepted`.
ToolResult handle_service_control(const ToolContext& context);

}  // namespace harbrine::mcp
