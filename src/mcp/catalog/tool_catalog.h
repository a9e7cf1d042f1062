// The tool catalogue: the contract's schemas compiled into validators, once
// per process. The dispatcher checks every call's arguments with a tool's
// input validator and every finished reply with its output validator.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/json.h"
#include "mcp/catalog/json_schema.h"

namespace harbrine {

struct CatalogTool {
  std::string name;
  SchemaValidator input;   // the entry's "inputSchema"
  SchemaValidator output;  // the entry's "outputSchema": the whole envelope
};

// Ordered by tool name; looked up with a string_view.
using ToolCatalog = std::map<std::string, CatalogTool, std::less<>>;

// The shared catalogue of the built-in contract. The first call builds it;
// concurrent first calls wait for that one build; every call gets the same
// catalogue, which never changes. A contract that does not load is fatal.
const ToolCatalog& load_tool_catalog();

// Builds a catalogue from a contract document (the built-in one goes through
// load_tool_catalog). Fatal when "tools" is not an array, a tool's "name" is
// not a string, or a schema does not compile ("catalog schema"; a missing
// schema is compiled as null, which does not). A later entry with the name of
// an earlier one replaces it.
ToolCatalog build_tool_catalog(const json::Value& document);

// Whether the arguments of a call satisfy the tool's input schema.
bool matches_input_schema(const CatalogTool& tool, const json::Value& arguments);

// Whether a finished envelope satisfies the tool's output schema.
bool matches_output_schema(const CatalogTool& tool, const json::Value& envelope);

}  // namespace harbrine
