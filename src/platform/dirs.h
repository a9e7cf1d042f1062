// Where the application keeps its files, by the XDG base-directory rules:
// configuration in $XDG_CONFIG_HOME/<identifier> (default ~/.config), data in
// $XDG_DATA_HOME/<identifier> (default ~/.local/share). A relative XDG value
// is ignored, as the XDG rules say.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace harbrine::platform {

Result<std::filesystem::path> config_home();  // error: why it cannot be resolved
Result<std::filesystem::path> data_home();
Result<std::filesystem::path> app_config_dir(std::string_view identifier);
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// The running executable (/proc/self/exe) and the folder that holds it.
Result<std::filesystem::path> current_executable();

}  // namespace harbrine::platform
