#include "runtime/ansi.h"

#include <algorithm>

namespace harbrine {
namespace {

constexpr char kEsc = 0x1B;

// Bytes of the UTF-8 sequence that starts with `lead`.
size_t sequence_length(unsigned char lead) {
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

constexpr uint8_t kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

void set_palette(std::optional<uint8_t>& index, std::optional<Rgb>& rgb, uint8_t value) {
  index = value;
  rgb.reset();
}

void set_rgb(std::optional<uint8_t>& index, std::optional<Rgb>& rgb, Rgb value) {
  rgb = value;
  index.reset();
}

// The codes of an SGR sequence applied from left to right.
void apply_sgr(std::string_view params, AnsiStyle& s) {
  // At most one code per byte plus one.
  uint16_t inline_codes[32];
  std::vector<uint16_t> heap_codes;
  uint16_t* codes = inline_codes;
  size_t n = 0;
  if (params.size() + 1 > std::size(inline_codes)) {
    heap_codes.resize(params.size() + 1);
    codes = heap_codes.data();
  }
  // Pieces split at ";" only, each an unsigned 16-bit number with an
  // optional "+"; an empty, malformed or overflowing piece reads as 0. An
  // empty list is the single code 0.
  uint32_t value = 0;
  bool digits = false, bad = false, plus = false;
  for (size_t k = 0; k <= params.size(); ++k) {
    if (k == params.size() || params[k] == ';') {
      codes[n++] = digits && !bad ? static_cast<uint16_t>(value) : 0;
      value = 0;
      digits = bad = plus = false;
      continue;
    }
    const char c = params[k];
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      digits = true;
      if (value > 65535) bad = true, value = 0;
    } else if (c == '+' && !digits && !plus) {
      plus = true;
    } else {
      bad = true;
    }
  }
  size_t i = 0;
  while (i < n) {
    const uint16_t code = codes[i];
    if (code == 38 || code == 48) {
      auto& index = code == 38 ? s.fg : s.bg;
      auto& rgb = code == 38 ? s.fg_rgb : s.bg_rgb;
      if (i + 1 >= n) {
        i += 1;
      } else if (codes[i + 1] == 5) {
        if (i + 2 < n) {
          const uint8_t v = static_cast<uint8_t>(codes[i + 2] & 0xFF);
          if (v < 16) {
            set_palette(index, rgb, v);
          } else if (v <= 231) {
            const int m = v - 16;
            set_rgb(index, rgb,
                    Rgb{kCubeLevels[m / 36], kCubeLevels[(m / 6) % 6], kCubeLevels[m % 6]});
          } else {
            const auto g = static_cast<uint8_t>(8 + 10 * (v - 232));
            set_rgb(index, rgb, Rgb{g, g, g});
          }
          i += 3;
        } else {
          i = n;
        }
      } else if (codes[i + 1] == 2) {
        if (i + 4 < n) {
          const auto sat = [](uint16_t v) { return static_cast<uint8_t>(v > 255 ? 255 : v); };
          set_rgb(index, rgb, Rgb{sat(codes[i + 2]), sat(codes[i + 3]), sat(codes[i + 4])});
          i += 5;
        } else {
          i = n;
        }
      } else {
        i += 1;
      }
      continue;
    }
    switch (code) {
      case 0:
        s = AnsiStyle{};
        break;
      case 1:
        s.bold = true;
        break;
      case 2:
        s.dim = true;
        break;
      case 3:
        s.italic = true;
        break;
      case 4:
        s.underline = true;
        break;
      case 7:
        s.reverse = true;
        break;
      case 21:
      case 22:
        s.bold = s.dim = false;
        break;
      case 23:
        s.italic = false;
        break;
      case 24:
        s.underline = false;
        break;
      case 27:
        s.reverse = false;
        break;
      case 39:
        s.fg.reset(), s.fg_rgb.reset();
        break;
      case 49:
        s.bg.reset(), s.bg_rgb.reset();
        break;
      default:
        if (code >= 30 && code <= 37) {
          set_palette(s.fg, s.fg_rgb, static_cast<uint8_t>(code - 30));
        } else if (code >= 90 && code <= 97) {
          set_palette(s.fg, s.fg_rgb, static_cast<uint8_t>(code - 82));
        } else if (code >= 40 && code <= 47) {
          set_palette(s.bg, s.bg_rgb, static_cast<uint8_t>(code - 40));
        } else if (code >= 100 && code <= 107) {
          set_palette(s.bg, s.bg_rgb, static_cast<uint8_t>(code - 92));
        }
        break;
    }
    ++i;
  }
}

StyledSpan span_of(std::string_view text, const AnsiStyle& s) {
  return StyledSpan{std::string(text), s};
}

}  // namespace

AnsiLine parse_ansi_spans(std::string_view text, AnsiStyle& style) {
  if (text.find(kEsc) == std::string_view::npos) {
    AnsiLine line{std::string(text), {}};
    if (!style.is_default() && !text.empty()) line.spans.push_back(span_of(line.text, style));
    return line;
  }

  const size_t n = text.size();
  AnsiLine line;
  // The visible text is never longer than the input: written in place and
  // cut to its length at the end.
  line.text.resize(n);
  char* const out = line.text.data();
  size_t len = 0;
  line.spans.reserve(16);
  AnsiStyle current = style;
  size_t span_start = 0;  // where the current span begins in the visible text
  bool any_styled = false;
  const auto close_span = [&] {
    if (len == span_start) return;
    any_styled = any_styled || !current.is_default();
    line.spans.push_back(span_of(std::string_view(out + span_start, len - span_start), current));
    span_start = len;
  };

  size_t i = 0;
  while (i < n) {
    // Runs between escapes are short in coloured output: a byte loop beats
    // a call per run.
    while (i < n && text[i] != kEsc) out[len++] = text[i++];
    if (i == n) break;
    ++i;
    if (i == n) break;  // a lone ESC at the end
    const char kind = text[i];
    if (kind >= 0x28 && kind <= 0x2B) {
      // Character-set designation: the designator and the one character after it.
      ++i;
      if (i < n) i += sequence_length(static_cast<unsigned char>(text[i]));
    } else if (kind == ']') {
      // Operating-system command, ended by BEL or by an ESC (with its "\").
      ++i;
      while (i < n && text[i] != 0x07 && text[i] != kEsc) ++i;
      if (i < n && text[i] == 0x07) {
        ++i;
      } else if (i < n) {
        ++i;
        if (i < n && text[i] == '\\') ++i;
      }
    } else if (kind == '[') {
      ++i;
      const size_t params = i;
      while (i < n && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      if (i == n) break;  // cut short: dropped whole
      const char final_byte = text[i];
      ++i;
      if (final_byte != 'm') continue;
      AnsiStyle next = current;
      apply_sgr(text.substr(params, i - 1 - params), next);
      if (next != current) {
        close_span();
        current = next;
      }
    } else {
      i += sequence_length(static_cast<unsigned char>(kind));
    }
    i = std::min(i, n);
  }
  close_span();
  line.text.resize(len);
  style = current;
  if (!any_styled) line.spans.clear();
  return line;
}

}  // namespace harbrine
