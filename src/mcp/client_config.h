// The text an AI client's settings take to start harbrine-mcp with one
// connection profile, and the bridge executable it names.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace harbrine::mcp {

enum class ClientKind { Codex, ClaudeDesktop };

inline constexpr std::string_view kHelperMissing =
    "MCP helper unavailable. Build the helper before pairing.";
inline constexpr std::string_view kHelperUnusable = "MCP helper unavailable.";

// The "client" argument: "codex" or "claude-desktop"; absent (null pointer)
// or null means "codex". The message names the value and the two accepted.
Result<ClientKind> deserialize_client_kind(const json::Value* value);

// "harbrine-mcp" beside `executable` (empty: the running executable), as
// reached through that folder; errors "unavailable", kHelperMissing,
// kHelperUnusable.
Result<std::string> locate_bridge_executable(const std::string& executable);

// The text for `kind`, or "unavailable" when a path is not UTF-8.
Result<std::string> client_config_snippet(std::string_view bridge, std::string_view profile,
                                          ClientKind kind);

// A TOML string for `text`, in the first of the five forms that fits.
std::string toml_string(std::string_view text);

}  // namespace harbrine::mcp
