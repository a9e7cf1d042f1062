// The MCP protocol versions this system serves: what the bridge negotiates
// and what get_capabilities advertises, from one list so the two agree.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace harbrine::mcp {

// Oldest first; the last is the one offered to a client that asks for
// another.
inline constexpr std::array<std::string_view, 2> supported_protocol_versions{"2025-06-18",
                                                                             "2025-11-25"};

inline constexpr std::string_view latest_protocol_version() {
  return supported_protocol_versions.back();
}

inline bool is_supported_protocol_version(std::string_view version) {
  return std::find(supported_protocol_versions.begin(), supported_protocol_versions.end(),
                   version) != supported_protocol_versions.end();
}

}  // namespace harbrine::mcp
