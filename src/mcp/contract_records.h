// The shared records of the tool contract, each checked on its own. The store
// accepts hand-edited records the contract cannot carry (an id that is no
// UUID, a name over 200 characters); list replies leave such a record out
// rather than fail the whole reply's output check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/json.h"

namespace harbrine::mcp {

enum class ContractRecord : uint8_t { GrantView, ProjectSummary, ServiceSummary, ActionSummary };

// Whether `value` satisfies the record's definition in the contract. The
// definitions are compiled once per process, with the catalogue's compiler.
bool fits_contract_record(ContractRecord record, const json::Value& value);

// The maxLength the contract gives the text at `path` of `tool`'s output
// schema (member names from the schema's root). Fatal when there is none:
// the callers name fields the contract limits.
size_t contract_max_length(std::string_view tool, std::initializer_list<std::string_view> path);

}  // namespace harbrine::mcp
