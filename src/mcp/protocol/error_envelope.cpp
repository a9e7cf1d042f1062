#include "mcp/protocol/error_envelope.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace harbrine::mcp {

namespace {

struct CodeMessage {
  std::string_view code;
  std::string_view message;
};

constexpr std::array<CodeMessage, 7> kMessages{{
    {"not-owned", "This service belongs to an external process. Control it directly in Harbrine."},
    {"unauthorized",
     "This connection is not authorized. Copy the current connection text from Options \xE2\x86\x92 "
     "MCP."},
    {"state-changed", "State changed. Read current definitions/status before a new request."},
    {"app-unavailable", "Open Harbrine and enable MCP for this connection."},
    {"outcome-unknown",
     "Read current state before retrying. For creation, reuse the original request key."},
    {"config-external-change", "Configuration changed outside Harbrine. Restart to reload it."},
    {"config-recovery-required",
     "Save the recovered configuration in Harbrine before modifying definitions."},
}};

constexpr std::string_view kGeneralMessage =
    "The request could not be completed. Review its arguments and current connection "
    "permissions.";

}  // namespace

std::string_view error_message(std::string_view code) {
  for (const auto& m : kMessages) {
    if (m.code == code) return m.message;
  }
  return kGeneralMessage;
}

bool error_retryable(std::string_view code) {
  return code == "timeout" || code == "save-failed" || code == "state-changed" ||
         code == "app-unavailable";
}

json::Value error(std::string_view code, const Clock& clock) {
  int64_t ms = clock.wall_ms();
  if (ms < 0) ms = 0;
  const std::string observed_at = format_rfc3339(ms / 1000 * 1000, 0);

  json::Object err;
  err.push_back({"code", json::Value(code)});
  err.push_back({"message", json::Value(error_message(code))});
  err.push_back({"retryable", json::Value(error_retryable(code))});

  json::Object env;
  env.push_back({"app_instance_id", json::Value()});
  env.push_back({"config_revision", json::Value()});
  env.push_back({"error", json::Value(std::move(err))});
  env.push_back({"observed_at", json::Value(observed_at)});
  env.push_back({"ok", json::Value(false)});
  env.push_back({"schema_version", json::Value(1)});
  env.push_back({"store_epoch", json::Value()});
  return json::Value(std::move(env));
}

}  // namespace harbrine::mcp
