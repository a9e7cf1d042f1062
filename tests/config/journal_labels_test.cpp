// The journal labels scopes with what the store tells it: these pin the
// conversion from a configuration, run through the journal's own labelling.
#include "config/journal_labels.h"

#include <gtest/gtest.h>

#include "diagnostics/commands.h"

namespace harbrine {
namespace {

TEST(JournalLabels, LabelsComeFromTheConfigurationPassedIn) {
  AppConfig config;
  config.projects.resize(2);
  config.projects[0].id = "web";
  config.projects[0].name = "Web site";
  config.projects[0].actions.resize(1);
  config.projects[0].actions[0].id = "deploy";
  config.projects[0].actions[0].name = "Deploy web";
  config.projects[1].id = "api";
  config.projects[1].actions.resize(1);
  config.projects[1].actions[0].id = "deploy";
  config.projects[1].actions[0].name = "Deploy api";
  config.services.resize(1);
  config.services[0].id = "svc";
  config.services[0].name = "Server";
  std::vector<ScopeEntry> rows = {
      {Scope::app(), {}, std::nullopt},
      {Scope(ScopeKind::Project, "web"), {}, std::nullopt},
      {Scope(ScopeKind::Service, "svc"), {}, std::nullopt},
      {Scope(ScopeKind::Service, "deleted"), {}, "stale"},
      {Scope(ScopeKind::Action, "deploy"), {}, std::nullopt},
      {Scope(ScopeKind::Terminal, "web"), {}, std::nullopt},
  };
  const ScopeNames names = scope_names(config);
  label_scope_entries(rows, &names);
  std::vector<std::optional<std::string>> labels;
  for (const auto& r : rows) labels.push_back(r.label);
  EXPECT_EQ(labels,
            (std::vector<std::optional<std::string>>{"Harbrine", "Web site", "Server", std::nullopt,
                                                     "Deploy web", std::nullopt}));
  label_scope_entries(rows, nullptr);
  for (const auto& r : rows) EXPECT_EQ(r.label, std::nullopt);
}

// Every action is listed, in stored order, however long its ids: the
// journal alone decides what it keeps and what it counts as dropped.
TEST(JournalLabels, EveryActionWithItsProjectInStoredOrder) {
  std::vector<Project> projects(3);
  projects[0].id = "web";
  projects[0].actions.resize(2);
  projects[0].actions[0].id = "build";
  projects[0].actions[1].id = "deploy";
  projects[1].id = "empty";
  projects[2].id = std::string(129, 'p');
  projects[2].actions.resize(1);
  projects[2].actions[0].id = "build";
  std::vector<std::string> got;
  for (const ScopeLabel& l : action_scope_labels(projects)) {
    EXPECT_EQ(l.kind, ScopeKind::Action);
    got.push_back(l.id + "@" + l.label);
  }
  EXPECT_EQ(
      got, (std::vector<std::string>{"build@web", "deploy@web", "build@" + std::string(129, 'p')}));
}

}  // namespace
}  // namespace harbrine
