// What the journal knows of the configuration: plain data its callers derive
// from the store's records (config/journal_labels.h), so the journal never
// reads the store itself.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "diagnostics/event.h"

namespace harbrine {

// One entry of the recorder's label table: an action and the project that
// holds it.
struct ScopeLabel {
  std::string id;  // the action id
  ScopeKind kind = ScopeKind::Action;
  std::string label;  // the id of the project holding the action
};

// The names the scope list shows, by id; an id given twice keeps its first
// name, as a search in stored order would.
struct ScopeNames {
  using ByID = std::map<std::string, std::string, std::less<>>;
  ByID projects;
  ByID services;
  ByID actions;
};

}  // namespace harbrine
