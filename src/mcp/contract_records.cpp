#include "mcp/contract_records.h"

#include <array>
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
  static const std::array<SchemaValidator, 4> validators = [] {
    std::array<SchemaValidator, 4> out;
    for (size_t i = 0; i < kSources.size(); ++i) out[i] = compile_record(kSources[i]);
    return out;
  }();
  return validators[static_cast<size_t>(record)].valid(value);
}

}  // namespace harbrine::mcp
