// The snapshot selection's own checks, before anything reaches the journal:
// its size first, then its form.
#include "commands/fixture.h"
#include "diagnostics/requests.h"

namespace harbrine {
namespace {

using DiagnosticsCommandsTest = CommandsTest;

std::string args_with(const json::Value& selection) {
  return json::write_compact(json::Object{{"selection", selection}});
}

TEST_F(DiagnosticsCommandsTest, ASelectionIsBoundedThenReadBeforeTheJournalSeesIt) {
  // {"scope":{"kind":"service","id":"…"}} padded to exactly 2,048 and 2,049
  // bytes of compact text.
  const std::string head = R"({"scope":{"kind":"service","id":")";
  const std::string tail = R"("}})";
  const size_t fill = 2048 - head.size() - tail.size();
  json::Value fits =
      json::Object{{"scope", json::Object{{"kind", "service"}, {"id", std::string(fill, 'x')}}}};
  json::Value over = json::Object{
      {"scope", json::Object{{"kind", "service"}, {"id", std::string(fill + 1, 'x')}}}};
  ASSERT_EQ(json::write_compact(fits).size(), 2048u);
  EXPECT_EQ(rejection("diagnostics_prepare_snapshot", args_with(over)), "too_large");
  // Escapes count: 1,100 quotes are 2,200 bytes of text, and the size comes
  // first.
  json::Value quotes = json::Array{std::string(1100, '"')};
  EXPECT_EQ(rejection("diagnostics_prepare_snapshot", args_with(quotes)), "too_large");

  for (const char* bad :
       {"null", "3", "[]", "{}", R"({"scope":{"kind":"planet","id":"x"}})",
        R"({"scope":["app",""],"from":-1})", R"({"scope":["app",""],"run":3})",
        R"({"scope":["app",""],"incident":"yes"})", R"({"scope":["app",""],"scope":["app",""]})",
        R"([["app",""],null,null,null,false,6])"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(
        rejection("diagnostics_prepare_snapshot", std::string(R"({"selection":)") + bad + "}"),
        "invalid_selection");
  }
  // A selection that passes both checks reaches the journal, whose answer
  // comes back as it is (never one of the two words above).
  RequestLogEntry answer = call("diagnostics_prepare_snapshot", args_with(fits));
  EXPECT_NE(answer.json, "\"too_large\"");
  EXPECT_NE(answer.json, "\"invalid_selection\"");
}

TEST(SelectionReader, ReadsTheObjectAndTheArrayForm) {
  auto parse = [](std::string_view text) {
    return selection_from_value(json::parse(text, 16).value());
  };
  Selection expected{Scope(ScopeKind::Service, "s1"), std::string("r1"), 5, 9, true};
  EXPECT_EQ(parse(R"({"scope":{"kind":"service","id":"s1"},"run":"r1","from":5,"to":9,)"
                  R"("incident":true,"extra":[1]})")
                .value(),
            expected);
  EXPECT_EQ(parse(R"([["service","s1"],"r1",5,9,true])").value(), expected);
  Selection bare{Scope(ScopeKind::App, ""), {}, {}, {}, false};
  EXPECT_EQ(parse(R"({"scope":["app",""],"run":null,"to":null})").value(), bare);
  EXPECT_EQ(parse(R"([["app",""]])").value(), bare);
}

}  // namespace
}  // namespace harbrine
