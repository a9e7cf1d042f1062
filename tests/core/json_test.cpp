// The JSON layer is what every record reader and writer stands on: a number
// that changes kind, a duplicate that disappears or a byte that is escaped
// differently changes stored files, digests and frames, so these tests pin
// exact kinds, exact bytes and exact error positions.
#include "core/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/support.h"

namespace harbrine::json {
namespace {

// Text is parsed into a Value whose kind, member order and duplicates are compared, and values are
// written in compact, canonical or pretty form and compared byte for byte. Values built in code
// are held against parsed ones, so both routes must agree on kinds, and numbers and escaped
// strings are also written and read back. Successful parses mostly go through parse_ok, which on
// failure records the error and returns null so the test can go on. Refusals call parse directly,
// because they need the error's message, line and column.
Value parse_ok(std::string_view text, size_t depth = 128) {
  auto r = parse(text, depth);
  EXPECT_TRUE(r.ok()) << "text: " << text << "\nerror: " << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : Value();
}

// nested_arrays(3) is [[[]]]. There is no white space in it, so the same text serves as the
// expected canonical output.
std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The spelling decides the kind. A fraction or an exponent makes a Float, a plain integer is
// Unsigned or, below zero, Signed, and an integer outside 64 bits becomes a Float:
// 18446744073709551615 is the last Unsigned and one more is a Float.
TEST(JsonParse, KindsAndExactValues) {
  struct Case {
    std::string_view text;
    Kind kind;
    Value expected;
    // The source spelling a Float keeps. Left empty for the other kinds, where it is not looked
    // at.
    std::string_view float_text = {};
  };
  const Case cases[] = {
      {"null", Kind::Null, Value()},
      {"true", Kind::Bool, Value(true)},
      {"0", Kind::Unsigned, Value(uint64_t{0})},
      {"1", Kind::Unsigned, Value(1)},
      {"18446744073709551615", Kind::Unsigned, Value(std::numeric_limits<uint64_t>::max())},
      {"-1", Kind::Signed, Value(-1)},
      {"-9223372036854775808", Kind::Signed, Value(std::numeric_limits<int64_t>::min())},
      // Negative zero has no integer of its own: it is the canonical zero.
      {"-0", Kind::Unsigned, Value(0)},
      {"1.0", Kind::Float, Value(1.0), "1.0"},
      {"1E2", Kind::Float, Value(100.0), "1E2"},
      {"-0.0", Kind::Float, Value(-0.0), "-0.0"},
      {"18446744073709551616", Kind::Float, Value(18446744073709551616.0), "18446744073709551616"},
      {"-9223372036854775809", Kind::Float, Value(-9223372036854775809.0), "-9223372036854775809"},
      {"1e-400", Kind::Float, Value(0.0), "1e-400"},  // underflow is not an error
      {R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", Kind::String,
       Value("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80")},
      {R"("\u0000")", Kind::String, Value(std::string(1, '\0'))},
      {" [ ] ", Kind::Array, Value::array()},
      {"{}", Kind::Object, Value::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = parse_ok(c.text);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(v, c.expected);
    // Equality does not cover the spelling: 1E2 equals a built 100.0, but its text has to stay
    // "1E2".
    if (c.kind == Kind::Float) {
      EXPECT_EQ(v.as_float().text, c.float_text);
    }
  }
}

TEST(JsonParse, ObjectsKeepEveryMemberInDocumentOrder) {
  Value v = parse_ok(R"({"b":1,"a":{"x":true},"b":2,"c":[1,"s",null]})");
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 4u);
  std::vector<std::string> keys;
  for (const Member& m : o) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "c"}));
  EXPECT_EQ(o[0].value, Value(1));
  EXPECT_EQ(o[2].value, Value(2));
  // Stops the test on a null pointer, which the next line would dereference.
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(*v.find("b"), Value(2));  // the last one
  EXPECT_EQ(v.find("missing"), nullptr);
  // Looking up a key in something that is not an object gives null, while put on such a value is
  // fatal.
  EXPECT_EQ(Value(1).find("b"), nullptr);
  EXPECT_EQ(v.find("c")->as_array().size(), 3u);
}

// The limit counts containers open at the same time, so 127 nested arrays pass a limit of 127 and
// the 128th bracket, at column 128, is refused.
TEST(JsonParse, DepthLimit) {
  EXPECT_TRUE(parse(nested_arrays(127), 127).ok());
  auto too_deep = parse(nested_arrays(128), 127);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message, "nesting deeper than 127 levels at line 1 column 128");

  // Objects count too, and the position is that of the bracket past the limit
  // even when strings before it hold brackets.
  auto mixed = parse(R"({"[{": [ {"a": "]"}, {"b": [1]} ]})", 3);
  ASSERT_FALSE(mixed.ok());
  // The outer object, the array and {"b": ...} make three levels, so the bracket before 1, at
  // column 28, is the fourth. The object {"a": "]"} was closed before that and no longer counts.
  EXPECT_EQ(mixed.error().column, 28u);
  EXPECT_TRUE(parse(R"({"[{": [ {"a": "]"}, {"b": 1} ]})", 3).ok());

  // A scalar opens no container, so it passes even a limit of zero.
  EXPECT_TRUE(parse("1", 0).ok());
  EXPECT_FALSE(parse("[]", 0).ok());

  // Far deeper than any stack would take recursively.
  EXPECT_FALSE(parse(std::string(1'000'000, '['), 128).ok());
  // Writing and comparing have to cope with a value at the limit as well, not just parsing.
  Value deep = parse_ok(nested_arrays(128), 128);
  EXPECT_EQ(write_canonical(deep), nested_arrays(128));
  EXPECT_EQ(deep, parse_ok(nested_arrays(128), 128));
}

TEST(JsonParse, RefusalsCarryReasonLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {" \n\t", "unexpected end of input at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "byte-order mark not allowed at line 1 column 1"},
      {"{} x", "trailing characters after the value at line 1 column 4"},
      {"1 2", "trailing characters after the value at line 1 column 3"},
      {"[1] /* c */", "trailing characters after the value at line 1 column 5"},
      {"// c\n1", "invalid literal at line 1 column 1"},
      {"[1,]", "expected value at line 1 column 4"},
      {R"({"a":1,})", "expected object key at line 1 column 8"},
      {R"({"a" 1})", "expected ':' at line 1 column 6"},
      {"[1 2]", "expected ',' or ']' at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected ',' or '}' at line 1 column 10"},
      {"[tru]", "invalid literal at line 1 column 5"},
      {"\"\xC3\x28\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {R"("\ud800")",
       "invalid string: surrogate U+D800..U+DBFF must be "
       "followed by U+DC00..U+DFFF at line 1 "
       "column 8"},
      {R"("\udc00")",
       "invalid string: surrogate U+DC00..U+DFFF must follow "
       "U+D800..U+DBFF at line 1 column 7"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[0,\n -1e400]", "number out of range at line 2 column 2"},
      {"[1,\n2,\n  x]", "invalid literal at line 3 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text, 128);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
  auto r = parse("{\n  \"a\": 1,\n  \"b\" 2\n}", 128);
  ASSERT_FALSE(r.ok());
  // The position is also available as numbers. Column 7 of the third line is the 2, found where a
  // colon had to be.
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().column, 7u);
}

TEST(JsonValue, BuiltValuesEqualParsedOnes) {
  // The sign picks the kind, not the C++ type: a signed 5 is stored as Unsigned, just as the
  // parser would store it.
  EXPECT_EQ(Value(int64_t{5}).kind(), Kind::Unsigned);
  EXPECT_EQ(Value(-5).kind(), Kind::Signed);
  // Floats compare by value here, so 1.50 in the text equals the built 1.5.
  EXPECT_EQ(Value(Object{{"n", 5}, {"f", 1.5}, {"s", "x"}, {"a", Array{-1, nullptr, false}}}),
            parse_ok(R"({"n":5,"f":1.50,"s":"x","a":[-1,null,false]})"));
  EXPECT_NE(parse_ok("1"), parse_ok("1.0"));
  EXPECT_NE(parse_ok("-1"), parse_ok("-1.0"));
  // Member order is part of equality, and so is a repeated member even when it has the same value.
  EXPECT_NE(parse_ok(R"({"a":1,"b":2})"), parse_ok(R"({"b":2,"a":1})"));
  EXPECT_NE(parse_ok(R"({"a":1})"), parse_ok(R"({"a":1,"a":1})"));
  // as_double also accepts both integer kinds, though the value itself stays an integer.
  EXPECT_EQ(parse_ok("1").as_double(), 1.0);
  EXPECT_EQ(parse_ok("-2").as_double(), -2.0);
}

// put writes into the place of the first match and drops later ones, so "a" stays in front and the
// 3 disappears; a new key goes to the end. erase removes all matches at once, which is why the
// second call finds nothing and returns false.
TEST(JsonValue, PutAndErase) {
  Value v = parse_ok(R"({"a":1,"b":2,"a":3,"c":4})");
  v.put("a", "x");
  EXPECT_EQ(write_compact(v), R"({"a":"x","b":2,"c":4})");
  v.put("d", true);
  EXPECT_EQ(write_compact(v), R"({"a":"x","b":2,"c":4,"d":true})");
  Value w = parse_ok(R"({"a":1,"b":2,"a":3})");
  EXPECT_TRUE(w.erase("a"));
  EXPECT_FALSE(w.erase("a"));
  EXPECT_EQ(write_compact(w), R"({"b":2})");
}

// The pattern may match anywhere in the output, so it is enough that the message names the
// accessor. put reports as_object because that is the access it fails on.
TEST(JsonValueDeathTest, WrongKindAccessIsFatal) {
  EXPECT_EXIT(Value(1).as_string(), ::testing::ExitedWithCode(101), "as_string");
  EXPECT_EXIT(Value(-1).as_unsigned(), ::testing::ExitedWithCode(101), "as_unsigned");
  EXPECT_EXIT(Value("1").as_double(), ::testing::ExitedWithCode(101), "as_double");
  EXPECT_EXIT(Value(1).put("a", 1), ::testing::ExitedWithCode(101), "as_object");
}

TEST(JsonMembers, SortedMembersAreByteOrderedAndLastWins) {
  // "é" is C3 A9: above every ASCII byte when compared unsigned.
  Value v = parse_ok(R"({"b":1,"é":2,"a":3,"b":4,"Z":5,"":6,"ab":7})");
  std::vector<std::string> got;
  for (const Member* m : sorted_members(v.as_object()))
    got.push_back(m->key + "=" + write_compact(m->value));
  // The empty key comes first, "Z" (5A) sorts before "a" (61), and "a" comes before the longer
  // "ab". Of the two "b" members only the later value, 4, is left.
  EXPECT_EQ(got, (std::vector<std::string>{"=6", "Z=5", "a=3", "ab=7", "b=4", "é=2"}));
}

// The survivor stays where the last occurrence stood, so "a" ends up behind "b" and "x" behind
// "y". This differs from put, which keeps the first position. Arrays are searched too: the object
// inside the second "k" loses its first "z".
TEST(JsonMembers, DedupeKeepsLastOccurrenceAtEveryLevel) {
  Value v = parse_ok(R"({"a":1,"b":[{"x":1,"y":0,"x":2}],"a":{"k":1,"k":[{"z":1,"z":2}]}})");
  dedupe_last_wins(v);
  EXPECT_EQ(write_compact(v), R"({"b":[{"y":0,"x":2}],"a":{"k":[{"z":2}]}})");
}

TEST(JsonWrite, EscapesOnlyWhatMustBe) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  // Every ASCII byte reads back as itself.
  std::string all;
  // Stops at 127 because a lone byte above that is not well-formed UTF-8 and would not parse back.
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  std::string quoted;
  append_string(quoted, all);
  EXPECT_EQ(parse_ok(quoted), Value(all));
}

TEST(JsonWrite, ThreeFormsOfOneDocument) {
  const std::string text =
      R"({"z":[1,-2,1.50,{}],"a":{"y":"q\"\\\n\u0001/","x":[],"y":"last"},"m":null,)"
      R"("é":true,"b":1e300,"z":[]})";
  Value v = parse_ok(text);
  // Compact form keeps the order and both "z" members; only the numbers are respelled, 1.50 as 1.5
  // and 1e300 as 1e+300.
  EXPECT_EQ(write_compact(v),
            R"({"z":[1,-2,1.5,{}],"a":{"y":"q\"\\\n\u0001/","x":[],"y":"last"},"m":null,)"
            R"("é":true,"b":1e+300,"z":[]})");
  // Canonical form sorts the keys and lets the last duplicate win, so "z" is the empty array from
  // the end of the text, and "é" follows the ASCII keys.
  EXPECT_EQ(write_canonical(v), R"({"a":{"x":[],"y":"last"},"b":1e+300,"m":null,"z":[],"é":true})");
  Value first_z = v;
  first_z.as_object().pop_back();  // so pretty shows a filled array too
  EXPECT_EQ(write_pretty_sorted(first_z),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": [],\n"
            "    \"y\": \"last\"\n"
            "  },\n"
            "  \"b\": 1e+300,\n"
            "  \"m\": null,\n"
            "  \"z\": [\n"
            "    1,\n"
            "    -2,\n"
            "    1.5,\n"
            "    {}\n"
            "  ],\n"
            "  \"é\": true\n"
            "}");
  // A scalar and an empty object take no line breaks, and no newline is added at the end.
  EXPECT_EQ(write_pretty_sorted(Value(7)), "7");
  EXPECT_EQ(write_pretty_sorted(Value::object()), "{}");
}

// Python's json module serves as an independent reference: its dict keeps the last duplicate, and
// its sorting by code point gives the same order as UTF-8 bytes. With ensure_ascii off, "é" and
// "€" stay unescaped, as they do here.
TEST(JsonWrite, PrettyMatchesPython) {
  // "deep" nests past the indent that one append covers.
  const std::string text =
      R"({"servers":[{"name":"web","port":8080,"env":{"B":"2","A":"1"},"args":[]},)"
      R"({"name":"db \"main\"","port":5432,"env":{},"ratio":0.30000000000000004}],)"
      R"("version":18446744073709551615,"min":-9223372036854775808,"big":1e300,"neg0":-0.0,)"
      R"("flags":[true,false,null],"text":"tab\there\nctl\u001f del\u007f slash/ é €",)"
      R"("deep":)" +
      std::string(140, '[') + "1,2" + std::string(140, ']') +
      ","
      R"("Zeta":1.5,"zeta":2,"é":{"ü":[[],[{}]]},"dup":1,"dup":"last"})";
  testing::ChildOptions options;
  options.stdin_data = text;
  auto py =
      testing::run_child({"/usr/bin/python3", "-c",
                          "import json,sys\n"
                          "doc = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
                          "out = json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False)\n"
                          "sys.stdout.buffer.write(out.encode('utf-8'))\n"},
                         std::chrono::seconds(30), options);
  // Without this check a Python that failed to run would show up as a puzzling difference in text;
  // its standard error says why.
  ASSERT_TRUE(py.exited && py.exit_code == 0) << py.err;
  // The 140 arrays inside the outer object make 141 levels, more than parse_ok's default of 128.
  EXPECT_EQ(write_pretty_sorted(parse_ok(text, 200)), py.out);
}

// The caller names only the tokens, in document order and with a key before each member's value.
// The writer adds commas, colons, line breaks and indentation, and appends to the string it was
// given.
TEST(JsonWrite, StreamingWriter) {
  std::string out;
  Writer w(out, Layout::Pretty);
  w.begin_object();
  w.key("list");
  w.begin_array();
  w.number(uint64_t{1});
  w.number(int64_t{-1});
  w.number(2.0);
  // JSON has no spelling for infinity or NaN, so both are written as null.
  w.number(std::numeric_limits<double>::infinity());
  w.number(std::numeric_limits<double>::quiet_NaN());
  // Inserted as already rendered text. Passed as a double, 1.1f would come out as
  // 1.100000023841858.
  w.number_text(format_float(1.1f));
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("k\"");
  w.string("v");
  w.key("o");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"list\": [\n    1,\n    -1,\n    2.0,\n    null,\n    "
            "null,\n    1.1,\n    []\n"
            "  ],\n  \"k\\\"\": \"v\",\n  \"o\": {}\n}");

  std::string compact;
  // With no layout given the writer produces the compact form.
  Writer c(compact);
  c.begin_array();
  c.null();
  c.boolean(true);
  c.begin_object();
  c.key("a");
  c.number(int64_t{0});
  c.end_object();
  c.end_array();
  EXPECT_EQ(compact, R"([null,true,{"a":0}])");
}

TEST(JsonWrite, EscapesAtEveryOffsetOfLongText) {
  // The writer skips plain text eight bytes at a time; an escape must be
  // found wherever it falls in such a block, and bytes above 0x7f never are.
  const std::string specials[] = {"\"",   "\\",   "\n",      std::string(1, '\0'),
                                  "\x1f", "\x7f", "\xc3\xa9"};
  for (const auto& special : specials) {
    // Offsets 0 to 19 cover two whole blocks of eight and half of the third, so an escape is met
    // at every place within a block.
    for (size_t at = 0; at < 20; ++at) {
      std::string text(24, 'a');
      text.replace(at, 1, special);
      std::string out;
      append_string(out, text);
      auto back = parse(out, 4);
      ASSERT_TRUE(back.ok()) << out;
      EXPECT_EQ(back->as_string(), text) << out;
      // Without the cast, 0xc3 could be a negative char and would count as a control byte.
      const bool escaped =
          static_cast<unsigned char>(special[0]) < 0x20 || special == "\"" || special == "\\";
      EXPECT_EQ(out.size(),
                text.size() + 2 + (escaped ? (special[0] < 0x20 && special != "\n" ? 5 : 1) : 0))
          << out;
    }
  }
}

TEST(JsonWrite, ShortestNumberText) {
  struct Case {
    double d;
    std::string_view text;
  };
  // A whole number keeps its ".0" so that it reads back as a Float: "1" would return as Unsigned.
  // The digits are the fewest that identify the double, hence 17 of them for 0.1 + 0.2.
  const Case doubles[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1.25, "1.25"},
      {static_cast<double>(1.1f), "1.100000023841858"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1e+300"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      // Fixed notation is the shorter here, and to_chars writes it exactly.
      {18446744073709551616.0, "18446744073709551616.0"},
      {1e-5, "1e-05"},
  };
  for (const Case& c : doubles) {
    EXPECT_EQ(format_double(c.d), c.text);
    // What the writer renders reads back as the same number and kind.
    EXPECT_EQ(parse_ok(format_double(c.d)), Value(c.d)) << c.text;
  }
  // Shortest for a float, not for a double: the same 1.1f widened to double needs the longer text
  // in the table above.
  EXPECT_EQ(format_float(1.1f), "1.1");
  EXPECT_EQ(format_float(1.0f), "1.0");
  EXPECT_EQ(format_float(3.4028235e38f), "3.4028235e+38");
}

}  // namespace
}  // namespace harbrine::json
