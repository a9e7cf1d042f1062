// What leaves the application for an AI client passes through redaction.
// The golden table (redaction_cases.json) holds the cases that pin the
// patterns down: each pattern, their order, the Unicode word boundary and
// white space, the 47/48 base64 edge and the private-key blocks.
#include "mcp/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "support/support.h"

namespace harbrine::mcp {
namespace {

const json::Value& golden() {
  static const json::Value table =
      json::parse(testing::read_file(HARBRINE_REDACTION_CASES), 16).value();
  return table;
}

std::string text_of(const json::Value& v, std::string_view key) { return v.find(key)->as_string(); }

TEST(Redaction, DefinitionTextsFollowTheGoldenTable) {
  const json::Array& cases = golden().find("text")->as_array();
  ASSERT_GT(cases.size(), 30u);
  for (const json::Value& c : cases) {
    SCOPED_TRACE(text_of(c, "case"));
    const RedactedText got = redact_text(text_of(c, "in"));
    EXPECT_EQ(got.text, text_of(c, "out"));
    EXPECT_EQ(got.redacted, c.find("redacted")->as_bool());
  }
}

TEST(Redaction, LogLinesFollowTheGoldenTable) {
  const json::Array& cases = golden().find("log")->as_array();
  ASSERT_GT(cases.size(), 10u);
  for (const json::Value& c : cases) {
    SCOPED_TRACE(text_of(c, "case"));
    std::vector<std::string_view> lines;
    for (const json::Value& line : c.find("in")->as_array()) lines.push_back(line.as_string());
    const json::Array& out = c.find("out")->as_array();
    const json::Array& flags = c.find("redacted")->as_array();
    // The shortcuts that skip patterns on a line without their words give
    // the same as running every pattern.
    for (bool shortcuts : {true, false}) {
      SCOPED_TRACE(shortcuts ? "with shortcuts" : "every pattern");
      const std::vector<RedactedText> got =
          shortcuts ? redact_log_lines(lines) : redact_log_lines_without_shortcuts(lines);
      ASSERT_EQ(got.size(), out.size());
      for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_EQ(got[i].text, out[i].as_string());
        EXPECT_EQ(got[i].redacted, flags[i].as_bool());
      }
    }
  }
}

// A block never reaches past one call: each call of the logs tool starts
// outside any block.
TEST(Redaction, ABlockEndsWithItsCall) {
  const std::vector<std::string_view> first = {"-----BEGIN PRIVATE KEY-----"};
  EXPECT_EQ(redact_log_lines(first)[0].text, kRedactedPrivateKey);
  const std::vector<std::string_view> second = {"MIIEowIBAAKCAQEA"};
  EXPECT_FALSE(redact_log_lines(second)[0].redacted);
}

// Text the engine cannot take whole is never returned unchecked.
TEST(Redaction, TextThatIsNotUtf8IsWithheldWhole) {
  const RedactedText got = redact_text("npm start \xff");
  EXPECT_EQ(got.text, kRedacted);
  EXPECT_TRUE(got.redacted);
  const std::vector<std::string_view> lines = {"ok", "bad \xc3("};
  const std::vector<RedactedText> log = redact_log_lines(lines);
  EXPECT_FALSE(log[0].redacted);
  EXPECT_EQ(log[1].text, kRedacted);
}

// Redaction can lengthen a text past its field's limit; the cut keeps whole
// code points and whole markers, and leaves other texts alone.
TEST(Redaction, FittingAnOutputLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool redacted;
    size_t limit;
    std::string want;
  } cases[] = {
      {"within the limit", "a [redacted]", true, 12, "a [redacted]"},
      {"a marker that would be cut goes whole", "ab [redacted] cd", true, 8, "ab "},
      {"a marker that ends at the limit stays", "ab [redacted] cd", true, 13, "ab [redacted]"},
      {"the cut falls between code points", "\u00e9\u00e9\u00e9 [redacted]", true, 2,
       "\u00e9\u00e9"},
      {"four-byte code points count once", "\U0001F600\U0001F600[redacted]", true, 12,
       "\U0001F600\U0001F600[redacted]"},
      {"limit zero", "[redacted]", true, 0, ""},
      {"text redaction left alone is never cut", "abcdef", false, 3, "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RedactedText got = fit_output_limit({c.text, c.redacted}, c.limit);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.redacted, c.redacted);
  }
}

// Long texts: many matches in one text (the substitution's buffer grows)
// and a long line with nothing to find.
TEST(Redaction, ManyMatchesInOneLongText) {
  std::string in, want;
  for (int i = 0; i < 2000; ++i) {
    in += "TOKEN=abcdefgh ";
    want += "[redacted] ";
  }
  EXPECT_EQ(redact_text(in).text, want);
  const std::string plain(8192, 'a');
  const RedactedText same = redact_text(plain);
  EXPECT_EQ(same.text, plain);
  EXPECT_FALSE(same.redacted);
}

}  // namespace
}  // namespace harbrine::mcp
