// Whatever bytes a child prints, each line comes back as valid UTF-8 with
// every escape byte gone, and its spans are non-empty runs that join to it;
// the style carried from line to line never breaks this.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "runtime/ansi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbrine;
  const std::string input = lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  AnsiStyle style;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const auto line = parse_ansi_spans(std::string_view(input).substr(start, end - start), style);
    if (line.text.find('\x1b') != std::string::npos) __builtin_trap();
    if (!is_valid_utf8(line.text)) __builtin_trap();
    std::string joined;
    bool styled = false;
    for (const auto& span : line.spans) {
      if (span.text.empty()) __builtin_trap();
      const auto& s = span.style;
      if ((s.fg && s.fg_rgb) || (s.bg && s.bg_rgb)) __builtin_trap();
      styled = styled || !s.is_default();
      joined += span.text;
    }
    if (!line.spans.empty() && (joined != line.text || !styled)) __builtin_trap();
    if ((style.fg && style.fg_rgb) || (style.bg && style.bg_rgb)) __builtin_trap();
    start = end + 1;
  }
  return 0;
}
