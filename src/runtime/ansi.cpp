#include "runtime/ansi.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace harbrine {
namespace {

constexpr char kEsc = 0x1B;

// Bytes of the UTF-8 sequence that starts with `lead`.
size_t sequence_length(unsigned char lead) {
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

constexpr uint8_t kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

// The style while a line is parsed, packed in one integer so that a copy,
// a comparison and most codes cost an instruction or two: the foreground in
// bits 0-25, the background in 26-51, the attributes from bit 52. A colour
// is its kind (none, palette index, RGB) in bits 24-25 over its value.
struct Pen {
  static constexpr uint32_t kPalette = 1u << 24;
  static constexpr uint32_t kRgb = 2u << 24;
  static constexpr uint32_t kKind = 3u << 24;
  static constexpr int kBgShift = 26;
  static constexpr int kAttrShift = 52;
  static constexpr uint64_t kColour = (uint64_t{1} << 26) - 1;
  static constexpr uint64_t kBold = uint64_t{1} << kAttrShift, kDim = kBold << 1,
                            kItalic = kBold << 2, kUnderline = kBold << 3, kReverse = kBold << 4;

  uint64_t bits = 0;
  friend bool operator==(const Pen&, const Pen&) = default;
  bool is_default() const { return bits == 0; }
  uint32_t fg() const { return static_cast<uint32_t>(bits & kColour); }
  uint32_t bg() const { return static_cast<uint32_t>((bits >> kBgShift) & kColour); }
  bool has(uint64_t attr) const { return (bits & attr) != 0; }
  void set_ground(bool foreground, uint32_t colour) {
    const int shift = foreground ? 0 : kBgShift;
    bits = (bits & ~(kColour << shift)) | (uint64_t{colour} << shift);
  }
};

constexpr uint32_t palette(uint8_t index) { return Pen::kPalette | index; }
constexpr uint32_t rgb(uint8_t r, uint8_t g, uint8_t b) {
  return Pen::kRgb | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
}

uint32_t colour_of(const std::optional<uint8_t>& index, const std::optional<Rgb>& value) {
  if (value) return rgb((*value)[0], (*value)[1], (*value)[2]);
  if (index) return palette(*index);
  return 0;
}

Pen pen_of(const AnsiStyle& s) {
  Pen p;
  p.set_ground(true, colour_of(s.fg, s.fg_rgb));
  p.set_ground(false, colour_of(s.bg, s.bg_rgb));
  p.bits |= (s.bold ? Pen::kBold : 0) | (s.dim ? Pen::kDim : 0) | (s.italic ? Pen::kItalic : 0) |
            (s.underline ? Pen::kUnderline : 0) | (s.reverse ? Pen::kReverse : 0);
  return p;
}

// Sets the colour of one ground into a style whose ground is unset.
void put_colour(uint32_t colour, std::optional<uint8_t>& index, std::optional<Rgb>& value) {
  if ((colour & Pen::kKind) == Pen::kPalette) {
    index = static_cast<uint8_t>(colour);
  } else if ((colour & Pen::kKind) == Pen::kRgb) {
    value = Rgb{static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
                static_cast<uint8_t>(colour)};
  }
}

// Writes `p` into a style that is still the default, field by field: a
// style built apart and copied in would be read back wider than it was
// written, which stalls.
void fill_style(const Pen& p, AnsiStyle& s) {
  put_colour(p.fg(), s.fg, s.fg_rgb);
  put_colour(p.bg(), s.bg, s.bg_rgb);
  s.bold = p.has(Pen::kBold);
  s.dim = p.has(Pen::kDim);
  s.italic = p.has(Pen::kItalic);
  s.underline = p.has(Pen::kUnderline);
  s.reverse = p.has(Pen::kReverse);
}

// The colour of a 256-colour code: the first 16 stay palette entries, the
// cube and the grey ramp become RGB.
uint32_t colour_256(uint16_t code) {
  const auto v = static_cast<uint8_t>(code & 0xFF);
  if (v < 16) return palette(v);
  if (v <= 231) {
    const int m = v - 16;
    return rgb(kCubeLevels[m / 36], kCubeLevels[(m / 6) % 6], kCubeLevels[m % 6]);
  }
  const auto g = static_cast<uint8_t>(8 + 10 * (v - 232));
  return rgb(g, g, g);
}

// What one code other than 38 and 48 does: the bits it clears, then the
// bits it sets. Codes from 108 up do nothing.
struct CodeEffect {
  uint64_t clear = 0;
  uint64_t set = 0;
};

constexpr size_t kTabledCodes = 108;

constexpr std::array<CodeEffect, kTabledCodes> make_code_effects() {
  std::array<CodeEffect, kTabledCodes> t{};
  constexpr uint64_t fg_field = Pen::kColour;
  constexpr uint64_t bg_field = Pen::kColour << Pen::kBgShift;
  t[0].clear = ~uint64_t{0};
  t[1].set = Pen::kBold;
  t[2].set = Pen::kDim;
  t[3].set = Pen::kItalic;
  t[4].set = Pen::kUnderline;
  t[7].set = Pen::kReverse;
  t[21].clear = t[22].clear = Pen::kBold | Pen::kDim;
  t[23].clear = Pen::kItalic;
  t[24].clear = Pen::kUnderline;
  t[27].clear = Pen::kReverse;
  t[39].clear = fg_field;
  t[49].clear = bg_field;
  for (uint8_t c = 0; c < 8; ++c) {
    t[30 + c] = {fg_field, palette(c)};
    t[90 + c] = {fg_field, palette(static_cast<uint8_t>(c + 8))};
    t[40 + c] = {bg_field, uint64_t{palette(c)} << Pen::kBgShift};
    t[100 + c] = {bg_field, uint64_t{palette(static_cast<uint8_t>(c + 8))} << Pen::kBgShift};
  }
  return t;
}

// A table instead of a switch: output alternates between a few codes, and
// an indirect jump per code mispredicts.
constexpr std::array<CodeEffect, kTabledCodes> kCodeEffects = make_code_effects();

void apply_tabled(uint16_t code, Pen& p) {
  if (code >= kTabledCodes) return;
  const CodeEffect& e = kCodeEffects[code];
  p.bits = (p.bits & ~e.clear) | e.set;
}

// The codes of an SGR sequence applied from left to right.
void apply_codes(const uint16_t* codes, size_t n, Pen& p) {
  size_t i = 0;
  while (i < n) {
    const uint16_t code = codes[i];
    if (code == 38 || code == 48) {
      const bool foreground = code == 38;
      if (i + 1 >= n) {
        i += 1;
      } else if (codes[i + 1] == 5) {
        if (i + 2 >= n) return;
        p.set_ground(foreground, colour_256(codes[i + 2]));
        i += 3;
      } else if (codes[i + 1] == 2) {
        if (i + 4 >= n) return;
        const auto sat = [](uint16_t v) { return static_cast<uint8_t>(v > 255 ? 255 : v); };
        p.set_ground(foreground, rgb(sat(codes[i + 2]), sat(codes[i + 3]), sat(codes[i + 4])));
        i += 5;
      } else {
        i += 1;
      }
      continue;
    }
    apply_tabled(code, p);
    ++i;
  }
}

// The usual form of an SGR sequence, read from just after the "[":
// numbers of at most four digits (an empty one is 0) split at ";" and
// ended by "m", each 38 and 48 with a whole 5 or 2 selector. Applied to
// `pen` as they are read; gives the index after the "m", or 0 for any other
// form, which the general path then reads (and `pen` is unchanged).
size_t apply_quick_sgr(const char* in, size_t i, size_t n, Pen& pen) {
  Pen p = pen;
  uint32_t value = 0;
  char end = 0;
  // One number and the ";" or "m" after it.
  const auto number = [&] {
    value = 0;
    size_t digits = 0;
    while (i < n && in[i] >= '0' && in[i] <= '9') {
      if (++digits > 4) return false;
      value = value * 10 + static_cast<uint32_t>(in[i] - '0');
      ++i;
    }
    if (i == n) return false;
    end = in[i++];
    return end == ';' || end == 'm';
  };
  const auto next_number = [&] { return end == ';' && number(); };
  for (;;) {
    if (!number()) return 0;
    if (value == 38 || value == 48) {
      const bool foreground = value == 38;
      if (!next_number()) return 0;
      if (value == 5) {
        if (!next_number()) return 0;
        p.set_ground(foreground, colour_256(static_cast<uint16_t>(value)));
      } else if (value == 2) {
        uint8_t c[3];
        for (uint8_t& part : c) {
          if (!next_number()) return 0;
          part = static_cast<uint8_t>(value > 255 ? 255 : value);
        }
        p.set_ground(foreground, rgb(c[0], c[1], c[2]));
      } else {
        return 0;
      }
    } else {
      apply_tabled(static_cast<uint16_t>(value), p);
    }
    if (end == 'm') {
      pen = p;
      return i;
    }
  }
}

void push_span(std::vector<StyledSpan>& spans, const char* text, size_t size, const Pen& pen) {
  StyledSpan& span = spans.emplace_back();
  span.text.assign(text, size);
  // A new span's style is the default already.
  if (!pen.is_default()) fill_style(pen, span.style);
}

// The parameters of an SGR sequence applied to `p`.
void apply_sgr(std::string_view params, Pen& p) {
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
  apply_codes(codes, n, p);
}

}  // namespace

AnsiLine parse_ansi_spans(std::string_view text, AnsiStyle& style) {
  if (text.find(kEsc) == std::string_view::npos) {
    AnsiLine line{std::string(text), {}};
    if (!style.is_default() && !text.empty()) line.spans.push_back({line.text, style});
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
  Pen current = pen_of(style);
  size_t span_start = 0;  // where the current span begins in the visible text
  bool any_styled = false;

  const char* const in = text.data();
  size_t i = 0;
  while (i < n) {
    // Eight bytes at a time while they fit: copied whole, then the copy is
    // cut at the first ESC among them. The bytes written past it are
    // overwritten or cut off later, and the text buffer is as long as the
    // input, so they never land outside it.
    while (i + 8 <= n && in[i] != kEsc) {
      uint64_t word;
      std::memcpy(&word, in + i, 8);
      std::memcpy(out + len, &word, 8);
      const uint64_t x = word ^ 0x1B1B1B1B1B1B1B1BULL;
      const uint64_t zero = (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
      if (zero == 0) {
        i += 8;
        len += 8;
        continue;
      }
      // The lowest flagged byte is the first ESC (only bytes above a true
      // zero byte can be flagged falsely). Little-endian: lowest is first.
      const size_t run = static_cast<size_t>(std::countr_zero(zero)) / 8;
      i += run;
      len += run;
      break;
    }
    while (i < n && in[i] != kEsc) out[len++] = in[i++];
    if (i == n) break;
    ++i;
    if (i == n) break;  // a lone ESC at the end
    const char kind = in[i];
    if (kind == '[') {
      ++i;
      Pen next = current;
      if (const size_t after = apply_quick_sgr(in, i, n, next)) {
        i = after;
      } else {
        const size_t params = i;
        while (i < n && !(in[i] >= 0x40 && in[i] <= 0x7E)) ++i;
        if (i == n) break;  // cut short: dropped whole
        const char final_byte = in[i];
        ++i;
        if (final_byte != 'm') continue;
        apply_sgr(text.substr(params, i - 1 - params), next);
      }
      if (next != current) {
        if (len != span_start) {
          any_styled = any_styled || !current.is_default();
          push_span(line.spans, out + span_start, len - span_start, current);
          span_start = len;
        }
        current = next;
      }
    } else if (kind >= 0x28 && kind <= 0x2B) {
      // Character-set designation: the designator and the one character after it.
      ++i;
      if (i < n) i += sequence_length(static_cast<unsigned char>(in[i]));
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      // A control string (operating-system command, device control, start
      // of string, privacy message, application program command) is dropped
      // whole, ended by BEL or by an ESC (with its "\"). One that the line
      // does not end takes only the rest of the line: nothing is carried to
      // the next, so a string never ended cannot hide the lines after it.
      ++i;
      while (i < n && in[i] != 0x07 && in[i] != kEsc) ++i;
      if (i < n && in[i] == 0x07) {
        ++i;
      } else if (i < n) {
        ++i;
        if (i < n && in[i] == '\\') ++i;
      }
    } else {
      i += sequence_length(static_cast<unsigned char>(kind));
    }
    i = std::min(i, n);
  }
  if (len != span_start) {
    any_styled = any_styled || !current.is_default();
    push_span(line.spans, out + span_start, len - span_start, current);
  }
  line.text.resize(len);
  style = AnsiStyle{};
  fill_style(current, style);
  if (!any_styled) line.spans.clear();
  return line;
}

}  // namespace harbrine
