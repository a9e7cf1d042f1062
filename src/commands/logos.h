// Project logos: an image copied into the configuration folder as
// "logo-{project id}.{ext}", and read back as a data URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/app_handle.h"

namespace harbrine {

// The MIME type of a lower-case logo extension, or none.
std::optional<std::string_view> logo_mime_type(std::string_view ext);

// Copies `source_path` into the folder and replies the stored file name; the
// project's logos of other formats are removed first.
Result<std::string> store_project_logo(const AppHandle& app, std::string_view project_id,
                                       std::string_view source_path);

// The logo as "data:{mime};base64,{bytes}", or none when the file is absent.
// Only a plain file name with a logo extension is looked at.
Result<std::optional<std::string>> read_project_logo(const AppHandle& app,
                                                     std::string_view file_name);

}  // namespace harbrine
