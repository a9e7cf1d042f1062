// The checks of service definitions that the schemas cannot make: what a
// definition means on this machine (a directory that exists and can be
// read, a command that is not blank) and how it sits beside the project's
// other services (names unique by their comparison form). They only read.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_owner.h"
#include "core/json.h"
#include "core/result.h"
#include "mcp/registry.h"

namespace harbrine::mcp {

// The text without its leading and trailing Unicode white space: the form
// in which a name is stored and reported.
std::string_view trim_name(std::string_view name);

// The trimmed name in NFC. Two names are the same when these are equal byte
// for byte; case matters.
std::string name_comparison_form(std::string_view name);

// The "same-path-command" warnings of the arguments' "services" items for
// the project `project_id` (only `services` of that project take part), in
// item order, or "invalid-argument" or "name-conflict". A name clash is
// found before any file-system check of the same item.
Result<std::vector<json::Value>> validate_service_inputs(std::span<const Service> services,
                                                         std::string_view project_id,
                                                         const json::Value& arguments);

// True when a trimmed project name is unusable (it holds U+0000).
bool validate_project_name(std::string_view trimmed);

// True when a project that the connection may read has the same name.
bool project_name_taken(const Connection& connection, const OwnerState& config,
                        std::string_view trimmed);

}  // namespace harbrine::mcp
