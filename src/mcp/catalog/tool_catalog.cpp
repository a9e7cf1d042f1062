/*
 * Turns a contract document into a map from tool name to a pair of compiled validators, and runs
 * those validators for the dispatcher. A malformed document ends in a fatal error, so callers
 * never see a partly built catalogue.
 */
#include "mcp/catalog/tool_catalog.h"

#include "core/fatal.h"
#include "mcp/protocol/tool_contract.h"

namespace harbrine {

ToolCatalog build_tool_catalog(const json::Value& document) {
  const json::Value* tools = document.find("tools");
  if (tools == nullptr || !tools->is_array()) fatal("tool contract: tools is not an array");
  ToolCatalog catalog;
  for (const json::Value& entry : tools->as_array()) {
    const json::Value* name = entry.find("name");
    if (name == nullptr || !name->is_string()) fatal("tool contract: a tool name is not a string");
    const json::Value* input = entry.find("inputSchema");
    const json::Value* output = entry.find("outputSchema");
    // An absent schema is passed on as null so that compile_tool_schema rejects it; the tool is
    // not skipped.
    CatalogTool tool{name->as_string(), compile_tool_schema(input ? *input : json::Value()),
                     compile_tool_schema(output ? *output : json::Value())};
    // Both arguments are taken by reference, so the key is copied from tool.name before the tool's
    // own name is moved away.
    catalog.insert_or_assign(tool.name, std::move(tool));
  }
  return catalog;
}

const ToolCatalog& load_tool_catalog() {
  // Built by the first caller; a function-local static makes concurrent first
  // callers wait for that one build.
  static const ToolCatalog catalog = build_tool_catalog(tool_contract());
  return catalog;
}

bool matches_input_schema(const CatalogTool& tool, const json::Value& arguments) {
  return tool.input.valid(arguments);
}

bool matches_output_schema(const CatalogTool& tool, const json::Value& envelope) {
  return tool.output.valid(envelope);
}

}  // namespace harbrine
