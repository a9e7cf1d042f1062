// The record readers are what turns a hand-edited config.json or a page's
// argument into data; their messages are shown to people and their order
// (byte order of keys, then missing fields) decides which error a user sees.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "config/app_config.h"
#include "config/project.h"
#include "config/service.h"
#include "core/json.h"

namespace harbrine {
namespace {

// Each record reader is wrapped so that it takes parsed JSON and gives back just its error text,
// which lets one table of rows drive readers with different result types. A row's input goes
// through parse, then through the reader picked by its name, and the text that comes back is
// compared whole. The RecordReading tests call the readers directly instead, because they look at
// what a successful read yields: defaults, fallbacks and which duplicate wins. On malformed JSON
// parse records a test failure and still returns a null value, so the calling test carries on with
// that.
json::Value parse(const std::string& text) {
  auto v = json::parse(text, 127);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// Empty text means the read succeeded. The record itself is dropped, so T can be whatever type the
// reader produces.
template <class T>
std::string message_of(const Result<T>& r) {
  return r.ok() ? std::string() : r.error();
}

using Reader = std::function<std::string(const json::Value&)>;

// Built on the first call and kept for the rest of the run, so the rows share one map. The lambdas
// hide the differing Result types behind the one Reader signature; a new reader needs an entry
// here before a row can name it.
const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> table = {
      {"service", [](const json::Value& v) { return message_of(deserialize_service(v)); }},
      {"services", [](const json::Value& v) { return message_of(deserialize_services(v)); }},
      {"readiness", [](const json::Value& v) { return message_of(deserialize_config(v)); }},
      {"project", [](const json::Value& v) { return message_of(deserialize_project(v)); }},
      {"action", [](const json::Value& v) { return message_of(deserialize_project_action(v)); }},
      {"group", [](const json::Value& v) { return message_of(deserialize_action_group(v)); }},
      {"link", [](const json::Value& v) { return message_of(deserialize_project_link(v)); }},
      {"app", [](const json::Value& v) { return message_of(read_app_config(v)); }},
      {"display", [](const json::Value& v) { return message_of(deserialize_display_prefs(v)); }},
  };
  return table;
}

// Holds only pointers. The rows fill them with string literals, which last as long as the program,
// so the copies GoogleTest keeps of a row stay valid.
struct MessageCase {
  // Key into readers() and also the start of the test's name, so it is limited to letters, digits
  // and underscores.
  const char* reader;
  // Must be well-formed JSON: a syntax error would fail in parse before the reader's own message
  // is in question.
  const char* input;
  const char* message;  // empty: reads
};

// Carries no state of its own; it ties the parameter type to the suite name that the test body and
// the instantiation below share.
class ReaderMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ReaderMessages, ReportsTheFirstErrorInItsForm) {
  const auto& c = GetParam();
  // at() throws for a name that is not in the table, so a mistyped reader fails its row instead of
  // adding an empty function. The left side is a std::string, so the text is compared and not the
  // pointer.
  EXPECT_EQ(readers().at(c.reader)(parse(c.input)), c.message) << c.reader << " " << c.input;
}

// Keys are visited in byte order before absent fields are looked for. In
// {"id":"a","name":1,"actions":2} the complaint is about 2, since "actions" sorts before "name",
// and {"banner":null} reports the null although id is absent too. Records may also be arrays with
// fields by position: a service of five elements reads because the sixth is optional, four are too
// few and seven too many. Unknown keys are skipped, and "ID" counts as unknown. Two spellings of
// one field, such as group_id and project_id, are a duplicate.
const MessageCase kMessageCases[] = {
    // Services and their readiness setting.
    {"service", R"({"id":"a","project_id":"p","name":"n","path":"/","command":"c"})", ""},
    {"service", R"({"id":"a","group_id":"p","name":"n","path":"/","command":"c"})", ""},
    {"service", R"({"id":"a","group_id":"p","project_id":"p","name":"n","path":"/","command":"c"})",
     "duplicate field `project_id`"},
    {"service", R"({"project_id":"p","name":"n","command":"c"})", "missing field `id`"},
    {"service", R"({"id":"a","project_id":"p","name":"n","command":"c"})", "missing field `path`"},
    {"service", R"({"id":"a","project_id":"p","name":7,"path":"/","command":"c"})",
     "invalid type: integer `7`, expected a string"},
    {"service", "null", "invalid type: null, expected struct Service"},
    {"service", R"(["a","p","n","/","c"])", ""},
    {"service", R"(["a","p","n","/"])",
     "invalid length 4, expected struct Service with 6 elements"},
    {"service", R"(["a","p","n","/","c",null,1])",
     "invalid length 7, expected fewer elements in array"},
    {"service",
     R"({"id":"a","project_id":"p","name":"n","path":"/","command":"c","readiness":{"url":"u"}})",
     "missing field `mode`"},
    {"service",
     R"({"id":"a","project_id":"p","name":"n","path":"/","command":"c","readiness":{"mode":"tcp","url":"u","x":1}})",
     ""},
    {"readiness", "{}", "missing field `mode`"},
    {"readiness", R"(["http"])", "invalid length 1, expected struct Config with 2 elements"},
    {"readiness", R"(["http","u","x"])", "invalid length 3, expected fewer elements in array"},
    {"readiness", "true", "invalid type: boolean `true`, expected struct Config"},
    {"services", R"({"a":1})", "invalid type: map, expected a sequence"},
    {"services",
     R"([["a","p","n","/","c"],["b","p","n","/","c"],{"id":"c","project_id":"p","name":1.5,"path":"/","command":"c"}])",
     "invalid type: floating point `1.5`, expected a string"},
    // Projects, actions, groups and links.
    {"project", R"({"id":"a","name":"n"})", ""},
    {"project", "{}", "missing field `id`"},
    {"project", R"({"id":"a"})", "missing field `name`"},
    {"project", R"({"ID":"a","name":"n"})", "missing field `id`"},
    {"project", R"({"id":"a","name":7})", "invalid type: integer `7`, expected a string"},
    {"project", R"({"banner":null})", "invalid type: null, expected a string"},
    {"project", R"({"id":"a","name":1,"actions":2})",
     "invalid type: integer `2`, expected a sequence"},
    {"project", R"({"id":"a","name":"n","logo":null})", ""},
    {"project", R"({"id":"a","name":"n","checks":null})",
     "invalid type: null, expected a sequence"},
    {"project", R"({"id":"a","name":"n","collapsed":[1]})",
     "invalid type: integer `1`, expected a string"},
    {"project", R"({"id":"a","name":"n","actions":{}})", "invalid type: map, expected a sequence"},
    {"project", R"({"id":"a","name":"n","actions":[5]})",
     "invalid type: integer `5`, expected struct ProjectAction"},
    {"project",
     R"({"id":"a","name":"n","actions":[{"id":"x","name":"y","command":"z","confirm":"true"}]})",
     "invalid type: string \"true\", expected a boolean"},
    {"project", R"(["a","n"])", ""},
    {"project", R"(["a"])", "invalid length 1, expected struct Project with 10 elements"},
    {"project", R"(["a","n","",null,[],[],[],[],[],"",1])",
     "invalid length 11, expected fewer elements in array"},
    {"project", R"("say \"hi\"\n")",
     "invalid type: string \"say \\\"hi\\\"\\n\", expected struct Project"},
    {"project", R"({"id":"a","name":-3})", "invalid type: integer `-3`, expected a string"},
    {"project", R"({"id":"a","name":2.0})",
     "invalid type: floating point `2.0`, expected a string"},
    {"action", R"({"id":"x","name":"y"})", "missing field `command`"},
    {"action", R"(["x","y"])", "invalid length 2, expected struct ProjectAction with 7 elements"},
    {"group", R"(["g"])", "invalid length 1, expected struct ActionGroup with 2 elements"},
    {"link", R"({"id":"l"})", "missing field `url`"},
    {"link", R"({"id":"l","url":"u"})", ""},
    {"link", R"(["l"])", "invalid length 2, expected struct ProjectLink with 3 elements"},
    // The document and its display preferences.
    {"app", "{}", ""},
    {"app", R"({"groups":[],"projects":[]})", "duplicate field `projects`"},
    {"app", R"({"display":null})", "invalid type: null, expected struct DisplayPrefs"},
    {"app", R"({"projects":null})", "invalid type: null, expected a sequence"},
    {"app", R"({"menu_bar_notice_sent":1})", "invalid type: integer `1`, expected a boolean"},
    {"app", R"({"last_project_id":3})", "invalid type: integer `3`, expected a string"},
    {"app", "7", "invalid type: integer `7`, expected struct AppConfig"},
    // Byte order: "display" is met before "services".
    {"app", R"({"services":1,"display":{"editor":null}})", "invalid type: null, expected a string"},
    {"display", R"({"editor":null})", "invalid type: null, expected a string"},
    {"display", R"({"text_scale":"1"})", "invalid type: string \"1\", expected f32"},
    {"display", R"({"text_scale":null})", "invalid type: null, expected f32"},
    {"display", R"({"text_scale":1e39})", "invalid type: floating point `1e+39`, expected f32"},
    {"display", R"({"text_scale":2,"unknown":{"x":1}})", ""},
};

// "missing_field_command": the first words of what a case expects ("reads"
// when it reads), in the letters and digits a test name allows.
std::string expected_words(const MessageCase& c) {
  // An empty message has no words, which would leave the test name ending in a bare underscore.
  const std::string_view expected = *c.message ? c.message : "reads";
  std::string words;
  int count = 0;
  bool in_word = false;
  for (char ch : expected) {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    const bool letter = std::isalnum(static_cast<unsigned char>(ch)) != 0;
    // The short circuit makes count rise only on the first character of a word, and the sixth word
    // ends the loop. "invalid type: integer `7`, expected a string" gives
    // invalid_type_integer_7_expected.
    if (letter && !in_word && ++count > 5) break;
    // count already includes the word that starts here, so the first word gets no underscore in
    // front. A run of punctuation such as "`, " adds just one.
    if (letter && !in_word && count > 1) words += '_';
    if (letter) words += ch;
    // Updated last, because the tests above need to know whether the previous character was part
    // of a word.
    in_word = letter;
  }
  return words;
}

// What the listing prints beside each name: stable from run to run.
void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << c.reader << "_" << expected_words(c);
}

// "service_3_missing_field_id": the reader, the row, what it expects.
std::string case_name(const ::testing::TestParamInfo<MessageCase>& row) {
  // The index keeps names unique, which GoogleTest requires: the project rows that read would
  // otherwise share the name project_reads.
  return std::string(row.param.reader) + "_" + std::to_string(row.index) + "_" +
         expected_words(row.param);
}

// The first row becomes Table/ReaderMessages.ReportsTheFirstErrorInItsForm/service_0_reads. A row
// inserted in the middle shifts the index, and so the name, of those after it; filters that use
// full names have to follow.
INSTANTIATE_TEST_SUITE_P(Table, ReaderMessages, ::testing::ValuesIn(kMessageCases), case_name);

// No field of the document is required, so {} reads without a missing-field error and the values
// below are what absent fields turn into.
TEST(RecordReading, DefaultsOfAnEmptyDocument) {
  auto c = read_app_config(parse("{}"));
  // ASSERT and not EXPECT, because the lines below reach into the value, which a failed read does
  // not have.
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->projects.empty());
  EXPECT_TRUE(c->services.empty());
  EXPECT_EQ(c->display.text_scale, 1.0f);
  EXPECT_EQ(c->display.flavour, Flavour::System);
  EXPECT_EQ(c->display.language, Language::En);
  EXPECT_FALSE(c->display.check_view.has_value());
  EXPECT_EQ(c->display.project_view, ProjectView::Tiles);
  // An absent editor becomes an empty string, while check_view and last_project_id keep absence
  // apart as an empty optional.
  EXPECT_EQ(c->display.editor, "");
  EXPECT_FALSE(c->last_project_id.has_value());
  EXPECT_FALSE(c->menu_bar_notice_sent);
}

// A name counts when it is the exact lower-case string, or the sole key of an object whose value
// is null. The other shapes tried here fall back to the default and leave the rest of the record
// readable.
TEST(RecordReading, LenientEnumerationsNeverFail) {
  struct Case {
    const char* flavour;
    Flavour expected;
  };
  // {"dark":null,"light":null} names two choices and falls back to System.
  // {"light":null,"light":null} reads as Light, because the repeated key collapses to one before
  // the keys are counted.
  const Case cases[] = {
      {R"("dark")", Flavour::Dark},
      {R"("Dark")", Flavour::System},
      {"2", Flavour::System},
      {"null", Flavour::System},
      {R"({"dark":1})", Flavour::System},
      {R"({"dark":null,"light":null})", Flavour::System},
      {R"({"dark":null})", Flavour::Dark},
      {"{}", Flavour::System},
      {R"(["dark"])", Flavour::System},
      {R"({"light":null,"light":null})", Flavour::Light},
  };
  for (const auto& c : cases) {
    // The fragment is spliced in as a whole JSON value, so strings in the table bring their own
    // quotes: "dark" gives {"flavour":"dark"}.
    auto d = deserialize_display_prefs(parse(std::string(R"({"flavour":)") + c.flavour + "}"));
    ASSERT_TRUE(d.ok()) << c.flavour;
    EXPECT_EQ(d->flavour, c.expected) << c.flavour;
  }
  // The other enumerations follow the same forms: a plain string for language, a single key with
  // null for project_view.
  auto d = deserialize_display_prefs(parse(R"({"language":"th","project_view":{"list":null}})"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->language, Language::Th);
  EXPECT_EQ(d->project_view, ProjectView::List);
}

// Repeating one spelling of a key is accepted, unlike mixing two spellings of a field, which the
// table above expects to fail. "groups" is the other spelling of "projects", so the group ends up
// in c->projects.
TEST(RecordReading, RepeatedKeysKeepTheLastValue) {
  auto c = read_app_config(parse(
      R"({"services":[["a","p","n","/","c"]],"services":[["b","p","n","/","c"],["c","p","n","/","c"]],"groups":[{"id":"g","name":"G","name":"H"}]})"));
  ASSERT_TRUE(c.ok()) << c.error();
  // The second array replaces the first. Had the two been joined, there would be three services
  // and "a" would come first.
  ASSERT_EQ(c->services.size(), 2u);
  EXPECT_EQ(c->services[0].id, "b");
  ASSERT_EQ(c->projects.size(), 1u);
  EXPECT_EQ(c->projects[0].name, "H");
}

// Nothing is trimmed, filled in or made unique: the spaces around the id, the empty name and the
// repeated "x" survive.
TEST(RecordReading, FieldsAreTakenAsWritten) {
  auto p = deserialize_project(parse(
      R"({"id":" a ","name":"","checks":[1,"two",null,{"b":1,"a":[true]}],"collapsed":["x","x"],"logo":"logo-a.png"})"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->id, " a ");
  // Elements of checks may be of differing kinds. The number, the string, the null and the object
  // count as one entry each.
  EXPECT_EQ(p->checks.size(), 4u);
  EXPECT_EQ(p->collapsed, (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(p->logo, std::optional<std::string>("logo-a.png"));
  auto s = deserialize_service(
      parse(R"({"id":"a","project_id":"p","name":"n","path":"/","command":"c","readiness":null})"));
  ASSERT_TRUE(s.ok());
  // A null readiness means the same as none, whereas a null for checks or actions is a type error.
  EXPECT_FALSE(s->readiness.has_value());
  auto d = deserialize_display_prefs(parse(R"({"text_scale":2,"check_view":null})"));
  ASSERT_TRUE(d.ok());
  // The input 2 is an integer in JSON and is still accepted for a float field.
  EXPECT_EQ(d->text_scale, 2.0f);
  EXPECT_FALSE(d->check_view.has_value());
}

}  // namespace
}  // namespace harbrine
