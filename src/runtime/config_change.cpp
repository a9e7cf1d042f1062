/*
 * Keeps the runtime's records and the journal's labels in step with the stored configuration.
 * After a commit, publish_config_change compares each run with its definition through
 * config_matches_runtime, sends the statuses that changed, refreshes the labels and then emits the
 * event. The traced load reads the same owner's configuration inside a journal operation. The
 * owner, the manager and the journal are looked up in the app's state at each call, and any of
 * them may be absent.
 */
#include "runtime/config_change.h"

#include <utility>
#include <vector>

#include "config/journal_labels.h"
#include "diagnostics/recorder.h"
#include "runtime/events.h"
#include "runtime/shell.h"
#include "shell/app_handle.h"

namespace harbrine {
namespace {

void refresh_scope_labels(AppHandle& app, const AppConfig& config) {
  if (auto diagnostics = app.try_state<Diagnostics>()) {
    set_scope_labels(*diagnostics, action_scope_labels(config.projects));
  }
}

}  // namespace

Result<AppConfig> owner_config_snapshot(AppHandle& app) {
  auto owner = app.try_state<ConfigOwner>();
  if (!owner) return fail("Configuration owner unavailable.");
  return *config_snapshot(*owner).config;
}

Operation begin_config_operation(AppHandle& app, std::string_view kind) {
  std::optional<Diagnostics> diagnostics;
  if (auto d = app.try_state<Diagnostics>()) diagnostics = *d;
  return Operation::begin(std::move(diagnostics), config_operation_event(kind));
}

// Does nothing to an operation already finished, so load_config_traced can call it after its own
// finish.
void finish_config_operation(Operation op) {
  if (!op.finished()) {
    op.fact("category", "unknown");
    op.finish(Outcome::Failed);
  }
}

Result<AppConfig> load_config_traced(AppHandle& app) {
  Operation op = begin_config_operation(app, "load");
  op.record(Outcome::Accepted);
  auto config = owner_config_snapshot(app);
  if (config.ok()) refresh_scope_labels(app, *config);
  op.finish(config.ok() ? Outcome::Succeeded : Outcome::Failed);
  finish_config_operation(std::move(op));
  return config;
}

std::optional<ServiceStatus> config_matches_runtime(const AppConfig& config,
                                                    ProcessManager& manager,
                                                    const std::string& service_id,
                                                    ServiceRuntime& runtime) {
  const Service* saved = nullptr;
  for (const auto& s : config.services) {
    if (s.id == service_id) {
      saved = &s;
      break;
    }
  }
  bool verdict = false;
  if (saved == nullptr) {
    // Set before the verdicts are compared, so a deleted service's run gets the stop request even
    // when its verdict was already false and no status is returned.
    runtime.stop_requested->store(true);
  } else {
    verdict = launch_spec_matches(runtime.launch_spec, *saved);
  }
  if (verdict == runtime.config_matches) return std::nullopt;
  runtime.config_matches = verdict;
  // The conflict report carries its own copy of the verdict, which must change with the run's.
  if (runtime.conflict) runtime.conflict->config_matches = verdict;
  runtime.revision = manager.next_revision();
  return build_service_status(service_id, runtime);
}

void publish_config_change(AppHandle& app, const ConfigSnapshot& snapshot, std::string_view origin,
                           std::optional<std::string> ui_write_id) {
  auto manager = app.try_state<ProcessManager>();
  // Read again from the owner, so the comparison uses what is stored now, while the payload
  // carries the epoch and revision of `snapshot`.
  auto config = owner_config_snapshot(app);
  if (manager && config.ok()) {
    // Statuses are gathered inside with_services and emitted after it, so no event goes out with
    // the table locked.
    std::vector<ServiceStatus> changed = manager->with_services([&](ServiceTable& services) {
      std::vector<ServiceStatus> out;
      for (auto& [id, runtime] : services) {
        if (auto status = config_matches_runtime(*config, *manager, id, runtime)) {
          out.push_back(std::move(*status));
        }
      }
      return out;
    });
    for (const auto& status : changed) (void)emit_service_status_event(app, status);
  }
  if (config.ok()) refresh_scope_labels(app, *config);
  json::Object payload;
  payload.push_back({"store_epoch", snapshot.store_epoch});
  payload.push_back({"revision", snapshot.revision});
  payload.push_back({"origin", std::string(origin)});
  payload.push_back(
      {"ui_write_id", ui_write_id ? json::Value(std::move(*ui_write_id)) : json::Value(nullptr)});
  (void)app.emit("config-changed", json::Value(std::move(payload)));
}

}  // namespace harbrine
