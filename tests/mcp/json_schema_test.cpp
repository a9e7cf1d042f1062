// The validator decides which tool calls reach a handler and which replies
// reach a client. Its answers must be those of JSON Schema 2020-12 for every
// keyword it knows, and it must refuse to compile a keyword it does not know
// rather than ignore it and accept what the schema means to refuse.
#include "mcp/catalog/json_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace harbrine {
namespace {

using ::testing::ExitedWithCode;

// Compared as an exact identifier: the root of a schema has to carry this very text to compile.
constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";

// A text that does not parse is recorded as a failure and becomes null, so the remaining cases
// still run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text, 64);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// Compiles `body` (a schema object without "$schema") as a root schema.
Result<SchemaValidator, std::string> try_compile(std::string_view body) {
  // The parsed object keeps repeated members, which lets a body such as {"type": ..., "type": ...}
  // reach the compiler with both. A body that is not an object is passed on without "$schema".
  json::Value schema = parse(body);
  if (schema.is_object())
    schema.as_object().insert(schema.as_object().begin(), {"$schema", json::Value(kDraft)});
  // The result is handed back unchecked, because for some tests a refusal and its text are the
  // expected outcome.
  return compile_schema(schema);
}

// For schemas that must compile. A refusal is recorded with its reason and an empty validator is
// returned, so verdicts that fail after it are only a consequence.
SchemaValidator compile(std::string_view body) {
  auto v = try_compile(body);
  EXPECT_TRUE(v.ok()) << body << ": " << (v.ok() ? "" : v.error());
  return v.ok() ? std::move(v).value() : SchemaValidator();
}

// The instance stays text so that its spelling survives: 10 and 10.0, or an object with a repeated
// key, could not be told apart in a value built by hand as easily.
struct Verdict {
  std::string instance;  // JSON text
  bool valid;
};

// Compiles the schema once and judges every instance with the same validator, so a verdict must
// not depend on the instances before it.
void expect_verdicts(std::string_view schema, const std::vector<Verdict>& cases) {
  const SchemaValidator v = compile(schema);
  for (const Verdict& c : cases) {
    EXPECT_EQ(v.valid(parse(c.instance)), c.valid) << schema << " with " << c.instance;
  }
}

// The \n in these raw strings is a JSON escape that becomes a line feed only when the instance is
// parsed. "05" fails because a leading zero may only stand alone, and the number 5 passes "b+"
// because a pattern says nothing about values that are not strings.
TEST(JsonSchema, PatternDollarMatchesOnlyAtTheVeryEnd) {
  // Without DOLLAR_ENDONLY, PCRE2's "$" also matches before a final line
  // feed and "5\n" would pass as decimal text.
  expect_verdicts(R"({"type": "string", "pattern": "^(0|[1-9][0-9]*)$"})", {{R"("5")", true},
                                                                            {R"("5\n")", false},
                                                                            {R"("\n5")", false},
                                                                            {R"("05")", false},
                                                                            {R"("")", false}});
  // A pattern is a search, not a whole-string match.
  expect_verdicts(R"({"pattern": "b+"})", {{R"("abbc")", true}, {R"("ac")", false}, {"5", true}});
  // UTF mode: "." is one code point, not one byte.
  expect_verdicts(R"({"pattern": "^.$"})",
                  {{R"("é")", true}, {R"("🚀")", true}, {R"("ab")", false}});
}

// Counting bytes would turn two verdicts round: "é" has two bytes and would reach minLength 2, and
// three rockets have twelve and would exceed maxLength 3.
TEST(JsonSchema, LengthsCountCodePoints) {
  expect_verdicts(R"({"type": "string", "minLength": 2, "maxLength": 3})",
                  {{R"("a")", false},
                   {R"("ab")", true},
                   {R"("é")", false},
                   {R"("éé")", true},   // four bytes, two characters
                   {R"("🚀🚀🚀")", true},  // twelve bytes, three characters
                   {R"("abcd")", false}});
}

// What counts is whether the value is whole, not how it is written or stored. 1e300 is whole but
// far beyond 64 bits, so the check cannot be a conversion to an integer type, and
// 18446744073709551615 is above the signed range.
TEST(JsonSchema, IntegerAdmitsAZeroFraction) {
  expect_verdicts(R"({"type": "integer"})", {{"10", true},
                                             {"10.0", true},
                                             {"1e2", true},
                                             {"-0.0", true},
                                             {"1e300", true},
                                             {"10.5", false},
                                             {"-3", true},
                                             {"18446744073709551615", true},
                                             {R"("10")", false}});
  expect_verdicts(R"({"type": "number"})", {{"10", true}, {"0.5", true}, {"null", false}});
  // A list of types passes when one of them fits: 2.0 counts as an integer, while 2.5 is neither
  // an integer nor null.
  expect_verdicts(R"({"type": ["integer", "null"]})",
                  {{"null", true}, {"2.0", true}, {"2.5", false}});
}

// A bound and an instance may be stored as different kinds of number and must still compare by
// value. Cutting -0.5 down to 0 would let it pass a minimum of 0, and as doubles
// 18446744073709551615 and 18446744073709551616 would be the same number.
TEST(JsonSchema, BoundsCompareAcrossNumberKinds) {
  expect_verdicts(R"({"minimum": 0, "maximum": 100})",
                  {{"0", true},
                   {"0.0", true},
                   {"-0.5", false},
                   {"-1", false},
                   {"100", true},
                   {"100.5", false},
                   {"1e2", true},
                   {R"("1000")", true}});  // bounds ignore other types
  // The same for a negative bound: -5.000001 is below -5, though dropping its fraction would make
  // the two equal.
  expect_verdicts(R"({"minimum": -5})",
                  {{"-5", true}, {"-5.0", true}, {"-6", false}, {"-5.000001", false}});
  // Exact at the edge of 64 bits, where a double would round.
  expect_verdicts(R"({"maximum": 18446744073709551615})",
                  {{"18446744073709551615", true}, {"18446744073709551616", false}});
  // Here the bound has the fraction. Rounded down to 0 it would wrongly admit the instance 0.
  expect_verdicts(R"({"minimum": 0.5})", {{"0", false}, {"1", true}});
}

// Numbers are equal by value, so 1.0 matches 1, but kinds never mix: true is not 1, 0 is not false
// and an empty string is not null.
TEST(JsonSchema, EnumAndConstCompareJsonValues) {
  expect_verdicts(R"({"const": 1})",
                  {{"1", true}, {"1.0", true}, {"true", false}, {R"("1")", false}});
  expect_verdicts(R"({"const": false})", {{"false", true}, {"0", false}, {"null", false}});
  expect_verdicts(R"({"const": null})", {{"null", true}, {"0", false}, {R"("")", false}});
  // Equality goes down into arrays and objects. Arrays depend on order, objects do not, and both
  // sides need the same members: {"x": 1} has too few and the one with "z" has one too many.
  expect_verdicts(R"({"enum": [null, "a", [1, 2], {"x": 1, "y": [true]}]})",
                  {{"null", true},
                   {R"("a")", true},
                   {"[1, 2.0]", true},
                   {"[2, 1]", false},
                   {R"({"y": [true], "x": 1.0})", true},  // member order does not matter
                   {R"({"x": 1})", false},
                   {R"({"x": 1, "y": [true], "z": 0})", false},
                   {R"("b")", false}});
}

TEST(JsonSchema, ObjectKeywords) {
  // The empty schema for "b" accepts every value, but naming "b" under properties is what exempts
  // it from additionalProperties. {"b": 5} therefore fails only because "a" is required.
  expect_verdicts(
      R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {}}, "required": ["a"],
          "additionalProperties": false})",
      {{R"({"a": "x"})", true},
       {R"({"a": "x", "b": 5})", true},
       {R"({"b": 5})", false},
       {R"({"a": 5})", false},
       {R"({"a": "x", "c": 1})", false},
       {"[]", false}});
  // additionalProperties as a schema; properties alone leave others free.
  expect_verdicts(
      R"({"properties": {"a": {"type": "string"}}, "additionalProperties": {"type": "integer"}})",
      {{R"({"a": "x", "n": 1})", true}, {R"({"n": "x"})", false}});
  expect_verdicts(R"({"properties": {"a": {"type": "string"}}})",
                  {{R"({"z": [1]})", true}, {R"({"a": 1})", false}});
  // Object keywords say nothing about other types.
  expect_verdicts(R"({"required": ["a"], "minProperties": 1})", {{"5", true}, {"{}", false}});
}

// Repeats count once and the last one wins. The first object has three written members but two
// distinct keys, and its final "a" is a string, so it passes; in the second the final "a" is 1.
// Counting written members would let the third reach minProperties 2.
TEST(JsonSchema, ARepeatedKeyIsSeenWithItsLastValue) {
  expect_verdicts(R"({"properties": {"a": {"type": "string"}}, "minProperties": 2})",
                  {{R"({"a": 1, "a": "x", "b": 0})", true},
                   {R"({"a": "x", "a": 1, "b": 0})", false},
                   {R"({"a": "x", "a": "y"})", false}});  // one distinct key
}

// "[0]" has an allowed length and fails through the minimum on its item. "{}" fails through "type"
// alone, as the other array keywords do not apply to an object.
TEST(JsonSchema, ArrayKeywords) {
  expect_verdicts(
      R"({"type": "array", "items": {"type": "integer", "minimum": 1}, "minItems": 1, "maxItems": 2})",
      {{"[1]", true},
       {"[1, 2]", true},
       {"[]", false},
       {"[1, 2, 3]", false},
       {"[0]", false},
       {"{}", false}});
}

// In the first oneOf, 1 fits only the integer branch and 5.5 only the minimum, but 7 fits both and
// is refused.
TEST(JsonSchema, Combinators) {
  // oneOf: exactly one, never two.
  expect_verdicts(
      R"({"oneOf": [{"type": "integer"}, {"minimum": 5}]})",
      {{"1", true}, {"5.5", true}, {"7", false}, {R"("x")", true}});  // "minimum" passes a string
  // No branch fits a boolean, and zero matches fail oneOf just as two do.
  expect_verdicts(R"({"oneOf": [{"type": "integer"}, {"type": "string"}]})", {{"true", false}});
  // "abc" is a string, so it is the format inside the branch that refuses it; formats have to be
  // asserted within combinators too.
  expect_verdicts(R"({"anyOf": [{"type": "null"}, {"type": "string", "format": "uuid"}]})",
                  {{"null", true},
                   {R"("6f1c2b8e-3d4a-4e5f-9a6b-7c8d9e0f1a2b")", true},
                   {R"("abc")", false},
                   {"1", false}});
  expect_verdicts(R"({"allOf": [{"minimum": 1}, {"maximum": 3}]})",
                  {{"2", true}, {"0", false}, {"4", false}});
  expect_verdicts(R"({"not": {"required": ["t"]}})", {{"{}", true}, {R"({"t": 1})", false}});
  // "required" inside "if" is essential. "properties" alone holds for an object without "m", so {}
  // would meet the condition and then be refused for having no "t".
  expect_verdicts(
      R"({"if": {"properties": {"m": {"const": "a"}}, "required": ["m"]}, "then": {"required": ["t"]}})",
      {{R"({"m": "a", "t": 1})", true},
       {R"({"m": "a"})", false},
       {R"({"m": "b"})", true},
       {"{}", true}});
  // "if" without "then", and "then" without "if", constrain nothing.
  expect_verdicts(R"({"if": {"const": 1}})", {{"2", true}});
  expect_verdicts(R"({"then": false})", {{"2", true}});
}

// A false schema refuses whatever value it is given, null included, which forbids the property
// altogether. An absent "a" is never judged, so the first object passes.
TEST(JsonSchema, BooleanSchemas) {
  expect_verdicts(R"({"properties": {"a": false, "b": true}})",
                  {{R"({"b": [1]})", true}, {R"({"a": null})", false}});
}

// A date-time without an offset or "Z" names no definite instant and is refused. A UUID must be
// the bare form; the "urn:uuid:" prefix makes it another kind of text.
TEST(JsonSchema, FormatsAreAssertedOnStringsOnly) {
  expect_verdicts(
      R"({"format": "date-time"})",
      {{R"("2026-12-19T01:44:15Z")", true}, {R"("2026-12-19T01:44:15")", false}, {"5", true}});
  expect_verdicts(R"({"format": "uuid"})",
                  {{R"("urn:uuid:6f1c2b8e-3d4a-4e5f-9a6b-7c8d9e0f1a2b")", false}});
}

// In a JSON Pointer "~1" stands for "/", so "#/$defs/a~1b" leads to the definition "a/b". In the
// last schema "#" leads back to the root, so references cannot be expanded in place without end;
// the unknown "x" is caught one level down, where the root's own rules apply again.
TEST(JsonSchema, LocalReferences) {
  expect_verdicts(
      R"({"properties": {"p": {"$ref": "#/$defs/Pos"}, "q": {"$ref": "#/$defs/a~1b"}},
                      "$defs": {"Pos": {"type": "integer", "minimum": 1}, "a/b": {"const": "s"}}})",
      {{R"({"p": 1, "q": "s"})", true}, {R"({"p": 0})", false}, {R"({"q": "t"})", false}});
  // A reference beside other keywords: both apply.
  expect_verdicts(R"({"$ref": "#/$defs/S", "maxLength": 2, "$defs": {"S": {"type": "string"}}})",
                  {{R"("ab")", true}, {R"("abc")", false}, {"1", false}});
  // The root itself, for a recursive tree.
  expect_verdicts(
      R"({"type": "object", "properties": {"child": {"$ref": "#"}}, "additionalProperties": false})",
      {{R"({"child": {"child": {}}})", true}, {R"({"child": {"x": 1}})", false}});
}

TEST(JsonSchema, CompilingRefusesWhatItCannotAnswer) {
  // Some entries sit close to accepted schemas. "if" and "then" are known but "else" is not,
  // "title" is refused though it only annotates, and "$schema" is allowed at the root alone. The
  // definition "D" is refused although nothing refers to it, so definitions are checked even when
  // unused. A repeated "type" is an error in a schema, whereas in an instance the last value
  // simply counts.
  const std::vector<std::string> refused = {
      // keywords the contract does not use, at the root and nested
      R"({"patternProperties": {"^a": {}}})",
      R"({"exclusiveMinimum": 0})",
      R"({"uniqueItems": true})",
      R"({"prefixItems": [{}]})",
      R"({"if": {}, "then": {}, "else": {}})",
      R"({"title": "x"})",
      R"({"$id": "https://example.invalid/s"})",
      R"({"properties": {"a": {"multipleOf": 2}}})",
      R"({"items": {"contains": {}}})",
      R"({"$defs": {"D": {"dependentRequired": {}}}})",
      R"({"anyOf": [{"type": "string"}, {"propertyNames": {}}]})",
      // formats it does not assert
      R"({"format": "email"})",
      R"({"format": 5})",
      // malformed known keywords
      R"({"type": "objekt"})",
      R"({"type": []})",
      R"({"type": ["string", "string"]})",
      R"({"minLength": -1})",
      R"({"maxLength": 1.5})",
      R"({"maxItems": "3"})",
      R"({"minimum": "0"})",
      R"({"required": [1]})",
      R"({"required": ["a", "a"]})",
      R"({"required": "a"})",
      R"({"pattern": "("})",
      R"({"pattern": 5})",
      R"({"enum": "a"})",
      R"({"allOf": []})",
      R"({"oneOf": {}})",
      R"({"properties": []})",
      R"({"additionalProperties": 5})",
      R"({"items": null})",
      R"({"description": 5})",
      R"({"$defs": []})",
      R"({"$ref": "other.json#/$defs/A"})",
      R"({"$ref": "#/$defs/Missing", "$defs": {}})",
      R"({"$ref": "#/$defs/A%20B"})",
      R"({"$ref": 5})",
      R"({"properties": {"a": {"$schema": "https://json-schema.org/draft/2020-12/schema"}}})",
      R"({"type": "string", "type": "number"})",
  };
  for (const std::string& body : refused) {
    // try_compile and not compile, because compile would record the expected refusal as a failure.
    auto v = try_compile(body);
    EXPECT_FALSE(v.ok()) << body;
  }
  // The reason names the place.
  auto nested = try_compile(R"({"properties": {"a": {"items": {"multipleOf": 2}}}})");
  // Fatal, since there is an error to read only after a refusal.
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "unknown keyword \"multipleOf\" at #/properties/a/items");
}

// Calls compile_schema directly, because try_compile would add the very "$schema" member under
// test. Another draft is refused as firmly as none, and so is a root that is not an object.
TEST(JsonSchema, TheRootMustNameDraft202012) {
  EXPECT_FALSE(compile_schema(parse(R"({"type": "object"})")).ok());
  EXPECT_FALSE(
      compile_schema(parse(R"({"$schema": "http://json-schema.org/draft-07/schema#"})")).ok());
  EXPECT_FALSE(compile_schema(json::Value()).ok());
  EXPECT_FALSE(compile_schema(json::Value(5)).ok());
  // The identifier alone is enough: a schema without any constraint compiles.
  EXPECT_TRUE(
      compile_schema(parse(R"({"$schema": "https://json-schema.org/draft/2020-12/schema"})")).ok());
}

// EXPECT_EXIT runs the statement in a child process and matches its standard error, so ending the
// process does not end the test run. The anchored pattern admits just the one fixed line, without
// the reason that compile_schema would give.
TEST(JsonSchemaDeathTest, ACatalogSchemaThatDoesNotCompileIsFatal) {
  EXPECT_EXIT(compile_tool_schema(json::Value()), ExitedWithCode(101), "^catalog schema\n$");
  // The draft is named correctly here, so the fatal cause is the nested format. A fault deep
  // inside a catalogue schema must end the process just as a null root does.
  EXPECT_EXIT(
      compile_tool_schema(parse(R"({"$schema": "https://json-schema.org/draft/2020-12/schema",
                                            "properties": {"a": {"format": "email"}}})")),
      ExitedWithCode(101), "^catalog schema\n$");
}

}  // namespace
}  // namespace harbrine
