// What the diagnostics journal is told of a configuration: the labels that
// tie each action to its project, and the names its scope list shows. The
// store computes them, and its callers hand them on, so the journal never
// depends on the store's records.
#pragma once

#include <vector>

#include "config/app_config.h"
#include "config/project.h"
#include "diagnostics/scope_labels.h"

namespace harbrine {

// One label per action of every project, projects and their actions in
// stored order, each naming its project's id. The journal keeps the first 64.
std::vector<ScopeLabel> action_scope_labels(const std::vector<Project>& projects);

// Project, service and action names by id; for an id held twice, the first
// in stored order (projects, then each project's actions).
ScopeNames scope_names(const AppConfig& config);

}  // namespace harbrine
