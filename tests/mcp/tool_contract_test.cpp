// The contract is what every AI client reads about the tools, and what the
// application checks calls against. These tests hold its shape: the entries
// in their order with their hints, standalone schemas that close every
// object, shared definitions that are the same wherever they are repeated,
// and the decided changes to the field limits.
#include "mcp/protocol/tool_contract.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/support.h"

namespace harbrine {
namespace {

// Keys come out in stored order, so comparing the result with a list checks the order of members
// as well as their names.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> out;
  for (const json::Member& m : object.as_object()) out.push_back(m.key);
  return out;
}

std::vector<std::string> strings_of(const json::Value& array) {
  std::vector<std::string> out;
  for (const json::Value& v : array.as_array()) out.push_back(v.as_string());
  return out;
}

// Follows object keys from `v` downwards and returns a reference into it, without copying. A
// missing key fails the test and ends the walk with a null, which is static so that the returned
// reference stays valid.
const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* p = &v;
  for (std::string_view key : path) {
    p = p->find(key);
    if (p == nullptr) {
      ADD_FAILURE() << "no member " << key;
      static const json::Value null_value;
      return null_value;
    }
  }
  return *p;
}

TEST(ToolContract, EmbeddedTextIsTheSourceFileByteForByte) {
  EXPECT_EQ(tool_contract_text(), testing::read_file(HARBRINE_TOOL_CONTRACT_FILE));
  EXPECT_EQ(tool_contract_text().back(), '\n');
  // The 26 characters run from the opening brace to the comma after the version. Unlike the
  // comparison with the file, this line pins the layout itself: a line break after the brace and
  // an indent of two spaces.
  EXPECT_EQ(tool_contract_text().substr(0, 26), "{\n  \"contract_version\": 1,");
}

TEST(ToolContract, TopLevelKeysAndValues) {
  const json::Value& doc = tool_contract();
  // The comparison is by order as well, so moving a top-level member fails here even though the
  // JSON means the same.
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"contract_version", "protocol_versions",
                                                    "schema_dialect", "notes", "tools"}));
  EXPECT_EQ(at(doc, {"contract_version"}), json::Value(1));
  EXPECT_EQ(strings_of(at(doc, {"protocol_versions"})),
            (std::vector<std::string>{"2025-11-25", "2026-07-28"}));
  EXPECT_EQ(at(doc, {"schema_dialect"}), json::Value("2020-12"));
  ASSERT_EQ(at(doc, {"notes"}).as_array().size(), 5u);
  EXPECT_EQ(
      at(doc, {"notes"}).as_array()[0],
      json::Value(
          "All catalog schemas are standalone when advertised; strip the catalog wrapper only."));
}

TEST(ToolContract, EntriesInOrderWithTheirHints) {
  struct Expected {
    std::string name;
    bool read_only, destructive, idempotent;
  };
  const std::vector<Expected> expected = {
      {"get_capabilities", true, false, true},   {"list_projects", true, false, true},
      {"get_project", true, false, true},        {"list_services", true, false, true},
      {"get_service_status", true, false, true}, {"list_actions", true, false, true},
      {"get_action_run", true, false, true},     {"get_creation_result", true, false, true},
      {"create_project", false, false, true},    {"add_services", false, false, true},
      {"start_service", false, true, false},     {"stop_service", false, true, false},
      {"update_service", false, true, false},    {"get_service_logs", true, false, true},
  };
  const auto& tools = contract_tools();
  // Fatal on a mismatch, because the loop below uses one index for the parsed tools, the expected
  // rows and the raw entries.
  ASSERT_EQ(tools.size(), expected.size());
  // The raw JSON is held beside the parsed tools, to show that parsing kept the schemas unchanged
  // and that the entries carry no members beyond those listed.
  const json::Value& raw = at(tool_contract(), {"tools"});
  for (size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(tools[i].name, expected[i].name);
    EXPECT_EQ(tools[i].hints.read_only_hint, expected[i].read_only);
    EXPECT_EQ(tools[i].hints.destructive_hint, expected[i].destructive);
    EXPECT_EQ(tools[i].hints.idempotent_hint, expected[i].idempotent);
    // These two hold for all the tools alike, which is why the table above has no column for them.
    EXPECT_FALSE(tools[i].hints.open_world_hint);
    EXPECT_FALSE(tools[i].title.has_value());
    EXPECT_FALSE(tools[i].description.empty());
    EXPECT_EQ(keys_of(raw.as_array()[i]),
              (std::vector<std::string>{"name", "description", "inputSchema", "outputSchema",
                                        "annotations"}));
    EXPECT_EQ(keys_of(tools[i].annotations),
              (std::vector<std::string>{"readOnlyHint", "destructiveHint", "idempotentHint",
                                        "openWorldHint"}));
    EXPECT_EQ(tools[i].input_schema, at(raw.as_array()[i], {"inputSchema"}));
    EXPECT_EQ(tools[i].output_schema, at(raw.as_array()[i], {"outputSchema"}));
    // Compares addresses: the lookup must return the entry of contract_tools() itself, not an
    // equal copy.
    EXPECT_EQ(find_contract_tool(expected[i].name), &tools[i]);
  }
  EXPECT_EQ(find_contract_tool("run_action"), nullptr);
}

// Walks every subschema of `schema`, calling `visit(subschema, where)`;
// `where` tells the places that are allowed to stay open.
enum class Place { Root, IfCondition, Other };

template <class F>
void walk(const json::Value& schema, Place place, F& visit) {
  // A schema can also be a plain boolean, as in "additionalProperties": false. It has nothing
  // below it and is not passed to `visit`.
  if (!schema.is_object()) return;
  visit(schema, place);
  for (const json::Member& m : schema.as_object()) {
    const json::Value& v = m.value;
    // The keys in these two objects are names chosen by the contract, not keywords. Stepping
    // straight to their values keeps a property that happens to be called "items" or "if" from
    // being read as a keyword.
    if (m.key == "properties" || m.key == "$defs") {
      for (const json::Member& p : v.as_object()) walk(p.value, Place::Other, visit);
    } else if (m.key == "allOf" || m.key == "anyOf" || m.key == "oneOf") {
      for (const json::Value& s : v.as_array()) walk(s, Place::Other, visit);
    } else if (m.key == "if") {
      // The exemption covers the condition's own schema and no deeper level: schemas under its
      // "properties" are walked as Other again and have to be closed.
      walk(v, Place::IfCondition, visit);
    } else if (m.key == "items" || m.key == "then" || m.key == "not" ||
               m.key == "additionalProperties") {
      walk(v, Place::Other, visit);
    }
  }
}

TEST(ToolContract, SchemasAreStandaloneAndCloseEveryObject) {
  for (const ContractTool& tool : contract_tools()) {
    for (const bool output : {false, true}) {
      const json::Value& schema = output ? tool.output_schema : tool.input_schema;
      SCOPED_TRACE(tool.name + (output ? " output" : " input"));
      EXPECT_EQ(keys_of(schema)[0], "$schema");
      EXPECT_EQ(at(schema, {"$schema"}),
                json::Value("https://json-schema.org/draft/2020-12/schema"));
      EXPECT_EQ(at(schema, {"type"}), json::Value("object"));
      if (output) {
        // The root of an output schema stays open because the envelope's members are declared
        // inside the "oneOf" branches. "additionalProperties" sees only the "properties" beside
        // it, so a false here would refuse the members those branches declare.
        EXPECT_EQ(schema.find("additionalProperties"), nullptr);
        EXPECT_EQ(at(schema, {"oneOf"}).as_array().size(), 2u);
      }
      auto visit = [&](const json::Value& s, Place place) {
        // A schema counts as describing an object if it has "properties" or names the type
        // "object", so leaving out one of the two does not escape the check.
        const json::Value* props = s.find("properties");
        const json::Value* type = s.find("type");
        const bool object_schema =
            props != nullptr || (type != nullptr && *type == json::Value("object"));
        // A closed condition would stop matching as soon as the object had another member, and its
        // "then" would quietly no longer apply.
        if (!object_schema || place == Place::IfCondition) return;
        if (place == Place::Root && output) return;
        // An absent keyword is compared as null, so leaving it out fails just as true or a
        // subschema does.
        EXPECT_EQ(s.find("additionalProperties") ? *s.find("additionalProperties") : json::Value(),
                  json::Value(false))
            << json::write_compact(s).substr(0, 120);
        // "required" names declared properties, in their order.
        if (const json::Value* required = s.find("required")) {
          std::vector<std::string> declared = props ? keys_of(*props) : std::vector<std::string>{};
          // `next` moves forward only, which is what enforces the order. With a, b, c declared,
          // requiring a, c passes; requiring c, a stops at index 2 for c, then runs to the end
          // looking for a and fails.
          size_t next = 0;
          for (const std::string& name : strings_of(*required)) {
            while (next < declared.size() && declared[next] != name) ++next;
            EXPECT_LT(next, declared.size()) << name << " required out of order or undeclared";
          }
        }
      };
      walk(schema, Place::Root, visit);
    }
  }
}

TEST(ToolContract, SharedDefinitionsAreIdenticalWhereverRepeated) {
  // Both maps are keyed by definition name. `copies` points at the definitions inside the
  // contract, and `users` records which tools carry them; a tool that has one in both its schemas
  // adds two copies but one user.
  std::map<std::string, std::vector<const json::Value*>> copies;
  std::map<std::string, std::set<std::string>> users;
  for (const ContractTool& tool : contract_tools()) {
    for (const json::Value* schema : {&tool.input_schema, &tool.output_schema}) {
      const json::Value* defs = schema->find("$defs");
      if (defs == nullptr) continue;
      for (const json::Member& d : defs->as_object()) {
        // Error differs on purpose between start/stop and the others.
        const std::string name =
            d.key == "Error" && (tool.name == "start_service" || tool.name == "stop_service")
                ? "Error+not-owned"
                : d.key;
        copies[name].push_back(&d.value);
        users[name].insert(tool.name);
      }
    }
  }
  for (const auto& [name, list] : copies) {
    // Comparing with the first copy is enough: if all equal it, they equal one another.
    for (const json::Value* copy : list) EXPECT_EQ(*copy, *list[0]) << name;
  }
  // The twelve are the fourteen tools less start_service and stop_service, whose variant was filed
  // under its own name above.
  EXPECT_EQ(users["Error"].size(), 12u);
  EXPECT_EQ(users["Error+not-owned"], (std::set<std::string>{"start_service", "stop_service"}));
  EXPECT_EQ(users["ServiceInput"], (std::set<std::string>{"add_services", "create_project"}));
  EXPECT_EQ(users["CreationResult"],
            (std::set<std::string>{"add_services", "create_project", "get_creation_result"}));
  const auto codes = [](const json::Value& error) {
    return strings_of(at(error, {"properties", "code", "enum"}));
  };
  // One copy can stand for the rest, as the loop above compared them all.
  const std::vector<std::string> plain = codes(*copies["Error"][0]);
  const std::vector<std::string> owned = codes(*copies["Error+not-owned"][0]);
  ASSERT_EQ(plain.size(), 20u);
  EXPECT_EQ(plain.front(), "unauthorized");
  EXPECT_EQ(plain.back(), "not-found");
  // The variant must be the 20 plain codes in the same order with one more at the end. A code
  // added to just one of the two lists, or put after "not-owned", fails the comparison.
  std::vector<std::string> with_not_owned = plain;
  with_not_owned.push_back("not-owned");
  EXPECT_EQ(owned, with_not_owned);
}

TEST(ToolContract, DecidedLimitsAreApplied) {
  // update_service may not store a command longer than list_services can
  // return.
  const json::Value& update = find_contract_tool("update_service")->input_schema;
  EXPECT_EQ(at(update, {"properties", "changes", "properties", "command", "maxLength"}),
            json::Value(8192));
  // A summary's path and command may be empty.
  const json::Value& services = find_contract_tool("list_services")->output_schema;
  for (const char* field : {"path", "command"}) {
    const json::Value& s = at(services, {"$defs", "ServiceSummary", "properties", field});
    EXPECT_EQ(s.find("minLength"), nullptr) << field;
    // The upper limit is checked too, so that allowing an empty text does not come to mean
    // dropping all limits on its length.
    EXPECT_NE(s.find("maxLength"), nullptr) << field;
  }
  // The store accepts an action with an empty command; its path is left out
  // when empty, so it keeps its minimum.
  const json::Value& actions = find_contract_tool("list_actions")->output_schema;
  const json::Value& action = at(actions, {"$defs", "ActionSummary", "properties"});
  EXPECT_EQ(at(action, {"command"}).find("minLength"), nullptr);
  EXPECT_EQ(at(action, {"command", "maxLength"}), json::Value(8192));
  EXPECT_EQ(at(action, {"path", "minLength"}), json::Value(1));
  // The platform this build reports is in the enumeration.
  const json::Value& caps = find_contract_tool("get_capabilities")->output_schema;
  // The first "oneOf" branch is the success envelope, the one that declares "data". Swapping the
  // branches in the contract would break this lookup.
  const json::Value& data = at(caps, {"oneOf"}).as_array()[0];
  EXPECT_EQ(strings_of(at(data, {"properties", "data", "properties", "platform", "enum"})),
            (std::vector<std::string>{"macos", "windows", "linux"}));
}

}  // namespace
}  // namespace harbrine
