/*
 * Puts an icon and menu in the desktop's system tray through AppIndicator and tracks whether a
 * tray host can show them. Startup stores one tray struct as managed state, builds the indicator
 * if a watcher already owns its bus name, then subscribes so that a later watcher triggers the
 * same build. Bus replies and indicator signals update flags on that struct, which are folded into
 * one atomic value. A detached thread polls the service statuses every two seconds and hands
 * changed icons and menus to the main thread. Menu clicks come back as item ids, which are parsed
 * into window, exit or service requests.
 */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "app/application.h"
#include "app/tray.h"
#include "config/config_owner.h"
#include "runtime/commands.h"
#include "runtime/process_manager.h"
#include "runtime/records.h"
#include "shell/gtk/gobject_ptr.h"

namespace harbrine {

namespace {

using gtk::GObjectPtr;

// Used both as the bus name to watch and as the interface name in calls and signal matches.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The tray for the whole process: the watcher it follows on the session bus
// and, once a watcher has been seen, the indicator. Touched on the main
// thread only, but for `shown`.
struct Tray {
  // Weak because the application holds this struct as managed state; a strong pointer back would
  // form a cycle.
  std::weak_ptr<gtk::GtkApp> app;
  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<AppIndicator> indicator;
  GObjectPtr<GtkWidget> menu;
  // Empty until the first build creates a temporary folder; remove_tray_icons takes empty to mean
  // there is nothing to delete.
  std::string icon_dir;
  bool watcher = false;       // the watcher's name has an owner
  uint64_t watcher_seen = 0;  // counts its appearances, so a late reply is dropped
  bool host = false;          // the watcher's IsStatusNotifierHostRegistered
  bool connected = false;     // the indicator's connection-changed
  bool refreshing = false;
  bool said_minimises = false;  // a line on standard error said so
  // Written by update_shown and read through tray_shown, which takes no lock, hence the atomic.
  std::atomic<bool> shown{false};
};

// Data for one item's "activate" handler, owned by the signal closure. The weak pointer keeps a
// menu from holding the application alive.
struct TrayItem {
  std::weak_ptr<AppHandle> app;
  std::string id;
};

void handle_tray_menu_event(const std::shared_ptr<AppHandle>& app, const std::string& id) {
  TrayItemRequest request = parse_tray_item_id(id);
  switch (request.kind) {
    case TrayItemRequest::Kind::Open:
      return show_main_window(*app);
    case TrayItemRequest::Kind::Quit:
      return app->exit(0);
    case TrayItemRequest::Kind::None:
      return;
    case TrayItemRequest::Kind::Service:
      break;
  }
  // The menu may be older than the configuration, so the service is looked up again at the click
  // instead of being stored in the item.
  auto owner = app->try_state<ConfigOwner>();
  ManagerPtr manager = app->try_state<ProcessManager>();
  if (!owner || !manager) return;
  AppConfig config = *config_snapshot(*owner).config;
  auto it = std::find_if(config.services.begin(), config.services.end(),
                         [&](const Service& s) { return s.id == request.service_id; });
  // The service was removed after this menu was built, so the click does nothing.
  if (it == config.services.end()) return;
  // The service operation runs on the runtime, never on the main thread;
  // its result shows at the next refresh.
  spawn_task(*app, [app, manager, action = request.action, service = *it] {
    switch (action) {
      case TrayMenuAction::Start:
        (void)start_service(manager, app, service);
        break;
      case TrayMenuAction::Stop:
        (void)stop_service(manager, app, service.id);
        break;
      case TrayMenuAction::Restart:
        restart_service(manager, app, service, [](Status) {});
        break;
    }
  });
}

// Appends an item that the menu then owns; the returned pointer is borrowed. An empty id connects
// no handler, which suits project headings and the service rows that only open a submenu.
GtkWidget* menu_item(GtkWidget* menu, const std::string& label, const std::string& id, bool enabled,
                     const std::shared_ptr<AppHandle>& app) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  gtk_widget_set_sensitive(item, enabled);
  if (!id.empty()) {
    // The closure's destroy callback deletes the TrayItem, so replacing a menu also frees the data
    // of its items.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* t = static_cast<TrayItem*>(data);
          if (auto a = t->app.lock()) handle_tray_menu_event(a, t->id);
        }),
        new TrayItem{app, id},
        +[](gpointer data, GClosure*) { delete static_cast<TrayItem*>(data); }, GConnectFlags{});
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

void project_section(GtkWidget* menu, const TrayProject& project,
                     const std::shared_ptr<AppHandle>& app) {
  menu_item(menu, project.name, {}, false, app);
  for (const TrayService& s : project.services) {
    GtkWidget* item =
        menu_item(menu, s.name + " \u00b7 " + std::string(tray_state_word(s.state)), {}, true, app);
    GtkWidget* sub = gtk_menu_new();
    // Start is offered for Idle and Crashed, Stop for Starting and Running, and Restart for
    // Running alone, so a service that is still starting can be stopped but not restarted.
    bool idle = s.state == TrayState::Idle || s.state == TrayState::Crashed;
    bool live = s.state == TrayState::Starting || s.state == TrayState::Running;
    // The "svc:word:id" form must match parse_tray_item_id, which cuts at the first two colons and
    // leaves any later ones in the service id.
    menu_item(sub, "Start", "svc:start:" + s.id, idle, app);
    menu_item(sub, "Stop", "svc:stop:" + s.id, live, app);
    menu_item(sub, "Restart", "svc:restart:" + s.id, s.state == TrayState::Running, app);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
  }
}

// Lays out list a, then Open, then list b, then Quit. With project X in a and Y in b the order is
// X, separator, Open, separator, Y, separator, Quit; with both lists empty only Open, one
// separator and Quit remain.
GObjectPtr<GtkWidget> build_tray_menu(const std::shared_ptr<AppHandle>& app,
                                      const TrayLists& lists) {
  GObjectPtr<GtkWidget> menu = GObjectPtr<GtkWidget>::ref(gtk_menu_new());
  for (const TrayProject& p : lists.a) {
    project_section(menu.get(), p, app);
    separator(menu.get());
  }
  menu_item(menu.get(), "Open Harbrine", "tray-open", true, app);
  for (const TrayProject& p : lists.b) {
    separator(menu.get());
    project_section(menu.get(), p, app);
  }
  separator(menu.get());
  menu_item(menu.get(), "Quit Harbrine", "tray-quit", true, app);
  // GTK 3 widgets start hidden, so without this the items and their submenus would not appear.
  gtk_widget_show_all(menu.get());
  return menu;
}

// The bitmap as a PNG in the tray's icon folder, one name per count pair
// (the indicator host caches by name).
std::optional<std::string> write_icon(const Tray& tray, TrayCounts counts) {
  // Three running and one crashed give "harbrine-tray-3-1". remove_tray_icons recognises the files
  // by this prefix and the .png extension, so the three have to change together.
  std::string name =
      "harbrine-tray-" + std::to_string(counts.running) + "-" + std::to_string(counts.crashed);
  std::string path = tray.icon_dir + "/" + name + ".png";
  TrayBitmap bitmap = render_tray_icon(counts.running, counts.crashed);
  // The pixbuf borrows the pixels without copying them, so `bitmap` has to outlive it; being
  // declared first, it is destroyed last.
  GObjectPtr<GdkPixbuf> pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      bitmap.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(bitmap.width),
      TrayBitmap::kHeight, static_cast<int>(bitmap.width) * 4, nullptr, nullptr));
  gtk::GErrorOut error;
  if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", error.out(), nullptr))
    return std::nullopt;
  // The bare name without folder or extension, because the indicator looks icons up by name in its
  // theme path.
  return name;
}

struct TrayModel {
  TrayLists lists;
  TrayCounts counts;
};

// Gives nothing without a process manager. Without a config owner the flag decides: the first
// build passes true and gets an empty model, while the refresh loop passes false and skips that
// round.
std::optional<TrayModel> read_model(AppHandle& app, bool empty_when_no_snapshot) {
  auto owner = app.try_state<ConfigOwner>();
  ManagerPtr manager = app.try_state<ProcessManager>();
  if (!manager) return std::nullopt;
  if (!owner && !empty_when_no_snapshot) return std::nullopt;
  auto statuses = service_statuses(*manager);
  AppConfig config = owner ? *config_snapshot(*owner).config : AppConfig{};
  TrayModel model{build_tray_lists(config, statuses), {}};
  model.counts = tray_counts(model.lists);
  return model;
}

// Runs `task` on the main thread and waits for it (the refresh thread hands
// every tray change over this way).
void on_main_and_wait(AppHandle& app, std::function<void()> task) {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the posted closure, so the lock and the flag live as long as either side still
  // uses them.
  auto done = std::make_shared<Done>();
  bool posted = app.post_main([done, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> lock(done->m);
    done->done = true;
    done->cv.notify_all();
  });
  // A refused post never runs the task, so waiting for it would never end.
  if (!posted) return;
  std::unique_lock<std::mutex> lock(done->m);
  // Callers pass closures that capture their locals by reference; those stay valid because this
  // returns only once the task has run. The predicate also covers a task that finishes before the
  // wait begins.
  done->cv.wait(lock, [&] { return done->done; });
}

// Remembers the last counts and menu signature and touches the indicator only when one differs.
// Both start empty, so the first complete round sets icon and menu once more. They are compared
// separately: a service going from Starting to Idle changes the menu but not the icon's counts.
void tray_refresh_loop(std::weak_ptr<AppHandle> weak) {
  std::optional<TrayCounts> drawn;
  std::optional<std::string> signature;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Locked after the sleep, so the thread does not keep the application alive while it sleeps,
    // and it ends at the first wake-up after the application is gone.
    auto app = weak.lock();
    if (!app) return;
    auto tray = app->try_state<Tray>();
    if (!tray) continue;
    auto model = read_model(*app, false);
    if (!model) continue;
    if (!drawn || *drawn != model->counts) {
      TrayCounts counts = model->counts;
      on_main_and_wait(*app, [&] {
        if (auto name = write_icon(*tray, counts))
          app_indicator_set_icon_full(tray->indicator.get(), name->c_str(), "Harbrine");
      });
      drawn = counts;
    }
    std::string now = tray_menu_signature(model->lists);
    if (!signature || *signature != now) {
      on_main_and_wait(*app, [&] {
        tray->menu = build_tray_menu(app, model->lists);
        app_indicator_set_menu(tray->indicator.get(), GTK_MENU(tray->menu.get()));
      });
      signature = now;
    }
  }
}

// AppIndicator falls back to an old-style status icon (an XEmbed tray icon)
// whenever no watcher is there, which crashes on some desktops and is never
// shown on the others: with the class's fallback unset it only waits for a
// watcher to come back.
void disable_indicator_fallback() {
  static bool done = false;  // main thread
  if (done) return;
  // The class reference is kept for the process's life.
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  // These are class members, so clearing them affects every indicator in the process.
  klass->fallback = nullptr;
  klass->unfallback = nullptr;
  done = true;
}

// Call this after changing any of the flags below. The tray counts as shown only when all four
// conditions hold, and the rest of the function runs only when that result flips. If the indicator
// connects while no host is registered, nothing is printed and no window moves.
void update_shown(Tray& tray) {
  const bool now = tray.indicator && tray.watcher && tray.host && tray.connected;
  const bool was = tray.shown.exchange(now);
  if (was == now) return;
  if (now) {
    // Someone told the window minimises hears that this changed.
    if (tray.said_minimises)
      std::fputs("harbrine: a system tray host appeared; the window hides on close\n", stderr);
    return;
  }
  std::fputs("harbrine: the system tray host went away; the window minimises on close\n", stderr);
  // Remembered so that a later appearance is announced; a tray that is there from the start comes
  // up silently.
  tray.said_minimises = true;
  // The icon went: a window hidden behind it would have no way back.
  auto app = tray.app.lock();
  if (!app) return;
  auto window = app->main_window();
  if (window && window->visible == false) show_main_window(*app);
}

// Asks the watcher, without blocking, whether a host is registered. Each query carries the current
// `watcher_seen`: if it left at 1 and the watcher then vanished (2) and returned (3), the reply
// for 1 no longer matches and is dropped.
void query_host(Tray& tray) {
  struct Query {
    Tray* tray;
    uint64_t seen;
  };
  g_dbus_connection_call(
      tray.bus.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Query> query(static_cast<Query*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        Tray& t = *query->tray;
        // An error, a timeout or a reply of the wrong type all count as no host.
        bool host = false;
        if (reply) {
          // Unpacking "(v)" yields a new reference, so the value is released separately from the
          // reply.
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          host =
              g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        if (query->seen != t.watcher_seen || !t.watcher) return;  // the watcher changed since
        t.host = host;
        update_shown(t);
      },
      new Query{&tray, tray.watcher_seen});
}

// Runs at startup or when a watcher first appears. `tray.indicator` is assigned only after the
// last step that can fail, so a failed build leaves it null and the next appearance tries again.
Status build_indicator(gtk::GtkApp& app, Tray& tray) {
  auto model = read_model(app, true);
  if (!model) return fail("the tray has no process manager");
  // A folder made by an earlier attempt that failed further on is used again.
  if (tray.icon_dir.empty()) {
    gchar* dir = g_dir_make_tmp("harbrine-tray-XXXXXX", nullptr);
    if (!dir) return fail("cannot create the tray's icon folder");
    tray.icon_dir = dir;
    g_free(dir);
  }
  auto name = write_icon(tray, model->counts);
  if (!name) return fail("cannot write the tray icon");
  // Has to come before the indicator is created, so that it never exists with the fallback in
  // place.
  disable_indicator_fallback();
  GObjectPtr<AppIndicator> indicator = GObjectPtr<AppIndicator>::adopt(
      app_indicator_new("harbrine-tray", name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!indicator) return fail("cannot create the tray icon");
  // The icon is given by name only, so the host needs this folder to find the PNG.
  app_indicator_set_icon_theme_path(indicator.get(), tray.icon_dir.c_str());
  app_indicator_set_icon_full(indicator.get(), name->c_str(), "Harbrine");
  std::shared_ptr<AppHandle> handle = app.shared_from_this();
  tray.menu = build_tray_menu(handle, model->lists);
  app_indicator_set_menu(indicator.get(), GTK_MENU(tray.menu.get()));
  // Connected before the status turns active, so the first connection change is not missed.
  g_signal_connect(indicator.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     auto* t = static_cast<Tray*>(data);
                     t->connected = connected;
                     update_shown(*t);
                   }),
                   &tray);
  app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  tray.indicator = std::move(indicator);
  // Starts at most one refresh thread, and only after `tray.indicator` is set, because the loop
  // uses the indicator without checking it.
  if (!tray.refreshing) {
    std::thread(tray_refresh_loop, std::weak_ptr<AppHandle>(handle)).detach();
    tray.refreshing = true;
  }
  return {};
}

// Blocks for up to 500 ms; a failed call reads as no owner.
bool bus_name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr,
      nullptr);
  if (!reply) return false;
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has;
}

// Tells whether the bus could start the named service on demand, even if it is not running now.
bool bus_name_activatable(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr,
      nullptr);
  if (!reply) return false;
  // The "&s" strings point into the reply, so the reply is released only after the search.
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  const gchar* each = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &each)) found = g_strcmp0(each, name) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

GObjectPtr<GDBusConnection> session_bus() {
  return GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

// Follows the watcher: its name coming and going, and its hosts.
void watch_the_watcher(Tray& tray) {
  // The signal's contents are ignored; whichever signal arrives, the property is asked for afresh.
  // The bare Tray pointer given to these callbacks requires the struct to stay alive while they
  // can fire.
  auto on_host_change = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant*, gpointer data) {
    auto* t = static_cast<Tray*>(data);
    if (t->watcher) query_host(*t);
  };
  // No member is named, so any signal of the watcher's own interface at this path causes a query.
  g_dbus_connection_signal_subscribe(tray.bus.get(), kWatcherName, kWatcherName, nullptr,
                                     kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_host_change, &tray, nullptr);
  g_dbus_connection_signal_subscribe(
      tray.bus.get(), kWatcherName, "org.freedesktop.DBus.Properties", "PropertiesChanged",
      kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_host_change, &tray, nullptr);
  // GIO also reports the state at the time of the call, so one of the two handlers runs even if
  // nothing changes. That is how a watcher present at startup gets its first host query.
  g_bus_watch_name_on_connection(
      tray.bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* t = static_cast<Tray*>(data);
        t->watcher = true;
        ++t->watcher_seen;
        auto app = t->app.lock();
        if (app && !t->indicator) {
          // A panel that starts after us: the tray comes now, and a failure
          // no longer ends anything.
          if (Status built = build_indicator(*app, *t); !built)
            std::fprintf(stderr, "harbrine: the tray could not be built: %s\n",
                         built.error().c_str());
        }
        query_host(*t);
      },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        auto* t = static_cast<Tray*>(data);
        t->watcher = false;
        ++t->watcher_seen;
        // A new watcher has to report its own hosts, so the old answer is not carried over.
        t->host = false;
        update_shown(*t);
      },
      &tray, nullptr);
}

}  // namespace

bool notification_service_present() {
  GObjectPtr<GDBusConnection> bus = session_bus();
  if (!bus) return false;
  const char* name = "org.freedesktop.Notifications";
  // A service that is not running but can be started by the bus counts as present.
  return bus_name_has_owner(bus.get(), name) || bus_name_activatable(bus.get(), name);
}

bool tray_shown(AppHandle& app) {
  auto tray = app.try_state<Tray>();
  return tray && tray->shown.load();
}

void remove_tray_icons(gtk::GtkApp& app) {
  auto tray = app.try_state<Tray>();
  if (!tray || tray->icon_dir.empty()) return;
  // Only the icons this tray wrote, then the folder it made for them.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tray->icon_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("harbrine-tray-", 0) == 0 && entry.path().extension() == ".png")
      std::filesystem::remove(entry.path(), ec);
  }
  // Removes the folder only if it is empty, so a file not matched above keeps it in place.
  std::filesystem::remove(tray->icon_dir, ec);
}

// A missing bus or watcher is not a failure: the window minimises on close instead. An error comes
// back only without a process manager or when the build fails with a watcher present, and
// setup_app passes it on.
Status build_tray(gtk::GtkApp& app) {
  if (!app.try_state<ProcessManager>()) return fail("the tray has no process manager");
  auto tray = std::make_shared<Tray>();
  tray->app = app.shared_from_this();
  // Registered before the build, since the refresh thread finds the tray through managed state.
  app.manage(tray);
  tray->bus = session_bus();
  if (tray->bus && bus_name_has_owner(tray->bus.get(), kWatcherName)) {
    tray->watcher = true;
    if (Status built = build_indicator(app, *tray); !built) return built;
  } else {
    tray->said_minimises = true;
    std::fputs(
        "harbrine: no system tray host on the session bus; the window minimises on close until "
        "one appears\n",
        stderr);
  }
  // Comes after the build above, so the name-appeared handler finds the indicator in place and
  // only queries the host.
  if (tray->bus) watch_the_watcher(*tray);
  return {};
}

}  // namespace harbrine
