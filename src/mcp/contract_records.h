// The shared records of the tool contract, each checked on its own. The store
// accepts hand-edited records the contract cannot carry (an id that is no
// UUID, a name over 200 characters); list replies leave such a record out
// rather than fail the whole reply's output check.
#pragma once

#include <cstdint>

#include "core/json.h"

namespace harbrine::mcp {

enum class ContractRecord : uint8_t { GrantView, ProjectSummary, ServiceSummary, ActionSummary };

// Whether `value` satisfies the record's definition in the contract. The
// definitions are compiled once per process, with the catalogue's compiler.
bool fits_contract_record(ContractRecord record, const json::Value& value);

}  // namespace harbrine::mcp
