// The error form of the response envelope, built from one error code. The
// bridge answers every failure it reports as a tool result with it; the
// application uses it for refusals on the socket and in the tool dispatcher.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/enum_words.h"
#include "core/json.h"
#include "core/time.h"

namespace harbrine::mcp {

// The error codes of the tool contract, in its order, and "not-owned".
enum class ErrorCode : uint8_t {
  Unauthorized = 0,
  NotFoundOrNotAuthorized,
  InvalidArgument,
  NameConflict,
  StateChanged,
  StaleCursor,
  PreviewExpired,
  RequestConflict,
  RequestExpired,
  CapacityExceeded,
  SaveFailed,
  ConfigRecoveryRequired,
  ConfigExternalChange,
  OutcomeUnknown,
  AppUnavailable,
  IncompatibleVersion,
  UnsupportedPlatform,
  Timeout,
  Unavailable,
  NotFound,
  NotOwned,
};
inline constexpr EnumWords<ErrorCode, 21> kErrorCodeWords{{
    "unauthorized",
    "not-found-or-not-authorized",
    "invalid-argument",
    "name-conflict",
    "state-changed",
    "stale-cursor",
    "preview-expired",
    "request-conflict",
    "request-expired",
    "capacity-exceeded",
    "save-failed",
    "config-recovery-required",
    "config-external-change",
    "outcome-unknown",
    "app-unavailable",
    "incompatible-version",
    "unsupported-platform",
    "timeout",
    "unavailable",
    "not-found",
    "not-owned",
}};
inline std::string_view error_code_word(ErrorCode code) { return kErrorCodeWords.word(code); }

// {app_instance_id: null, config_revision: null, error: {code, message,
// retryable}, observed_at, ok: false, schema_version: 1, store_epoch: null},
// members in that (ascending byte) order. Any text is accepted as the code.
// `observed_at` is the wall clock in whole seconds, "YYYY-MM-DDTHH:MM:SSZ";
// a clock set before 1970 reads as the epoch.
json::Value error(std::string_view code, const Clock& clock = system_clock());
json::Value error(ErrorCode code, const Clock& clock = system_clock());

// The parts of the envelope that depend on the code alone; a text that names
// no code gets the general message and is not retryable.
std::string_view error_message(ErrorCode code);
bool error_retryable(ErrorCode code);
std::string_view error_message(std::string_view code);
bool error_retryable(std::string_view code);

}  // namespace harbrine::mcp
