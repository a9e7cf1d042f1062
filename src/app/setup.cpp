#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "app/application.h"
#include "app/mcp_storage.h"
#include "app/notice_texts.h"
#include "config/config_owner.h"
#include "diagnostics/panic.h"
#include "diagnostics/recorder.h"
#include "runtime/config_change.h"
#include "runtime/flows.h"
#include "runtime/holder_probe.h"
#include "runtime/metrics.h"
#include "runtime/port_scan.h"
#include "runtime/process_manager.h"
#include "update/updater.h"

namespace harbrine {

namespace {

void start_journal(gtk::GtkApp& app, ProcessManager& manager) {
  auto data_dir = app.app_data_dir();
  std::optional<std::filesystem::path> folder;
  Diagnostics diagnostics = [&] {
    if (!data_dir) return diagnostics_without_storage();
    folder = std::filesystem::path(data_dir.value()) / "diagnostics-v1";
    return start_diagnostics(*folder, app.settings().version);
  }();
  manager.set_diagnostics(diagnostics);
  app.manage(std::make_shared<Diagnostics>(diagnostics));
  if (folder) (void)install_panic_hook(diagnostics, *folder);
}

// Development only: a checked capture fixture starts every project's
// services and brings the window forward for a screenshot.
void site_capture(gtk::GtkApp& app, const ManagerPtr& manager) {
  const char* flag = std::getenv("HARBRINE_SITE_CAPTURE");
  if (!flag || std::string_view(flag) != "1") return;
  auto loaded = owner_config_snapshot(app);
  if (!loaded) {
    std::fprintf(stderr, "harbrine: could not load the site-capture fixture: %s\n",
                 loaded.error().c_str());
    return;
  }
  const AppConfig& config = loaded.value();
  bool fixture = !config.projects.empty();
  for (const Project& p : config.projects) fixture = fixture && p.id.starts_with("capture-");
  for (const Service& s : config.services) fixture = fixture && s.id.starts_with("capture-");
  if (!fixture) {
    std::fputs(
        "harbrine: HARBRINE_SITE_CAPTURE ignored because the dev config is not the checked capture "
        "fixture\n",
        stderr);
    return;
  }
  AppPtr handle = app.shared_from_this();
  for (const Project& project : config.projects) {
    std::vector<Service> services;
    for (const Service& s : config.services)
      if (s.project_id == project.id) services.push_back(s);
    (void)start_project_services(manager, handle, project.id, std::move(services));
  }
  spawn_after(app, std::chrono::milliseconds(350), [handle] {
    handle->post_main([handle] {
      auto* gtk_app = static_cast<gtk::GtkApp*>(handle.get());
      if (!gtk_app->main_window()) return;
      gtk_app->stick_main_window();
      (void)handle->show_main_window();
      (void)handle->focus_main_window();
    });
  });
}

// A document that could not be read was moved aside and the store starts
// empty: the user must learn where their projects went.
void say_config_set_aside(AppHandle& app, const ConfigOwner& owner) {
  const std::filesystem::path& aside = *owner.set_aside();
  std::fprintf(stderr,
               "harbrine: %s could not be read; it was set aside as %s and a new configuration "
               "was started\n",
               owner.path().c_str(), aside.c_str());
  NoticeText text = config_set_aside_notice_text(aside.filename().string());
  app.notify(std::move(text.title), std::move(text.body));
}

}  // namespace

Status setup_app(gtk::GtkApp& app) {
  ManagerPtr manager = app.try_state<ProcessManager>();
  if (!manager) fatal("managed state is not registered");

  start_journal(app, *manager);

  auto owner = open_config_owner(app.settings().identifier, app.state<Diagnostics>());
  if (!owner) {
    if (owner.error().code == OwnerFailure::Taken) hand_over_to_running_instance(app);
    return fail(std::move(owner).error().message);
  }
  std::shared_ptr<ConfigOwner> config_owner(std::move(owner).value());
  app.manage(config_owner);
  listen_for_later_launches(app);
  if (config_owner->set_aside()) say_config_set_aside(app, *config_owner);
  // A relaunch execs in this process: the new image takes the store's lock
  // at its start, so this one lets it go first. The journal's Shutdown in the
  // exit sequence already closed its "owner"; a writer that missed that
  // deadline loses it at the exec, its descriptor being close-on-exec.
  app.add_pre_exec_hook([config_owner] { config_owner->release_lock(); });

  mcp::McpOptions mcp_options;
  mcp_options.app_owner = app.shared_from_this();
  (void)open_mcp_storage(app, std::move(mcp_options));

  // Adopt and replace ask the system who holds the port.
  set_holder_probe(manager_holder_probe(manager));

  // The port scan and the sampler live as managed state, which is also how
  // they are stopped.
  (void)app.manage(std::make_shared<PortScanLoop>(manager, app.shared_from_this()));
  (void)app.manage(
      std::make_shared<MetricsSampler>(manager, app.shared_from_this(), online_cpus()));

  site_capture(app, manager);

  Status tray = build_tray(app);
  if (!tray) return tray;

  (void)app.state<Updater>().start_update_check(app.shared_from_this(), UpdateCheckOrigin::Startup);
  return {};
}

}  // namespace harbrine
