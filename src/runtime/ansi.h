// One line of terminal-style output turned into its visible text and the
// styled runs the page colours, with the style carried from line to line of
// one stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbrine {

using Rgb = std::array<uint8_t, 3>;

// The style in force on one stream. A palette index and an RGB colour of
// one ground never hold together.
struct AnsiStyle {
  std::optional<uint8_t> fg;
  std::optional<uint8_t> bg;
  std::optional<Rgb> fg_rgb;
  std::optional<Rgb> bg_rgb;
  bool bold = false;
  bool dim = false;
  bool italic = false;
  bool underline = false;
  bool reverse = false;
  bool is_default() const { return *this == AnsiStyle{}; }
  friend bool operator==(const AnsiStyle&, const AnsiStyle&) = default;
};

// A styled run of a parsed output line; its text is never empty.
struct StyledSpan {
  std::string text;
  AnsiStyle style;
  friend bool operator==(const StyledSpan&, const StyledSpan&) = default;
};

struct AnsiLine {
  std::string text;  // the input without its escape sequences
  // Join to `text`; empty when no span carries a style.
  std::vector<StyledSpan> spans;
};

// `text` is one line of valid UTF-8 without its terminator. `style` is read
// at the start and left as the style in force at the end. Never fails.
AnsiLine parse_ansi_spans(std::string_view text, AnsiStyle& style);

}  // namespace harbrine
