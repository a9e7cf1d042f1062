// The user's login shell, and the small checks on a service definition that
// every start makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/service.h"
#include "core/result.h"

namespace harbrine {

// The shell that services and runners run in: SHELL when it is valid UTF-8
// and names an existing regular file (links followed), else the shell of
// the real user's password entry, else "/bin/zsh".
std::string user_shell();
// SHELL when it is set and valid UTF-8 (even empty), else "/bin/zsh"; the
// editor look-ups use it.
std::string login_shell_path();

// A leading "~" alone or before "/" becomes HOME (unchanged without HOME);
// "~user", "~x" and a tilde anywhere else stay as written. No trimming.
std::string expand_tilde(std::string_view text);

// A readiness URL that passed the local-HTTP rule.
struct ReadinessUrl {
  std::string host;  // "localhost", "127.0.0.1" or "[::1]"
  uint16_t port = 0;
  std::string path;  // "/" when the URL has none
  std::string text;  // the URL as configured
};

// Only "http" to localhost, 127.0.0.1 or [::1] with an explicit port, no
// query, fragment, user information or backslash, and no surrounding white
// space; else "invalid-readiness".
Result<ReadinessUrl> validate_readiness_url(const Config& readiness);

// Both present with equal path, command and readiness (absent on both, or
// equal mode and url).
bool launch_spec_matches(const std::optional<Service>& launch_spec,
                         const std::optional<Service>& saved);

// Drops one trailing "\n" or "\r\n"; a lone "\r" stays.
std::string trim_line_ending(std::string text);

// "{name} would not start: {error}".
std::string format_would_not_start(std::string_view name, std::string error);

}  // namespace harbrine
