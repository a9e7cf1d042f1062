/*
 * Starts or stops one saved service and answers with its status read afterwards. The checks of
 * checked_saved_service run first, then the run number is parsed, and control_service is reached
 * only when the client and the application are still there. A refusal at one step returns at once,
 * so no later step runs.
 */
#include "mcp/service_control.h"

#include <memory>
#include <string>
#include <utility>

#include "mcp/creation.h"
#include "mcp/service_status.h"
#include "mcp/service_update.h"
#include "runtime/control.h"
#include "runtime/process_manager.h"

namespace harbrine::mcp {

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(ch - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. After
    // 1844674407370955161, a last digit 5 gives that same number as the limit and passes; a 6
    // lowers the limit by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

ToolResult handle_service_control(const ToolContext& c) {
  const json::Value& args = c.request.arguments;
  // A method other than start_service is carried out as a stop.
  const bool start = c.request.method == "start_service";
  auto found = checked_saved_service(c);
  if (!found) return fail(found.error());
  const Service service = std::move(found).value();

  // Parsed only once the service is known, so an unknown service is named as such.
  const json::Value* generation_arg = args.find("expected_generation");
  std::optional<uint64_t> generation;
  if (generation_arg != nullptr && generation_arg->is_string()) {
    generation = parse_decimal_u64(generation_arg->as_string());
  }
  if (!generation) return fail("invalid-argument");

  if (auto connected = ensure_client_connected(c.socket_fd); !connected) {
    return fail(connected.error());
  }
  // The locked pointer keeps the application alive until control_service has returned.
  const AppPtr app = c.service.options().app_owner.lock();
  if (c.app == nullptr || app == nullptr) return fail("unavailable");
  if (auto done = control_service(c.manager.shared_from_this(), app, service, *generation, start);
      !done) {
    return fail(done.error());
  }

  auto view = service_status_view(c);
  if (!view) return view;
  json::Value reply = std::move(view).value();
  reply.put("accepted", true);
  reply.put("operation", start ? "start" : "stop");
  return reply;
}

}  // namespace harbrine::mcp
