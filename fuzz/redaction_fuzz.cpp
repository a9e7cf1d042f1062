// Whatever a service prints and however a definition reads, what redaction
// hands back is valid UTF-8, and its flag is honest: outside a private-key
// block a line is flagged exactly when its text changed, and inside one it
// reads the block's replacement. The shortcuts that skip patterns change
// nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "mcp/redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbrine;
  using namespace harbrine::mcp;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const RedactedText whole = redact_text(input);
  if (!is_valid_utf8(whole.text)) __builtin_trap();
  if (whole.redacted != (whole.text != input)) __builtin_trap();

  // Lines as the logs tool has them: split at line feeds, some of them
  // not UTF-8 (the runtime decodes lossily, but nothing here relies on it).
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  const std::vector<RedactedText> out = redact_log_lines(lines);
  if (out.size() != lines.size()) __builtin_trap();
  // Skipping a pattern on a line that lacks its words changes nothing.
  const std::vector<RedactedText> every = redact_log_lines_without_shortcuts(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (every[i].text != out[i].text || every[i].redacted != out[i].redacted) __builtin_trap();
  }
  bool in_block = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool label = line.find("PRIVATE KEY-----") != std::string_view::npos;
    if (label && line.find("-----BEGIN") != std::string_view::npos) in_block = true;
    if (!is_valid_utf8(out[i].text)) __builtin_trap();
    if (in_block) {
      if (out[i].text != kRedactedPrivateKey || !out[i].redacted) __builtin_trap();
    } else if (out[i].redacted != (out[i].text != line)) {
      __builtin_trap();
    }
    if (label && line.find("-----END") != std::string_view::npos) in_block = false;
  }
  return 0;
}
