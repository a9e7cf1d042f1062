#include <cstdio>

#include "app/application.h"
#include "app/instance_channel.h"
#include "diagnostics/recorder.h"
#include "diagnostics/requests.h"
#include "mcp/service.h"
#include "runtime/metrics.h"
#include "runtime/port_scan.h"
#include "runtime/process_manager.h"
#include "runtime/stop.h"
#include "update/updater.h"

namespace harbrine {

void run_exit_sequence(AppHandle& app) {
  // A launch from now on finds no one to hand over to.
  if (auto channel = app.try_state<InstanceChannel>()) channel->stop();
  if (auto mcp = app.try_state<mcp::McpService>()) mcp::stop_mcp_service(*mcp);
  ManagerPtr manager = app.try_state<ProcessManager>();
  auto diagnostics = app.try_state<Diagnostics>();
  if (!manager || !diagnostics) fatal("the exit sequence found no ProcessManager or Diagnostics");
  // Quitting is marked and the services stopped before the loops are
  // joined: a scan in progress (its programs have seconds each) must not
  // hold back their SIGTERM.
  stop_all_processes(manager);
  if (auto scan = app.try_state<PortScanLoop>()) scan->stop();
  if (auto sampler = app.try_state<MetricsSampler>()) sampler->stop();
  (void)request_diagnostics(*diagnostics, ShutdownCommand{}, kShutdownDeadline);
}

void handle_run_event(gtk::GtkApp& app, gtk::RunEvent event) {
  switch (event) {
    case gtk::RunEvent::ExitRequested:
      return;  // never prevented
    case gtk::RunEvent::Reopen: {
      auto state = app.main_window();
      if (!state || !state->visible.value_or(false)) show_main_window(app);
      return;
    }
    case gtk::RunEvent::Exit:
      run_exit_sequence(app);
      remove_tray_icons(app);
      return;
  }
}

void handle_window_event(gtk::GtkApp& app, gtk::WindowEvent event) {
  switch (event) {
    case gtk::WindowEvent::CloseRequested: {
      app.state<Updater>().note_window_hidden(app);
      // Without a tray icon the window could not come back from a hidden
      // state: it goes to the task bar instead.
      const bool in_tray = tray_shown(app);
      if (in_tray)
        (void)app.hide_main_window();
      else
        app.iconify_main_window();
      AppPtr handle = app.shared_from_this();
      // The commit blocks on file work: the blocking pool, not a worker.
      spawn_blocking(app, [handle, in_tray] { show_menu_bar_notice(*handle, in_tray); });
      return;
    }
    case gtk::WindowEvent::FocusLost: {
      auto state = app.main_window();
      bool hidden = !state || !state->visible.value_or(false) || state->minimized.value_or(true);
      if (hidden) app.state<Updater>().note_window_hidden(app);
      return;
    }
    case gtk::WindowEvent::FocusGained:
      return;
  }
}

void show_main_window(AppHandle& app) {
  if (!app.main_window()) return;
  (void)app.unminimize_main_window();
  (void)app.show_main_window();
  (void)app.focus_main_window();
}

}  // namespace harbrine
