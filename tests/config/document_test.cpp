// The three written forms of the document are read by other programs (the
// page, the MCP tools, people with an editor), so they must be exact.
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.h"
#include "config/config_owner.h"
#include "config/native_record.h"
#include "core/json.h"

namespace harbrine {
namespace {

// Bad JSON is reported with its text and yields null, so the caller carries on. EXPECT is used
// because ASSERT needs a function that returns void.
json::Value parse(const std::string& text) {
  auto v = json::parse(text, 127);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// The input strays from the written form on purpose. `groups` and `group_id` are read as
// `projects` and `project_id`, the pair ["g1", "Tools"] becomes an object with id and name, and
// absent members such as `banner` or `language` get defaults. The unknown members `colour`,
// `extra`, `bogus` and `unknown` must not appear in any output.
AppConfig sample_config() {
  auto c = read_app_config(parse(R"({
    "groups": [{"id": "p1", "name": "Web", "checks": [{"z": 1, "a": 2.50}], "actions": [{"id": "a1", "name": "Build", "command": "make"}],
                "action_groups": [["g1", "Tools"]], "links": [{"id": "l1", "url": "http://x"}], "collapsed": ["g1"], "colour": "red"}],
    "services": [{"id": "s1", "group_id": "p1", "name": "api", "path": "/srv", "command": "npm run dev\t\"x\"",
                  "readiness": {"mode": "http", "url": "http://localhost:3000/", "extra": true}}],
    "display": {"text_scale": 1.1, "flavour": "dark", "check_view": {"b": [1], "a": null}, "editor": "code", "bogus": 1},
    "last_project_id": "p1",
    "menu_bar_notice_sent": true,
    "unknown": 5
  })"));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return c.ok() ? std::move(c).value() : AppConfig{};
}

// Epoch and revision are fixed, because a minted record has a new epoch each time and could not be
// compared with constant text.
Native sample_native() {
  Native n;
  n.store_epoch = "0f8fad5b-d9cb-469f-a165-70867728950e";
  n.revision = "41";
  return n;
}

TEST(DocumentForms, TheFileIsPrettyByteOrderedWithoutFinalNewline) {
  auto bytes = render_config_document(sample_config(), sample_native());
  ASSERT_TRUE(bytes.ok());
  // Members are sorted by byte value at every level, whatever their order in the input;
  // `_harbrine_native` leads because an underscore sorts before lowercase letters. The scale 1.1
  // is held as a float and written here widened to double, which gives 1.100000023841858. In this
  // raw string `\t` and `\"` are two characters each, so the escaping is checked too.
  const std::string expected = R"({
  "_harbrine_native": {
    "created_projects": {},
    "creation_receipts": [],
    "revision": "41",
    "schema_version": 1,
    "store_epoch": "0f8fad5b-d9cb-469f-a165-70867728950e"
  },
  "display": {
    "check_view": {
      "a": null,
      "b": [
        1
      ]
    },
    "editor": "code",
    "flavour": "dark",
    "language": "en",
    "project_view": "tiles",
    "text_scale": 1.100000023841858
  },
  "last_project_id": "p1",
  "menu_bar_notice_sent": true,
  "projects": [
    {
      "action_groups": [
        {
          "id": "g1",
          "name": "Tools"
        }
      ],
      "actions": [
        {
          "command": "make",
          "confirm": false,
          "group_id": "",
          "icon": "",
          "id": "a1",
          "name": "Build",
          "path": ""
        }
      ],
      "banner": "",
      "checks": [
        {
          "a": 2.5,
          "z": 1
        }
      ],
      "collapsed": [
        "g1"
      ],
      "description": "",
      "id": "p1",
      "links": [
        {
          "id": "l1",
          "label": "",
          "url": "http://x"
        }
      ],
      "logo": null,
      "name": "Web"
    }
  ],
  "services": [
    {
      "command": "npm run dev\t\"x\"",
      "id": "s1",
      "name": "api",
      "path": "/srv",
      "project_id": "p1",
      "readiness": {
        "mode": "http",
        "url": "http://localhost:3000/"
      }
    }
  ]
})";
  EXPECT_EQ(*bytes, expected);

  // The streaming writer and the tree form agree.
  auto tree = app_config_to_value(sample_config());
  ASSERT_TRUE(tree.ok());
  // The configuration tree does not include the native record, so it is added here. It goes in
  // last, and the sorting writer still has to place it first.
  tree->put("_harbrine_native", native_record_to_value(sample_native()));
  EXPECT_EQ(json::write_pretty_sorted(*tree), expected);

  // What was written reads back to the same configuration.
  auto reread = load_config_document(parse(*bytes));
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(serialize_app_config(reread->first), serialize_app_config(sample_config()));
  // Equality holds even for the text scale: 1.100000023841858 read back into a float is the same
  // 1.1f.
  EXPECT_EQ(reread->first, sample_config());
  EXPECT_EQ(reread->second, sample_native());
}

// The reply follows the declared order of the members, while free-form JSON inside it, such as a
// check or `check_view`, is still sorted: the input's z, a comes out as a, z. The scale is written
// in its short float form, 1.1, and the native record is not part of the reply.
TEST(DocumentForms, LoadConfigReplyIsCompactInDeclarationOrder) {
  EXPECT_EQ(
      serialize_app_config(sample_config()),
      R"({"projects":[{"id":"p1","name":"Web","description":"","logo":null,"checks":[{"a":2.5,"z":1}],)"
      R"("actions":[{"id":"a1","name":"Build","command":"make","path":"","icon":"","confirm":false,"group_id":""}],)"
      R"("action_groups":[{"id":"g1","name":"Tools"}],"links":[{"id":"l1","label":"","url":"http://x"}],)"
      R"("collapsed":["g1"],"banner":""}],)"
      R"("services":[{"id":"s1","project_id":"p1","name":"api","path":"/srv","command":"npm run dev\t\"x\"",)"
      R"("readiness":{"mode":"http","url":"http://localhost:3000/"}}],)"
      R"("display":{"text_scale":1.1,"flavour":"dark","language":"en","check_view":{"a":null,"b":[1]},)"
      R"("project_view":"tiles","editor":"code"},"last_project_id":"p1","menu_bar_notice_sent":true})");
  // Absent values differ in form: an unset `last_project_id` is written as null, while
  // `check_view` is left out. A whole scale keeps its decimal, 1.0.
  EXPECT_EQ(
      serialize_app_config(AppConfig{}),
      R"({"projects":[],"services":[],"display":{"text_scale":1.0,"flavour":"system","language":"en",)"
      R"("project_view":"tiles","editor":""},"last_project_id":null,"menu_bar_notice_sent":false})");
}

// The sorting applies inside `config`; the outer members keep the order config, store_epoch,
// revision. The notice flag is set to true first, so its absence shows that it is left out
// whatever its value.
TEST(DocumentForms, SnapshotIsCompactByteOrderedWithoutTheNoticeFlag) {
  AppConfig config;
  config.display.text_scale = 1.25f;
  config.menu_bar_notice_sent = true;
  ConfigSnapshot s{std::make_shared<const AppConfig>(config),
                   "0f8fad5b-d9cb-469f-a165-70867728950e", "7"};
  EXPECT_EQ(
      serialize_config_snapshot(s),
      R"({"config":{"display":{"editor":"","flavour":"system","language":"en","project_view":"tiles",)"
      R"("text_scale":1.25},"last_project_id":null,"projects":[],"services":[]},)"
      R"("store_epoch":"0f8fad5b-d9cb-469f-a165-70867728950e","revision":"7"})");
  // A failed result passes its error through in place of a text. From a CommitError only the
  // message survives, not the kind of failure.
  Result<ConfigSnapshot> failed = fail("state-changed");
  EXPECT_EQ(serialize_config_snapshot(failed).error(), "state-changed");
  Result<ConfigSnapshot, CommitError> refused =
      make_err(CommitError{CommitFailure::ChangeRefused, "already-sent"});
  EXPECT_EQ(serialize_config_snapshot(refused).error(), "already-sent");
}

TEST(DocumentForms, TextScaleForms) {
  struct Case {
    float scale;
    const char* file;
    const char* reply;
  };
  // 1.0 and 1.25 are exact in binary, so both forms agree. 1.1 is not: the file shows the float's
  // value as a double, the reply the shortest text for the float.
  const Case cases[] = {
      {1.0f, "1.0", "1.0"}, {1.25f, "1.25", "1.25"}, {1.1f, "1.100000023841858", "1.1"}};
  for (const auto& c : cases) {
    AppConfig config;
    config.display.text_scale = c.scale;
    auto file = render_config_document(config, sample_native());
    ASSERT_TRUE(file.ok());
    // The scale is the last member of `display` in byte order, so a newline follows it directly.
    // In the reply it is declared first and a comma follows.
    EXPECT_NE(file->find(std::string("\"text_scale\": ") + c.file + "\n"), std::string::npos)
        << *file;
    EXPECT_NE(serialize_app_config(config).find(std::string("\"text_scale\":") + c.reply + ","),
              std::string::npos);
  }
  AppConfig infinite;
  // JSON has no infinity, so rendering must fail instead of producing a document.
  infinite.display.text_scale = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(render_config_document(infinite, sample_native()).ok());
}

// Receipts as the MCP creation tools write them.
std::string receipt(const std::string& connection, const std::string& request,
                    const std::string& extra = "") {
  // `extra` is raw text placed before the closing brace, so it must start with a comma. It may add
  // a member or repeat one, such as a second `created_at`, to override the valid default.
  return R"({"connection_id":")" + connection + R"(","request_key":")" + request +
         R"(","created_at":1700000000000,"digest":")" + std::string(64, 'a') +
         R"(","result":{"project_id":"0f8fad5b-d9cb-469f-a165-70867728950e","services":[]})" +
         extra + "}";
}

std::string native_with(const std::string& members) {
  // A valid record with `members` appended as raw text, starting with a comma. When a member is
  // repeated the later one counts, as the epoch read back in MintedRecordAndKeptTexts shows, so a
  // case needs to spell out just the value it changes.
  return R"({"_harbrine_native":{"created_projects":{},"creation_receipts":[],"revision":"0","schema_version":1,"store_epoch":"0f8fad5b-d9cb-469f-a165-70867728950e")" +
         members + "}}";
}

// uuid_n(1) gives 00000000-0000-4000-8000-000000000001, 36 characters that fit the buffer with the
// terminator. `n` must not be negative, or a minus sign would land in the last group.
std::string uuid_n(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// A document without a native record loads, but a record that is present must be valid in full;
// null does not count as absent. A single bad member makes the whole load come back empty, with no
// partial result.
TEST(NativeRecord, LoadRulesTable) {
  const std::string c1 = uuid_n(1), c2 = uuid_n(2);
  struct Case {
    std::string doc;
    bool loads;
  };
  // The record may also be an array, if all five values are there. A revision is decimal text
  // without sign or leading zero, up to 18446744073709551615, the largest 64-bit unsigned value;
  // one more is refused. `created_at` is a signed 64-bit integer, so -5 passes and
  // 9223372036854775808 does not. Two receipts may share a request key under different
  // connections, but not under the same one. A digest is 64 hex digits in either case.
  std::vector<Case> cases = {
      {"{}", true},
      {"[]", false},
      {R"({"_harbrine_native":null})", false},
      {R"({"_harbrine_native":"x"})", false},
      {native_with(""), true},
      {native_with(R"(,"extra":1)"), false},
      {R"({"_harbrine_native":[1,"0f8fad5b-d9cb-469f-a165-70867728950e","5",[],{}]})", true},
      {R"({"_harbrine_native":[1,"0f8fad5b-d9cb-469f-a165-70867728950e","5",[]]})", false},
      {R"({"_harbrine_native":{"creation_receipts":[],"revision":"0","schema_version":1,"store_epoch":"0f8fad5b-d9cb-469f-a165-70867728950e"}})",
       false},
      {native_with(R"(,"schema_version":2)"), false},
      {native_with(R"(,"schema_version":1.0)"), false},
      {native_with(R"(,"schema_version":-1)"), false},
      {native_with(R"(,"revision":"")"), false},
      {native_with(R"(,"revision":"+1")"), false},
      {native_with(R"(,"revision":"01")"), false},
      {native_with(R"(,"revision":"-1")"), false},
      {native_with(R"(,"revision":"18446744073709551616")"), false},
      {native_with(R"(,"revision":"18446744073709551615")"), true},
      {native_with(R"(,"revision":5)"), false},
      {native_with(R"(,"store_epoch":"0F8FAD5B-D9CB-469F-A165-70867728950E")"), true},
      {native_with(R"(,"store_epoch":"{0f8fad5b-d9cb-469f-a165-70867728950e}")"), true},
      {native_with(R"(,"store_epoch":"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e")"), true},
      {native_with(R"(,"store_epoch":"0f8fad5bd9cb469fa16570867728950e")"), true},
      {native_with(R"(,"store_epoch":"not-a-uuid")"), false},
      {native_with(R"(,"created_projects":{")" + c1 + R"(":")" + c2 + R"("})"), true},
      {native_with(R"(,"created_projects":{"p":")" + c2 + R"("})"), false},
      {native_with(R"(,"created_projects":{")" + c1 + R"(":1})"), false},
      {native_with(R"(,"creation_receipts":[)" + receipt(c1, c2) + "]"), true},
      {native_with(R"(,"creation_receipts":[)" + receipt(c1, c2) + "," + receipt(c1, c2) + "]"),
       false},
      {native_with(R"(,"creation_receipts":[)" + receipt(c1, c2) + "," + receipt(c2, c2) + "]"),
       true},
      {native_with(R"(,"creation_receipts":[)" + receipt(c1, c2, R"(,"created_at":-5)") + "]"),
       true},
      {native_with(R"(,"creation_receipts":[)" +
                   receipt(c1, c2, R"(,"created_at":9223372036854775808)") + "]"),
       false},
      {native_with(R"(,"creation_receipts":[)" + receipt(c1, c2, R"(,"created_at":1.5)") + "]"),
       false},
      {native_with(R"(,"creation_receipts":[)" +
                   receipt(c1, c2, R"(,"digest":")" + std::string(64, 'F') + "\"") + "]"),
       true},
      {native_with(R"(,"creation_receipts":[)" +
                   receipt(c1, c2, R"(,"digest":")" + std::string(63, 'a') + "\"") + "]"),
       false},
      {native_with(
           R"(,"creation_receipts":[)" +
           receipt(c1, c2, R"(,"result":{"project_id":")" + c1 + R"(","services":[{"x":1}]})") +
           "]"),
       false},
      {native_with(R"(,"creation_receipts":[)" +
                   receipt(c1, c2,
                           R"(,"result":{"project_id":")" + c1 + R"(","services":[{"id":")" + c2 +
                               R"("}]})") +
                   "]"),
       true},
      {native_with(R"(,"creation_receipts":[5])"), false},
      // The document around the record must read too.
      {R"({"display":{"editor":null}})", false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.doc, 127);
    // Every text must parse as JSON, so that a refusal below comes from the load rules and not
    // from the parser.
    ASSERT_TRUE(v.ok()) << c.doc;
    EXPECT_EQ(load_config_document(std::move(v).value()).has_value(), c.loads) << c.doc;
  }
}

TEST(NativeRecord, ReceiptLimits) {
  // 256 receipts of one connection are accepted, a 257th is not.
  std::vector<json::Value> receipts;
  // All share one connection and have distinct request keys, 1000 to 1256, so the count is the one
  // rule they can break.
  for (int i = 0; i < 257; ++i) receipts.push_back(parse(receipt(uuid_n(1), uuid_n(1000 + i))));
  Native n = sample_native();
  n.creation_receipts.assign(receipts.begin(), receipts.begin() + 256);
  EXPECT_TRUE(validate_native_record(n));
  n.creation_receipts = receipts;
  EXPECT_FALSE(validate_native_record(n));

  // The 2 MiB bound is on the compact encoding, inclusive.
  Native big = sample_native();
  // Size of the encoded list with an empty pad, brackets included. Each x needs no escape and adds
  // exactly one byte, so limit minus this size is the pad that fills the limit.
  const size_t one =
      encode_json_values({parse(receipt(uuid_n(1), uuid_n(1), R"(,"pad":"")"))}).size();
  const size_t pad_total = kMaxReceiptsBytes - one;  // one receipt padded to exactly the limit
  big.creation_receipts = {
      parse(receipt(uuid_n(1), uuid_n(1), R"(,"pad":")" + std::string(pad_total, 'x') + "\""))};
  // Checks the arithmetic itself, so the two results below really stand for the limit and one byte
  // over it.
  ASSERT_EQ(encode_json_values(big.creation_receipts).size(), kMaxReceiptsBytes);
  EXPECT_TRUE(validate_native_record(big));
  big.creation_receipts = {
      parse(receipt(uuid_n(1), uuid_n(1), R"(,"pad":")" + std::string(pad_total + 1, 'x') + "\""))};
  EXPECT_FALSE(validate_native_record(big));
}

TEST(NativeRecord, MintedRecordAndKeptTexts) {
  Native a = mint_native_record(), b = mint_native_record();
  EXPECT_EQ(a.revision, "0");
  EXPECT_EQ(a.schema_version, 1u);
  EXPECT_NE(a.store_epoch, b.store_epoch);
  // The hyphenated form has 36 characters. Index 14 follows groups of 8 and 4 digits and two
  // hyphens, and holds the UUID version, 4 for a random one. Letters are lowercase.
  EXPECT_EQ(a.store_epoch.size(), 36u);
  EXPECT_EQ(a.store_epoch[14], '4');
  EXPECT_EQ(a.store_epoch.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_TRUE(validate_native_record(a));

  auto loaded = load_config_document(
      parse(native_with(R"(,"store_epoch":"{0F8FAD5B-D9CB-469F-A165-70867728950E}")")));
  ASSERT_TRUE(loaded.has_value());
  // The epoch keeps its braces and capitals. It is checked as a UUID but not rewritten, so
  // comparing epochs as text is sensitive to the spelling.
  EXPECT_EQ(loaded->second.store_epoch, "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
  // The index counts from zero and matches the array form above, where the projects are the fifth
  // value. Names are case-sensitive.
  EXPECT_EQ(native_field_index("created_projects"), std::optional<size_t>(4));
  EXPECT_FALSE(native_field_index("Revision").has_value());
}

}  // namespace
}  // namespace harbrine
