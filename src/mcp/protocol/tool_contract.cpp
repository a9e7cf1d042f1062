/*
 * Gives access to the embedded contract as raw text, as a parsed tree and as a list of typed tool
 * entries. The layers build on one another lazily: the first lookup reads the list, which parses
 * the tree, which views the embedded bytes. Both results live in function-local statics and are
 * constant afterwards, so references to them can be kept. Anything out of shape ends in fatal()
 * instead of an error value.
 */
#include "mcp/protocol/tool_contract.h"

#include <string>

#include "core/fatal.h"

namespace harbrine {
namespace {

// Deep enough for every schema in the document, which nests about a dozen
// levels; the text is ours, so the bound only guards against an accident.
constexpr size_t kMaxDepth = 64;

// Being noreturn matters to the callers: they dereference a pointer right after the check that
// would have ended here.
[[noreturn]] void broken(std::string_view what) {
  fatal(std::string("tool contract: ") + std::string(what));
}

// The reference points into the tree that holds `entry`, so it lasts as long as that tree does;
// read_tools copies the string.
const std::string& member_string(const json::Value& entry, std::string_view key) {
  const json::Value* v = entry.find(key);
  if (v == nullptr || !v->is_string()) broken(std::string(key) + " is not a string");
  return v->as_string();
}

bool hint(const json::Value& annotations, std::string_view key) {
  const json::Value* v = annotations.find(key);
  if (v == nullptr || !v->is_bool())
    broken(std::string("annotation ") + std::string(key) + " is not a boolean");
  return v->as_bool();
}

std::vector<ContractTool> read_tools() {
  const json::Value* tools = tool_contract().find("tools");
  if (tools == nullptr || !tools->is_array()) broken("tools is not an array");
  std::vector<ContractTool> out;
  for (const json::Value& entry : tools->as_array()) {
    if (!entry.is_object()) broken("a tool entry is not an object");
    ContractTool tool;
    tool.name = member_string(entry, "name");
    // The title alone may be absent. One that is present but not a string is still fatal.
    if (const json::Value* title = entry.find("title")) {
      if (!title->is_string()) broken("title is not a string");
      tool.title = title->as_string();
    }
    tool.description = member_string(entry, "description");
    const json::Value* input = entry.find("inputSchema");
    const json::Value* output = entry.find("outputSchema");
    const json::Value* annotations = entry.find("annotations");
    if (input == nullptr || !input->is_object()) broken("inputSchema is not an object");
    if (output == nullptr || !output->is_object()) broken("outputSchema is not an object");
    if (annotations == nullptr || !annotations->is_object()) broken("annotations is not an object");
    tool.input_schema = *input;
    tool.output_schema = *output;
    tool.annotations = *annotations;
    // The values are matched to the members of ToolAnnotations by position, so this order must
    // follow the declaration; as all four are bool, a swap would compile silently.
    tool.hints =
        ToolAnnotations{hint(*annotations, "readOnlyHint"), hint(*annotations, "destructiveHint"),
                        hint(*annotations, "idempotentHint"), hint(*annotations, "openWorldHint")};
    out.push_back(std::move(tool));
  }
  return out;
}

}  // namespace

std::string_view tool_contract_text() {
  return std::string_view(reinterpret_cast<const char*>(tool_contract_json),
                          tool_contract_json_size);
}

const json::Value& tool_contract() {
  // A function-local static: the first caller parses, concurrent first
  // callers wait for it, later ones read the finished tree without a lock.
  static const json::Value document = [] {
    auto parsed = json::parse(tool_contract_text(), kMaxDepth);
    if (!parsed) broken("not JSON: " + parsed.error().message);
    if (!parsed->is_object()) broken("not an object");
    return std::move(parsed).value();
  }();
  return document;
}

const std::vector<ContractTool>& contract_tools() {
  // If reading has not happened yet, read_tools enters tool_contract() and completes that static
  // first. The dependency runs one way, so the two initialisations can't wait on each other.
  static const std::vector<ContractTool> tools = read_tools();
  return tools;
}

const ContractTool* find_contract_tool(std::string_view name) {
  for (const ContractTool& tool : contract_tools()) {
    // The comparison is exact, including case. The pointer refers to an element of the constant
    // list, so a caller may keep it without owning it.
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

}  // namespace harbrine
