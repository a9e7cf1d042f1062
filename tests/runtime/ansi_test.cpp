// Escape sequences turned into visible text and styled runs, with the style
// carried from one line of a stream to the next.
#include "runtime/ansi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"

namespace harbrine::testing {
namespace {

// A span in the default style, which the other helpers build on.
StyledSpan span(std::string text) { return StyledSpan{std::move(text), {}}; }
// Colour by palette index, kept apart from the RGB field so that a test notices when one is set in
// place of the other.
StyledSpan fg(std::string text, uint8_t c) {
  auto s = span(std::move(text));
  s.style.fg = c;
  return s;
}
StyledSpan fg_rgb(std::string text, uint8_t r, uint8_t g, uint8_t b) {
  auto s = span(std::move(text));
  s.style.fg_rgb = Rgb{r, g, b};
  return s;
}
// Takes a plain function pointer, which a lambda converts to only if it captures nothing. The span
// is passed by value, so the caller's own is left unchanged.
StyledSpan with(StyledSpan s, void (*set)(AnsiStyle&)) {
  set(s.style);
  return s;
}

// An empty span list means that the whole line is unstyled. As soon as one part has a style, the
// list covers the unstyled parts too, as in the "split on change" row.
struct AnsiCase {
  const char* name;
  std::string input;
  std::string text;
  std::vector<StyledSpan> spans;
};

TEST(ParseAnsiSpans, TurnsOneLineIntoVisibleTextAndSpans) {
  const auto bold = [](AnsiStyle& s) { s.bold = true; };
  // Worked values: 93 is 93-90+8 = 11 and 104 is 104-100+8 = 12. Index 196 is 16+5*36, full red in
  // the cube; 244 is grey 8+10*(244-232) = 128; 260 keeps its low eight bits, 4. A parameter that
  // cannot be read counts as 0, and 0 resets, so both 65536 and "38:5:196" wipe out the red before
  // them. A 38 with an unknown selector is skipped alone, so the 7 after it still means reverse.
  // Some literals are split because a hex escape would swallow the digits or letters that follow.
  const std::vector<AnsiCase> cases = {
      {"plain", "just text", "just text", {}},
      {"red then reset", "\x1b[31mred\x1b[0m", "red", {fg("red", 1)}},
      {"split on change", "a\x1b[32mb\x1b[39mc", "abc", {span("a"), fg("b", 2), span("c")}},
      {"repeated bold does not split", "\x1b[1mA\x1b[1mB", "AB", {with(span("AB"), bold)}},
      {"bold red", "\x1b[1;31mx", "x", {with(fg("x", 1), bold)}},
      {"bright and bright background", "\x1b[93;104mx", "x", {[] {
         auto s = fg("x", 11);
         s.style.bg = 12;
         return s;
       }()}},
      {"dim italic underline reverse",
       "\x1b[2;3;4;7mx\x1b[22;23;24;27my",
       "xy",
       {[] {
          auto s = span("x");
          s.style.dim = s.style.italic = s.style.underline = s.style.reverse = true;
          return s;
        }(),
        span("y")}},
      {"21 clears bold and dim",
       "\x1b[1;2mx\x1b[21my",
       "xy",
       {[] {
          auto s = span("x");
          s.style.bold = s.style.dim = true;
          return s;
        }(),
        span("y")}},
      {"256 cube", "\x1b[38;5;196mx", "x", {fg_rgb("x", 255, 0, 0)}},
      {"256 low is palette", "\x1b[38;5;9mx", "x", {fg("x", 9)}},
      {"256 grey", "\x1b[38;5;244mx", "x", {fg_rgb("x", 128, 128, 128)}},
      {"256 index cut to eight bits", "\x1b[38;5;260mx", "x", {fg("x", 4)}},
      {"truecolour saturates", "\x1b[38;2;300;20;10mx", "x", {fg_rgb("x", 255, 20, 10)}},
      {"truecolour background", "\x1b[48;2;1;2;3mx", "x", {[] {
         auto s = span("x");
         s.style.bg_rgb = Rgb{1, 2, 3};
         return s;
       }()}},
      {"palette replaces rgb", "\x1b[38;2;1;2;3m\x1b[31mx", "x", {fg("x", 1)}},
      {"38 with another selector", "\x1b[38;7mx", "x", {[] {
         auto s = span("x");
         s.style.reverse = true;
         return s;
       }()}},
      {"38 cut short eats the rest", "\x1b[38;5m\x1b[38;2;1;2;1mx", "x", {fg_rgb("x", 1, 2, 1)}},
      {"colon is no separator", "\x1b[31m\x1b[38:5:196mx", "x", {}},
      {"empty parameters reset", "\x1b[31m\x1b[mx\x1b[32m\x1b[;my", "xy", {}},
      {"overflowing parameter reads as 0", "\x1b[31;65536mx", "x", {}},
      {"plus sign accepted", "\x1b[+31mx", "x", {fg("x", 1)}},
      {"other CSI dropped", "\x1b[?25lhidden", "hidden", {}},
      {"OSC with BEL", "\x1b]0;title\x07text", "text", {}},
      {"OSC with ST", "\x1b]0;title\x1b\\text", "text", {}},
      // The byte after an ESC that ends the command is text again.
      {"OSC ended by another escape", "\x1b]0;t\x1b[31mx", "[31mx", {}},
      {"OSC ended by an escape that starts one", "\x1b]0;t\x1b\x1b[31mx", "x", {fg("x", 1)}},
      {"endless OSC", "a\x1b]0;never ends", "a", {}},
      {"DCS with ST", "\x1bPq#0\x1b\\text", "text", {}},
      {"SOS with BEL",
       "a\x1bXstart of string\x07"
       "b",
       "ab",
       {}},
      {"PM with ST", "a\x1b^private\x1b\\b", "ab", {}},
      {"APC, then a style", "\x1b_cmd\x1b\\\x1b[31mx", "x", {fg("x", 1)}},
      // A reply that holds an SGR's text styles nothing.
      {"DCS holding an SGR", "\x1bP1$r0;31m\x1b\\x", "x", {}},
      {"DCS ended by another escape", "\x1bPq\x1b[31mx", "[31mx", {}},
      {"DCS cut by the end of the line",
       "a\x1b[31mb\x1bPq#0;2;0;0;0",
       "ab",
       {span("a"), fg("b", 1)}},
      {"charset designation", "\x1b(Babc", "abc", {}},
      {"designation of a multibyte character",
       "\x1b(\xc3\xa9"
       "abc",
       "abc",
       {}},
      {"lone ESC at the end", "abc\x1b", "abc", {}},
      {"truncated CSI", "abc\x1b[31", "abc", {}},
      {"ESC and another byte",
       "a\x1b"
       "7b",
       "ab",
       {}},
      {"ESC before a multibyte character",
       "a\x1b\xe2\x82\xac"
       "b",
       "ab",
       {}},
      {"styles that cancel out", "\x1b[1m\x1b[0m", "", {}},
      {"unstyled only", "\x1b[0mplain", "plain", {}},
      {"multibyte text kept",
       "\x1b[31m\xc3\xa9t\xc3\xa9",
       "\xc3\xa9t\xc3\xa9",
       {fg("\xc3\xa9t\xc3\xa9", 1)}},
  };
  for (const auto& c : cases) {
    // A new style per row, since the parser writes to it and would carry one row's colour into the
    // next.
    AnsiStyle style;
    const auto parsed = parse_ansi_spans(c.input, style);
    EXPECT_EQ(parsed.text, c.text) << c.name;
    EXPECT_EQ(parsed.spans, c.spans) << c.name;
  }
}

TEST(ParseAnsiSpans, CarriesTheStyleToTheNextLineOfTheStream) {
  AnsiStyle style;
  // The line ends without a reset, so green stays in `style` and becomes the starting point of the
  // next call.
  EXPECT_EQ(parse_ansi_spans("\x1b[32mgreen", style).spans, std::vector{fg("green", 2)});
  EXPECT_EQ(style.fg, uint8_t{2});
  const auto next = parse_ansi_spans("still green", style);
  EXPECT_EQ(next.text, "still green");
  EXPECT_EQ(next.spans, std::vector{fg("still green", 2)});
  const auto reset = parse_ansi_spans("\x1b[0mplain", style);
  // The call began in green, but the reset comes before any text, so no visible character has a
  // style and the list is empty.
  EXPECT_TRUE(reset.spans.empty());
  EXPECT_TRUE(style.is_default());
}

// A control string that is never ended ends with its line: the lines after
// it come out whole, in the style carried over.
TEST(ParseAnsiSpans, AStringNeverEndedHidesNoLaterLine) {
  // The introducers of the five kinds of control string: OSC, DCS, SOS, PM and APC.
  for (const char* intro : {"\x1b]0;", "\x1bP", "\x1bX", "\x1b^", "\x1b_"}) {
    AnsiStyle style;
    EXPECT_EQ(parse_ansi_spans(std::string("\x1b[32mgreen") + intro + "never", style).text, "green")
        << intro;
    // Two lines, because the state of an open string must not surface later either; the style is
    // all that passes between calls.
    for (const char* later : {"second line", "third line"}) {
      const auto next = parse_ansi_spans(later, style);
      EXPECT_EQ(next.text, later) << intro;
      EXPECT_EQ(next.spans, std::vector{fg(later, 2)}) << intro;
    }
  }
}

TEST(ParseAnsiSpans, LongParameterListsAndLongLinesStayWhole) {
  // The 500 semicolons make 500 empty parameters, each a reset, with 31 as number 501. A parser
  // that stopped at a fixed number of parameters would miss the 31 and leave the text unstyled.
  std::string params(500, ';');
  AnsiStyle style;
  auto parsed = parse_ansi_spans("\x1b[" + params + "31mx" + std::string(100000, 'y'), style);
  // The "x" and the 100000 "y" after it, all in one red span.
  EXPECT_EQ(parsed.text.size(), 100001u);
  ASSERT_EQ(parsed.spans.size(), 1u);
  EXPECT_EQ(parsed.spans[0].style.fg, uint8_t{1});
}

TEST(LossyUtf8, ReplacesOnlyTheInvalidSequences) {
  struct Case {
    std::string in, out;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xef\xbf\xbd";
  // The number of marks depends on how far a sequence was valid. E2 82 is a proper beginning of a
  // three-byte character, so it gets one mark as a whole. C0 can never start a character, and ED
  // A0 and F4 90 already fail at their second byte, so there every byte gets its own mark. The
  // bytes around a bad sequence stay as they are.
  const std::vector<Case> cases = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xc3\xa9 \xff ok", "caf\xc3\xa9 " + r + " ok"},
      {"\xe2\x82\xac\xe2\x82", "\xe2\x82\xac" + r},      // a cut-off sequence at the end
      {"\xe2\x82x\xc3\xa9", r + "x\xc3\xa9"},            // one mark for the broken prefix
      {"\xc0\xaf", r + r},                               // overlong
      {"\xed\xa0\x80", r + r + r},                       // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},               // past U+10FFFF
      {"\xf0\x9f\x98\x80\x80", "\xf0\x9f\x98\x80" + r},  // stray continuation
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace harbrine::testing
