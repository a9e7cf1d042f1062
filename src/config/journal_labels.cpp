/*
 * Flattens a configuration for the journal by walking its stored vectors from front to back, so
 * label order, and which of two equal ids keeps its name, follow the stored order.
 */
#include "config/journal_labels.h"

namespace harbrine {

std::vector<ScopeLabel> action_scope_labels(const std::vector<Project>& projects) {
  std::vector<ScopeLabel> labels;
  for (const auto& project : projects) {
    for (const auto& action : project.actions) {
      labels.push_back(ScopeLabel{action.id, ScopeKind::Action, project.id});
    }
  }
  return labels;
}

// Each kind fills a map of its own, so a project and a service sharing an id both keep their
// names.
ScopeNames scope_names(const AppConfig& config) {
  ScopeNames names;
  // emplace keeps the first name of an id.
  for (const auto& project : config.projects) {
    names.projects.emplace(project.id, project.name);
    for (const auto& action : project.actions) names.actions.emplace(action.id, action.name);
  }
  for (const auto& service : config.services) names.services.emplace(service.id, service.name);
  return names;
}

}  // namespace harbrine
