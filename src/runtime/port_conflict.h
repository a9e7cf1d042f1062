// A crash caused by a taken port: the port read from the end of the
// service's output, and how the processes holding it relate to the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/records.h"

namespace harbrine {

// The port of the newest bind-failure line among the last 40 lines of
// `output` (raw terminal bytes).
std::optional<uint16_t> conflict_port_from_output(std::string_view output);

// Match of the holders' folders with the service's, and the action offered
// first.
PortClassification classify_conflict(const std::string& service_path,
                                     const std::vector<PortHolder>& holders);

}  // namespace harbrine
