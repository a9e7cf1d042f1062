// The tool contract: one JSON document compiled into both programs, naming
// the fourteen MCP tools with their descriptions, behaviour hints and the
// input and output schemas of each. The bridge advertises the tools from it;
// the application compiles its schemas into validators (mcp/catalog).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

// The document's bytes, embedded at build time (harbrine_embed). A trailing
// NUL follows but is not counted in the size.
extern const unsigned char tool_contract_json[];
extern const std::size_t tool_contract_json_size;

namespace harbrine {

// The document exactly as embedded: two-space pretty JSON ending in a line
// feed. The dispatcher reads it again for its refusal messages.
std::string_view tool_contract_text();

// The document parsed once per process (the first call parses; later calls
// from any thread get the same tree). A text that does not parse is a broken
// invariant and fatal.
const json::Value& tool_contract();

// The four behaviour hints of a tool entry.
struct ToolAnnotations {
  bool read_only_hint = false;
  bool destructive_hint = false;
  bool idempotent_hint = false;
  bool open_world_hint = false;
};

// One tool entry of the contract. `input_schema`, `output_schema` and
// `annotations` are the entry's members as written ("inputSchema",
// "outputSchema", "annotations"); `title` is absent in this contract but
// passed on if an entry ever carries one.
struct ContractTool {
  std::string name;
  std::optional<std::string> title;
  std::string description;
  json::Value input_schema;
  json::Value output_schema;
  json::Value annotations;
  ToolAnnotations hints;
};

// The tool entries in document order, read once. An entry that does not have
// the contract's shape is a broken invariant and fatal.
const std::vector<ContractTool>& contract_tools();

// The entry named `name`, or null.
const ContractTool* find_contract_tool(std::string_view name);

}  // namespace harbrine
