/*
 * Checks single records, and looks up text limits, against the output schemas of the tool
 * contract. A record's definition is taken from the schema of a tool that carries it, compiled
 * into a validator and kept for the life of the process. A missing tool, definition table or
 * length limit ends in fatal, because the callers name fixed parts of the contract and not user
 * input.
 */
#include "mcp/contract_records.h"

#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "core/fatal.h"
#include "mcp/catalog/json_schema.h"
#include "mcp/protocol/tool_contract.h"

namespace harbrine::mcp {

namespace {

struct RecordSource {
  std::string_view definition;
  std::string_view tool;  // whose output schema carries the definition
};

// Indexed by the numeric value of ContractRecord, so the rows must stay in the order of its
// enumerators.
constexpr std::array<RecordSource, 4> kSources{{
    {"GrantView", "get_capabilities"},
    {"ProjectSummary", "list_projects"},
    {"ServiceSummary", "list_services"},
    {"ActionSummary", "list_actions"},
}};

SchemaValidator compile_record(const RecordSource& source) {
  const ContractTool* tool = find_contract_tool(source.tool);
  if (tool == nullptr) fatal("tool contract: no tool for a shared record");
  const json::Value* dialect = tool->output_schema.find("$schema");
  const json::Value* defs = tool->output_schema.find("$defs");
  if (dialect == nullptr || defs == nullptr) fatal("tool contract: a record without $defs");
  // The definition with its neighbours, so that its own references resolve.
  return compile_tool_schema(json::Object{{"$schema", *dialect},
                                          {"$defs", *defs},
                                          {"$ref", "#/$defs/" + std::string(source.definition)}});
}

}  // namespace

bool fits_contract_record(ContractRecord record, const json::Value& value) {
  // The first call compiles all four definitions, so a broken one is fatal whichever record was
  // asked for.
  static const std::array<SchemaValidator, 4> validators = [] {
    std::array<SchemaValidator, 4> out;
    for (size_t i = 0; i < kSources.size(); ++i) out[i] = compile_record(kSources[i]);
    return out;
  }();
  return validators[static_cast<size_t>(record)].valid(value);
}

size_t contract_max_length(std::string_view tool, std::initializer_list<std::string_view> path) {
  const ContractTool* entry = find_contract_tool(tool);
  if (entry == nullptr) fatal("tool contract: no tool " + std::string(tool));
  const json::Value* at = &entry->output_schema;
  for (std::string_view key : path) {
    if (at->is_array()) {
      // An element by its index, as in "oneOf", "0".
      size_t index = 0;
      // The whole key must be a number within the array: "0" takes the first item, while "0x" or
      // an index past the end ends the walk and leads to the fatal below.
      const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
      const json::Array& items = at->as_array();
      at = ec == std::errc() && end == key.data() + key.size() && index < items.size()
               ? &items[index]
               : nullptr;
    } else {
      at = at->is_object() ? at->find(key) : nullptr;
    }
    if (at == nullptr) break;
  }
  const json::Value* max = at != nullptr && at->is_object() ? at->find("maxLength") : nullptr;
  if (max == nullptr || max->kind() != json::Kind::Unsigned) {
    fatal("tool contract: no maxLength where " + std::string(tool) + " returns a limited text");
  }
  return static_cast<size_t>(max->as_unsigned());
}

}  // namespace harbrine::mcp
