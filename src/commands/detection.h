// Project detection: from marker files and package.json alone (nothing is
// run), the command a folder's service would start with and its framework.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace harbrine {

struct CommandDetection {
  bool cargo = false;
  std::vector<std::string> npm_scripts;  // byte order
  std::optional<std::string> suggestion;
  std::optional<std::string> framework;
};

struct ServiceSuggestion {
  std::string name;
  std::string path;
  std::optional<std::string> suggestion;
};

// "npm run NAME", the name single-quoted unless it is plainly a word: it
// comes from a cloned file and runs in the login shell.
std::string npm_run_command(std::string_view script);

// `folder` is taken to be a folder. Errors: "cannot read package.json: {}",
// "package.json is not valid JSON: {}".
Result<CommandDetection> detect_service_command(const std::string& folder);

// The commands' bodies; `path` is used as given.
Result<CommandDetection> detect_command(const std::string& path);
Result<std::vector<ServiceSuggestion>> scan_services(const std::string& path);
json::Value detect_frameworks(const std::vector<std::string>& paths);

json::Value command_detection_to_value(const CommandDetection& detection);
json::Value service_suggestions_to_value(const std::vector<ServiceSuggestion>& rows);

}  // namespace harbrine
