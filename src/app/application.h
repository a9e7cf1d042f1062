// The application: its context from the manifest, the run, the setup hook,
// the run and window events, the tray and the notices.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "shell/assets.h"
#include "shell/gtk/gtk_app.h"

namespace harbrine {

class ProcessManager;

struct AppContext {
  gtk::ShellSettings shell;
  std::string identifier;
  std::string version;
};

// The manifest and the capability of the main window, compiled into the
// program, with the page's assets.
Result<AppContext> build_app_context(EmbeddedAssetSet assets);

// The page's files (generated at build time).
EmbeddedAssetSet page_assets();

// The program: never returns.
[[noreturn]] void run();

Status setup_app(gtk::GtkApp& app);
void handle_run_event(gtk::GtkApp& app, gtk::RunEvent event);
// MCP off, every supervised process stopped, the journal shut down: what
// every way out runs (the Exit run event, a lost display).
void run_exit_sequence(AppHandle& app);
void handle_window_event(gtk::GtkApp& app, gtk::WindowEvent event);
void show_main_window(AppHandle& app);

// One instance per configuration folder: its owner listens for later
// launches, and a launch that the store's lock refused asks it to show its
// window, then ends with status 0. hand_over_to_running_instance returns
// only when no instance answered. The launch's activation token is taken
// from the environment before GTK clears it.
void capture_launch_activation();
void listen_for_later_launches(gtk::GtkApp& app);
void hand_over_to_running_instance(gtk::GtkApp& app);

// Notices: one notification per burst of crashes; the one-time notice when
// the window is closed while services run.
void crash_notification_task(const std::shared_ptr<AppHandle>& app);
// `in_tray`: the close hid the window behind the tray icon (else it was
// minimised). Blocks on the session bus and the commit: the blocking pool.
void show_menu_bar_notice(AppHandle& app, bool in_tray);

// The tray lives for the whole process. Setup makes it; its indicator is
// built at once when a StatusNotifier watcher is on the session bus (a
// failure then ends start-up), else when one appears (a failure then is a
// line on standard error), and then kept in step by its refresh thread.
Status build_tray(gtk::GtkApp& app);
// Whether a host shows the icon now: the indicator is connected to the
// watcher and the watcher has a host. Without that, closing minimises.
bool tray_shown(AppHandle& app);
// The exit removes the tray's icon folder (the process ends without
// destructors).
void remove_tray_icons(gtk::GtkApp& app);
// Whether the session bus has a notification service, running or
// activatable. Blocks on the bus (0.5 s at most): never on the main thread.
bool notification_service_present();

// The asynchronous runtime handed to the managed state that needs it.
struct AsyncRuntime;
AsyncRuntime& async_runtime(AppHandle& app);
void spawn_task(AppHandle& app, std::function<void()> task);
void spawn_blocking(AppHandle& app, std::function<void()> task);
void spawn_after(AppHandle& app, std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace harbrine
