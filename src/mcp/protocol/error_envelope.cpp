/*
 * Builds the error envelope and the message and retry flag inside it. Every route ends in the text
 * form of error: an ErrorCode is first turned into its word, and the word is looked up again for
 * its message and flag. Both forms therefore give the same envelope for the same code.
 */
#include "mcp/protocol/error_envelope.h"

#include <cstdint>
#include <string>
#include <utility>

namespace harbrine::mcp {

namespace {

constexpr std::string_view kGeneralMessage =
    "The request could not be completed. Review its arguments and current connection "
    "permissions.";

}  // namespace

std::string_view error_message(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotOwned:
      return "This service belongs to an external process. Control it directly in Harbrine.";
    case ErrorCode::Unauthorized:
      return "This connection is not authorized. Copy the current connection text from Options "
             "\xE2\x86\x92 MCP.";
    case ErrorCode::StateChanged:
      return "State changed. Read current definitions/status before a new request.";
    case ErrorCode::AppUnavailable:
      return "Open Harbrine and enable MCP for this connection.";
    case ErrorCode::OutcomeUnknown:
      return "Read current state before retrying. For creation, reuse the original request key.";
    case ErrorCode::ConfigExternalChange:
      return "Configuration changed outside Harbrine. Restart to reload it.";
    case ErrorCode::ConfigRecoveryRequired:
      return "Save the recovered configuration in Harbrine before modifying definitions.";
    // Codes without advice of their own, such as invalid-argument, share the general message.
    default:
      return kGeneralMessage;
  }
}

bool error_retryable(ErrorCode code) {
  // OutcomeUnknown stays out: the first attempt may have taken effect, so its message asks for a
  // look at the current state before a retry.
  return code == ErrorCode::Timeout || code == ErrorCode::SaveFailed ||
         code == ErrorCode::StateChanged || code == ErrorCode::AppUnavailable;
}

std::string_view error_message(std::string_view code) {
  const std::optional<ErrorCode> known = kErrorCodeWords.find(code);
  return known ? error_message(*known) : kGeneralMessage;
}

bool error_retryable(std::string_view code) {
  const std::optional<ErrorCode> known = kErrorCodeWords.find(code);
  return known && error_retryable(*known);
}

json::Value error(std::string_view code, const Clock& clock) {
  int64_t ms = clock.wall_ms();
  // Clamped before rounding, so a negative clock gives the epoch itself.
  if (ms < 0) ms = 0;
  // Integer division drops the milliseconds: 1999 becomes 1000.
  const std::string observed_at = format_rfc3339(ms / 1000 * 1000, 0);

  json::Object err;
  err.push_back({"code", json::Value(code)});
  // The code goes out as given even when it is unknown; only the message and the flag fall back.
  err.push_back({"message", json::Value(error_message(code))});
  err.push_back({"retryable", json::Value(error_retryable(code))});

  // Members are pushed in ascending key order by hand; a new one has to go in its sorted place.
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

json::Value error(ErrorCode code, const Clock& clock) {
  return error(error_code_word(code), clock);
}

}  // namespace harbrine::mcp
