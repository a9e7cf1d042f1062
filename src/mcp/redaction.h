// Redaction of credentials in what the tools hand to an AI client: service
// definitions and service output often carry passwords, API keys, bearer
// tokens or a printed private key. Best effort: the contract tells clients
// that output is not guaranteed secret-free.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harbrine::mcp {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kRedactedPrivateKey = "[redacted private key]";

struct RedactedText {
  std::string text;
  bool redacted = false;  // the text differs from what was given
};

// A list of compiled patterns, each applied to the output of the one before.
struct PatternList;

// The credential patterns (definitions and log lines) and the log patterns
// (log lines only, after the credential ones); compiled on first use.
const PatternList& credential_patterns();
const PatternList& log_secret_patterns();

// A definition text (path, command, description, readiness URL) through the
// credential patterns. Text that is not valid UTF-8, or that makes the
// engine fail, comes back as "[redacted]" whole.
RedactedText redact_text(std::string_view text);

// `text` cut to a field's output limit of `max_code_points`, when redaction
// made it longer than the field may carry ("[redacted]" is longer than a
// short secret, and the limits of what the tools return equal those of what
// they accept). The cut falls between code points and never inside a
// "[redacted]" marker: a marker that would not fit whole goes, with
// everything after it. A text redaction left alone comes back unchanged.
RedactedText fit_output_limit(RedactedText text, size_t max_code_points);

// One service's log lines, in order: each line through the credential and
// then the log patterns, except that every line from a private-key block's
// opening boundary to its closing one (both included; an unclosed block runs
// to the last line) reads "[redacted private key]".
std::vector<RedactedText> redact_log_lines(std::span<const std::string_view> lines);

// The same with every pattern run on every line: what the shortcuts of
// redact_log_lines (the patterns it skips on a line that lacks their words)
// must never change. For the fuzz target.
std::vector<RedactedText> redact_log_lines_without_shortcuts(
    std::span<const std::string_view> lines);

}  // namespace harbrine::mcp
