// The catalogue is what the dispatcher checks every call and every reply
// with. The corpus below is shared with tests/schema, which runs the same
// cases through Ajv: both must reach the verdicts written in it, so the
// application refuses exactly what a client reading the advertised schemas
// expects to be refused (stricter only where the contract's formats are).
#include "mcp/catalog/tool_catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "mcp/protocol/tool_contract.h"
#include "support/support.h"

namespace harbrine {
namespace {

using ::testing::ExitedWithCode;

// A text that does not parse is recorded as a test failure but does not stop the test: the caller
// gets a null value and goes on with it.
json::Value parse(std::string_view text) {
  auto v = json::parse(text, 64);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message);
  return v.ok() ? std::move(v).value() : json::Value();
}

// Comparing the collected names with a fixed list checks three things at once: no tool is missing,
// none is extra, and iteration follows name order. A tool added to the contract has to be added
// here at its alphabetical place.
TEST(ToolCatalog, HoldsTheFourteenToolsInNameOrder) {
  const ToolCatalog& catalog = load_tool_catalog();
  std::vector<std::string> names;
  for (const auto& [name, tool] : catalog) {
    EXPECT_EQ(name, tool.name);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "add_services", "create_project", "get_action_run", "get_capabilities",
                       "get_creation_result", "get_project", "get_service_logs",
                       "get_service_status", "list_actions", "list_projects", "list_services",
                       "start_service", "stop_service", "update_service"}));
  EXPECT_EQ(catalog.find(std::string_view("run_action")), catalog.end());
}

// Eight threads ask for the catalogue at the same time and record the address they got. Addresses
// are compared, not contents, because two separately built catalogues would be equal in content.
TEST(ToolCatalog, IsBuiltOnceForAllThreads) {
  std::vector<const ToolCatalog*> seen(8, nullptr);
  std::vector<bool> verdicts(8, false);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        seen[i] = &load_tool_catalog();
        const CatalogTool& tool = seen[i]->at("start_service");
        // Apart from its last field the call is well formed. Inside the raw string the \n is a
        // JSON escape, so the generation reaches the check as a 5 followed by a newline. It must
        // be refused, which catches a pattern match whose end anchor also accepts the place before
        // a final newline.
        verdicts[i] = matches_input_schema(
            tool, parse(R"({"project_id": "6f1c2b8e-3d4a-4e5f-9a6b-7c8d9e0f1a2b",
            "service_id": "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "expected_app_instance_id":
            "11111111-2222-4333-8444-555555555555", "expected_revision": "1", "expected_generation": "5\n"})"));
      });
    }
    // Joining comes before the results are read below, and before the vector is destroyed, since
    // destroying a thread that is still joinable terminates the program.
    for (auto& t : threads) t.join();
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], &load_tool_catalog());
    EXPECT_FALSE(verdicts[i]);
  }
}

TEST(ToolCatalog, OutputCheckCoversTheWholeEnvelope) {
  const CatalogTool& tool = load_tool_catalog().at("get_action_run");
  json::Value envelope = parse(R"({"config_revision": "7", "data": {"run": null}, "ok": true,
      "observed_at": "2026-12-19T01:44:15Z", "schema_version": 1,
      "app_instance_id": "11111111-2222-4333-8444-555555555555",
      "store_epoch": "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})");
  EXPECT_TRUE(matches_output_schema(tool, envelope));
  // The changed member lies outside "data", so a check that looked only at the tool's own result
  // would still accept this envelope.
  envelope.put("app_instance_id", "abc");
  EXPECT_FALSE(matches_output_schema(tool, envelope));
  // The arguments check is the other schema.
  EXPECT_FALSE(matches_input_schema(tool, envelope));
}

TEST(ToolCatalog, BuildsFromADocumentWithTheLaterOfTwoNamesStanding) {
  // Both entries are named "t" and differ in one point: the first input schema has no constraint
  // and would accept the number 5, while the second asks for an object. The refusal of 5 below
  // therefore shows which of the two was kept.
  const ToolCatalog catalog = build_tool_catalog(parse(R"({"tools": [
      {"name": "t", "inputSchema": {"$schema": "https://json-schema.org/draft/2020-12/schema"},
       "outputSchema": {"$schema": "https://json-schema.org/draft/2020-12/schema"}},
      {"name": "t", "inputSchema": {"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object"},
       "outputSchema": {"$schema": "https://json-schema.org/draft/2020-12/schema"}}]})"));
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_FALSE(matches_input_schema(catalog.at("t"), json::Value(5)));
}

TEST(ToolCatalogDeathTest, ADocumentThatDoesNotLoadIsFatal) {
  // The build runs in a child process, so its exit with code 101 does not end the test run. The
  // last argument is a pattern matched against what the child wrote to stderr.
  EXPECT_EXIT(build_tool_catalog(parse(R"({"tools": {}})")), ExitedWithCode(101),
              "tools is not an array");
  EXPECT_EXIT(build_tool_catalog(parse(R"({})")), ExitedWithCode(101), "tools is not an array");
  EXPECT_EXIT(build_tool_catalog(parse(R"({"tools": [{"name": 1}]})")), ExitedWithCode(101),
              "name is not a string");
  // A missing schema is compiled as null, which is no schema.
  EXPECT_EXIT(build_tool_catalog(parse(R"({"tools": [{"name": "t",
                  "inputSchema": {"$schema": "https://json-schema.org/draft/2020-12/schema"}}]})")),
              ExitedWithCode(101), "^catalog schema\n$");
}

// ---- the shared corpus ----

void expand(json::Value& v) {
  // Replaces an object such as {"$repeat": ["ab", 3]} by the string "ababab", in place and at any
  // depth, so the corpus can describe very long strings briefly.
  if (v.is_array()) {
    for (json::Value& item : v.as_array()) expand(item);
  } else if (v.is_object()) {
    const json::Object& o = v.as_object();
    // The marker counts only when it is the sole member. An object with further members is walked
    // like ordinary data.
    if (o.size() == 1 && o[0].key == "$repeat") {
      const json::Array& args = o[0].value.as_array();
      std::string text;
      for (uint64_t i = 0; i < args.at(1).as_unsigned(); ++i) text += args.at(0).as_string();
      // The assignment destroys the object that `o` and `args` refer to, so the text is finished
      // first and nothing reads them afterwards.
      v = json::Value(std::move(text));
      return;
    }
    for (json::Member& m : v.as_object()) expand(m.value);
  }
}

std::vector<std::string> tokens(const std::string& pointer) {
  // Splits a JSON Pointer into its unescaped tokens: "/a~1b/0" gives "a/b" and "0". The leading
  // slash is required, and a trailing one yields a last token that is empty.
  EXPECT_EQ(pointer.substr(0, 1), "/") << pointer;
  std::vector<std::string> out;
  size_t pos = 1;
  while (true) {
    const size_t slash = pointer.find('/', pos);
    std::string t =
        pointer.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // The order of the two replacements matters. "~01" stands for the text "~1"; undoing "~0"
    // first would produce "~1" and then wrongly turn it into a slash.
    for (size_t i = 0; (i = t.find("~1", i)) != std::string::npos;) t.replace(i, 2, "/");
    for (size_t i = 0; (i = t.find("~0", i)) != std::string::npos;) t.replace(i, 2, "~");
    out.push_back(t);
    if (slash == std::string::npos) return out;
    pos = slash + 1;
  }
}

// The member or element that holds the last token of `pointer`.
json::Value& parent_of(json::Value& root, const std::vector<std::string>& ts) {
  json::Value* at = &root;
  // Stops one token early, because the caller needs the container in order to erase or assign the
  // last token. For "/services/2/name" the result is element 2 of "services".
  for (size_t i = 0; i + 1 < ts.size(); ++i) {
    at = at->is_array() ? &at->as_array().at(std::stoul(ts[i])) : at->find(ts[i]);
    if (at == nullptr) {
      ADD_FAILURE() << "pointer leads nowhere at " << ts[i];
      return root;
    }
  }
  return *at;
}

json::Value materialise(const json::Value& c, const json::Value& bases) {
  // The starting value is copied, so the edits of one case do not reach the bases used by later
  // ones. Removals come before assignments.
  json::Value value = c.find("value") ? *c.find("value") : *bases.find(c.find("base")->as_string());
  if (const json::Value* unset = c.find("unset")) {
    for (const json::Value& p : unset->as_array()) {
      const auto ts = tokens(p.as_string());
      json::Value& parent = parent_of(value, ts);
      if (parent.is_array()) {
        // Removals apply one after another, so a later index refers to the array as already
        // shortened: taking 0 and then 1 from [a, b, c] leaves [b].
        parent.as_array().erase(parent.as_array().begin() +
                                static_cast<std::ptrdiff_t>(std::stoul(ts.back())));
      } else {
        // Removing a member that is not there fails the test, since a mistyped pointer would
        // otherwise leave the case testing something else.
        EXPECT_TRUE(parent.erase(ts.back())) << p.as_string();
      }
    }
  }
  if (const json::Value* set = c.find("set")) {
    for (const json::Member& m : set->as_object()) {
      const auto ts = tokens(m.key);
      json::Value& parent = parent_of(value, ts);
      if (parent.is_array()) {
        // An array element can be replaced but not appended; an index past the end throws.
        parent.as_array().at(std::stoul(ts.back())) = m.value;
      } else {
        parent.put(ts.back(), m.value);
      }
    }
  }
  // Expansion comes last so that repeats work in the base, in a case's own value and in what "set"
  // put there.
  expand(value);
  return value;
}

TEST(ToolCatalog, CorpusVerdicts) {
  const json::Value corpus = parse(testing::read_file(HARBRINE_SCHEMA_CORPUS));
  const json::Value& bases = *corpus.find("bases");
  const ToolCatalog& catalog = load_tool_catalog();
  std::set<std::string> covered;
  size_t cases = 0;
  for (const json::Value& c : corpus.find("cases")->as_array()) {
    const std::string& name = c.find("name")->as_string();
    const std::string& tool_name = c.find("tool")->as_string();
    const std::string& which = c.find("schema")->as_string();
    const auto tool = catalog.find(tool_name);
    ASSERT_NE(tool, catalog.end()) << name;
    // Without this check a misspelt "schema" would silently be judged against the output schema by
    // the conditional below.
    ASSERT_TRUE(which == "input" || which == "output") << name;
    const json::Value value = materialise(c, bases);
    const bool verdict = which == "input" ? matches_input_schema(tool->second, value)
                                          : matches_output_schema(tool->second, value);
    EXPECT_EQ(verdict, c.find("valid")->as_bool())
        << name << ": " << json::write_compact(value).substr(0, 300);
    covered.insert(tool_name + " " + which);
    ++cases;
  }
  // Guards against a corpus that was cut short, with which the loop would pass by checking little
  // or nothing.
  EXPECT_GT(cases, 150u);
  // Fourteen tools with two schemas make 28 pairs, so each schema has at least one case.
  EXPECT_EQ(covered.size(), 28u);
}

}  // namespace
}  // namespace harbrine
