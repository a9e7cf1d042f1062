#include "shell/gtk/file_manager.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include "shell/gtk/gobject_ptr.h"

namespace harbrine::gtk {

namespace {

// The bus has no file manager to ask: none owns the name, none can be
// started for it, or what owns it does not show items.
bool no_file_manager(const GError* error) {
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      return true;
    default:
      return error->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED &&
             error->code <= G_DBUS_ERROR_SPAWN_NO_MEMORY;
  }
}

// The text of a refusal, without GDBus's "GDBus.Error:name: " prefix.
std::string error_text(GError* error) {
  g_dbus_error_strip_remote_error(error);
  return error->message;
}

// Runs in the started program before its exec (async-signal-safe only):
// a session of its own, out of reach of our terminal's signals.
void new_session(gpointer) { (void)setsid(); }

Status open_folder(GFile* folder) {
  GErrorOut error;
  GObjectPtr<GAppInfo> handler =
      GObjectPtr<GAppInfo>::adopt(g_file_query_default_handler(folder, nullptr, error.out()));
  if (!handler) return fail(error.message());
  GCharPtr uri(g_file_get_uri(folder));
  GList uris{uri.get(), nullptr, nullptr};
  bool started;
  if (G_IS_DESKTOP_APP_INFO(handler.get())) {
    // Asked for no pid to watch, GLib starts the program through a middle
    // process that ends at once: it is never our child.
    started = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler.get()), &uris,
                                                        nullptr, G_SPAWN_SEARCH_PATH, &new_session,
                                                        nullptr, nullptr, nullptr, error.out());
  } else {
    started = g_app_info_launch_uris(handler.get(), &uris, nullptr, error.out());
  }
  if (!started) return fail(error.message());
  return {};
}

}  // namespace

Status reveal_in_file_manager(const std::string& path, std::chrono::milliseconds limit) {
  GObjectPtr<GFile> file = GObjectPtr<GFile>::adopt(g_file_new_for_path(path.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  // A connection of its own: the process's shared one may have been closed
  // by a bus that came and went, and would then refuse every later call.
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  GObjectPtr<GDBusConnection> bus;
  if (address)
    bus = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
  if (bus) {
    const gchar* uris[] = {uri.get(), nullptr};
    GError* call_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, &call_error);
    GErrorPtr owned(call_error);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
    // A file manager that answered with a refusal, or never answered, is
    // not replaced by another program.
    if (!no_file_manager(owned.get())) return fail(error_text(owned.get()));
  }
  GObjectPtr<GFile> parent = GObjectPtr<GFile>::adopt(g_file_get_parent(file.get()));
  return open_folder(parent ? parent.get() : file.get());
}

}  // namespace harbrine::gtk
